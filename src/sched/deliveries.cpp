/*
 * Carries out queued scheduling work on the stored calendars and clears old inbox messages.
 * writeBack turns a job row back into its type, then delivers a message through StoredMailbox or
 * passes an attendee's answer on to the organizer. recordAnswer works at the other end: it stores
 * an answer in the attendee's copy along with the jobs that follow from it. Copies are written on
 * condition of the etag that was read, so a concurrent change shows as a false result and not as a
 * lost update.
 */
#include "core/logger.hpp"
#include "core/path.hpp"
#include "ical/ical.hpp"
#include "ical/object.hpp"
#include "sched/deliver.hpp"
#include "sched/itip.hpp"
#include "sched/jobs.hpp"
#include "sched/mail_limit.hpp"
#include "sched/replies.hpp"
#include "sched/rules.hpp"
#include "sched/service.hpp"
#include "store/etag.hpp"
#include "store/inbox_expiry.hpp"
#include "store/organizer_copies.hpp"

namespace sched {

namespace {

// The most inbox messages one clean-up removes; the next one takes the rest.
constexpr std::int64_t kExpiredMessagesPerRun = 1000;

const store::ObjectTable& objects() { return store::ObjectTable::CalendarObjects(); }

}  // namespace

// The store of a delivery, over the calendars of the configured users.
class Service::StoredMailbox final : public Mailbox {
 public:
  explicit StoredMailbox(const Service& s) : s_(s) {}

  core::Result<std::optional<HeldCopy>> copyOf(const std::string& user,
                                               const std::string& uid) const override {
    auto id = store::UserIdByNameOrAddress(*s_.pool_, user, user);
    if (!id) return core::fail(std::move(id).error());
    if (!*id) return std::optional<HeldCopy>();
    auto found = store::CopiesMentioning(*s_.pool_, **id, uid);
    if (!found) return core::fail(std::move(found).error());
    const std::string inbox = s_.box(user, config::kInboxId);
    for (store::StoredCopy& c : *found) {
      // Inbox messages carry the UID of the event too and must not be taken for the user's own
      // copy.
      if (c.path.starts_with(inbox)) continue;
      auto cal = ical::ParseCalendar(c.data);
      // The UID of the parsed object decides, not the fact that the search returned it. An object
      // that does not parse is passed over.
      if (!cal || !*cal || ical::CalendarObjectUid(**cal) != uid) continue;
      return std::optional<HeldCopy>(
          HeldCopy{std::move(c.path), std::move(c.etag), std::move(*cal)});
    }
    return std::optional<HeldCopy>();
  }

  std::string newCopyPath(const std::string& user, const std::string& uid) const override {
    const auto dir = s_.directory_();
    const acl::Attendee* a = dir->userNamed(user);
    if (a == nullptr || a->defaultCalendar.empty()) return {};
    // The parts are joined as they are, so defaultCalendar has to end in a slash: "/c/work/" and
    // the UID "ev-1" give "/c/work/ev-1.ics".
    return a->defaultCalendar + CopyFileName(uid);
  }

  core::Result<bool> storeCopy(const std::string& path, const ical::Component& cal,
                               const std::string& ifMatch) const override {
    return storeCopyWith(path, cal, ifMatch, {}, store::ScheduleTag::Renew);
  }

  // storeCopy, with the jobs that the stored copy causes; the attendee's own answer keeps the
  // copy's schedule tag (`tag` Keep), a delivery of the organizer's change renews it.
  core::Result<bool> storeCopyWith(const std::string& path, const ical::Component& cal,
                                   const std::string& ifMatch,
                                   const std::vector<store::OutboxJob>& jobs,
                                   store::ScheduleTag tag) const {
    store::WriteConditions when;
    // An empty etag means that the object must not exist yet, as with "If-None-Match: *". Without
    // the condition a new copy could overwrite one stored since copyOf looked.
    if (ifMatch.empty()) {
      when.ifNoneMatch.present = when.ifNoneMatch.any = true;
    } else {
      when.ifMatch.present = true;
      when.ifMatch.tags = {ifMatch};
    }
    auto put = s_.calendars_->put(core::ParentPath(path), path, cal, when, true, jobs, tag);
    if (!put) return core::fail(std::move(put).error());
    // Any other outcome answers false, on which Deliver and recordAnswer read the copy again.
    return put->outcome == store::PutOutcome::Created ||
           put->outcome == store::PutOutcome::Replaced;
  }

