/*
 * Carries scheduling messages and answers into the users' calendars and inboxes, and clears old
 * messages out again. The nested Mailbox gives the scheduling rules their access to the store,
 * with copies and messages written through one shared private method. Copies are guarded by entity
 * tags: copyOf hands out the tag it read, and storeCopy replaces a copy only while that tag still
 * holds. A refused write is therefore a normal result, which answerOwnCopy meets by reading again.
 */
#include "backend/db.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "ical/ical.hpp"
#include "ical/object.hpp"
#include "sched/deliver.hpp"
#include "sched/itip.hpp"
#include "sched/rules.hpp"
#include "store/etag.hpp"
#include "store/inbox_expiry.hpp"
#include "store/organizer_copies.hpp"
#include "view/object_index.hpp"

namespace backend {

namespace {

// The most inbox messages one clean-up removes; the next one takes the rest.
constexpr std::int64_t kExpiredMessagesPerRun = 1000;

const store::ObjectTable& objects() { return store::ObjectTable::CalendarObjects(); }

}  // namespace

// The store of a delivery, over the calendars of the configured users.
class DBBackend::Mailbox final : public sched::Mailbox {
 public:
  explicit Mailbox(const DBBackend& b) : b_(b) {}

  // An unknown user and a user without a copy both give an empty optional; only a failing lookup
  // or query is an error.
  core::Result<std::optional<sched::HeldCopy>> copyOf(const std::string& user,
                                                      const std::string& uid) const override {
    auto id = store::UserIdByNameOrAddress(*b_.pool, user, user);
    if (!id) return core::fail(std::move(id).error());
    if (!*id) return std::optional<sched::HeldCopy>();
    auto found = store::CopiesMentioning(*b_.pool, **id, uid);
    if (!found) return core::fail(std::move(found).error());
    const std::string inbox = b_.schedulingBox(user, config::kInboxId);
    for (store::StoredCopy& c : *found) {
      // Inbox messages carry their event's UID too, and must not be taken for the user's copy.
      if (c.path.starts_with(inbox)) continue;
      auto cal = ical::ParseCalendar(c.data);
      // The query only narrows the search; the parsed UID decides. Asked for "a1", a candidate
      // whose own UID is "a10" is passed over, as is text that does not parse.
      if (!cal || !*cal || ical::CalendarObjectUid(**cal) != uid) continue;
      return std::optional<sched::HeldCopy>(
          sched::HeldCopy{std::move(c.path), std::move(c.etag), std::move(*cal)});
    }
    return std::optional<sched::HeldCopy>();
  }

  std::string newCopyPath(const std::string& user, const std::string& uid) const override {
    const auto dir = b_.directory();
    const acl::Attendee* a = dir->userNamed(user);
    // An empty path means there is no calendar to put a new copy in.
    if (a == nullptr || a->defaultCalendar.empty()) return {};
    return a->defaultCalendar + sched::CopyFileName(uid);
  }

  core::Result<bool> storeCopy(const std::string& path, const ical::Component& cal,
                               const std::string& ifMatch) const override {
    store::WriteConditions when;
    // Without a tag the write may only create, so an object already at the path is left alone;
    // with one it may only replace that version.
    if (ifMatch.empty()) {
      when.ifNoneMatch.present = when.ifNoneMatch.any = true;
    } else {
      when.ifMatch.present = true;
      when.ifMatch.tags = {ifMatch};
    }
    auto put = write(core::ParentPath(path), path, cal, when, true);
    if (!put) return core::fail(std::move(put).error());
    // Any other outcome is false instead of an error, so callers can tell a lost race from a
    // failing store.
    return put->outcome == store::PutOutcome::Created ||
           put->outcome == store::PutOutcome::Replaced;
  }

  core::Result<void> storeMessage(const std::string& user, const std::string& name,
                                  const ical::Component& message) const override {
    const std::string inbox = b_.schedulingBox(user, config::kInboxId);
    auto put = write(inbox, inbox + name + ".ics", message, {}, false);
    if (!put) return core::fail(std::move(put).error());
    return core::ok();
  }

