#include <chrono>
#include <limits>

#include "backend/db.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "view/sync.hpp"

namespace backend {

namespace {

constexpr std::int64_t kPruneEverySeconds = 3600;

const store::ObjectTable& tableOf(const view::View& opened) {
  return std::holds_alternative<view::AddressBookView>(opened)
             ? store::ObjectTable::Contacts()
             : store::ObjectTable::CalendarObjects();
}

}  // namespace

core::Result<std::vector<store::SyncState>> DBBackend::syncStates(
    const store::ObjectTable& table, const std::vector<view::SyncSource>& sources) const {
  std::vector<store::SyncState> states;
  states.reserve(sources.size());
  for (const view::SyncSource& s : sources) {
    if (s.id == 0) {
      states.push_back({});
      continue;
    }
    auto state = table.syncState(reader(), s.id);
    if (!state) return core::fail(std::move(state).error());
    states.push_back(*state);
  }
  return states;
}

core::Result<std::string> DBBackend::currentSyncToken(
    const store::ObjectTable& table, const std::string& path,
    const std::vector<view::SyncSource>& sources) const {
  auto states = syncStates(table, sources);
  if (!states) return core::fail(std::move(states).error());
  view::SyncToken token{view::SyncToken::EpochOf(path, sources), {}};
  for (std::size_t i = 0; i < sources.size(); ++i)
    token.positions.push_back(view::CurrentPosition(sources[i], (*states)[i]));
  return token.format();
}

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

core::Result<dav::SyncResult> DBBackend::syncView(const view::View& opened,
                                                  const std::string& token,
                                                  std::optional<std::int64_t> limit) const {
  pruneRemovalsNowAndThen();
  const store::ObjectTable& table = tableOf(opened);
  const std::vector<view::SyncSource> sources = view::SyncSourcesOf(opened);
  auto states = syncStates(table, sources);
  if (!states) return core::fail(std::move(states).error());
  auto walked = view::Walk(view::PathOf(opened), sources, *states, token, limit,
                           [&](const view::SyncSource& s, std::int64_t since) {
                             return table.changesSince(reader(), s.id, since, s.reader,
                                                       std::numeric_limits<std::int64_t>::max());
                           });
  if (!walked) return core::fail(std::move(walked).error());
  dav::SyncResult out;
  out.Changes.reserve(walked->changes.size());
  for (view::SyncChange& c : walked->changes) {
    const view::SyncSource& s = sources[c.source];
    // What the privacy filter would hide is read, and answered as removed, by the handler.
    const bool known = !c.storedTag.empty() && (!s.reader || privacy.shown(c.readerClass));
    std::string tag = known ? privacy.tag(std::move(c.storedTag), !s.reader) : std::string();
    out.Changes.push_back({std::move(c.path), c.removed, std::move(tag), s.writable});
  }
  out.Token = std::move(walked->token);
  out.Truncated = walked->truncated;
  return out;
}

core::Result<dav::SyncResult> DBBackend::SyncCalendar(const core::Context& ctx,
                                                      const std::string& path,
                                                      const std::string& token,
                                                      std::optional<std::int64_t> limit) const {
  core::LogOperation("[user: %s] SyncCalendar %s", core::EscapeForLog(getUsername(ctx)),
                     core::EscapeForLog(core::WithTrailingSlash(path)));
  auto opened = open(ctx, path, view::Kind::Calendar, view::Need::Read);
  if (!opened) return core::fail(std::move(opened).error());
  return syncView(*opened, token, limit);
}

core::Result<dav::SyncResult> DBBackend::SyncAddressBook(const core::Context& ctx,
                                                         const std::string& path,
                                                         const std::string& token,
                                                         std::optional<std::int64_t> limit) const {
  auto opened = open(ctx, path, view::Kind::AddressBook, view::Need::Read);
  if (!opened) return core::fail(std::move(opened).error());
  return syncView(*opened, token, limit);
}

std::string DBBackend::viewSyncToken(const view::View& opened) const {
  auto token = currentSyncToken(tableOf(opened), view::PathOf(opened), view::SyncSourcesOf(opened));
  // A listing goes on without the property rather than failing whole.
  return token ? std::move(*token) : std::string();
}

std::string DBBackend::calendarSyncToken(const std::string& path, std::int64_t id,
                                         bool reader) const {
  auto token = currentSyncToken(store::ObjectTable::CalendarObjects(), path, {{id, reader, ""}});
  return token ? std::move(*token) : std::string();
}

std::string DBBackend::addressBookSyncToken(const std::string& path, std::int64_t id) const {
  auto token = currentSyncToken(store::ObjectTable::Contacts(), path, {{id, false, ""}});
  return token ? std::move(*token) : std::string();
}

}  // namespace backend
