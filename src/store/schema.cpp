#include "store/schema.hpp"

#include <array>
#include <string_view>

namespace store {

namespace {

constexpr std::string_view kCreateUsers =
    "CREATE TABLE IF NOT EXISTS users ("
    "id SERIAL PRIMARY KEY, "
    "name TEXT UNIQUE NOT NULL, "
    "password TEXT NOT NULL)";

constexpr std::string_view kCreateCalendars =
    "CREATE TABLE IF NOT EXISTS calendars ("
    "id SERIAL PRIMARY KEY, "
    "owner_id INTEGER REFERENCES users(id) ON DELETE CASCADE, "
    "path TEXT UNIQUE NOT NULL, "
    "name TEXT, "
    "description TEXT, "
    "color TEXT)";

constexpr std::string_view kCreateCalendarAccess =
    "CREATE TABLE IF NOT EXISTS calendar_access ("
    "calendar_id INTEGER REFERENCES calendars(id) ON DELETE CASCADE, "
    "user_id INTEGER REFERENCES users(id) ON DELETE CASCADE, "
    "mode TEXT NOT NULL, "
    "PRIMARY KEY (calendar_id, user_id))";

constexpr std::string_view kCreateCalendarObjects =
    "CREATE TABLE IF NOT EXISTS calendar_objects ("
    "id SERIAL PRIMARY KEY, "
    "calendar_id INTEGER REFERENCES calendars(id) ON DELETE CASCADE, "
    "path TEXT NOT NULL, "
    "data TEXT NOT NULL, "
    "etag TEXT NOT NULL, "
    "UNIQUE (calendar_id, path))";

constexpr std::string_view kCreateAddressBooks =
    "CREATE TABLE IF NOT EXISTS addressbooks ("
    "id SERIAL PRIMARY KEY, "
    "owner_id INTEGER REFERENCES users(id) ON DELETE CASCADE, "
    "path TEXT UNIQUE NOT NULL, "
    "name TEXT, "
    "description TEXT)";

constexpr std::string_view kCreateAddressBookAccess =
    "CREATE TABLE IF NOT EXISTS addressbook_access ("
    "addressbook_id INTEGER REFERENCES addressbooks(id) ON DELETE CASCADE, "
    "user_id INTEGER REFERENCES users(id) ON DELETE CASCADE, "
    "mode TEXT NOT NULL, "
    "PRIMARY KEY (addressbook_id, user_id))";

constexpr std::string_view kCreateAddressBookObjects =
    "CREATE TABLE IF NOT EXISTS addressbook_objects ("
    "id SERIAL PRIMARY KEY, "
    "addressbook_id INTEGER REFERENCES addressbooks(id) ON DELETE CASCADE, "
    "path TEXT NOT NULL, "
    "data TEXT NOT NULL, "
    "etag TEXT NOT NULL, "
    "UNIQUE (addressbook_id, path))";

// Added to tables of earlier versions; "" marks a row that takes no part in the UID check.
constexpr std::string_view kAddCalendarObjectUid =
    "ALTER TABLE calendar_objects ADD COLUMN IF NOT EXISTS uid TEXT";
constexpr std::string_view kIndexCalendarObjectUid =
    "CREATE UNIQUE INDEX IF NOT EXISTS calendar_objects_uid ON calendar_objects (calendar_id, uid) "
    "WHERE uid <> ''";
constexpr std::string_view kAddContactUid =
    "ALTER TABLE addressbook_objects ADD COLUMN IF NOT EXISTS uid TEXT";
constexpr std::string_view kIndexContactUid =
    "CREATE UNIQUE INDEX IF NOT EXISTS addressbook_objects_uid ON addressbook_objects "
    "(addressbook_id, uid) WHERE uid <> ''";

// In this order: every table comes after those it references.
constexpr std::array<std::string_view, 11> kSchema = {
    kCreateUsers,
    kCreateCalendars,
    kCreateCalendarAccess,
    kCreateCalendarObjects,
    kCreateAddressBooks,
    kCreateAddressBookAccess,
    kCreateAddressBookObjects,
    kAddCalendarObjectUid,
    kIndexCalendarObjectUid,
    kAddContactUid,
    kIndexContactUid,
};

}  // namespace

core::Result<void> InitSchema(pg::Pool& pool) {
  for (std::string_view sql : kSchema) {
    auto r = pool.exec(sql);
    if (!r) return core::fail(std::move(r).error().wrap("failed to execute schema query"));
  }
  return core::ok();
}

}  // namespace store