 private:
  // Stores `cal` at `path` in the calendar at `parent`. Messages in an inbox share the UIDs of
  // their events, so they are stored without one.
  core::Result<store::PutResult> write(const std::string& parent, const std::string& path,
                                       const ical::Component& cal,
                                       const store::WriteConditions& when, bool withUid) const {
    auto opened = b_.openCalendar("", parent, view::Need::Answer);
    if (!opened) return core::fail(std::move(opened).error());
    const auto* target = std::get_if<view::CalendarView>(&*opened);
    if (target == nullptr) return core::plainError("deliveries go into calendars only");
    auto text = ical::WriteCalendar(cal);
    if (!text) return core::fail(std::move(text).error());
    store::ObjectIndex index = view::CalendarObjectIndex(cal);
    if (!withUid) index.uid.clear();
    const bool readerSees = b_.privacy.shown(index.readerClass);
    return objects().put(*b_.pool, target->id, path, *text, store::EntityTag(*text), index,
                         readerSees, when);
  }

  const DBBackend& b_;
};

// Stores the attendee's status in their own copy and returns the jobs that follow from the change.
// An address of no user, or a user without a copy, gives an empty list, not an error.
core::Result<std::vector<store::OutboxJob>> DBBackend::answerOwnCopy(
    const std::string& attendeeAddress, const std::string& uid, const std::string& status) const {
  std::vector<store::OutboxJob> none;
  const auto dir = directory();
  const acl::Attendee* me = dir->userByAddress(sched::NormalizeAddress(attendeeAddress));
  if (me == nullptr) return none;
  const Mailbox box(*this);
  // Each retry follows a store of the copy that happened meanwhile.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Read anew on each try, since a retry needs the current tag and must apply the status to the
    // current data.
    auto copy = box.copyOf(me->name, uid);
    if (!copy) return core::fail(std::move(copy).error());
    if (!*copy) return none;
    const ical::ComponentPtr answered = sched::WithAnswer(*(*copy)->data, me->address, status);
    auto stored = box.storeCopy((*copy)->path, *answered, (*copy)->etag);
    if (!stored) return core::fail(std::move(stored).error());
    if (!*stored) continue;
    // Jobs are built only once the store has taken the answer, from the copy before and after it,
    // so none arise from an answer that was not kept.
    return sched::AnswerJobs(schedulingFor(me->name, (*copy)->path), (*copy)->data.get(),
                             answered.get())
        .jobs;
  }
  return none;
}

core::Result<void> DBBackend::removeExpiredMessages(int keepDays) const {
  std::vector<std::string> inboxes;
  for (const std::string& user : directory()->configuredUsers())
    inboxes.push_back(schedulingBox(user, config::kInboxId));
  // The limit spans all inboxes together: 2500 expired messages take three runs, of 1000, 1000 and
  // 500.
  auto expired = store::ExpiredMessages(*pool, inboxes, keepDays, kExpiredMessagesPerRun);
  if (!expired) return core::fail(std::move(expired).error());
  for (const store::ExpiredMessage& m : *expired) {
    // A message stored again meanwhile is not old any more.
    store::WriteConditions when;
    when.ifMatch.present = true;
    when.ifMatch.tags = {m.etag};
    auto removed = objects().remove(*pool, m.calendarId, m.path, when);
    if (!removed) return core::fail(std::move(removed).error());
  }
  return core::ok();
}

bool DBBackend::deliver(const store::OutboxJob& job) const {
  const std::vector<std::string>& a = job.args;
  const auto dir = directory();
  // A known user's job needs four arguments, as at() throws std::out_of_range for a missing one;
  // the first is the user's name.
  const acl::Attendee* user = dir->userNamed(a.at(0));
  // A user the configuration no longer names has no inbox to deliver to.
  if (user == nullptr) return true;
  // The job's key names the message alike at every try.
  return sched::Deliver(Mailbox(*this), user->name, user->address, a.at(1), a.at(2), a.at(3),
                        job.key);
}

}  // namespace backend
