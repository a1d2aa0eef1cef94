#include <chrono>

#include "backend/db.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"

namespace backend {

namespace {

constexpr std::int64_t kPruneEverySeconds = 3600;

}  // namespace

void DBBackend::pruneRemovalsNowAndThen() const {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = lastPrune_.load();
  if (now - last < kPruneEverySeconds || !lastPrune_.compare_exchange_strong(last, now)) return;
  if (auto r = removeExpiredMessages(syncKeepDays); !r)
    core::Logf("[sync] Removing old inbox messages failed: %v", r.error());
  for (const store::ObjectTable* table :
       {&store::ObjectTable::CalendarObjects(), &store::ObjectTable::Contacts()}) {
    if (auto r = table->pruneRemovals(*pool, syncKeepDays); !r)
      core::Logf("[sync] Pruning removals failed: %v", r.error());
  }
}

core::Result<dav::SyncEnd> DBBackend::syncView(const core::Result<view::View>& opened,
                                               const std::string& token,
                                               std::optional<std::int64_t> limit,
                                               const dav::EachSyncChange& each) const {
  if (!opened) return core::fail(opened.error());
  pruneRemovalsNowAndThen();
  auto end = syncer().each(*opened, token, limit, [&](view::Syncer::Member&& m) {
    each({std::move(m.path), m.removed, std::move(m.etag), m.writable});
  });
  if (!end) return core::fail(std::move(end).error());
  return dav::SyncEnd{std::move(end->token), end->truncated};
}

core::Result<dav::SyncEnd> DBBackend::EachCalendarChange(const core::Context& ctx,
                                                         const std::string& path,
                                                         const std::string& token,
                                                         std::optional<std::int64_t> limit,
                                                         const dav::EachSyncChange& each) const {
  core::LogOperation("[user: %s] SyncCalendar %s", core::EscapeForLog(getUsername(ctx)),
                     core::EscapeForLog(core::WithTrailingSlash(path)));
  return syncView(open(ctx, path, view::Kind::Calendar, view::Need::Read), token, limit, each);
}

core::Result<dav::SyncEnd> DBBackend::EachAddressBookChange(const core::Context& ctx,
                                                            const std::string& path,
                                                            const std::string& token,
                                                            std::optional<std::int64_t> limit,
                                                            const dav::EachSyncChange& each) const {
  return syncView(open(ctx, path, view::Kind::AddressBook, view::Need::Read), token, limit, each);
}

core::Result<dav::SyncResult> DBBackend::SyncCalendar(const core::Context& ctx,
                                                      const std::string& path,
                                                      const std::string& token,
                                                      std::optional<std::int64_t> limit) const {
  return dav::GatherSync(
      [&](const auto& each) { return EachCalendarChange(ctx, path, token, limit, each); });
}

core::Result<dav::SyncResult> DBBackend::SyncAddressBook(const core::Context& ctx,
                                                         const std::string& path,
                                                         const std::string& token,
                                                         std::optional<std::int64_t> limit) const {
  return dav::GatherSync(
      [&](const auto& each) { return EachAddressBookChange(ctx, path, token, limit, each); });
}

core::Result<std::string> DBBackend::currentSyncToken(
    const store::ObjectTable& table, const std::string& path,
    const std::vector<view::SyncSource>& sources) const {
  return syncer().token(table, path, sources);
}

std::string DBBackend::viewSyncToken(const view::View& opened) const {
  // A listing goes on without the property rather than failing whole.
  return syncer().token(opened).value_or(std::string());
}

std::string DBBackend::calendarSyncToken(const std::string& path, std::int64_t id,
                                         bool reader) const {
  return currentSyncToken(store::ObjectTable::CalendarObjects(), path, {{id, reader, ""}})
      .value_or(std::string());
}

std::string DBBackend::addressBookSyncToken(const std::string& path, std::int64_t id) const {
  return currentSyncToken(store::ObjectTable::Contacts(), path, {{id, false, ""}})
      .value_or(std::string());
}

}  // namespace backend
