#include <string_view>
#include <vector>

#include "backend/db.hpp"
#include "backend/etag.hpp"
#include "backend/preconditions.hpp"
#include "core/path.hpp"
#include "ical/ical.hpp"

namespace backend {

namespace {

constexpr std::string_view kSelectContacts =
    "SELECT path, data, etag FROM addressbook_objects WHERE addressbook_id = $1";

constexpr std::string_view kSelectContact =
    "SELECT path, data, etag FROM addressbook_objects WHERE addressbook_id = $1 AND path = $2";

// A store without preconditions: one statement, so concurrent stores of one path leave one
// complete row, that of the later statement.
constexpr std::string_view kUpsertContact =
    "INSERT INTO addressbook_objects (addressbook_id, path, data, etag) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (addressbook_id, path) DO UPDATE SET data = EXCLUDED.data, etag = EXCLUDED.etag";

// If-None-Match: * (RFC 9110 13.1.2): create only.
constexpr std::string_view kInsertContactIfAbsent =
    "INSERT INTO addressbook_objects (addressbook_id, path, data, etag) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (addressbook_id, path) DO NOTHING";

// If-None-Match with entity tags: create, or replace a row whose tag is none of $5.
constexpr std::string_view kUpsertContactUnlessTag =
    "INSERT INTO addressbook_objects (addressbook_id, path, data, etag) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (addressbook_id, path) DO UPDATE SET data = EXCLUDED.data, etag = EXCLUDED.etag "
    "WHERE addressbook_objects.etag <> ALL($5::text[])";

// If-Match (RFC 9110 13.1.1): replace an existing row only; $5 NULL stands for "*". $6 holds the
// tags of an If-None-Match sent beside it (empty when there is none).
constexpr std::string_view kUpdateContactIfTag =
    "UPDATE addressbook_objects SET data = $3, etag = $4 WHERE addressbook_id = $1 AND path = $2 "
    "AND ($5::text[] IS NULL OR etag = ANY($5::text[])) AND etag <> ALL($6::text[])";

constexpr std::string_view kDeleteContact =
    "DELETE FROM addressbook_objects WHERE addressbook_id = $1 AND path = $2";

// A conditional delete that also tells whether the row existed, so that a missing contact (404)
// is told from a failed precondition (412) by the same statement. $3 the If-Match tags (NULL for
// "*" or none), $4 the If-None-Match tags, $5 true for If-None-Match: *.
constexpr std::string_view kDeleteContactIf =
    "WITH current AS (SELECT 1 FROM addressbook_objects WHERE addressbook_id = $1 AND path = $2), "
    "removed AS (DELETE FROM addressbook_objects WHERE addressbook_id = $1 AND path = $2 "
    "AND ($3::text[] IS NULL OR etag = ANY($3::text[])) AND etag <> ALL($4::text[]) "
    "AND NOT $5::boolean RETURNING 1) "
    "SELECT (SELECT count(*) FROM removed), (SELECT count(*) FROM current)";

// "*" travels as NULL: no tag constraint, only existence.
pg::Param matchParam(const TagCondition& c) {
  return c.any ? pg::Param(std::nullopt) : pg::Param(textArray(c.tags));
}

auto preconditionFailed() { return core::statusError(412, "precondition failed"); }
auto contactNotFound() { return core::statusError(404, "address book object not found"); }

}  // namespace

core::Result<std::vector<dav::ContactResource>> DBBackend::ListAddressObjects(
    const core::Context& ctx, const std::string& path, const dav::DataRequest&) const {
  auto grant = checkAddressBookAccess(ctx, core::WithTrailingSlash(path), "read");
  if (!grant) return core::fail(std::move(grant).error());

  auto rows = pool->query(kSelectContacts, {grant->id});
  if (!rows) return core::fail(std::move(rows).error());
  std::vector<dav::ContactResource> out;
  out.reserve(rows->rows.size());
  for (const pg::Row& row : rows->rows) {
    auto card = ical::ParseVCard(row.text(1));
    if (!card) continue;
    dav::ContactResource res;
    res.Path = row.text(0);
    res.ETag = row.text(2);
    res.Card = std::move(*card);
    out.push_back(std::move(res));
  }
  return out;
}

core::Result<dav::ContactResource> DBBackend::GetAddressObject(const core::Context& ctx,
                                                               const std::string& path,
                                                               const dav::DataRequest&) const {
  auto grant = checkAddressBookAccess(ctx, core::ParentPath(path), "read");
  if (!grant) return core::fail(std::move(grant).error());

  auto rows = pool->query(kSelectContact, {grant->id, path});
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->rows.empty()) return contactNotFound();
  const pg::Row& row = rows->rows.front();
  auto card = ical::ParseVCard(row.text(1));
  if (!card) return core::fail(std::move(card).error());