  core::Result<void> storeMessage(const std::string& user, const std::string& name,
                                  const ical::Component& message) const override {
    const std::string inbox = s_.box(user, config::kInboxId);
    // There is no write condition: a repeated try uses the same name and replaces its own earlier
    // message instead of adding a second one.
    auto put = s_.calendars_->put(inbox, inbox + name + ".ics", message, {}, false, {},
                                  store::ScheduleTag::Keep);
    if (!put) return core::fail(std::move(put).error());
    return core::ok();
  }

 private:
  const Service& s_;
};

// Stores the answer in the attendee's own copy when the directory knows them and they hold one.
// Without a copy, or after three stores that lost to a concurrent change, only the write-back to
// the organizer is queued. An error of the store is returned at once and not retried here.
core::Result<void> Service::recordAnswer(const std::string& organizerAddress,
                                         const std::string& attendeeAddress, const std::string& uid,
                                         const std::string& status) const {
  const std::vector<store::OutboxJob> writeBack{
      ToRow(AnswerJob{organizerAddress, attendeeAddress, uid, status})};
  const auto dir = directory_();
  const acl::Attendee* me = dir->userByAddress(NormalizeAddress(attendeeAddress));
  const StoredMailbox box(*this);
  // Each retry follows a store of the copy that happened meanwhile.
  for (int attempt = 0; me != nullptr && attempt < 3; ++attempt) {
    auto copy = box.copyOf(me->name, uid);
    if (!copy) return core::fail(std::move(copy).error());
    if (!*copy) break;
    // A separate object, because AnswerJobs is given the copy both before and after the answer.
    const ical::ComponentPtr answered = WithAnswer(*(*copy)->data, me->address, status);
    std::vector<store::OutboxJob> jobs =
        AnswerJobs(schedulingFor(me->name, (*copy)->path), (*copy)->data.get(), answered.get())
            .jobs;
    // The write-back goes into the same put as the copy, so a successful store returns without
    // calling Enqueue.
    jobs.push_back(writeBack.front());
    auto limited = LimitMail(*pool_, me->name, std::move(jobs), settings_.smtp.MaxMailsPerHour);
    if (!limited) return core::fail(std::move(limited).error());
    auto stored = box.storeCopyWith((*copy)->path, *answered, (*copy)->etag, *limited,
                                    store::ScheduleTag::Keep);
    if (!stored) return core::fail(std::move(stored).error());
    if (*stored) return core::ok();
  }
  return store::Enqueue(*pool_, writeBack);
}

core::Result<void> Service::removeExpiredMessages(int keepDays) const {
  std::vector<std::string> inboxes;
  for (const std::string& user : directory_()->configuredUsers())
    inboxes.push_back(box(user, config::kInboxId));
  auto expired = store::ExpiredMessages(*pool_, inboxes, keepDays, kExpiredMessagesPerRun);
  if (!expired) return core::fail(std::move(expired).error());
  for (const store::ExpiredMessage& m : *expired) {
    // A message stored again meanwhile is not old any more.
    store::WriteConditions when;
    when.ifMatch.present = true;
    when.ifMatch.tags = {m.etag};
    auto removed = objects().remove(*pool_, m.calendarId, m.path, when);
    // The first error ends the run, and the messages after it are left for a later one.
    if (!removed) return core::fail(std::move(removed).error());
  }
  return core::ok();
}

// Returns true when the job is finished with and false when it is to be tried again. A row that
// gives neither kind of work is logged and counts as finished, since another try would read the
// same row.
bool Service::writeBack(const store::OutboxJob& job) const {
  const std::optional<OutboxWork> work = FromRow(job);
  if (const auto* delivery = work ? std::get_if<DeliveryJob>(&*work) : nullptr)
    return deliver(*delivery, job.key);
  if (const auto* answer = work ? std::get_if<AnswerJob>(&*work) : nullptr) {
    return PropagateStatusToOrganizer(*pool_, answer->organizer, answer->attendee, answer->uid,
                                      answer->status);
  }
  core::Logf(kUnknownJob, "write-back", core::EscapeForLog(job.kind));
  return true;
}

bool Service::deliver(const DeliveryJob& job, const std::string& key) const {
  const auto dir = directory_();
  const acl::Attendee* user = dir->userNamed(job.user);
  // A user the configuration no longer names has no inbox to deliver to.
  if (user == nullptr) return true;
  // The job's key names the message alike at every try.
  return Deliver(StoredMailbox(*this), user->name, user->address, job.method, job.uid, job.message,
                 key);
}

}  // namespace sched
