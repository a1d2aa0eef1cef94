#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/tag_condition.hpp"
#include "pg/pg.hpp"
#include "store/named_statement.hpp"
#include "store/outbox.hpp"

// Persistence of calendar objects and contacts: ids in, rows out. No HTTP statuses and no access
// policy here; what a write did is told by an outcome for the caller to answer.
namespace store {

// What is stored beside an object's text, filled at store time so that listings need not read
// the text: the object reads (text that does not is left out of listings), the names of its
// components ("VEVENT", "VTODO,VEVENT", "VCARD"), the class that decides a reader's view, the
// seconds since the epoch of its first start and last end (nullopt: open), and the addresses its
// items invite.
struct ObjectIndex {
  std::string uid;  // "" takes no part in the UID check
  bool readable = true;
  std::string components;
  std::string readerClass;
  std::optional<std::int64_t> firstStart;
  std::optional<std::int64_t> lastEnd;
  // The ATTENDEE addresses of its items, lower case and without "mailto:", each once; none for
  // a contact.
  std::vector<std::string> attendees;
};

// What a listing reads of a row's index: nullopt for a row not indexed yet, whose text is read.
struct RowIndex {
  std::string components;
  std::string readerClass;
};

// One stored object.
struct ObjectRow {
  std::string path;
  std::string data;  // "" when fetched with Fetch::Index and the row is indexed
  std::string etag;
  std::optional<RowIndex> index;
  std::string scheduleTag{};  // "" when it has none (see ScheduleTag)
};

// Whether a fetch reads the text of every row, or only that of rows not indexed yet; Tags reads
// no more than the path and tag of indexed rows (their index left empty), for a reader who sees
// every object whole and keeps them all.
enum class Fetch { Data, Index, Tags };

// What a listing keeps, by the index (rows not indexed yet are all kept): rows with a component
// of that name ("" any), whose span overlaps [from, to] (seconds since the epoch, both ends
// included; nullopt open). Rows whose text does not read are never listed.
struct Preselect {
  std::string component;
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
};

// The If-Match, If-None-Match and If-Schedule-Tag-Match conditions of a write.
struct WriteConditions {
  core::TagCondition ifMatch;      // compared strongly: weak tags are already left out
  core::TagCondition ifNoneMatch;  // compared weakly: W/ already removed
  // Compared strongly with the object's schedule tag; like If-Match, it fails on a missing
  // object and on one without a tag.
  core::TagCondition ifScheduleTagMatch;
};

// What a store does to the object's schedule tag (RFC 6638 3.2.10), the tag of an attendee's copy
// that changes only when the organizer's changes are delivered into it: Keep leaves it as it was
// (a new object has none), Renew gives the object a new one.
enum class ScheduleTag { Keep, Renew };

// The longest UID an object may have, in bytes: the UID index holds it whole.
inline constexpr std::size_t kMaxUidBytes = 1024;

// What an object's index holds, counted up whenever its meaning grows so that rows indexed
// before are indexed again: 2 gave a series the instances that a RANGE=THISANDFUTURE override
// moves, and a task recurring from its DUE its span.
inline constexpr int kIndexVersion = 2;

enum class PutOutcome {
  Created,
  Replaced,
  ConditionFailed,
  UidTaken,    // another path of the collection holds the UID (`holder`)
  UidTooLong,  // the UID is longer than kMaxUidBytes; nothing was stored
  Contended,   // stores of the same path kept racing each other; nothing was stored
  UidChanged,  // the object at the path has another UID, which a replacement keeps
};

struct PutResult {
  PutOutcome outcome;
  // UidTaken: the path holding the UID ("" when it went away meanwhile); UidChanged: the path.
  std::string holder;
  // Created or Replaced: the stored object's schedule tag, "" for none.
  std::string scheduleTag{};
};

enum class RemoveOutcome { Removed, Missing, ConditionFailed };

// The latest change of one member (RFC 6578): its number among all changes, and the number of
// the latest one a reader without write access notices (0: they never saw the member).
struct Change {
  std::string path;
  bool removed = false;
  bool visible = false;  // a reader without write access sees the member now
  std::int64_t seq = 0;
  std::int64_t readerSeq = 0;
  // The member's stored entity tag and reader class as the change is read; "" when it is gone
  // or not indexed yet.
  std::string etag;
  std::string readerClass;
};

// Where a collection's changes stand: the latest change, the latest a reader notices, and the
// latest whose tombstone was pruned (a sync token before it can no longer be answered).
struct SyncState {
  std::int64_t seq = 0;
  std::int64_t readerSeq = 0;
  std::int64_t floor = 0;
};

// A page of a listing asked for before it is needed: its statement runs on a connection of its
// own while the caller works on the page before it.
class PageAhead {
 public:
  // The page's rows; the connection goes back when this is destroyed.
  core::Result<std::vector<ObjectRow>> take();

 private:
  friend class ObjectTable;
  explicit PageAhead(pg::Lease lease) : lease_(std::move(lease)) {}
  pg::Lease lease_;
};

// One object table: calendar_objects (collection column calendar_id) or addressbook_objects
// (addressbook_id). Both have path, data, etag and uid, with a unique (collection, path) and a
// unique (collection, uid) for uids other than "".
class ObjectTable {
 public:
  static const ObjectTable& CalendarObjects();
  static const ObjectTable& Contacts();

  // Whether every statement could be made from its template (see FillTemplate); the error of
  // the first that could not.
  core::Result<void> statements() const;

