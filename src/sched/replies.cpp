#include "sched/replies.hpp"

#include "core/logger.hpp"
#include "ical/ical.hpp"
#include "sched/rules.hpp"
#include "store/etag.hpp"
#include "store/organizer_copies.hpp"

namespace sched {

namespace {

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
constexpr std::string_view kUpdateFailed = "[scheduling] Error updating organizer's copy %s: %v";
constexpr std::string_view kGaveUp =
    "[scheduling] Organizer's copy %s kept changing; the answer was not written";

// Sets the attendee's PARTSTAT in every ATTENDEE entry that names them, in every VEVENT with
// this UID (a recurring event's master and its overrides alike). Returns the new text, or ""
// when nothing matched or the result cannot be written. A scheduling message in the organizer's
// inbox (stored with its METHOD, which copies never keep) is what it was sent as, and stays so.
std::string withStatus(const std::string& text, const std::string& uid,
                       const std::string& attendeeEmail, const std::string& status,
                       const std::string& path) {
  auto cal = ical::ParseCalendar(text);
  if (!cal || !*cal || (*cal)->prop("METHOD") != nullptr) return {};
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

bool PropagateStatusToOrganizer(pg::Pool& pool, const std::string& orgEmail,
                                const std::string& attendeeEmail, const std::string& uid,
                                const std::string& status) {
  core::Logf(kSearching, core::EscapeForLog(uid), core::EscapeForLog(orgEmail));

  const std::string localPart = orgEmail.substr(0, orgEmail.find('@'));
  auto organizer = store::UserIdByNameOrAddress(pool, localPart, orgEmail);
  if (!organizer || !*organizer) {
    core::Logf(kNoOrganizer, core::EscapeForLog(orgEmail),
               organizer ? core::Error::Plain(pg::kNoRows) : organizer.error());
    return organizer.has_value();
  }

  // Fully read before any update, so the updates run on connections of their own.
  auto copies = store::CopiesMentioning(pool, **organizer, uid);
  if (!copies) {
    core::Logf(kSearchFailed, copies.error());
    return false;
  }

  for (store::StoredCopy& copy : *copies) {
    const std::string path = copy.path;
    for (int attempt = 1;; ++attempt) {
      const std::string changed = withStatus(copy.data, uid, attendeeEmail, status, path);
      if (changed.empty()) break;
      auto updated = store::ReplaceIfUnchanged(pool, copy, changed, store::EntityTag(changed));
      if (!updated) {
        core::Logf(kUpdateFailed, core::EscapeForLog(path), updated.error());
        return false;
      }
      if (*updated) {
        core::Logf(kUpdated, core::EscapeForLog(path));
        break;
      }
      if (attempt == kMaxAttempts) {
        core::Logf(kGaveUp, core::EscapeForLog(path));
        break;
      }
      // Changed since it was read: start over from what is stored now (gone: nothing to do).
      auto current = store::Reread(pool, copy.calendarId, path);
      if (!current) {
        core::Logf(kUpdateFailed, core::EscapeForLog(path), current.error());
        return false;
      }
      if (!*current) break;
      copy = std::move(**current);
    }
  }
  return true;
}

}  // namespace sched
