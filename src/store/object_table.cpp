#include "store/object_table.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>

#include "store/named_statement.hpp"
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

// Rows of path, data, etag, schedule_tag, readable, components, reader_class.
std::vector<ObjectRow> toRows(pg::QueryResult result) {
  std::vector<ObjectRow> out;
  out.reserve(result.rows.size());
  for (pg::Row& row : result.rows) {
    std::optional<RowIndex> index;
    // A fetch of tags reads no index columns: the index of its rows is empty.
    if (!row.isNull(4) && row.text(4) == "t")
      index = row.cols.size() > 6 ? RowIndex{take(row, 5), take(row, 6)} : RowIndex{};
    out.push_back(
        ObjectRow{take(row, 0), take(row, 1), take(row, 2), std::move(index), take(row, 3)});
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

core::Result<pg::QueryResult> query(pg::Pool& pool, const NamedStatement& statement,
                                    NamedParams values) {
  auto params = statement.params(std::move(values));
  if (!params) return core::fail(std::move(params).error());
  return pool.query(statement.text(), *params);
}

core::Result<pg::Row> queryRow(pg::Pool& pool, const NamedStatement& statement,
                               NamedParams values) {
  auto params = statement.params(std::move(values));
  if (!params) return core::fail(std::move(params).error());
  return pool.queryRow(statement.text(), *params);
}

// What the listing statements name: the collection, whether every row's text is read, and the
// preselection.
NamedParams listed(std::int64_t collectionId, Fetch fetch, const Preselect& pre) {
  return {{"collection", collectionId},
          {"with_data", fetch == Fetch::Data ? "true" : "false"},
          {"component", pre.component.empty() ? pg::Param(std::nullopt) : pg::Param(pre.component)},
          {"from", optionalParam(pre.from)},
          {"to", optionalParam(pre.to)}};
}

NamedParams paged(std::int64_t collectionId, Fetch fetch, const Preselect& pre,
                  const std::string& after, std::int64_t limit) {
  NamedParams values = listed(collectionId, fetch, pre);
  values.push_back({"after", after});
  values.push_back({"limit", limit});
  return values;
}

// The index columns of a store as the statements name them.
NamedParams indexed(const ObjectIndex& index) {
  return {{"uid", index.uid},
          {"components", index.components},
          {"reader_class", index.readerClass},
          {"first_start", firstParam(index.firstStart)},
          {"last_end", lastParam(index.lastEnd)},
          {"attendees", pg::TextArray(index.attendees)}};
}

// The conditions of a write as the statements name them; an absent If-Match or
// If-Schedule-Tag-Match, like "*", is NULL.
NamedParams conditions(const WriteConditions& when) {
  const auto existing = [](const core::TagCondition& c) {
    return c.present ? matchParam(c) : pg::Param(std::nullopt);
  };
  return {{"if_match", existing(when.ifMatch)},
          {"if_none_match", pg::TextArray(when.ifNoneMatch.tags)},
          {"if_schedule_tag", existing(when.ifScheduleTagMatch)}};
}

void append(NamedParams& to, NamedParams more) {
  for (NamedParam& p : more) to.push_back(std::move(p));
}

}  // namespace

const ObjectTable& ObjectTable::CalendarObjects() {
  static const ObjectTable table("calendar_objects", "calendar_id", "calendars", "calendar_changes",
                                 true);
  return table;
}

const ObjectTable& ObjectTable::Contacts() {
  static const ObjectTable table("addressbook_objects", "addressbook_id", "addressbooks",
                                 "addressbook_changes", false);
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
// records the member's change. $seen tells whether a reader without write access sees the member
// after the write (NULL: as before); a change they cannot notice keeps the member's reader_seq.
ObjectTable::ObjectTable(std::string table, std::string collection, std::string collections,
                         std::string changes, bool scheduleTags)
    : table_(std::move(table)),
      collection_(std::move(collection)),
      collections_(std::move(collections)),
      changes_(std::move(changes)) {
  const std::map<char, std::string> names = {
      {'T', table_},
      {'C', collection_},
      {'K', collections_},
      {'X', changes_},
      // The schedule tag as read: never one in a table without the column.
      {'S', scheduleTags ? "schedule_tag" : "NULL::text"}};
  const auto sql = [&](std::string_view text) {
    auto filled = FillTemplate(text, names);
    if (filled) return std::move(*filled);
    // The first statement that cannot be made is what statements() answers.
    if (!broken_) broken_ = filled.error().text();
    return std::string();
  };
  const auto named = [&](std::string_view text) {
    auto made = NamedStatement::Of(sql(text));
    if (made) return std::move(*made);
    if (!broken_) broken_ = made.error().text();
    return NamedStatement();
  };
  // The lock and number, the change record of the write `w` (any row it returns is one member
  // changed) and the jobs it causes; `removed` is the SQL truth value of the change being a
  // removal.
  const auto numbered = [&](std::string_view write, std::string_view removed) {
    return "WITH s AS (UPDATE @K SET sync_seq = nextval('change_seq') WHERE id = $collection "
           "RETURNING sync_seq), w AS (" +
           std::string(write) +
           "), c AS (INSERT INTO @X (@C, path, seq, reader_seq, removed, visible) "
           "SELECT $collection, $path, s.sync_seq, CASE WHEN COALESCE($seen::boolean, true) "
           "THEN s.sync_seq ELSE 0 END, " +
           std::string(removed) +
           ", COALESCE($seen::boolean, true) FROM s, (SELECT 1 FROM w LIMIT 1) w1 "
           "ON CONFLICT (@C, path) DO UPDATE SET seq = EXCLUDED.seq, removed = EXCLUDED.removed, "
           "visible = COALESCE($seen::boolean, @X.visible), changed_at = now(), "
           "reader_seq = CASE WHEN COALESCE($seen::boolean, @X.visible) OR @X.visible "
           "THEN EXCLUDED.seq ELSE @X.reader_seq END), " +
           OutboxInsert("j", "EXISTS (SELECT 1 FROM w)") + " ";
  };
  // The index columns of a store.
  const std::string indexCols =
      ", readable, components, reader_class, first_start, last_end, attendees";
  const std::string indexValues =
      ", true, $components, $reader_class, $first_start::bigint, $last_end::bigint, "
      "$attendees::text[]";
  const std::string indexExcluded =
      ", readable = true, components = EXCLUDED.components, reader_class = "
      "EXCLUDED.reader_class, first_start = EXCLUDED.first_start, last_end = "
      "EXCLUDED.last_end, attendees = EXCLUDED.attendees";
  const std::string indexSet =
      ", readable = true, components = $components, reader_class = $reader_class, first_start = "
      "$first_start::bigint, last_end = $last_end::bigint, attendees = $attendees::text[]";
  constexpr std::string_view kColumns = "path, data, etag, @S, readable, components, reader_class";
  constexpr std::string_view kIndexColumns = ", etag, @S, readable, components, reader_class";
  // A replacement keeps the UID of the row it replaces; a row not indexed yet, or one of the two
  // without a UID, takes no part.
  constexpr std::string_view kKeepsUid =
      " WHERE (@T.uid IS NULL OR @T.uid = '' OR EXCLUDED.uid = '' OR @T.uid = EXCLUDED.uid)";
  // $with_data true to read every row's text. Rows not indexed yet are kept whatever `pre` says.
  selectIndexed_ =
      named("SELECT path, data" + std::string(kIndexColumns) +
            " FROM @T WHERE @C = $collection AND readable IS NULL UNION ALL "
            "SELECT path, CASE WHEN $with_data::boolean THEN data ELSE '' END" +
            std::string(kIndexColumns) +
            " FROM @T WHERE @C = $collection AND readable AND ($component::text IS NULL OR "
            "$component = ANY(string_to_array(components, ','))) AND ($from::bigint IS NULL OR "
            "last_end >= $from) AND ($to::bigint IS NULL OR first_start <= $to)");
  // The rows a listing keeps, in one branch.
  constexpr std::string_view kKept =
      " FROM @T WHERE @C = $collection AND (readable IS NULL OR (readable AND ($component::text "
      "IS NULL OR $component = ANY(string_to_array(components, ','))) AND ($from::bigint IS NULL "
      "OR last_end >= $from) AND ($to::bigint IS NULL OR first_start <= $to)))";
  // A page: the first $limit rows by path after $after, in one walk along the (collection,
  // path) index that ends with the page (two branches, as above, would each walk to the end).
  const std::string paging = std::string(kKept) + " AND path > $after ORDER BY path LIMIT $limit";
  selectPage_ =
      named("SELECT path, CASE WHEN $with_data::boolean OR readable IS NULL THEN data ELSE '' END" +
            std::string(kIndexColumns) + paging);
  // The same page without the index columns.
  selectTagPage_ = named(
      "SELECT path, CASE WHEN $with_data::boolean OR readable IS NULL THEN data ELSE '' "
      "END, etag, @S, readable" +
      paging);
  // The same rows with their text and nothing else, all of them in one scan.
  selectTexts_ = named("SELECT path, data, etag, @S" + std::string(kKept));
  selectOne_ = sql("SELECT " + std::string(kColumns) + " FROM @T WHERE @C = $1 AND path = $2");
  // $3 true to read every row's text; a row that does not read comes with it, for its error.
  selectMany_ =
      sql("SELECT path, CASE WHEN $3::boolean OR readable IS NOT TRUE THEN data ELSE '' END" +
          std::string(kIndexColumns) + " FROM @T WHERE @C = $1 AND path = ANY($2::text[])");
  // A new schedule tag is the number of the write's change, unique among all writes.
  const std::string newScheduleTag =
      "CASE WHEN $renew_schedule_tag::boolean THEN '\"' || (SELECT sync_seq FROM s) || '\"' END";
  const std::string tagCol = scheduleTags ? ", schedule_tag" : "";
  const std::string tagValue = scheduleTags ? ", " + newScheduleTag : "";
  const std::string tagReplaced = scheduleTags ? ", schedule_tag = CASE WHEN "
                                                 "$renew_schedule_tag::boolean THEN "
                                                 "EXCLUDED.schedule_tag ELSE @T.schedule_tag END"
                                               : "";
  const std::string tagUpdated =
      scheduleTags ? ", schedule_tag = COALESCE(" + newScheduleTag + ", schedule_tag)" : "";
  const std::string insert = "INSERT INTO @T (@C, path, data, etag, uid" + tagCol + indexCols +
                             ") VALUES ($collection, $path, $data, $etag, $uid" + tagValue +
                             indexValues + ") ON CONFLICT (@C, path) ";
  const std::string replace =
      "DO UPDATE SET data = EXCLUDED.data, etag = EXCLUDED.etag, uid = EXCLUDED.uid" + tagReplaced +
      indexExcluded + std::string(kKeepsUid);
  constexpr std::string_view kStored = "SELECT created, schedule_tag FROM w";
  upsert_ = named(
      numbered(insert + replace + " RETURNING (xmax = 0) AS created, @S AS schedule_tag", "false") +
      std::string(kStored));
  insertIfAbsent_ =
      named(numbered(insert + "DO NOTHING RETURNING true AS created, @S AS schedule_tag", "false") +
            std::string(kStored));
  upsertUnlessTag_ = named(numbered(insert + replace +
                                        " AND @T.etag <> ALL($if_none_match::text[]) RETURNING "
                                        "(xmax = 0) AS created, @S AS schedule_tag",
                                    "false") +
                           std::string(kStored));
  // $if_match and $if_schedule_tag NULL: no constraint but the object's existence.
  constexpr std::string_view kConditions =
      "AND ($if_match::text[] IS NULL OR etag = ANY($if_match::text[])) "
      "AND etag <> ALL($if_none_match::text[]) "
      "AND ($if_schedule_tag::text[] IS NULL OR @S = ANY($if_schedule_tag::text[])) ";
  updateIfTag_ = named(
      numbered("UPDATE @T SET data = $data, etag = $etag, uid = $uid" + tagUpdated + indexSet +
                   " WHERE @C = $collection AND path = $path " + std::string(kConditions) +
                   "AND (uid IS NULL OR uid = '' OR $uid = '' OR uid = $uid) "
                   "RETURNING false AS created, @S AS schedule_tag",
               "false") +
      std::string(kStored));
  remove_ =
      named(numbered("DELETE FROM @T WHERE @C = $collection AND path = $path RETURNING 1", "true") +
            "SELECT count(*) FROM w");
  // $none_any true for If-None-Match: *.
  removeIf_ =
      named(numbered("DELETE FROM @T WHERE @C = $collection AND path = $path " +
                         std::string(kConditions) + "AND NOT $none_any::boolean RETURNING 1",
                     "true") +
            ", current AS (SELECT 1 FROM @T WHERE @C = $collection AND path = $path) "
            "SELECT (SELECT count(*) FROM w), (SELECT count(*) FROM current)");
  pathOfUid_ = sql("SELECT path FROM @T WHERE @C = $1 AND uid = $2");
  uidAt_ = sql("SELECT uid, etag, @S FROM @T WHERE @C = $1 AND path = $2");
  selectUnindexed_ =
      sql("SELECT id, data FROM @T WHERE readable IS NULL OR uid IS NULL OR attendees IS NULL "
          "ORDER BY id LIMIT $1");
  setIndex_ = named(
      "UPDATE @T SET uid = COALESCE(uid, CASE WHEN EXISTS (SELECT 1 FROM @T o WHERE "
      "o.@C = @T.@C AND o.uid = $uid) THEN '' ELSE $uid END), readable = "
      "$readable::boolean, components = $components, reader_class = $reader_class, "
      "first_start = $first_start::bigint, last_end = $last_end::bigint, attendees = "
      "$attendees::text[] WHERE id = $id");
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
  // The changes after $2 by the number a writer or a reader goes by, walked along its index
  // from there, so that a long walk read a page at a time reads each change once.
  const auto changesBy = [&](std::string_view position) {
    const std::string p(position);
    return sql(
        "SELECT x.path, x.removed, x.visible, x.seq, x.reader_seq, "
        "CASE WHEN o.components IS NULL THEN '' ELSE o.etag END, "
        "COALESCE(o.reader_class, '') "
        "FROM @X x LEFT JOIN @T o ON o.@C = x.@C AND o.path = x.path AND NOT x.removed "
        "WHERE x.@C = $1 AND x." +
        p + " > $2 ORDER BY x." + p + " LIMIT $3");
  };
  changesSince_ = changesBy("seq");
  readerChangesSince_ = changesBy("reader_seq");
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
  return rowsOf(query(pool, selectIndexed_, listed(collectionId, fetch, pre)));
}

core::Result<void> ObjectTable::eachText(pg::Pool& pool, std::int64_t collectionId,
                                         const Preselect& pre, const EachRow& each) const {
  auto params = selectTexts_.params(listed(collectionId, Fetch::Data, pre));
  if (!params) return core::fail(std::move(params).error());
  // One row is filled in turn: its strings keep their room from one object to the next.
  ObjectRow row;
  return pool.each(selectTexts_.text(), *params, [&](const pg::RowView& r) {
    row.path.assign(r.text(0));
    row.data.assign(r.text(1));
    row.etag.assign(r.text(2));
    row.scheduleTag.assign(r.text(3));
    each(row);
  });
}

core::Result<std::vector<ObjectRow>> ObjectTable::listPage(pg::Pool& pool,
                                                           std::int64_t collectionId, Fetch fetch,
                                                           const Preselect& pre,
                                                           const std::string& after,
                                                           std::int64_t limit) const {
  return rowsOf(query(pool, pageStatement(fetch), paged(collectionId, fetch, pre, after, limit)));
}

std::optional<PageAhead> ObjectTable::askPage(pg::Pool& pool, std::int64_t collectionId,
                                              Fetch fetch, const Preselect& pre,
                                              const std::string& after, std::int64_t limit) const {
  const NamedStatement& statement = pageStatement(fetch);
  auto params = statement.params(paged(collectionId, fetch, pre, after, limit));
  if (!params) return std::nullopt;
  std::optional<pg::Lease> lease = pool.acquireSpare();
  if (!lease) return std::nullopt;
  if (!lease->send(statement.text(), *params)) return std::nullopt;
  return PageAhead(std::move(*lease));
}

const NamedStatement& ObjectTable::pageStatement(Fetch fetch) const {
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
                                         const std::vector<OutboxJob>& jobs,
                                         ScheduleTag tag) const {
  const std::string& uid = index.uid;
  const core::TagCondition& ifNoneMatch = when.ifNoneMatch;
  // If-Match and If-Schedule-Tag-Match demand an existing object, If-None-Match: * a missing one.
  const bool existing = when.ifMatch.present || when.ifScheduleTagMatch.present;
  if (existing && ifNoneMatch.any) return PutResult{PutOutcome::ConditionFailed, ""};
  if (uid.size() > kMaxUidBytes) return PutResult{PutOutcome::UidTooLong, ""};
  const NamedStatement& statement = existing              ? updateIfTag_
                                    : ifNoneMatch.any     ? insertIfAbsent_
                                    : ifNoneMatch.present ? upsertUnlessTag_
                                                          : upsert_;
  NamedParams values = {{"collection", collectionId},
                        {"path", path},
                        {"data", data},
                        {"etag", etag},
                        {"seen", readerSees ? "true" : "false"},
                        {"renew_schedule_tag", tag == ScheduleTag::Renew ? "true" : "false"}};
  append(values, conditions(when));
  append(values, indexed(index));
  append(values, OutboxParams(jobs));
  auto params = statement.params(std::move(values));
  if (!params) return core::fail(std::move(params).error());
  const auto store = [&] { return pool.query(statement.text(), *params); };
  for (int attempt = 1;; ++attempt) {
    auto stored = store();
    if (stored) {
      if (stored->rows.empty()) return refused(pool, collectionId, path, uid, when);
      const pg::Row& row = stored->rows.front();
      return PutResult{row.text(0) == "t" ? PutOutcome::Created : PutOutcome::Replaced, "",
                       row.text(1)};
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
  const std::string& scheduleTag = held->rows.front().text(2);
  const auto names = [](const core::TagCondition& c, const std::string& t) {
    return std::find(c.tags.begin(), c.tags.end(), t) != c.tags.end();
  };
  const auto holds = [&](const core::TagCondition& c, const std::string& t) {
    return !c.present || c.any || (!t.empty() && names(c, t));
  };
  // A condition that fails is told first: the client's copy is stale either way.
  const bool conditionsHold = holds(when.ifMatch, tag) &&
                              holds(when.ifScheduleTagMatch, scheduleTag) &&
                              !when.ifNoneMatch.any && !names(when.ifNoneMatch, tag);
  if (conditionsHold && !heldUid.empty() && heldUid != uid)
    return PutResult{PutOutcome::UidChanged, path};
  return PutResult{PutOutcome::ConditionFailed, ""};
}

core::Result<RemoveOutcome> ObjectTable::remove(pg::Pool& pool, std::int64_t collectionId,
                                                const std::string& path,
                                                const WriteConditions& when,
                                                const std::vector<OutboxJob>& jobs) const {
  // If-Match and If-Schedule-Tag-Match name an existing object.
  const bool existing = when.ifMatch.present || when.ifScheduleTagMatch.present;
  NamedParams values = {{"collection", collectionId},
                        {"path", path},
                        {"none_any", when.ifNoneMatch.any ? "true" : "false"},
                        // A removed member is seen by nobody.
                        {"seen", "false"}};
  append(values, conditions(when));
  append(values, OutboxParams(jobs));
  if (!existing && !when.ifNoneMatch.present) {
    auto removed = queryRow(pool, remove_, std::move(values));
    if (!removed) return core::fail(std::move(removed).error());
    return removed->int64(0) == 0 ? RemoveOutcome::Missing : RemoveOutcome::Removed;
  }
  auto row = queryRow(pool, removeIf_, std::move(values));
  if (!row) return core::fail(std::move(row).error());
  if (row->int64(0) > 0) return RemoveOutcome::Removed;
  // A condition naming an existing object fails on a missing one as well.
  if (row->int64(1) > 0 || existing) return RemoveOutcome::ConditionFailed;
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
      NamedParams values = {{"id", id}, {"readable", index.readable ? "true" : "false"}};
      append(values, indexed(index));
      auto params = setIndex_.params(std::move(values));
      if (!params) return core::fail(std::move(params).error());
      const auto set = [&] { return pool.exec(setIndex_.text(), *params); };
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
  auto rows =
      pool.query(reader ? readerChangesSince_ : changesSince_, {collectionId, since, limit});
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
