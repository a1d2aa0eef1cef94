#include "store/object_table.hpp"

#include <string_view>

namespace store {

namespace {

// Tries of a store that the UID index refused while no other path held the UID.
constexpr int kStoreAttempts = 3;
constexpr std::int64_t kFillBatch = 500;

// "*" travels as NULL: no tag constraint, only existence.
pg::Param matchParam(const core::TagCondition& c) {
  return c.any ? pg::Param(std::nullopt) : pg::Param(pg::TextArray(c.tags));
}

std::vector<ObjectRow> toRows(pg::QueryResult result) {
  std::vector<ObjectRow> out;
  out.reserve(result.rows.size());
  for (pg::Row& row : result.rows) {
    out.push_back(ObjectRow{row.text(0), row.text(1), row.text(2)});
  }
  return out;
}

core::Result<std::vector<ObjectRow>> rowsOf(core::Result<pg::QueryResult> result) {
  if (!result) return core::fail(std::move(result).error());
  return toRows(std::move(*result));
}

}  // namespace

const ObjectTable& ObjectTable::CalendarObjects() {
  static const ObjectTable table("calendar_objects", "calendar_id");
  return table;
}

const ObjectTable& ObjectTable::Contacts() {
  static const ObjectTable table("addressbook_objects", "addressbook_id");
  return table;
}

// A store without conditions is one statement, so concurrent stores of one path leave one
// complete row, that of the later statement. If-None-Match: * creates only; If-None-Match with
// tags creates, or replaces a row whose tag is none of them; If-Match replaces an existing row
// only. A row that an INSERT ... ON CONFLICT updated has its deleting transaction (xmax) set, a
// new one has none.
ObjectTable::ObjectTable(std::string table, std::string collection)
    : table_(std::move(table)), collection_(std::move(collection)) {
  const auto sql = [&](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '@') {
        out += text[++i] == 'T' ? table_ : collection_;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  select_ = sql("SELECT path, data, etag FROM @T WHERE @C = $1");
  selectOne_ = sql("SELECT path, data, etag FROM @T WHERE @C = $1 AND path = $2");
  selectMany_ = sql("SELECT path, data, etag FROM @T WHERE @C = $1 AND path = ANY($2::text[])");
  upsert_ =
      sql("INSERT INTO @T (@C, path, data, etag, uid) VALUES ($1, $2, $3, $4, $5) "
          "ON CONFLICT (@C, path) DO UPDATE SET data = EXCLUDED.data, etag = EXCLUDED.etag, "
          "uid = EXCLUDED.uid RETURNING (xmax = 0)");
  insertIfAbsent_ =
      sql("INSERT INTO @T (@C, path, data, etag, uid) VALUES ($1, $2, $3, $4, $5) "
          "ON CONFLICT (@C, path) DO NOTHING RETURNING true");
  upsertUnlessTag_ =
      sql("INSERT INTO @T (@C, path, data, etag, uid) VALUES ($1, $2, $3, $4, $5) "
          "ON CONFLICT (@C, path) DO UPDATE SET data = EXCLUDED.data, etag = EXCLUDED.etag, "
          "uid = EXCLUDED.uid WHERE @T.etag <> ALL($6::text[]) RETURNING (xmax = 0)");
  updateIfTag_ =
      sql("UPDATE @T SET data = $3, etag = $4, uid = $5 WHERE @C = $1 AND path = $2 "
          "AND ($6::text[] IS NULL OR etag = ANY($6::text[])) AND etag <> ALL($7::text[]) "
          "RETURNING false");
  remove_ = sql("DELETE FROM @T WHERE @C = $1 AND path = $2");
  removeIf_ =
      sql("WITH current AS (SELECT 1 FROM @T WHERE @C = $1 AND path = $2), "
          "removed AS (DELETE FROM @T WHERE @C = $1 AND path = $2 "
          "AND ($3::text[] IS NULL OR etag = ANY($3::text[])) AND etag <> ALL($4::text[]) "
          "AND NOT $5::boolean RETURNING 1) "
          "SELECT (SELECT count(*) FROM removed), (SELECT count(*) FROM current)");
  pathOfUid_ = sql("SELECT path FROM @T WHERE @C = $1 AND uid = $2");
  selectUnindexed_ = sql("SELECT id, data FROM @T WHERE uid IS NULL ORDER BY id LIMIT $1");
  setUid_ =
      sql("UPDATE @T SET uid = CASE WHEN EXISTS (SELECT 1 FROM @T o WHERE o.@C = @T.@C "
          "AND o.uid = $2) THEN '' ELSE $2 END WHERE id = $1");
  clearUid_ = sql("UPDATE @T SET uid = '' WHERE id = $1");
}

core::Result<std::vector<ObjectRow>> ObjectTable::list(pg::Pool& pool,
                                                       std::int64_t collectionId) const {
  return rowsOf(pool.query(select_, {collectionId}));
}

core::Result<std::vector<ObjectRow>> ObjectTable::get(pg::Pool& pool, std::int64_t collectionId,
                                                      const std::string& path) const {
  return rowsOf(pool.query(selectOne_, {collectionId, path}));
}

core::Result<std::vector<ObjectRow>> ObjectTable::getMany(
    pg::Pool& pool, std::int64_t collectionId, const std::vector<std::string>& paths) const {
  return rowsOf(pool.query(selectMany_, {collectionId, pg::TextArray(paths)}));
}

core::Result<PutResult> ObjectTable::put(pg::Pool& pool, std::int64_t collectionId,
                                         const std::string& path, const std::string& data,
                                         const std::string& etag, const std::string& uid,
                                         const WriteConditions& when) const {
  const core::TagCondition& ifMatch = when.ifMatch;
  const core::TagCondition& ifNoneMatch = when.ifNoneMatch;
  // If-Match demands an existing object, If-None-Match: * a missing one.
  if (ifMatch.present && ifNoneMatch.any) return PutResult{PutOutcome::ConditionFailed, ""};
  const auto store = [&]() -> core::Result<pg::QueryResult> {
    if (ifMatch.present) {
      return pool.query(updateIfTag_, {collectionId, path, data, etag, uid, matchParam(ifMatch),
                                       pg::TextArray(ifNoneMatch.tags)});
    }
    if (ifNoneMatch.any) return pool.query(insertIfAbsent_, {collectionId, path, data, etag, uid});
    if (ifNoneMatch.present) {
      return pool.query(upsertUnlessTag_,
                        {collectionId, path, data, etag, uid, pg::TextArray(ifNoneMatch.tags)});
    }
    return pool.query(upsert_, {collectionId, path, data, etag, uid});
  };
  for (int attempt = 1;; ++attempt) {
    auto stored = store();
    if (stored) {
      if (stored->rows.empty()) return PutResult{PutOutcome::ConditionFailed, ""};
      return PutResult{
          stored->rows.front().text(0) == "t" ? PutOutcome::Created : PutOutcome::Replaced, ""};
    }
    if (stored.error().sqlState() != pg::kUniqueViolation)
      return core::fail(std::move(stored).error());
    // Two first stores of one object at once: the UID index can refuse the later one before it
    // meets the row of the path, which it then replaces when tried again.
    auto holder = pool.query(pathOfUid_, {collectionId, uid});
    if (!holder) return core::fail(std::move(holder).error());
    std::string other = holder->rows.empty() ? "" : holder->rows.front().text(0);
    if ((other.empty() || other == path) && attempt < kStoreAttempts) continue;
    return PutResult{PutOutcome::UidTaken, std::move(other)};
  }
}

core::Result<RemoveOutcome> ObjectTable::remove(pg::Pool& pool, std::int64_t collectionId,
                                                const std::string& path,
                                                const WriteConditions& when) const {
  const core::TagCondition& ifMatch = when.ifMatch;
  const core::TagCondition& ifNoneMatch = when.ifNoneMatch;
  if (!ifMatch.present && !ifNoneMatch.present) {
    auto removed = pool.exec(remove_, {collectionId, path});
    if (!removed) return core::fail(std::move(removed).error());
    return *removed == 0 ? RemoveOutcome::Missing : RemoveOutcome::Removed;
  }
  const pg::Param matchTags = ifMatch.present ? matchParam(ifMatch) : pg::Param(std::nullopt);
  auto row =
      pool.queryRow(removeIf_, {collectionId, path, matchTags, pg::TextArray(ifNoneMatch.tags),
                                ifNoneMatch.any ? "true" : "false"});
  if (!row) return core::fail(std::move(row).error());
  if (row->int64(0) > 0) return RemoveOutcome::Removed;
  // An If-Match names an existing object, so it fails on a missing one as well.
  if (row->int64(1) > 0 || ifMatch.present) return RemoveOutcome::ConditionFailed;
  return RemoveOutcome::Missing;
}

core::Result<void> ObjectTable::fillUids(pg::Pool& pool,
                                         std::string (*uidOf)(const std::string& data)) const {
  for (;;) {
    auto rows = pool.query(selectUnindexed_, {kFillBatch});
    if (!rows) return core::fail(std::move(rows).error());
    for (const pg::Row& row : rows->rows) {
      const std::int64_t id = row.int64(0);
      // Another instance starting at the same time may take the UID first: then this row
      // takes no part in the check either.
      if (!pool.exec(setUid_, {id, uidOf(row.text(1))})) {
        if (auto cleared = pool.exec(clearUid_, {id}); !cleared)
          return core::fail(std::move(cleared).error());
      }
    }
    if (rows->rows.size() < static_cast<std::size_t>(kFillBatch)) return core::ok();
  }
}

}  // namespace store
