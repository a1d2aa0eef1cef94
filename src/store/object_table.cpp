#include "store/object_table.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>

#include "store/outbox.hpp"
#include "store/sql_template.hpp"

namespace store {

namespace {

// Tries of a store that the UID index refused while no other path held the UID: stores racing
// for one path can each meet the other's row in the UID index before the path's.
constexpr int kStoreAttempts = 8;
constexpr std::int64_t kFillBatch = 500;

// "*" travels as NULL: no tag constraint, only existence.
pg::Param matchParam(const core::TagCondition& c) {
  return c.any ? pg::Param(std::nullopt) : pg::Param(pg::TextArray(c.tags));
}

// Column i's text moved out of the row, "" for NULL.
std::string take(pg::Row& row, std::size_t i) {
  std::optional<std::string>& col = row.cols.at(i);
  return col ? std::move(*col) : std::string();
}

// Rows of path, data, etag, readable, components, reader_class.
std::vector<ObjectRow> toRows(pg::QueryResult result) {
  std::vector<ObjectRow> out;
  out.reserve(result.rows.size());
  for (pg::Row& row : result.rows) {
    std::optional<RowIndex> index;
    // A fetch of tags reads no index columns: the index of its rows is empty.
    if (!row.isNull(3) && row.text(3) == "t")
      index = row.cols.size() > 5 ? RowIndex{take(row, 4), take(row, 5)} : RowIndex{};
    out.push_back(ObjectRow{take(row, 0), take(row, 1), take(row, 2), std::move(index)});
  }
  return out;
}

// Open ends are stored as the ends of the number line, so that one index serves every range.
std::int64_t firstParam(const std::optional<std::int64_t>& t) {
  return t.value_or(std::numeric_limits<std::int64_t>::min());
}
std::int64_t lastParam(const std::optional<std::int64_t>& t) {
  return t.value_or(std::numeric_limits<std::int64_t>::max());
}

pg::Param optionalParam(const std::optional<std::int64_t>& t) {
  return t ? pg::Param(*t) : pg::Param(std::nullopt);
}

core::Result<std::vector<ObjectRow>> rowsOf(core::Result<pg::QueryResult> result) {
  if (!result) return core::fail(std::move(result).error());
  return toRows(std::move(*result));
}

}  // namespace

const ObjectTable& ObjectTable::CalendarObjects() {
  static const ObjectTable table("calendar_objects", "calendar_id", "calendars",
                                 "calendar_changes");
  return table;
}

const ObjectTable& ObjectTable::Contacts() {
  static const ObjectTable table("addressbook_objects", "addressbook_id", "addressbooks",
                                 "addressbook_changes");
  return table;
}

// A store without conditions is one statement, so concurrent stores of one path leave one
// complete row, that of the later statement. If-None-Match: * creates only; If-None-Match with
// tags creates, or replaces a row whose tag is none of them; If-Match replaces an existing row
// only. A row that an INSERT ... ON CONFLICT updated has its deleting transaction (xmax) set, a
// new one has none.
//
// Every write numbers itself in the same statement: it locks the collection's row to take the
// next number of the change sequence (so that within a collection numbers follow commit order,
// and a client that read a number never misses a change committed later with a smaller one) and
// records the member's change. $6 tells whether a reader without write access sees the member
// after the write (NULL: as before); a change they cannot notice keeps the member's reader_seq.
ObjectTable::ObjectTable(std::string table, std::string collection, std::string collections,
                         std::string changes)
    : table_(std::move(table)),
      collection_(std::move(collection)),
      collections_(std::move(collections)),
      changes_(std::move(changes)) {
  const std::map<char, std::string> names = {
      {'T', table_}, {'C', collection_}, {'K', collections_}, {'X', changes_}};
  const auto sql = [&](std::string_view text) {
    auto filled = FillTemplate(text, names);
    if (filled) return std::move(*filled);
    // The first statement that cannot be made is what statements() answers.
    if (!broken_) broken_ = filled.error().text();
    return std::string();
  };
  // The lock and number, and the change record of the write `w` (any row it returns is one
  // member changed); `removed` is the SQL truth value of the change being a removal.
  const auto numbered = [&](std::string_view write, std::string_view removed, int jobsFrom = 0) {
    const std::string jobs =
        jobsFrom > 0 ? ", " + OutboxInsert("j", jobsFrom, "EXISTS (SELECT 1 FROM w)") + " " : "";
    return sql(
        "WITH s AS (UPDATE @K SET sync_seq = nextval('change_seq') WHERE id = $1 "
        "RETURNING sync_seq), w AS (" +
        std::string(write) +
        "), c AS (INSERT INTO @X (@C, path, seq, reader_seq, removed, visible) "
        "SELECT $1, $2, s.sync_seq, CASE WHEN COALESCE($6::boolean, true) THEN s.sync_seq "
        "ELSE 0 END, " +
        std::string(removed) +
        ", COALESCE($6::boolean, true) FROM s, (SELECT 1 FROM w LIMIT 1) w1 "
        "ON CONFLICT (@C, path) DO UPDATE SET seq = EXCLUDED.seq, removed = EXCLUDED.removed, "
        "visible = COALESCE($6::boolean, @X.visible), changed_at = now(), "
        "reader_seq = CASE WHEN COALESCE($6::boolean, @X.visible) OR @X.visible "
        "THEN EXCLUDED.seq ELSE @X.reader_seq END) " +
        jobs);
  };
  // The index columns of a store whose parameters for them start at $n.
  const auto indexed = [](int n) {
    const auto p = [&](int k) { return "$" + std::to_string(n + k); };
    struct {
      std::string cols, values, excluded, set;
    } out{", readable, components, reader_class, first_start, last_end, attendees",
          ", true, " + p(0) + ", " + p(1) + ", " + p(2) + "::bigint, " + p(3) + "::bigint, " +
              p(4) + "::text[]",
          ", readable = true, components = EXCLUDED.components, reader_class = "
          "EXCLUDED.reader_class, first_start = EXCLUDED.first_start, last_end = "
          "EXCLUDED.last_end, attendees = EXCLUDED.attendees",
          ", readable = true, components = " + p(0) + ", reader_class = " + p(1) +
              ", first_start = " + p(2) + "::bigint, last_end = " + p(3) +
              "::bigint, attendees = " + p(4) + "::text[]"};
    return out;
  };
  constexpr std::string_view kColumns = "path, data, etag, readable, components, reader_class";
  constexpr std::string_view kIndexColumns = ", etag, readable, components, reader_class";
  // A replacement keeps the UID of the row it replaces; a row not indexed yet, or one of the two
  // without a UID, takes no part.
  constexpr std::string_view kKeepsUid =
      " WHERE (@T.uid IS NULL OR @T.uid = '' OR EXCLUDED.uid = '' OR @T.uid = EXCLUDED.uid)";
  // $2 true to read every row's text. Rows not indexed yet are kept whatever `pre` says.
  selectIndexed_ =
      sql("SELECT path, data" + std::string(kIndexColumns) +
          " FROM @T WHERE @C = $1 AND readable IS NULL UNION ALL "
          "SELECT path, CASE WHEN $2::boolean THEN data ELSE '' END" +
          std::string(kIndexColumns) +
          " FROM @T WHERE @C = $1 AND readable AND ($3::text IS NULL OR $3 = "
          "ANY(string_to_array(components, ','))) AND ($4::bigint IS NULL OR last_end >= $4) "
          "AND ($5::bigint IS NULL OR first_start <= $5)");
  // The rows a listing keeps, in one branch, with the component and the span's ends from $n on.
  const auto kept = [](int n) {
    const std::string c = "$" + std::to_string(n);
    const std::string from = "$" + std::to_string(n + 1);
    const std::string to = "$" + std::to_string(n + 2);
    return " FROM @T WHERE @C = $1 AND (readable IS NULL OR (readable AND (" + c +
           "::text IS NULL OR " + c + " = ANY(string_to_array(components, ','))) AND (" + from +
           "::bigint IS NULL OR last_end >= " + from + ") AND (" + to +
           "::bigint IS NULL OR first_start <= " + to + ")))";
  };
  // A page: the first $7 rows by path after $6, in one walk along the (collection, path) index
  // that ends with the page (two branches, as above, would each walk to the end).
  const std::string paging = kept(3) + " AND path > $6 ORDER BY path LIMIT $7";
  selectPage_ = sql("SELECT path, CASE WHEN $2::boolean OR readable IS NULL THEN data ELSE '' END" +
                    std::string(kIndexColumns) + paging);
  // The same page without the index columns.
  selectTagPage_ =
      sql("SELECT path, CASE WHEN $2::boolean OR readable IS NULL THEN data ELSE '' END, etag, "
          "readable" +
          paging);
  // The same rows with their text and nothing else, all of them in one scan.
  selectTexts_ = sql("SELECT path, data, etag" + kept(2));
  selectOne_ = sql("SELECT " + std::string(kColumns) + " FROM @T WHERE @C = $1 AND path = $2");
  // $3 true to read every row's text; a row that does not read comes with it, for its error.
  selectMany_ =
      sql("SELECT path, CASE WHEN $3::boolean OR readable IS NOT TRUE THEN data ELSE '' END" +
          std::string(kIndexColumns) + " FROM @T WHERE @C = $1 AND path = ANY($2::text[])");
  const auto at7 = indexed(7);
  const auto at8 = indexed(8);
  const auto at9 = indexed(9);
  upsert_ = numbered("INSERT INTO @T (@C, path, data, etag, uid" + at7.cols +
                         ") VALUES ($1, $2, $3, $4, $5" + at7.values +
                         ") ON CONFLICT (@C, path) DO UPDATE SET data = EXCLUDED.data, "
                         "etag = EXCLUDED.etag, uid = EXCLUDED.uid" +
                         at7.excluded + std::string(kKeepsUid) + " RETURNING (xmax = 0) AS created",
                     "false", 12) +
            "SELECT created FROM w";
  insertIfAbsent_ = numbered("INSERT INTO @T (@C, path, data, etag, uid" + at7.cols +
                                 ") VALUES ($1, $2, $3, $4, $5" + at7.values +
                                 ") ON CONFLICT (@C, path) DO NOTHING RETURNING true AS created",
                             "false", 12) +
                    "SELECT created FROM w";
  upsertUnlessTag_ = numbered("INSERT INTO @T (@C, path, data, etag, uid" + at8.cols +
                                  ") VALUES ($1, $2, $3, $4, $5" + at8.values +
                                  ") ON CONFLICT (@C, path) DO UPDATE SET data = EXCLUDED.data, "
                                  "etag = EXCLUDED.etag, uid = EXCLUDED.uid" +
                                  at8.excluded + std::string(kKeepsUid) +
                                  " AND @T.etag <> ALL($7::text[]) RETURNING (xmax = 0) AS "
                                  "created",
                              "false", 13) +
                     "SELECT created FROM w";
  updateIfTag_ = numbered("UPDATE @T SET data = $3, etag = $4, uid = $5" + at9.set +
                              " WHERE @C = $1 AND path = $2 "
                              "AND ($7::text[] IS NULL OR etag = ANY($7::text[])) "
                              "AND etag <> ALL($8::text[]) "
                              "AND (uid IS NULL OR uid = '' OR $5 = '' OR uid = $5) "
                              "RETURNING false AS created",
                          "false", 14) +
                 "SELECT created FROM w";
  // $3 to $5 are unused here but keep the parameter positions of the stores.
  remove_ = numbered(
                "DELETE FROM @T WHERE @C = $1 AND path = $2 AND $3::text IS NULL "
                "AND $4::text IS NULL AND $5::text IS NULL RETURNING 1",
                "true", 7) +
            "SELECT count(*) FROM w";
  // $3 If-Match tags (NULL for "*"), $4 If-None-Match tags, $5 true for If-None-Match: *.
  removeIf_ = numbered(
                  "DELETE FROM @T WHERE @C = $1 AND path = $2 "
                  "AND ($3::text[] IS NULL OR etag = ANY($3::text[])) AND etag <> ALL($4::text[]) "
                  "AND NOT $5::boolean RETURNING 1",
                  "true", 7) +
              sql(", current AS (SELECT 1 FROM @T WHERE @C = $1 AND path = $2) "
                  "SELECT (SELECT count(*) FROM w), (SELECT count(*) FROM current)");
  pathOfUid_ = sql("SELECT path FROM @T WHERE @C = $1 AND uid = $2");
  uidAt_ = sql("SELECT uid, etag FROM @T WHERE @C = $1 AND path = $2");
  selectUnindexed_ =
      sql("SELECT id, data FROM @T WHERE readable IS NULL OR uid IS NULL OR attendees IS NULL "
          "ORDER BY id LIMIT $1");
  setIndex_ =
      sql("UPDATE @T SET uid = COALESCE(uid, CASE WHEN EXISTS (SELECT 1 FROM @T o WHERE "
          "o.@C = @T.@C AND o.uid = $2) THEN '' ELSE $2 END), readable = $3::boolean, "
          "components = $4, reader_class = $5, first_start = $6::bigint, last_end = $7::bigint, "
          "attendees = $8::text[] WHERE id = $1");
  clearUid_ = sql("UPDATE @T SET uid = '' WHERE id = $1");
  indexVersion_ = sql("SELECT value FROM installation WHERE name = '@T index'");
  forgetIndex_ = sql("UPDATE @T SET readable = NULL WHERE readable IS NOT NULL");
  setIndexVersion_ =
      sql("INSERT INTO installation (name, value) VALUES ('@T index', $1) "
          "ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value");
  selectUnrecorded_ =
      sql("SELECT o.@C, o.path, o.data FROM @T o WHERE NOT EXISTS (SELECT 1 FROM @X c "
          "WHERE c.@C = o.@C AND c.path = o.path) ORDER BY o.id LIMIT $1");
  recordStored_ =
      sql("INSERT INTO @X (@C, path, seq, reader_seq, removed, visible) "
          "SELECT $1, $2, n, CASE WHEN $3::boolean THEN n ELSE 0 END, false, $3::boolean "
          "FROM nextval('change_seq') n ON CONFLICT (@C, path) DO NOTHING");
  changesSince_ =
      sql("SELECT x.path, x.removed, x.visible, x.seq, x.reader_seq, "
          "CASE WHEN o.components IS NULL THEN '' ELSE o.etag END, COALESCE(o.reader_class, '') "
          "FROM @X x LEFT JOIN @T o ON o.@C = x.@C AND o.path = x.path AND NOT x.removed "
          "WHERE x.@C = $1 AND (CASE WHEN $3::boolean THEN x.reader_seq ELSE x.seq END) > $2 "
          "ORDER BY (CASE WHEN $3::boolean THEN x.reader_seq ELSE x.seq END) LIMIT $4");
  syncState_ =
      sql("SELECT COALESCE(max(seq), 0), COALESCE(max(reader_seq), 0), "
          "(SELECT sync_floor FROM @K WHERE id = $1) FROM @X WHERE @C = $1");
  prune_ =
      sql("WITH p AS (DELETE FROM @X WHERE removed AND changed_at < now() - make_interval(days "
          "=> $1::integer) RETURNING @C AS id, seq) UPDATE @K k SET sync_floor = "
          "GREATEST(k.sync_floor, m.top) FROM (SELECT id, max(seq) AS top FROM p GROUP BY id) m "
          "WHERE k.id = m.id");
}

core::Result<std::vector<ObjectRow>> ObjectTable::list(pg::Pool& pool, std::int64_t collectionId,
                                                       Fetch fetch, const Preselect& pre) const {
  const pg::Param component =
      pre.component.empty() ? pg::Param(std::nullopt) : pg::Param(pre.component);
  return rowsOf(
      pool.query(selectIndexed_, {collectionId, fetch == Fetch::Data ? "true" : "false", component,
                                  optionalParam(pre.from), optionalParam(pre.to)}));
}

core::Result<void> ObjectTable::eachText(pg::Pool& pool, std::int64_t collectionId,
                                         const Preselect& pre, const EachRow& each) const {
  const pg::Param component =
      pre.component.empty() ? pg::Param(std::nullopt) : pg::Param(pre.component);
  // One row is filled in turn: its strings keep their room from one object to the next.
  ObjectRow row;
  return pool.each(selectTexts_,
                   {collectionId, component, optionalParam(pre.from), optionalParam(pre.to)},
                   [&](const pg::RowView& r) {
                     row.path.assign(r.text(0));
                     row.data.assign(r.text(1));
                     row.etag.assign(r.text(2));
                     each(row);
                   });
}

core::Result<std::vector<ObjectRow>> ObjectTable::listPage(pg::Pool& pool,
                                                           std::int64_t collectionId, Fetch fetch,
                                                           const Preselect& pre,
                                                           const std::string& after,
                                                           std::int64_t limit) const {
  const pg::Param component =
      pre.component.empty() ? pg::Param(std::nullopt) : pg::Param(pre.component);
  return rowsOf(pool.query(pageStatement(fetch),
                           {collectionId, fetch == Fetch::Data ? "true" : "false", component,
                            optionalParam(pre.from), optionalParam(pre.to), after, limit}));
}

std::optional<PageAhead> ObjectTable::askPage(pg::Pool& pool, std::int64_t collectionId,
                                              Fetch fetch, const Preselect& pre,
                                              const std::string& after, std::int64_t limit) const {
  std::optional<pg::Lease> lease = pool.acquireSpare();
  if (!lease) return std::nullopt;
  const pg::Param component =
      pre.component.empty() ? pg::Param(std::nullopt) : pg::Param(pre.component);
  if (!lease->send(pageStatement(fetch),
                   {collectionId, fetch == Fetch::Data ? "true" : "false", component,
                    optionalParam(pre.from), optionalParam(pre.to), after, limit}))
    return std::nullopt;
  return PageAhead(std::move(*lease));
}

const std::string& ObjectTable::pageStatement(Fetch fetch) const {
  return fetch == Fetch::Tags ? selectTagPage_ : selectPage_;
}

core::Result<std::vector<ObjectRow>> PageAhead::take() { return rowsOf(lease_.receive()); }

core::Result<std::vector<ObjectRow>> ObjectTable::get(pg::Pool& pool, std::int64_t collectionId,
                                                      const std::string& path) const {
  return rowsOf(pool.query(selectOne_, {collectionId, path}));
}

core::Result<std::vector<ObjectRow>> ObjectTable::getMany(pg::Pool& pool, std::int64_t collectionId,
                                                          const std::vector<std::string>& paths,
                                                          Fetch fetch) const {
  return rowsOf(pool.query(
      selectMany_, {collectionId, pg::TextArray(paths), fetch == Fetch::Data ? "true" : "false"}));
}

core::Result<PutResult> ObjectTable::put(pg::Pool& pool, std::int64_t collectionId,
                                         const std::string& path, const std::string& data,
                                         const std::string& etag, const ObjectIndex& index,
                                         bool readerSees, const WriteConditions& when,
                                         const std::vector<OutboxJob>& jobs) const {
  const pg::Param seen = readerSees ? "true" : "false";
  const std::string& uid = index.uid;
  const std::string& names = index.components;
  const std::string& klass = index.readerClass;
  const std::int64_t first = firstParam(index.firstStart);
  const std::int64_t last = lastParam(index.lastEnd);
  const std::string attendees = pg::TextArray(index.attendees);
  const std::vector<std::string> j = OutboxParams(jobs);
  const core::TagCondition& ifMatch = when.ifMatch;
  const core::TagCondition& ifNoneMatch = when.ifNoneMatch;
  // If-Match demands an existing object, If-None-Match: * a missing one.
  if (ifMatch.present && ifNoneMatch.any) return PutResult{PutOutcome::ConditionFailed, ""};
  if (uid.size() > kMaxUidBytes) return PutResult{PutOutcome::UidTooLong, ""};
  const auto store = [&]() -> core::Result<pg::QueryResult> {
    if (ifMatch.present) {
      return pool.query(updateIfTag_, {collectionId,
                                       path,
                                       data,
                                       etag,
                                       uid,
                                       seen,
                                       matchParam(ifMatch),
                                       pg::TextArray(ifNoneMatch.tags),
                                       names,
                                       klass,
                                       first,
                                       last,
                                       attendees,
                                       j[0],
                                       j[1],
                                       j[2],
                                       j[3],
                                       j[4],
                                       j[5],
                                       j[6]});
    }
    if (ifNoneMatch.any) {
      return pool.query(insertIfAbsent_,
                        {collectionId, path, data, etag, uid, seen, names, klass, first, last,
                         attendees, j[0], j[1], j[2], j[3], j[4], j[5], j[6]});
    }
    if (ifNoneMatch.present) {
      return pool.query(
          upsertUnlessTag_,
          {collectionId, path, data, etag, uid, seen, pg::TextArray(ifNoneMatch.tags), names, klass,
           first, last, attendees, j[0], j[1], j[2], j[3], j[4], j[5], j[6]});
    }
    return pool.query(upsert_, {collectionId, path, data, etag, uid, seen, names, klass, first,
                                last, attendees, j[0], j[1], j[2], j[3], j[4], j[5], j[6]});
  };
  for (int attempt = 1;; ++attempt) {
    auto stored = store();
    if (stored) {
      if (stored->rows.empty()) return refused(pool, collectionId, path, uid, when);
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
    if (!other.empty() && other != path) return PutResult{PutOutcome::UidTaken, std::move(other)};
    if (attempt >= kStoreAttempts) return PutResult{PutOutcome::Contended, ""};
  }
}

core::Result<PutResult> ObjectTable::refused(pg::Pool& pool, std::int64_t collectionId,
                                             const std::string& path, const std::string& uid,
                                             const WriteConditions& when) const {
  auto held = pool.query(uidAt_, {collectionId, path});
  if (!held) return core::fail(std::move(held).error());
  if (held->rows.empty() || uid.empty()) return PutResult{PutOutcome::ConditionFailed, ""};
  const std::string& heldUid = held->rows.front().text(0);
  const std::string& tag = held->rows.front().text(1);
  const auto names = [&](const core::TagCondition& c) {
    return std::find(c.tags.begin(), c.tags.end(), tag) != c.tags.end();
  };
  // A condition that fails is told first: the client's copy is stale either way.
  const bool conditionsHold = (!when.ifMatch.present || when.ifMatch.any || names(when.ifMatch)) &&
                              !when.ifNoneMatch.any && !names(when.ifNoneMatch);
  if (conditionsHold && !heldUid.empty() && heldUid != uid)
    return PutResult{PutOutcome::UidChanged, path};
  return PutResult{PutOutcome::ConditionFailed, ""};
}

core::Result<RemoveOutcome> ObjectTable::remove(pg::Pool& pool, std::int64_t collectionId,
                                                const std::string& path,
                                                const WriteConditions& when,
                                                const std::vector<OutboxJob>& jobs) const {
  const std::vector<std::string> j = OutboxParams(jobs);
  const core::TagCondition& ifMatch = when.ifMatch;
  const core::TagCondition& ifNoneMatch = when.ifNoneMatch;
  // A removed member is seen by nobody.
  const pg::Param unseen = "false";
  if (!ifMatch.present && !ifNoneMatch.present) {
    auto removed =
        pool.queryRow(remove_, {collectionId, path, std::nullopt, std::nullopt, std::nullopt,
                                unseen, j[0], j[1], j[2], j[3], j[4], j[5], j[6]});
    if (!removed) return core::fail(std::move(removed).error());
    return removed->int64(0) == 0 ? RemoveOutcome::Missing : RemoveOutcome::Removed;
  }
  const pg::Param matchTags = ifMatch.present ? matchParam(ifMatch) : pg::Param(std::nullopt);
  auto row =
      pool.queryRow(removeIf_, {collectionId, path, matchTags, pg::TextArray(ifNoneMatch.tags),
                                ifNoneMatch.any ? "true" : "false", unseen, j[0], j[1], j[2], j[3],
                                j[4], j[5], j[6]});
  if (!row) return core::fail(std::move(row).error());
  if (row->int64(0) > 0) return RemoveOutcome::Removed;
  // An If-Match names an existing object, so it fails on a missing one as well.
  if (row->int64(1) > 0 || ifMatch.present) return RemoveOutcome::ConditionFailed;
  return RemoveOutcome::Missing;
}

core::Result<void> ObjectTable::fillIndex(pg::Pool& pool,
                                          ObjectIndex (*indexOf)(const std::string& data)) const {
  // Before the first version that recorded it, an index was version 1.
  auto version = pool.query(indexVersion_);
  if (!version) return core::fail(std::move(version).error());
  const std::string current = std::to_string(kIndexVersion);
  const bool outdated = version->rows.empty() || version->rows[0].text(0) != current;
  if (outdated) {
    if (auto r = pool.exec(forgetIndex_); !r) return core::fail(std::move(r).error());
  }
  if (auto r = fillRows(pool, indexOf); !r) return r;
  if (!outdated) return core::ok();
  if (auto r = pool.exec(setIndexVersion_, {current}); !r) return core::fail(std::move(r).error());
  return core::ok();
}

core::Result<void> ObjectTable::fillRows(pg::Pool& pool,
                                         ObjectIndex (*indexOf)(const std::string& data)) const {
  for (;;) {
    auto rows = pool.query(selectUnindexed_, {kFillBatch});
    if (!rows) return core::fail(std::move(rows).error());
    for (const pg::Row& row : rows->rows) {
      const std::int64_t id = row.int64(0);
      const ObjectIndex index = indexOf(row.text(1));
      const auto set = [&] {
        return pool.exec(setIndex_,
                         {id, index.uid, index.readable ? "true" : "false", index.components,
                          index.readerClass, firstParam(index.firstStart), lastParam(index.lastEnd),
                          pg::TextArray(index.attendees)});
      };
      // Another instance starting at the same time may take the UID first: then this row
      // takes no part in the check either.
      if (set()) continue;
      if (auto cleared = pool.exec(clearUid_, {id}); !cleared)
        return core::fail(std::move(cleared).error());
      if (auto again = set(); !again) return core::fail(std::move(again).error());
    }
    if (rows->rows.size() < static_cast<std::size_t>(kFillBatch)) return core::ok();
  }
}

core::Result<void> ObjectTable::recordStored(
    pg::Pool& pool, const std::function<bool(const std::string& data)>& readerSees) const {
  for (;;) {
    auto rows = pool.query(selectUnrecorded_, {kFillBatch});
    if (!rows) return core::fail(std::move(rows).error());
    for (const pg::Row& row : rows->rows) {
      const pg::Param seen = readerSees(row.text(2)) ? "true" : "false";
      if (auto r = pool.exec(recordStored_, {row.int64(0), row.text(1), seen}); !r)
        return core::fail(std::move(r).error());
    }
    if (rows->rows.size() < static_cast<std::size_t>(kFillBatch)) return core::ok();
  }
}

core::Result<std::vector<Change>> ObjectTable::changesSince(pg::Pool& pool,
                                                            std::int64_t collectionId,
                                                            std::int64_t since, bool reader,
                                                            std::int64_t limit) const {
  auto rows = pool.query(changesSince_, {collectionId, since, reader ? "true" : "false", limit});
  if (!rows) return core::fail(std::move(rows).error());
  std::vector<Change> out;
  out.reserve(rows->rows.size());
  for (const pg::Row& row : rows->rows) {
    out.push_back({row.text(0), row.text(1) == "t", row.text(2) == "t", row.int64(3), row.int64(4),
                   row.text(5), row.text(6)});
  }
  return out;
}

core::Result<void> ObjectTable::statements() const {
  if (broken_) return core::plainError(*broken_);
  return core::ok();
}

core::Result<SyncState> ObjectTable::syncState(pg::Pool& pool, std::int64_t collectionId) const {
  auto row = pool.queryRow(syncState_, {collectionId});
  if (!row) return core::fail(std::move(row).error());
  return SyncState{row->int64(0), row->int64(1), row->int64(2)};
}

core::Result<void> ObjectTable::pruneRemovals(pg::Pool& pool, int keepDays) const {
  auto r = pool.exec(prune_, {keepDays});
  if (!r) return core::fail(std::move(r).error());
  return core::ok();
}

}  // namespace store
