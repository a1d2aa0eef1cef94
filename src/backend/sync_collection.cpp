/*
 * Reports what changed in a calendar or address book since a sync token. Both entry points open
 * the collection for reading and pass the result, failed or not, to syncView. That method turns
 * away a failed open, does the cleanup when it is due, and then hands the changes to the caller's
 * callback.
 */
#include <chrono>

#include "backend/db.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"

namespace backend {

core::Result<dav::SyncEnd> DBBackend::syncView(const core::Result<view::View>& opened,
                                               const std::string& token,
                                               std::optional<std::int64_t> limit,
                                               const dav::EachSyncChange& each) const {
  // Checked here so that the entry points can pass on the result of open as it is; a refused
  // request also triggers no cleanup.
  if (!opened) return core::fail(opened.error());
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Cleanup rides on sync requests: the clock is asked with the seconds since the epoch and
  // decides whether this request does the work.
  if (pruneClock_.due(std::chrono::duration_cast<std::chrono::seconds>(now).count())) {
    // A failure is only logged, since the client's sync does not depend on it.
    if (auto r = removeExpiredMessages(syncKeepDays); !r)
      core::Logf("[sync] Removing old inbox messages failed: %v", r.error());
    store::PruneRemovals(*pool, syncKeepDays);
  }
  // The callback runs before the outcome is checked, so a caller that gets an error may already
  // have received some changes.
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

}  // namespace backend
