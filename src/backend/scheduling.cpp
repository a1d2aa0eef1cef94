#include <memory>

#include "backend/db.hpp"
#include "core/logger.hpp"
#include "mail/email.hpp"
#include "sched/replies.hpp"
#include "sched/rules.hpp"

namespace backend {

namespace {

constexpr std::string_view kAttendeeUpdated =
    "[scheduling] Attendee %s updated event. Propagating to organizer %s";

}  // namespace

void DBBackend::scheduleOnStore(const std::string& userName, const std::string& objectPath,
                                const ical::ComponentPtr& cal,
                                const std::string& storedText) const {
  if (!cal) return;
  sched::SchedulingPlan plan = sched::PlanScheduling(userName, objectPath, emailDomain, *cal);

  for (sched::PlannedPropagation& p : plan.propagations) {
    core::Logf(kAttendeeUpdated, core::EscapeForLog(p.attendeeEmail),
               core::EscapeForLog(p.orgEmail));
    if (p.uid.empty()) continue;
    background_->post(sched::Lane::WriteBack, [this, p = std::move(p)] {
      sched::PropagateStatusToOrganizer(*pool, p.orgEmail, p.attendeeEmail, p.uid, p.status);
    });
  }

  if (plan.invitations.empty()) return;
  // One copy of the stored text for all of this store's invitations.
  auto text = std::make_shared<const std::string>(storedText);
  for (sched::PlannedInvitation& inv : plan.invitations) {
    background_->post(sched::Lane::Mail, [this, userName, objectPath, text, inv = std::move(inv)] {
      // Nobody waits for the outcome; a failed invitation leaves no trace.
      (void)sendInvitation(userName, inv.recipientEmail, inv.summary, objectPath, *text);
    });
  }
}

core::Result<void> DBBackend::sendInvitation(const std::string& senderName,
                                             const std::string& recipientEmail,
                                             const std::string& summary,
                                             const std::string& objectPath,
                                             const std::string& originalICS) const {
  mail::InvitationSettings settings;
  settings.emailDomain = emailDomain;
  settings.publicURL = publicURL;
  settings.smtp.host = smtp.Host;
  settings.smtp.port = smtp.Port;
  settings.smtp.user = smtp.User;
  settings.smtp.password = smtp.Password;
  return mail::SendInvitation(settings,
                              {senderName, recipientEmail, summary, objectPath, originalICS});
}

}  // namespace backend
