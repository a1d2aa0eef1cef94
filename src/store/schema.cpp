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

// What a listing reads instead of an object's text, filled at store time (rows of earlier
// versions at start; NULL readable: not indexed yet): whether the text reads, the names of its
// components, the class that decides a reader's view, and the span of its items in seconds
// since the epoch, open ends at the ends of the bigint range.
constexpr std::string_view kAddCalendarObjectIndex =
    "ALTER TABLE calendar_objects ADD COLUMN IF NOT EXISTS readable BOOLEAN, "
    "ADD COLUMN IF NOT EXISTS components TEXT, ADD COLUMN IF NOT EXISTS reader_class TEXT, "
    "ADD COLUMN IF NOT EXISTS first_start BIGINT, ADD COLUMN IF NOT EXISTS last_end BIGINT";
constexpr std::string_view kIndexCalendarObjectSpan =
    "CREATE INDEX IF NOT EXISTS calendar_objects_span ON calendar_objects "
    "(calendar_id, last_end, first_start)";
// The attendee addresses of each object (see ObjectIndex), so that a user's invitations are
// found without reading other users' objects; NULL: not indexed yet.
constexpr std::string_view kAddCalendarObjectAttendees =
    "ALTER TABLE calendar_objects ADD COLUMN IF NOT EXISTS attendees TEXT[]";
constexpr std::string_view kIndexCalendarObjectAttendees =
    "CREATE INDEX IF NOT EXISTS calendar_objects_attendees ON calendar_objects "
    "USING gin (attendees)";
constexpr std::string_view kAddContactAttendees =
    "ALTER TABLE addressbook_objects ADD COLUMN IF NOT EXISTS attendees TEXT[]";
// The Schedule-Tag of an attendee's copy (RFC 6638 3.2.10): new at every delivery of the
// organizer's changes, kept by the attendee's own stores; NULL for every other object.
constexpr std::string_view kAddCalendarObjectScheduleTag =
    "ALTER TABLE calendar_objects ADD COLUMN IF NOT EXISTS schedule_tag TEXT";
constexpr std::string_view kAddContactIndex =
    "ALTER TABLE addressbook_objects ADD COLUMN IF NOT EXISTS readable BOOLEAN, "
    "ADD COLUMN IF NOT EXISTS components TEXT, ADD COLUMN IF NOT EXISTS reader_class TEXT, "
    "ADD COLUMN IF NOT EXISTS first_start BIGINT, ADD COLUMN IF NOT EXISTS last_end BIGINT";

// The change records of sync-collection (RFC 6578): one row per member and its latest change,
// removals kept as tombstones. `seq` numbers every change from one sequence shared by all
// collections; `reader_seq` is the latest change that a reader without write access notices
// (the member became, stayed or stopped being visible to them: PRIVATE items are not), 0 for one
// they never saw; `visible` tells whether such a reader sees the member now. A collection's
// `sync_seq` is its latest change (its row is locked to number a change, so that numbers follow
// commit order within a collection), `sync_floor` the latest change whose tombstone was pruned.
constexpr std::string_view kCreateChangeSequence = "CREATE SEQUENCE IF NOT EXISTS change_seq";
constexpr std::string_view kAddCalendarSyncSeq =
    "ALTER TABLE calendars ADD COLUMN IF NOT EXISTS sync_seq BIGINT NOT NULL DEFAULT 0";
constexpr std::string_view kAddCalendarSyncFloor =
    "ALTER TABLE calendars ADD COLUMN IF NOT EXISTS sync_floor BIGINT NOT NULL DEFAULT 0";
constexpr std::string_view kAddAddressBookSyncSeq =
    "ALTER TABLE addressbooks ADD COLUMN IF NOT EXISTS sync_seq BIGINT NOT NULL DEFAULT 0";
constexpr std::string_view kAddAddressBookSyncFloor =
    "ALTER TABLE addressbooks ADD COLUMN IF NOT EXISTS sync_floor BIGINT NOT NULL DEFAULT 0";
constexpr std::string_view kCreateCalendarChanges =
    "CREATE TABLE IF NOT EXISTS calendar_changes ("
    "calendar_id INTEGER REFERENCES calendars(id) ON DELETE CASCADE, "
    "path TEXT NOT NULL, "
    "seq BIGINT NOT NULL, "
    "reader_seq BIGINT NOT NULL, "
    "removed BOOLEAN NOT NULL, "
    "visible BOOLEAN NOT NULL, "
    "changed_at TIMESTAMPTZ NOT NULL DEFAULT now(), "
    "PRIMARY KEY (calendar_id, path))";
constexpr std::string_view kIndexCalendarChanges =
    "CREATE INDEX IF NOT EXISTS calendar_changes_seq ON calendar_changes (calendar_id, seq)";
// What a reader's sync walks (contacts are never read as a reader).
constexpr std::string_view kIndexCalendarReaderChanges =
    "CREATE INDEX IF NOT EXISTS calendar_changes_reader_seq ON calendar_changes "
    "(calendar_id, reader_seq)";