  // The objects of the collection that `pre` keeps.
  core::Result<std::vector<ObjectRow>> list(pg::Pool& pool, std::int64_t collectionId, Fetch fetch,
                                            const Preselect& pre = {}) const;
  // The same with their text, told one row at a time as the rows arrive (no index: the text
  // says it all), in one statement over a connection held until the last; the row told is
  // valid during the call. For callers that wait on nothing else meanwhile, since the
  // connection is nobody else's until then.
  using EachRow = std::function<void(ObjectRow&)>;
  core::Result<void> eachText(pg::Pool& pool, std::int64_t collectionId, const Preselect& pre,
                              const EachRow& each) const;
  // The same in pages: at most `limit` of those rows, the first by path after `after` ("": from
  // the first), so that a long listing is read a bounded piece at a time.
  core::Result<std::vector<ObjectRow>> listPage(pg::Pool& pool, std::int64_t collectionId,
                                                Fetch fetch, const Preselect& pre,
                                                const std::string& after, std::int64_t limit) const;
  // listPage sent ahead on a connection the pool can spare (pg::Pool::acquireSpare); nullopt
  // when it has none or the statement could not be sent, and the page is then read when needed.
  std::optional<PageAhead> askPage(pg::Pool& pool, std::int64_t collectionId, Fetch fetch,
                                   const Preselect& pre, const std::string& after,
                                   std::int64_t limit) const;
  // The object at exactly `path`, whether its text reads or not: none is an empty vector, not an
  // error.
  core::Result<std::vector<ObjectRow>> get(pg::Pool& pool, std::int64_t collectionId,
                                           const std::string& path) const;
  // The objects at any of `paths`, whether their text reads or not, in no particular order; one
  // statement.
  core::Result<std::vector<ObjectRow>> getMany(pg::Pool& pool, std::int64_t collectionId,
                                               const std::vector<std::string>& paths,
                                               Fetch fetch) const;

  // Creates or replaces the object under the conditions, evaluated by the write statement itself
  // so that no other write can come between check and store (RFC 9110 13.1.1, 13.1.2, 13.2.2).
  // A non-empty `uid` that another path holds is refused by the unique index, so that two
  // concurrent stores cannot both take it; a replacement keeps the UID of the object it replaces
  // (RFC 4791 5.3.2.1, RFC 6352 6.3.2.1), unless one of the two has none. The same statement
  // records the change, with `readerSees` telling whether a reader without write access sees the
  // object, and stores the `jobs` the write causes (see store/outbox.hpp): all of it or nothing.
  // `tag` tells what becomes of the schedule tag.
  core::Result<PutResult> put(pg::Pool& pool, std::int64_t collectionId, const std::string& path,
                              const std::string& data, const std::string& etag,
                              const ObjectIndex& index, bool readerSees,
                              const WriteConditions& when, const std::vector<OutboxJob>& jobs = {},
                              ScheduleTag tag = ScheduleTag::Keep) const;
  // Deletes the object under the conditions and records the removal, with the `jobs` it causes;
  // one statement also tells a missing object from a failed condition.
  core::Result<RemoveOutcome> remove(pg::Pool& pool, std::int64_t collectionId,
                                     const std::string& path, const WriteConditions& when,
                                     const std::vector<OutboxJob>& jobs = {}) const;

  // Fills the index of rows stored before it existed (or written behind the server's back), a
  // bounded batch at a time, with what `indexOf` reads from a row's text. A row keeps a uid it
  // has; a UID that an earlier row of its collection already holds becomes "" (the row takes no
  // part in the check), so that start-up never fails on data written earlier. Rows indexed by a
  // version whose index meant less than kIndexVersion's are indexed again, once.
  core::Result<void> fillIndex(pg::Pool& pool,
                               ObjectIndex (*indexOf)(const std::string& data)) const;
  // Gives every object stored without a change record (by an earlier version) one, numbered
  // now, with `readerSees` telling whether a reader without write access sees it.
  core::Result<void> recordStored(
      pg::Pool& pool, const std::function<bool(const std::string& data)>& readerSees) const;

  // The members whose latest change is after `since` (for a reader: whose latest change they
  // notice), in the order of those changes, at most `limit`.
  core::Result<std::vector<Change>> changesSince(pg::Pool& pool, std::int64_t collectionId,
                                                 std::int64_t since, bool reader,
                                                 std::int64_t limit) const;
  core::Result<SyncState> syncState(pg::Pool& pool, std::int64_t collectionId) const;
  // Forgets removals older than `keepDays` days, raising each collection's floor.
  core::Result<void> pruneRemovals(pg::Pool& pool, int keepDays) const;

 private:
  // fillIndex's batches.
  core::Result<void> fillRows(pg::Pool& pool,
                              ObjectIndex (*indexOf)(const std::string& data)) const;
  // `scheduleTags`: the table has the schedule_tag column (contacts have none).
  ObjectTable(std::string table, std::string collection, std::string collections,
              std::string changes, bool scheduleTags);
  std::optional<std::string> broken_;  // see statements()
  // Why a store wrote nothing: the UID of the object at `path` is another than `uid`, or a
  // condition failed.
  core::Result<PutResult> refused(pg::Pool& pool, std::int64_t collectionId,
                                  const std::string& path, const std::string& uid,
                                  const WriteConditions& when) const;
  const NamedStatement& pageStatement(Fetch fetch) const;

  std::string table_, collection_, collections_, changes_;
  NamedStatement selectIndexed_, selectTexts_, selectPage_, selectTagPage_;
  std::string selectOne_, selectMany_;
  NamedStatement upsert_, insertIfAbsent_, upsertUnlessTag_, updateIfTag_, remove_, removeIf_;
  std::string pathOfUid_, uidAt_;
  std::string selectUnindexed_, clearUid_, indexVersion_, forgetIndex_, setIndexVersion_;
  NamedStatement setIndex_;
  std::string selectUnrecorded_, recordStored_, changesSince_, readerChangesSince_, syncState_,
      prune_;
};

}  // namespace store
