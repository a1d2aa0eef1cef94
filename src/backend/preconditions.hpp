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

// The statements of one object table (calendar_objects, addressbook_objects). All take $1 the
// collection id and $2 the object path.
struct ObjectStatements {
  std::string_view upsert;           // $3 data, $4 etag
  std::string_view insertIfAbsent;   // If-None-Match: *
  std::string_view upsertUnlessTag;  // $5 the If-None-Match tags
  std::string_view updateIfTag;      // $5 the If-Match tags (NULL for "*"), $6 If-None-Match tags
  std::string_view remove;
  std::string_view removeIf;  // $3 If-Match tags (NULL for "*"), $4 If-None-Match tags,
                              // $5 true for If-None-Match: *
};

extern const ObjectStatements kCalendarObjectStatements;
extern const ObjectStatements kContactStatements;

// Creates or replaces the object under the request's preconditions, evaluated by the write
// statement itself so that no other write can come between check and store. A failed
// precondition is the status error 412 "precondition failed" and changes nothing.
core::Result<void> storeConditionally(pg::Pool& pool, const ObjectStatements& sql,
                                      std::int64_t collectionId, const std::string& path,
                                      const std::string& text, const std::string& tag,
                                      const dav::Preconditions& pre);

// Deletes the object under the preconditions: 412 "precondition failed" when they fail, 404
// with `notFound` when there is no such object.
core::Result<void> deleteConditionally(pg::Pool& pool, const ObjectStatements& sql,
                                       std::int64_t collectionId, const std::string& path,
                                       const dav::Preconditions& pre, std::string_view notFound);

}  // namespace backend
