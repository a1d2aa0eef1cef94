#include "backend/db.hpp"
#include "backend/etag.hpp"
#include "backend/scheduling_rules.hpp"
#include "core/logger.hpp"
#include "ical/ical.hpp"

namespace backend {

namespace {

constexpr std::string_view kSelectOrganizer = "SELECT id FROM users WHERE name = $1 OR name = $2";

// The LIKE pattern is only a rough pre-selection; the UID is a parameter, and "%" or "_" in it
// merely select more rows, which the exact comparison below sorts out. Without an escape
// character a backslash in the UID stands for itself instead of hiding the copy.
constexpr std::string_view kSearchCopies =
    "SELECT calendar_objects.path, calendar_objects.data, calendar_objects.calendar_id, "
    "calendar_objects.etag FROM calendar_objects JOIN calendars ON calendar_objects.calendar_id "
    "= calendars.id WHERE calendars.owner_id = $1 AND calendar_objects.data LIKE '%' || $2 || '%' "
    "ESCAPE ''";

// Compare-and-swap on the entity tag read with the text: a change stored in between (by the
// organizer or by another attendee's answer) makes this match no row instead of being lost.
constexpr std::string_view kUpdateCopy =
    "UPDATE calendar_objects SET data = $1, etag = $2 WHERE calendar_id = $3 AND path = $4 AND "
    "etag = $5";

constexpr std::string_view kRereadCopy =
    "SELECT data, etag FROM calendar_objects WHERE calendar_id = $1 AND path = $2";

// Each retry follows a store that happened meanwhile; a copy that keeps changing this often is
// left to the next answer.
constexpr int kMaxAttempts = 5;

constexpr std::string_view kSearching =
    "[scheduling] Searching for original event UID %s for organizer %s";
constexpr std::string_view kNoOrganizer = "[scheduling] Could not find organizer user %s: %v";
constexpr std::string_view kSearchFailed = "[scheduling] Error searching for organizer's copy: %v";
constexpr std::string_view kUpdating =
    "[scheduling] Updating %s status to %s in organizer's copy %s";
constexpr std::string_view kUpdated = "[scheduling] Organizer's copy %s updated successfully";
constexpr std::string_view kGaveUp =
    "[scheduling] Organizer's copy %s kept changing; the answer was not written";

// Sets the attendee's PARTSTAT in every ATTENDEE entry that names them, in every VEVENT with
// this UID (a recurring event's master and its overrides alike). Returns the new text, or ""
// when nothing matched or the result cannot be written.
std::string withStatus(const std::string& text, const std::string& uid,
                       const std::string& attendeeEmail, const std::string& status,
                       const std::string& path) {
  auto cal = ical::ParseCalendar(text);
  if (!cal || !*cal) return {};
  bool found = false;
  for (const ical::ComponentPtr& child : (*cal)->children) {
    if (!child || child->name != "VEVENT" || child->value("UID") != uid) continue;
    auto list = child->props.find("ATTENDEE");
    if (list == child->props.end()) continue;
    for (ical::Property& a : list->second) {
      if (NormalizeAddress(a.value) != attendeeEmail) continue;
      core::Logf(kUpdating, core::EscapeForLog(attendeeEmail), core::EscapeForLog(status),
                 core::EscapeForLog(path));
      a.setParam("PARTSTAT", status);
      found = true;
    }
  }
  if (!found) return {};
  auto written = ical::WriteCalendar(**cal);
  if (!written) return {};
  return std::move(*written);
}

}  // namespace

void DBBackend::propagateStatusToOrganizer(const std::string& orgEmail,
                                           const std::string& attendeeEmail, const std::string& uid,
                                           const std::string& status) const {
  core::Logf(kSearching, core::EscapeForLog(uid), core::EscapeForLog(orgEmail));

  const std::string localPart = orgEmail.substr(0, orgEmail.find('@'));
  auto organizer = pool->queryRow(kSelectOrganizer, {localPart, orgEmail});
  if (!organizer) {
    core::Logf(kNoOrganizer, core::EscapeForLog(orgEmail), organizer.error());
    return;
  }

  // Fully read before any update, so the updates run on connections of their own.
  auto copies = pool->query(kSearchCopies, {organizer->int64(0), uid});
  if (!copies) {
    core::Logf(kSearchFailed, copies.error());
    return;
  }

  for (const pg::Row& row : copies->rows) {
    const std::string& path = row.text(0);
    const std::int64_t calendarId = row.int64(2);
    std::string text = row.text(1);
    std::string tag = row.text(3);
    for (int attempt = 1;; ++attempt) {
      const std::string changed = withStatus(text, uid, attendeeEmail, status, path);
      if (changed.empty()) break;
      auto updated = pool->exec(kUpdateCopy, {changed, EntityTag(changed), calendarId, path, tag});
      if (!updated) break;
      if (*updated > 0) {
        core::Logf(kUpdated, core::EscapeForLog(path));
        break;
      }
      if (attempt == kMaxAttempts) {
        core::Logf(kGaveUp, core::EscapeForLog(path));
        break;
      }
      // Changed since it was read: start over from what is stored now (gone: nothing to do).
      auto current = pool->query(kRereadCopy, {calendarId, path});
      if (!current || current->rows.empty()) break;
      text = current->rows.front().text(0);
      tag = current->rows.front().text(1);
    }
  }
}

}  // namespace backend
