/*
 * Turns a user's store or delete of a calendar object into outbox jobs, and sends the mails among
 * those jobs when a worker hands them back. Planning reads the version stored so far, works out
 * the jobs from the old and the new state, and returns them to the caller instead of storing them.
 * The mail job decodes its row, fills in the server's settings and reports whether the row is
 * finished. Users are looked up through a function that yields the current directory, so a reload
 * takes effect without rebuilding the service.
 */
#include "sched/service.hpp"

#include <chrono>

#include "core/logger.hpp"
#include "ical/ical.hpp"
#include "ical/time.hpp"
#include "mail/email.hpp"
#include "mail/imip.hpp"
#include "sched/jobs.hpp"
#include "sched/mail_limit.hpp"
#include "sched/replies.hpp"
#include "sched/rules.hpp"
#include "store/object_table.hpp"

namespace sched {

namespace {

constexpr std::string_view kAttendeeUpdated =
    "[scheduling] Attendee %s updated event. Propagating to organizer %s";

}  // namespace

Service::Service(std::shared_ptr<pg::Pool> pool, DirectoryNow directory,
                 std::unique_ptr<const Calendars> calendars, Settings settings)
    : pool_(std::move(pool)),
      directory_(std::move(directory)),
      calendars_(std::move(calendars)),
      settings_(std::move(settings)) {}

Service::~Service() = default;

std::string Service::addressOf(const std::string& userName) const {
  // The local shared_ptr keeps the directory alive while `me` points into it, even if a reload
  // replaces it meanwhile.
  const auto dir = directory_();
  const acl::Attendee* me = dir->userNamed(userName);
  return me ? me->address : UserAddress(userName, settings_.emailDomain);
}

std::string Service::box(const std::string& userName, std::string_view id) const {
  return acl::Directory::CalendarPath(settings_.basePath, userName, id);
}

// Compares whole strings, so `path` must be spelled exactly as box() builds it; a path below the
// inbox or outbox does not match.
bool Service::isBox(const std::string& path, const std::string& owner) const {
  return path == box(owner, config::kInboxId) || path == box(owner, config::kOutboxId);
}

std::vector<Principal> Service::principals() const {
  const auto dir = directory_();
  std::vector<Principal> out;
  out.reserve(dir->attendees().size());
  for (const acl::Attendee& a : dir->attendees()) {
    // With base path "/dav" and user "ann" this gives "/dav/ann/", which serves both as the
    // principal's path and as the last of the addresses.
    std::string path = settings_.basePath + "/" + a.name + "/";
    out.push_back({path, a.name, {"mailto:" + a.address, path}});
  }
  return out;
}

Scheduling Service::schedulingFor(const std::string& userName,
                                  const std::string& objectPath) const {
  Scheduling s;
  s.userName = userName;
  s.userAddress = addressOf(userName);
  s.objectPath = objectPath;
  s.mailLocalAttendees = settings_.smtp.MailLocalAttendees;
  // Captures a copy of the directory function, not `this` or a snapshot: the lookup may outlive
  // this call and sees reloads. It returns the name by value, because `a` points into a directory
  // held only for the call.
  s.localUser = [directory = directory_](const std::string& address) -> std::optional<std::string> {
    const auto dir = directory();
    const acl::Attendee* a = dir->userByAddress(address);
    if (a == nullptr) return std::nullopt;
    return a->name;
  };
  // Taken once per Scheduling, so that whatever is built from the same one carries the same stamp,
  // cut down to whole seconds.
  s.dtstamp =
      ical::FormatUtc(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  return s;
}

// Keeps three cases apart: a database failure is an error, a missing row is a null component, and
// so is a text that does not parse. An unreadable old copy therefore does not block the store that
// replaces it, and planDelete() finds nothing to announce for it.
core::Result<ical::ComponentPtr> Service::storedBefore(std::int64_t calendarId,
                                                       const std::string& path) const {
  auto rows = store::ObjectTable::CalendarObjects().get(*pool_, calendarId, path);
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->empty()) return ical::ComponentPtr();
  auto cal = ical::ParseCalendar(rows->front().data);
  if (!cal) return ical::ComponentPtr();
  return std::move(*cal);
}

// Collects the jobs from three sources in turn: the write-backs of the user's own answers, the
// jobs of AnswerJobs, and those of OrganizerJobs for `recipients`. `before` may be null when there
// was no earlier version. The mail limit comes last, so that it is applied once to the jobs of the
// whole store.
core::Result<std::vector<store::OutboxJob>> Service::jobsOnStore(
    const Scheduling& s, const ical::Component* before, const ical::Component& cal,
    const std::vector<Recipient>& recipients, const std::string& storedText) const {
  std::vector<store::OutboxJob> jobs;
  SchedulingPlan plan = PlanScheduling(s.userName, s.userAddress, s.objectPath, cal);
  for (PlannedPropagation& p : plan.propagations) {
    // The write-back finds the organizer's copies by UID, so an answer without one has nowhere to
    // go.
    if (p.uid.empty()) continue;
    jobs.push_back(ToRow(AnswerJob{std::move(p.orgEmail), std::move(p.attendeeEmail),
                                   std::move(p.uid), std::move(p.status)}));
  }
  for (store::OutboxJob& j : AnswerJobs(s, before, &cal).jobs) jobs.push_back(std::move(j));
  for (store::OutboxJob& j : OrganizerJobs(s, recipients, cal, storedText))
    jobs.push_back(std::move(j));
  return LimitMail(*pool_, s.userName, std::move(jobs), settings_.smtp.MaxMailsPerHour);
}

// Must run before the new object is written, since the earlier version is read from the database.
// It changes `cal` in place when it marks recipients, and the caller then has to store `stored`
// instead of the client's text. Any failure on the way returns an error and no partial plan.
core::Result<Service::StorePlan> Service::planStore(const std::string& userName,
                                                    std::int64_t calendarId,
                                                    const std::string& path, ical::Component& cal,
                                                    const std::string& sent) const {
  // Only an object that names an organizer or attendees can schedule anything.
  auto before = Schedules(cal) ? storedBefore(calendarId, path)
                               : core::Result<ical::ComponentPtr>(ical::ComponentPtr());
  if (!before) return core::fail(std::move(before).error());
  const Scheduling scheduling = schedulingFor(userName, path);
  const std::vector<Recipient> recipients = OrganizerRecipients(scheduling, before->get(), cal);
  StorePlan plan;
  // The recipients are worked out before this step changes `cal`. The text is written only when a
  // mark was set; otherwise `stored` stays empty and the client's text is kept as sent.
  plan.annotated = MarkScheduleStatus(cal, recipients);
  if (plan.annotated) {
    auto text = ical::WriteCalendar(cal);
    if (!text) return core::fail(std::move(text).error());
    plan.stored = std::move(*text);
  }
  // Passes `sent` and not `plan.stored`, so that the mails carry the client's text without the
  // marks just added to `cal`.
  auto jobs = jobsOnStore(scheduling, before->get(), cal, recipients, sent);
  if (!jobs) return core::fail(std::move(jobs).error());
  plan.jobs = std::move(*jobs);
  return plan;
}

// Must be called while the object is still stored, because the jobs are derived from its content.
// With no readable object there the result is an empty list, not an error.
core::Result<std::vector<store::OutboxJob>> Service::planDelete(const std::string& userName,
                                                                std::int64_t calendarId,
                                                                const std::string& path) const {
  auto before = storedBefore(calendarId, path);
  if (!before) return core::fail(std::move(before).error());
  if (!*before) return std::vector<store::OutboxJob>();
  return jobsOnDelete(userName, path, **before);
}

core::Result<std::vector<store::OutboxJob>> Service::jobsOnDelete(
    const std::string& userName, const std::string& objectPath,
    const ical::Component& before) const {
  const Scheduling s = schedulingFor(userName, objectPath);
  std::vector<store::OutboxJob> jobs = OrganizerJobs(s, DeleteRecipients(s, before), before, "");
  // The null third argument stands for the version after the change: a delete leaves none.
  for (store::OutboxJob& j : AnswerJobs(s, &before, nullptr).jobs) jobs.push_back(std::move(j));
  return LimitMail(*pool_, userName, std::move(jobs), settings_.smtp.MaxMailsPerHour);
}

void Service::logJobs(const std::vector<store::OutboxJob>& jobs) const {
  for (const store::OutboxJob& row : jobs) {
    // Rows that do not decode, or that hold another kind of work, are passed over silently; only
    // attendee answers are logged.
    const std::optional<OutboxWork> work = FromRow(row);
    const auto* answer = work ? std::get_if<AnswerJob>(&*work) : nullptr;
    if (answer == nullptr) continue;
    core::Logf(kAttendeeUpdated, core::EscapeForLog(answer->attendee),
               core::EscapeForLog(answer->organizer));
  }
}

// A failed mail leaves no trace but its next try. One the server accepted is done, even when
// the rest of the dialogue fails: trying it again would only mail it twice.
bool Service::mail(const store::OutboxJob& job, const Settle& settle) const {
  // `work` owns the decoded job, and the pointers below reach into it, so it has to live until the
  // mail is sent.
  const std::optional<OutboxWork> work = FromRow(job);
  const auto* invitation = work ? std::get_if<InvitationJob>(&*work) : nullptr;
  const auto* scheduling = work ? std::get_if<SchedulingMailJob>(&*work) : nullptr;
  if (invitation == nullptr && scheduling == nullptr) {
    core::Logf(kUnknownJob, "mail", core::EscapeForLog(job.kind));
    // Returning true takes the row out of the outbox. False would only repeat it up to the last
    // try, as the same row would fail to decode into a mail each time.
    return true;
  }
  const std::string& sender = invitation ? invitation->sender : scheduling->sender;
  const config::SMTPConfig& smtp = settings_.smtp;
  mail::InvitationSettings settings;
  settings.emailDomain = settings_.emailDomain;
  settings.publicURL = settings_.publicURL;
  settings.smtp.host = smtp.Host;
  settings.smtp.port = smtp.Port;
  settings.smtp.user = smtp.User;
  settings.smtp.password = smtp.Password;
  const auto dir = directory_();
  // A sender no longer in the directory leaves senderAddress empty; for a scheduling mail,
  // addressOf() then builds the address from name and domain.
  if (const acl::Attendee* user = dir->userNamed(sender)) settings.senderAddress = user->address;
  bool accepted = false;
  // Settling alone is not enough: if the outbox cannot be written at that moment, settle() only
  // logs it. `accepted` makes this job return true all the same, and the worker then tries once
  // more to mark the row done.
  const auto onAccepted = [&] {
    accepted = true;
    settle();
  };
  if (scheduling != nullptr) {
    mail::SchedulingMail m{
        scheduling->method,
        sender,
        settings.senderAddress.empty() ? addressOf(sender) : settings.senderAddress,
        scheduling->recipient,
        scheduling->summary,
        scheduling->status,
        scheduling->message,
        job.key};
    const auto sent = mail::SendSchedulingMail(settings, m, onAccepted);
    return sent || accepted;
  }
  // Reached only with `invitation` set: a row with neither kind of mail has returned above, and so
  // has a scheduling mail.
  mail::Invitation inv{sender,
                       invitation->recipient,
                       invitation->summary,
                       invitation->objectPath,
                       invitation->storedText,
                       job.key};
  const auto sent = mail::SendInvitation(settings, inv, onAccepted);
  return sent || accepted;
}

}  // namespace sched
