#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "dav/backend.hpp"
#include "pg/pg.hpp"

namespace backend {

// One If-Match or If-None-Match header value: absent, "*", or a list of entity tags.
struct TagCondition {
  bool present = false;
  bool any = false;               // "*"
  std::vector<std::string> tags;  // complete tags, quotes included
};

// Reads a header value (RFC 9110 8.8.3, 13.1.1, 13.1.2). If-Match compares strongly, so weak
// tags there can never match and are dropped; If-None-Match (`weakComparison`) compares weakly,
// so the W/ marker is removed. An empty or blank value is an absent header.
TagCondition parseTagCondition(std::string_view value, bool weakComparison);

// The items as a PostgreSQL array literal for a text[] parameter: every element quoted, '"' and
// '\' escaped.
std::string textArray(const std::vector<std::string>& items);

// The statements of one object table (calendar_objects, addressbook_objects), made from its
// name and the name of its collection column so that both tables are written alike. All take
// $1 the collection id and $2 the object path.
struct ObjectStatements {
  std::string upsert;           // $3 data, $4 etag, $5 uid; selects whether a row was created
  std::string insertIfAbsent;   // If-None-Match: *
  std::string upsertUnlessTag;  // $6 the If-None-Match tags
  std::string updateIfTag;      // $6 the If-Match tags (NULL for "*"), $7 If-None-Match tags
  std::string remove;
  std::string removeIf;   // $3 If-Match tags (NULL for "*"), $4 If-None-Match tags,
                          // $5 true for If-None-Match: *
  std::string pathOfUid;  // $2 a UID: the path that holds it
};

extern const ObjectStatements kCalendarObjectStatements;
extern const ObjectStatements kContactStatements;

// Creates or replaces the object under the request's preconditions, evaluated by the write
// statement itself so that no other write can come between check and store; true when the
// object is new. A failed precondition is the status error 412 "precondition failed" and
// changes nothing. A non-empty `uid` that another path of the collection holds is refused by the
// table's unique index (so that two concurrent stores cannot both take it) and answered 403
// with the no-uid-conflict condition of namespace `conditionNs` naming that path
// (RFC 4791 5.3.2.1, RFC 6352 6.3.2.1).
core::Result<bool> storeConditionally(pg::Pool& pool, const ObjectStatements& sql,
                                      std::int64_t collectionId, const std::string& path,
                                      const std::string& text, const std::string& tag,
                                      const std::string& uid, const dav::Preconditions& pre,
                                      std::string_view conditionNs);

// Deletes the object under the preconditions: 412 "precondition failed" when they fail, 404
// with `notFound` when there is no such object.
core::Result<void> deleteConditionally(pg::Pool& pool, const ObjectStatements& sql,
                                       std::int64_t collectionId, const std::string& path,
                                       const dav::Preconditions& pre, std::string_view notFound);

}  // namespace backend
