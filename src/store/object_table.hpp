#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/tag_condition.hpp"
#include "pg/pg.hpp"

// Persistence of calendar objects and contacts: ids in, rows out. No HTTP statuses and no access
// policy here; what a write did is told by an outcome for the caller to answer.
namespace store {

// One stored object.
struct ObjectRow {
  std::string path;
  std::string data;
  std::string etag;
};

// An If-Match or If-None-Match condition as the store evaluates it.
// The If-Match and If-None-Match conditions of a write.
struct WriteConditions {
  core::TagCondition ifMatch;      // compared strongly: weak tags are already left out
  core::TagCondition ifNoneMatch;  // compared weakly: W/ already removed
};

enum class PutOutcome {
  Created,
  Replaced,
  ConditionFailed,
  UidTaken,  // another path of the collection holds the UID (`holder`)
};

struct PutResult {
  PutOutcome outcome;
  std::string holder;  // UidTaken: the path holding the UID ("" when it went away meanwhile)
};

enum class RemoveOutcome { Removed, Missing, ConditionFailed };

// One object table: calendar_objects (collection column calendar_id) or addressbook_objects
// (addressbook_id). Both have path, data, etag and uid, with a unique (collection, path) and a
// unique (collection, uid) for uids other than "".
class ObjectTable {
 public:
  static const ObjectTable& CalendarObjects();
  static const ObjectTable& Contacts();

  // Every object of the collection.
  core::Result<std::vector<ObjectRow>> list(pg::Pool& pool, std::int64_t collectionId) const;
  // The object at exactly `path`: none is an empty vector, not an error.
  core::Result<std::vector<ObjectRow>> get(pg::Pool& pool, std::int64_t collectionId,
                                           const std::string& path) const;
  // The objects at any of `paths`, in no particular order; one statement.
  core::Result<std::vector<ObjectRow>> getMany(pg::Pool& pool, std::int64_t collectionId,
                                               const std::vector<std::string>& paths) const;

  // Creates or replaces the object under the conditions, evaluated by the write statement itself
  // so that no other write can come between check and store (RFC 9110 13.1.1, 13.1.2, 13.2.2).
  // A non-empty `uid` that another path holds is refused by the unique index, so that two
  // concurrent stores cannot both take it.
  core::Result<PutResult> put(pg::Pool& pool, std::int64_t collectionId, const std::string& path,
                              const std::string& data, const std::string& etag,
                              const std::string& uid, const WriteConditions& when) const;
  // Deletes the object under the conditions; one statement also tells a missing object from a
  // failed condition.
  core::Result<RemoveOutcome> remove(pg::Pool& pool, std::int64_t collectionId,
                                     const std::string& path, const WriteConditions& when) const;

  // Fills the uid column of rows stored before it existed, a bounded batch at a time, with the
  // UID `uidOf` reads from a row's text ("" when it reads none). A UID that an earlier row of its
  // collection already holds becomes "" (the row takes no part in the check), so that start-up
  // never fails on data written earlier.
  core::Result<void> fillUids(pg::Pool& pool, std::string (*uidOf)(const std::string& data)) const;

 private:
  ObjectTable(std::string table, std::string collection);

  std::string table_, collection_;
  std::string select_, selectOne_, selectMany_;
  std::string upsert_, insertIfAbsent_, upsertUnlessTag_, updateIfTag_;
  std::string remove_, removeIf_, pathOfUid_;
  std::string selectUnindexed_, setUid_, clearUid_;
};

}  // namespace store
