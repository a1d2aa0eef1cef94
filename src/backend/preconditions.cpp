#include "backend/preconditions.hpp"

namespace backend {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// "*" travels as NULL: no tag constraint, only existence.
pg::Param matchParam(const TagCondition& c) {
  return c.any ? pg::Param(std::nullopt) : pg::Param(textArray(c.tags));
}

// Tries of a store that the UID index refused while no other path held the UID.
constexpr int kStoreAttempts = 3;

auto preconditionFailed() { return core::statusError(412, "precondition failed"); }

// A store without preconditions is one statement, so concurrent stores of one path leave one
// complete row, that of the later statement. If-None-Match: * (RFC 9110 13.1.2) creates only;
// If-None-Match with tags creates, or replaces a row whose tag is none of them; If-Match
// (RFC 9110 13.1.1) replaces an existing row only. A row that an INSERT ... ON CONFLICT updated
// has its deleting transaction (xmax) set, a new one has none. The conditional delete also
// tells whether the row existed, so that a missing object (404) is told from a failed
// precondition (412) by the same statement.
ObjectStatements objectStatements(std::string_view table, std::string_view collection) {
  const auto sql = [&](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '@') {
        out += text[++i] == 'T' ? table : collection;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  return ObjectStatements{
      sql("INSERT INTO @T (@C, path, data, etag, uid) VALUES ($1, $2, $3, $4, $5) "
          "ON CONFLICT (@C, path) DO UPDATE SET data = EXCLUDED.data, etag = EXCLUDED.etag, "
          "uid = EXCLUDED.uid RETURNING (xmax = 0)"),
      sql("INSERT INTO @T (@C, path, data, etag, uid) VALUES ($1, $2, $3, $4, $5) "
          "ON CONFLICT (@C, path) DO NOTHING RETURNING true"),
      sql("INSERT INTO @T (@C, path, data, etag, uid) VALUES ($1, $2, $3, $4, $5) "
          "ON CONFLICT (@C, path) DO UPDATE SET data = EXCLUDED.data, etag = EXCLUDED.etag, "
          "uid = EXCLUDED.uid WHERE @T.etag <> ALL($6::text[]) RETURNING (xmax = 0)"),
      sql("UPDATE @T SET data = $3, etag = $4, uid = $5 WHERE @C = $1 AND path = $2 "
          "AND ($6::text[] IS NULL OR etag = ANY($6::text[])) AND etag <> ALL($7::text[]) "
          "RETURNING false"),
      sql("DELETE FROM @T WHERE @C = $1 AND path = $2"),
      sql("WITH current AS (SELECT 1 FROM @T WHERE @C = $1 AND path = $2), "
          "removed AS (DELETE FROM @T WHERE @C = $1 AND path = $2 "
          "AND ($3::text[] IS NULL OR etag = ANY($3::text[])) AND etag <> ALL($4::text[]) "
          "AND NOT $5::boolean RETURNING 1) "
          "SELECT (SELECT count(*) FROM removed), (SELECT count(*) FROM current)"),
      sql("SELECT path FROM @T WHERE @C = $1 AND uid = $2"),
  };
}

}  // namespace

const ObjectStatements kCalendarObjectStatements =
    objectStatements("calendar_objects", "calendar_id");
const ObjectStatements kContactStatements =
    objectStatements("addressbook_objects", "addressbook_id");

core::Result<bool> storeConditionally(pg::Pool& pool, const ObjectStatements& sql,
                                      std::int64_t collectionId, const std::string& path,
                                      const std::string& text, const std::string& tag,
                                      const std::string& uid, const dav::Preconditions& pre,
                                      std::string_view conditionNs) {
  const TagCondition ifMatch = parseTagCondition(pre.IfMatch, false);
  const TagCondition ifNoneMatch = parseTagCondition(pre.IfNoneMatch, true);
  // RFC 9110 13.2.2: If-Match demands an existing object, If-None-Match: * a missing one.
  if (ifMatch.present && ifNoneMatch.any) return preconditionFailed();
  const auto store = [&]() -> core::Result<pg::QueryResult> {
    if (ifMatch.present) {
      return pool.query(sql.updateIfTag, {collectionId, path, text, tag, uid, matchParam(ifMatch),
                                          textArray(ifNoneMatch.tags)});
    }
    if (ifNoneMatch.any)
      return pool.query(sql.insertIfAbsent, {collectionId, path, text, tag, uid});
    if (ifNoneMatch.present) {
      return pool.query(sql.upsertUnlessTag,
                        {collectionId, path, text, tag, uid, textArray(ifNoneMatch.tags)});
    }
    return pool.query(sql.upsert, {collectionId, path, text, tag, uid});
  };
  for (int attempt = 1;; ++attempt) {
    auto stored = store();
    if (stored) {
      if (stored->rows.empty()) return preconditionFailed();
      return stored->rows.front().text(0) == "t";
    }
    if (stored.error().sqlState() != pg::kUniqueViolation)
      return core::fail(std::move(stored).error());
    // Two first stores of one object at once: the UID index can refuse the later one before it
    // meets the row of the path, which it then replaces when tried again.
    auto holder = pool.query(sql.pathOfUid, {collectionId, uid});
    if (!holder) return core::fail(std::move(holder).error());
    const std::string other = holder->rows.empty() ? "" : holder->rows.front().text(0);
    if ((other.empty() || other == path) && attempt < kStoreAttempts) continue;
    return core::conditionError(
        403, {std::string(conditionNs), "no-uid-conflict", other},
        "the UID is already stored at " + (other.empty() ? "another path" : other));
  }
}

core::Result<void> deleteConditionally(pg::Pool& pool, const ObjectStatements& sql,
                                       std::int64_t collectionId, const std::string& path,
                                       const dav::Preconditions& pre, std::string_view notFound) {
  const TagCondition ifMatch = parseTagCondition(pre.IfMatch, false);
  const TagCondition ifNoneMatch = parseTagCondition(pre.IfNoneMatch, true);
  if (!ifMatch.present && !ifNoneMatch.present) {
    auto removed = pool.exec(sql.remove, {collectionId, path});
    if (!removed) return core::fail(std::move(removed).error());
    if (*removed == 0) return core::statusError(404, std::string(notFound));
    return core::ok();
  }

  const pg::Param matchTags = ifMatch.present ? matchParam(ifMatch) : pg::Param(std::nullopt);
  auto row =
      pool.queryRow(sql.removeIf, {collectionId, path, matchTags, textArray(ifNoneMatch.tags),
                                   ifNoneMatch.any ? "true" : "false"});
  if (!row) return core::fail(std::move(row).error());
  if (row->int64(0) > 0) return core::ok();
  // An If-Match names an existing object, so it fails on a missing one as well.
  if (row->int64(1) > 0 || ifMatch.present) return preconditionFailed();
  return core::statusError(404, std::string(notFound));
}

TagCondition parseTagCondition(std::string_view value, bool weakComparison) {
  TagCondition c;
  while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
  if (value.empty()) return c;
  c.present = true;
  if (value == "*") {
    c.any = true;
    return c;
  }
  std::size_t i = 0;
  while (i < value.size()) {
    if (isSpace(value[i]) || value[i] == ',') {
      ++i;
      continue;
    }
    bool weak = false;
    if (value.compare(i, 2, "W/") == 0) {
      weak = true;
      i += 2;
    }
    std::size_t end;
    if (i < value.size() && value[i] == '"') {
      end = value.find('"', i + 1);
      end = end == std::string_view::npos ? value.size() : end + 1;
    } else {
      end = value.find(',', i);
      if (end == std::string_view::npos) end = value.size();
    }
    std::string_view tag = value.substr(i, end - i);
    while (!tag.empty() && isSpace(tag.back())) tag.remove_suffix(1);
    if (!tag.empty() && (!weak || weakComparison)) c.tags.emplace_back(tag);
    i = end;
  }
  return c;
}

std::string textArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char ch : items[i]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace backend