constexpr std::string_view kCreateAddressBookChanges =
    "CREATE TABLE IF NOT EXISTS addressbook_changes ("
    "addressbook_id INTEGER REFERENCES addressbooks(id) ON DELETE CASCADE, "
    "path TEXT NOT NULL, "
    "seq BIGINT NOT NULL, "
    "reader_seq BIGINT NOT NULL, "
    "removed BOOLEAN NOT NULL, "
    "visible BOOLEAN NOT NULL, "
    "changed_at TIMESTAMPTZ NOT NULL DEFAULT now(), "
    "PRIMARY KEY (addressbook_id, path))";
constexpr std::string_view kIndexAddressBookChanges =
    "CREATE INDEX IF NOT EXISTS addressbook_changes_seq ON addressbook_changes "
    "(addressbook_id, seq)";

// Values the installation keeps, shared by every instance on the database: the key of readers'
// entity tags.
constexpr std::string_view kCreateInstallation =
    "CREATE TABLE IF NOT EXISTS installation (name TEXT PRIMARY KEY, value TEXT NOT NULL)";

// A write to what the configuration copy fills, other than by the copy itself, forgets the
// digest of the last copy (see CopyConfiguration), so that the next start copies it all again.
constexpr std::string_view kCreateForgetCopy =
    "CREATE OR REPLACE FUNCTION forget_configuration_copy() RETURNS trigger LANGUAGE plpgsql AS "
    "$$BEGIN DELETE FROM installation WHERE name = 'configuration_digest'; RETURN NULL; END$$";
// Only the columns the copy writes count: numbering a change updates calendars and address books
// all the time. A table of that name made by something else, without them, gets no trigger (the
// copy cannot write it either).
constexpr std::string_view kTriggerForgetCopy =
    "DO $$DECLARE t record; BEGIN FOR t IN SELECT * FROM (VALUES ('users', 'UPDATE'), "
    "('calendars', 'UPDATE OF owner_id, path, name, color'), "
    "('addressbooks', 'UPDATE OF owner_id, path, name'), "
    "('calendar_access', 'UPDATE'), ('addressbook_access', 'UPDATE')) AS v(name, updates) "
    "LOOP IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = t.name || '_forget_copy' "
    "AND tgrelid = t.name::regclass) THEN BEGIN EXECUTE format('CREATE TRIGGER %I AFTER INSERT "
    "OR DELETE OR TRUNCATE OR %s ON %I FOR EACH STATEMENT EXECUTE FUNCTION "
    "forget_configuration_copy()', t.name || '_forget_copy', t.updates, t.name); "
    "EXCEPTION WHEN undefined_column THEN NULL; END; END IF; END LOOP; END$$";

// The outbox (see store/outbox.hpp): a job's lane, its arguments, how often it failed and when it
// is due next.
constexpr std::string_view kCreateOutbox =
    "CREATE TABLE IF NOT EXISTS outbox ("
    "id BIGSERIAL PRIMARY KEY, "
    "lane TEXT NOT NULL, "
    "a TEXT NOT NULL, b TEXT NOT NULL, c TEXT NOT NULL, d TEXT NOT NULL, e TEXT NOT NULL, "
    "attempts INTEGER NOT NULL DEFAULT 0, "
    "due_at TIMESTAMPTZ NOT NULL DEFAULT now(), "
    "created_at TIMESTAMPTZ NOT NULL DEFAULT now())";
// What a job's arguments mean within its lane; "" for the jobs written before there were kinds.
constexpr std::string_view kAddOutboxKind =
    "ALTER TABLE outbox ADD COLUMN IF NOT EXISTS kind TEXT NOT NULL DEFAULT ''";
constexpr std::string_view kIndexOutbox =
    "CREATE INDEX IF NOT EXISTS outbox_due ON outbox (lane, due_at)";
// A job's first argument is its sender (the organizer of a mail): their waiting mails are counted.
constexpr std::string_view kIndexOutboxSender =
    "CREATE INDEX IF NOT EXISTS outbox_sender ON outbox (lane, a)";
// The mails a user queued in the clock hour that starts at `hour_start` (see store::ReserveMail).
constexpr std::string_view kCreateMailQuota =
    "CREATE TABLE IF NOT EXISTS mail_quota ("
    "sender TEXT PRIMARY KEY, "
    "hour_start TIMESTAMPTZ NOT NULL, "
    "queued BIGINT NOT NULL)";

// In this order: every table comes after those it references.
constexpr std::array<std::string_view, 36> kSchema = {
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
    kAddCalendarObjectIndex,
    kIndexCalendarObjectSpan,
    kAddContactIndex,
    kAddCalendarObjectAttendees,
    kIndexCalendarObjectAttendees,
    kAddContactAttendees,
    kAddCalendarObjectScheduleTag,
    kCreateChangeSequence,
    kAddCalendarSyncSeq,
    kAddCalendarSyncFloor,
    kAddAddressBookSyncSeq,
    kAddAddressBookSyncFloor,
    kCreateCalendarChanges,
    kIndexCalendarChanges,
    kIndexCalendarReaderChanges,
    kCreateAddressBookChanges,
    kIndexAddressBookChanges,
    kCreateInstallation,
    kCreateForgetCopy,
    kTriggerForgetCopy,
    kCreateOutbox,
    kAddOutboxKind,
    kIndexOutbox,
    kIndexOutboxSender,
    kCreateMailQuota,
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
