#include <chrono>

#include "backend/db.hpp"
#include "core/logger.hpp"
#include "ical/ical.hpp"
#include "ical/time.hpp"
#include "mail/email.hpp"
#include "mail/imip.hpp"
#include "sched/mail_limit.hpp"
#include "sched/plan.hpp"
#include "sched/replies.hpp"
#include "sched/rules.hpp"

namespace backend {

namespace {

constexpr std::string_view kAttendeeUpdated =
    "[scheduling] Attendee %s updated event. Propagating to organizer %s";

}  // namespace

std::string DBBackend::addressOf(const std::string& userName) const {
  const auto dir = directory();
  const acl::Attendee* me = dir->userNamed(userName);
  return me ? me->address : sched::UserAddress(userName, emailDomain);
}

std::string DBBackend::schedulingBox(const std::string& userName, std::string_view id) const {
  return acl::Directory::CalendarPath(prefix, userName, id);
}

bool DBBackend::isSchedulingBox(const std::string& path, const std::string& owner) const {
  return path == schedulingBox(owner, config::kInboxId) ||
         path == schedulingBox(owner, config::kOutboxId);
}

sched::Scheduling DBBackend::schedulingFor(const std::string& userName,
                                           const std::string& objectPath) const {
  sched::Scheduling s;
  s.userName = userName;
  s.userAddress = addressOf(userName);
  s.objectPath = objectPath;
  s.mailLocalAttendees = smtp.MailLocalAttendees;
  s.localUser = [this](const std::string& address) -> std::optional<std::string> {
    const auto dir = directory();
    const acl::Attendee* a = dir->userByAddress(address);
    if (a == nullptr) return std::nullopt;
    return a->name;
  };
  s.dtstamp =
      ical::FormatUtc(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  return s;
}

core::Result<ical::ComponentPtr> DBBackend::storedBefore(std::int64_t calendarId,
                                                         const std::string& path) const {
  auto rows = store::ObjectTable::CalendarObjects().get(*pool, calendarId, path);
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->empty()) return ical::ComponentPtr();
  auto cal = ical::ParseCalendar(rows->front().data);
  if (!cal) return ical::ComponentPtr();
  return std::move(*cal);
}

core::Result<std::vector<store::OutboxJob>> DBBackend::jobsOnStore(
    const sched::Scheduling& s, const ical::Component* before, const ical::Component& cal,
    const std::vector<sched::Recipient>& recipients, const std::string& storedText) const {
  std::vector<store::OutboxJob> jobs;
  sched::SchedulingPlan plan = sched::PlanScheduling(s.userName, s.userAddress, s.objectPath, cal);
  for (sched::PlannedPropagation& p : plan.propagations) {
    if (p.uid.empty()) continue;
    jobs.push_back(
        {store::OutboxLane::WriteBack,
         {std::move(p.orgEmail), std::move(p.attendeeEmail), std::move(p.uid), std::move(p.status)},
         "",
         ""});
  }
  for (store::OutboxJob& j : sched::AnswerJobs(s, before, &cal).jobs) jobs.push_back(std::move(j));
  for (store::OutboxJob& j : sched::OrganizerJobs(s, recipients, cal, storedText))
    jobs.push_back(std::move(j));
  return sched::LimitMail(*pool, s.userName, std::move(jobs), smtp.MaxMailsPerHour);
}

core::Result<std::vector<store::OutboxJob>> DBBackend::jobsOnDelete(
    const std::string& userName, const std::string& objectPath,
    const ical::Component& before) const {
  const sched::Scheduling s = schedulingFor(userName, objectPath);
  std::vector<store::OutboxJob> jobs =
      sched::OrganizerJobs(s, sched::DeleteRecipients(s, before), before, "");
  for (store::OutboxJob& j : sched::AnswerJobs(s, &before, nullptr).jobs)
    jobs.push_back(std::move(j));
  return sched::LimitMail(*pool, userName, std::move(jobs), smtp.MaxMailsPerHour);
}

void DBBackend::logJobs(const std::vector<store::OutboxJob>& jobs) const {
  for (const store::OutboxJob& j : jobs) {
    if (j.lane != store::OutboxLane::WriteBack || !j.kind.empty()) continue;
    core::Logf(kAttendeeUpdated, core::EscapeForLog(j.args.at(1)),
               core::EscapeForLog(j.args.at(0)));
  }
}

bool DBBackend::writeBack(const store::OutboxJob& job) const {
  if (job.kind == sched::kDeliverJob) return deliver(job);
  const std::vector<std::string>& a = job.args;
  return sched::PropagateStatusToOrganizer(*pool, a.at(0), a.at(1), a.at(2), a.at(3));
}

// A failed mail leaves no trace but its next try. One the server accepted is done, even when
// the rest of the dialogue fails: trying it again would only mail it twice.
bool DBBackend::mail(const store::OutboxJob& job, const sched::Settle& settle) const {
  const std::vector<std::string>& a = job.args;
  mail::InvitationSettings settings;
  settings.emailDomain = emailDomain;
  settings.publicURL = publicURL;
  settings.smtp.host = smtp.Host;
  settings.smtp.port = smtp.Port;
  settings.smtp.user = smtp.User;
  settings.smtp.password = smtp.Password;
  const auto dir = directory();
  if (const acl::Attendee* sender = dir->userNamed(a.at(0)))
    settings.senderAddress = sender->address;
  bool accepted = false;
  const auto onAccepted = [&] {
    accepted = true;
    settle();
  };
  if (job.kind == sched::kReplyMailJob || job.kind == sched::kCancelMailJob) {
    const bool reply = job.kind == sched::kReplyMailJob;
    mail::SchedulingMail m{
        reply ? "REPLY" : "CANCEL",
        a.at(0),
        settings.senderAddress.empty() ? addressOf(a.at(0)) : settings.senderAddress,
        a.at(1),
        a.at(2),
        a.at(3),
        a.at(4),
        job.key};
    const auto sent = mail::SendSchedulingMail(settings, m, onAccepted);
    return sent || accepted;
  }
  mail::Invitation inv{a.at(0), a.at(1), a.at(2), a.at(3), a.at(4), job.key};
  const auto sent = mail::SendInvitation(settings, inv, onAccepted);
  return sent || accepted;
}

}  // namespace backend