  dav::ContactResource res;
  res.Path = row.text(0);
  res.ETag = row.text(2);
  res.Card = std::move(*card);
  return res;
}

core::Result<std::vector<dav::ContactResource>> DBBackend::QueryAddressObjects(
    const core::Context& ctx, const std::string& path, const dav::AddressBookQuery&) const {
  return ListAddressObjects(ctx, path, dav::DataRequest{});
}

core::Result<dav::ContactResource> DBBackend::PutAddressObject(
    const core::Context& ctx, const std::string& path, const ical::ComponentPtr& card,
    const dav::Preconditions& pre) const {
  auto grant = checkAddressBookAccess(ctx, core::ParentPath(path), "write");
  if (!grant) return core::fail(std::move(grant).error());

  // A card the writer refuses (no VERSION, ...) is the client's fault.
  auto text = ical::WriteVCard(*card);
  if (!text) return core::statusError(400, text.error().text());
  const std::string tag = EntityTag(*text);

  const TagCondition ifMatch = parseTagCondition(pre.IfMatch, false);
  const TagCondition ifNoneMatch = parseTagCondition(pre.IfNoneMatch, true);
  core::Result<std::int64_t> stored = std::int64_t{0};
  if (ifMatch.present) {
    // RFC 9110 13.2.2: If-Match demands an existing contact, If-None-Match: * a missing one.
    if (ifNoneMatch.any) return preconditionFailed();
    stored = pool->exec(kUpdateContactIfTag, {grant->id, path, *text, tag, matchParam(ifMatch),
                                              textArray(ifNoneMatch.tags)});
  } else if (ifNoneMatch.any) {
    stored = pool->exec(kInsertContactIfAbsent, {grant->id, path, *text, tag});
  } else if (ifNoneMatch.present) {
    stored = pool->exec(kUpsertContactUnlessTag,
                        {grant->id, path, *text, tag, textArray(ifNoneMatch.tags)});
  } else {
    stored = pool->exec(kUpsertContact, {grant->id, path, *text, tag});
  }
  if (!stored) return core::fail(std::move(stored).error());
  if (*stored == 0) return preconditionFailed();

  dav::ContactResource res;
  res.Path = path;
  res.ETag = tag;
  res.Card = card;
  return res;
}

core::Result<void> DBBackend::DeleteAddressObject(const core::Context& ctx, const std::string& path,
                                                  const dav::Preconditions& pre) const {
  auto grant = checkAddressBookAccess(ctx, core::ParentPath(path), "write");
  if (!grant) return core::fail(std::move(grant).error());

  const TagCondition ifMatch = parseTagCondition(pre.IfMatch, false);
  const TagCondition ifNoneMatch = parseTagCondition(pre.IfNoneMatch, true);
  if (!ifMatch.present && !ifNoneMatch.present) {
    auto removed = pool->exec(kDeleteContact, {grant->id, path});
    if (!removed) return core::fail(std::move(removed).error());
    if (*removed == 0) return contactNotFound();
    return core::ok();
  }

  const pg::Param matchTags = ifMatch.present ? matchParam(ifMatch) : pg::Param(std::nullopt);
  auto row =
      pool->queryRow(kDeleteContactIf, {grant->id, path, matchTags, textArray(ifNoneMatch.tags),
                                        ifNoneMatch.any ? "true" : "false"});
  if (!row) return core::fail(std::move(row).error());
  if (row->int64(0) > 0) return core::ok();
  // If-Match names an existing contact, so it fails on a missing one as well.
  if (row->int64(1) > 0 || ifMatch.present) return preconditionFailed();
  return contactNotFound();
}

}  // namespace backend
