#include "store/organizer_copies.hpp"

#include <string_view>

#include "store/named_statement.hpp"

namespace store {

namespace {

constexpr std::string_view kSelectOrganizer = "SELECT id FROM users WHERE name = $1 OR name = $2";

// The LIKE pattern is only a rough pre-selection; the UID is a parameter, and "%" or "_" in it
// merely select more rows, which the caller's exact comparison sorts out. Without an escape
// character a backslash in the UID stands for itself instead of hiding the copy.
constexpr std::string_view kSearchCopies =
    "SELECT calendar_objects.path, calendar_objects.data, calendar_objects.calendar_id, "
    "calendar_objects.etag FROM calendar_objects JOIN calendars ON calendar_objects.calendar_id "
    "= calendars.id WHERE calendars.owner_id = $1 AND calendar_objects.data LIKE '%' || $2 || '%' "
    "ESCAPE ''";

// Compare-and-swap on the entity tag read with the text: a change stored in between (by the
// organizer or by another attendee's answer) makes this match no row instead of being lost.
// The change is numbered and recorded as every store's is (see ObjectTable); an answer does not
// change who sees the object, and since it changes an attendee's PARTSTAT only, the object's
// index (components, reader class, span) stays true.
constexpr std::string_view kUpdateCopy =
    "WITH s AS (UPDATE calendars SET sync_seq = nextval('change_seq') WHERE id = $calendar "
    "RETURNING sync_seq), w AS (UPDATE calendar_objects SET data = $data, etag = $etag "
    "WHERE calendar_id = $calendar AND path = $path AND etag = $was_etag RETURNING 1), "
    "c AS (INSERT INTO calendar_changes (calendar_id, path, seq, reader_seq, removed, visible) "
    "SELECT $calendar, $path, s.sync_seq, s.sync_seq, false, true FROM s, "
    "(SELECT 1 FROM w LIMIT 1) w1 "
    "ON CONFLICT (calendar_id, path) DO UPDATE SET seq = EXCLUDED.seq, removed = false, "
    "changed_at = now(), reader_seq = CASE WHEN calendar_changes.visible THEN EXCLUDED.seq "
    "ELSE calendar_changes.reader_seq END) "
    "SELECT count(*) FROM w";

constexpr std::string_view kRereadCopy =
    "SELECT data, etag FROM calendar_objects WHERE calendar_id = $1 AND path = $2";

}  // namespace

core::Result<std::optional<std::int64_t>> UserIdByNameOrAddress(pg::Pool& pool,
                                                                const std::string& name,
                                                                const std::string& address) {
  auto rows = pool.query(kSelectOrganizer, {name, address});
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->rows.empty()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(rows->rows.front().int64(0));
}

core::Result<std::vector<StoredCopy>> CopiesMentioning(pg::Pool& pool, std::int64_t ownerId,
                                                       const std::string& uid) {
  auto rows = pool.query(kSearchCopies, {ownerId, uid});
  if (!rows) return core::fail(std::move(rows).error());
  std::vector<StoredCopy> out;
  out.reserve(rows->rows.size());
  for (const pg::Row& row : rows->rows) {
    out.push_back({row.int64(2), row.text(0), row.text(1), row.text(3)});
  }
  return out;
}

core::Result<bool> ReplaceIfUnchanged(pg::Pool& pool, const StoredCopy& was,
                                      const std::string& data, const std::string& etag) {
  static const core::Result<NamedStatement> update = NamedStatement::Of(kUpdateCopy);
  if (!update) return core::fail(update.error());
  auto params = update->params({{"calendar", was.calendarId},
                                {"path", was.path},
                                {"data", data},
                                {"etag", etag},
                                {"was_etag", was.etag}});
  if (!params) return core::fail(std::move(params).error());
  auto updated = pool.queryRow(update->text(), *params);
  if (!updated) return core::fail(std::move(updated).error());
  return updated->int64(0) > 0;
}

core::Result<std::optional<StoredCopy>> Reread(pg::Pool& pool, std::int64_t calendarId,
                                               const std::string& path) {
  auto rows = pool.query(kRereadCopy, {calendarId, path});
  if (!rows) return core::fail(std::move(rows).error());
  if (rows->rows.empty()) return std::optional<StoredCopy>();
  const pg::Row& row = rows->rows.front();
  return std::optional<StoredCopy>(StoredCopy{calendarId, path, row.text(0), row.text(1)});
}

}  // namespace store
