#include "backend/db.hpp"
#include "core/logger.hpp"
#include "mail/email.hpp"
#include "sched/mail_limit.hpp"
#include "sched/replies.hpp"
#include "sched/rules.hpp"

namespace backend {

namespace {

constexpr std::string_view kAttendeeUpdated =
    "[scheduling] Attendee %s updated event. Propagating to organizer %s";

}  // namespace

core::Result<std::vector<store::OutboxJob>> DBBackend::jobsOnStore(
    const std::string& userName, const std::string& objectPath, const ical::ComponentPtr& cal,
    const std::string& storedText) const {
  std::vector<store::OutboxJob> jobs;
  if (!cal) return jobs;
  sched::SchedulingPlan plan = sched::PlanScheduling(userName, objectPath, emailDomain, *cal);

  for (sched::PlannedPropagation& p : plan.propagations) {
    if (p.uid.empty()) continue;
    jobs.push_back(
        {store::OutboxLane::WriteBack,
         {std::move(p.orgEmail), std::move(p.attendeeEmail), std::move(p.uid), std::move(p.status)},
         ""});
  }
  for (sched::PlannedInvitation& inv : plan.invitations) {
    jobs.push_back(
        {store::OutboxLane::Mail,
         {userName, std::move(inv.recipientEmail), std::move(inv.summary), objectPath, storedText},
         ""});
  }
  return sched::LimitMail(*pool, userName, std::move(jobs), smtp.MaxMailsPerHour);
}

void DBBackend::logJobs(const std::vector<store::OutboxJob>& jobs) const {
  for (const store::OutboxJob& j : jobs) {
    if (j.lane != store::OutboxLane::WriteBack) continue;
    core::Logf(kAttendeeUpdated, core::EscapeForLog(j.args.at(1)),
               core::EscapeForLog(j.args.at(0)));
  }
}

bool DBBackend::writeBack(const store::OutboxJob& job) const {
  const std::vector<std::string>& a = job.args;
  return sched::PropagateStatusToOrganizer(*pool, a.at(0), a.at(1), a.at(2), a.at(3));
}

// A failed invitation leaves no trace but its next try. One the server accepted is done, even
// when the rest of the dialogue fails: trying it again would only mail it twice.
bool DBBackend::mail(const store::OutboxJob& job, const sched::Settle& settle) const {
  const std::vector<std::string>& a = job.args;
  mail::InvitationSettings settings;
  settings.emailDomain = emailDomain;
  settings.publicURL = publicURL;
  settings.smtp.host = smtp.Host;
  settings.smtp.port = smtp.Port;
  settings.smtp.user = smtp.User;
  settings.smtp.password = smtp.Password;
  mail::Invitation inv{a.at(0), a.at(1), a.at(2), a.at(3), a.at(4), job.key};
  bool accepted = false;
  const auto sent = mail::SendInvitation(settings, inv, [&] {
    accepted = true;
    settle();
  });
  return sent || accepted;
}

}  // namespace backend
