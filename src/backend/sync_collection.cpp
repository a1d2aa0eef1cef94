#include <charconv>
#include <chrono>
#include <limits>
#include <string_view>

#include "backend/db.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "store/etag.hpp"

namespace backend {

namespace {

// RFC 6578 4: a sync token is a URI. Ours names the view (a digest of the collection, its
// sources and whether the user reads them as a reader) and the position reached in each source.
constexpr std::string_view kTokenPrefix = "urn:x-velmorin:sync:";
constexpr std::int64_t kPruneEverySeconds = 3600;

auto invalidToken(std::string message) {
  return core::conditionError(403, {"DAV:", "valid-sync-token", ""}, std::move(message));
}

std::string formatToken(const std::string& epoch, const std::vector<std::int64_t>& positions) {
  std::string token(kTokenPrefix);
  token += epoch;
  token += ':';
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (i) token += '.';
    token += std::to_string(positions[i]);
  }
  return token;
}

// The positions of a token of this view; nullopt when it is not one.
std::optional<std::vector<std::int64_t>> parseToken(std::string_view token,
                                                    const std::string& epoch, std::size_t count) {
  if (!token.starts_with(kTokenPrefix)) return std::nullopt;
  token.remove_prefix(kTokenPrefix.size());
  if (!token.starts_with(epoch) || token.size() <= epoch.size() || token[epoch.size()] != ':')
    return std::nullopt;
  token.remove_prefix(epoch.size() + 1);
  std::vector<std::int64_t> positions;
  while (true) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end == token.data() || value < 0) return std::nullopt;
    positions.push_back(value);
    token.remove_prefix(static_cast<std::size_t>(end - token.data()));
    if (token.empty()) break;
    if (token.front() != '.') return std::nullopt;
    token.remove_prefix(1);
  }
  if (positions.size() != count) return std::nullopt;
  return positions;
}

}  // namespace

std::string DBBackend::syncEpoch(const std::string& path,
                                 const std::vector<SyncSource>& sources) const {
  std::string key = path;
  for (const SyncSource& s : sources) {
    key += '\n';
    key += std::to_string(s.id);
    key += s.reader ? 'r' : 'w';
    key += s.hrefPrefix;
  }
  const std::string tag = store::EntityTag(key);
  return tag.substr(1, 16);
}

core::Result<std::vector<store::SyncState>> DBBackend::syncStates(
    const store::ObjectTable& table, const std::vector<SyncSource>& sources) const {
  std::vector<store::SyncState> states;
  states.reserve(sources.size());
  for (const SyncSource& s : sources) {
    if (s.id == 0) {
      states.push_back({});
      continue;
    }
    auto state = table.syncState(*pool, s.id);
    if (!state) return core::fail(std::move(state).error());
    states.push_back(*state);
  }
  return states;
}

std::int64_t DBBackend::currentPosition(const SyncSource& source, const store::SyncState& state) {
  return std::max(source.reader ? state.readerSeq : state.seq, state.floor);
}

core::Result<std::string> DBBackend::currentSyncToken(
    const store::ObjectTable& table, const std::string& path,
    const std::vector<SyncSource>& sources) const {
  auto states = syncStates(table, sources);
  if (!states) return core::fail(std::move(states).error());
  std::vector<std::int64_t> positions;
  positions.reserve(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i)
    positions.push_back(currentPosition(sources[i], (*states)[i]));
  return formatToken(syncEpoch(path, sources), positions);
}

void DBBackend::pruneRemovalsNowAndThen() const {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = lastPrune_.load();
  if (now - last < kPruneEverySeconds || !lastPrune_.compare_exchange_strong(last, now)) return;
  for (const store::ObjectTable* table :
       {&store::ObjectTable::CalendarObjects(), &store::ObjectTable::Contacts()}) {
    if (auto r = table->pruneRemovals(*pool, syncKeepDays); !r)
      core::Logf("[sync] Pruning removals failed: %v", r.error());
  }
}

core::Result<dav::SyncResult> DBBackend::syncSources(const store::ObjectTable& table,
                                                     const std::string& path,
                                                     const std::vector<SyncSource>& sources,
                                                     const std::string& token,
                                                     std::optional<std::int64_t> limit) const {
  pruneRemovalsNowAndThen();
  const std::string epoch = syncEpoch(path, sources);
  auto loaded = syncStates(table, sources);
  if (!loaded) return core::fail(std::move(loaded).error());
  const std::vector<store::SyncState>& states = *loaded;
  const auto current = [&](std::size_t i) { return currentPosition(sources[i], states[i]); };

  const bool initial = token.empty();
  std::vector<std::int64_t> since(sources.size(), 0);
  if (!initial) {
    auto parsed = parseToken(token, epoch, sources.size());
    // Another collection, another view of it (a grant or the sources changed) or no token of
    // ours: the client starts afresh.
    if (!parsed) return invalidToken("the sync token is not one of this collection");
    since = std::move(*parsed);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (since[i] > current(i)) return invalidToken("the sync token is from the future");
      if (since[i] < states[i].floor) return invalidToken("the sync token is too old");
    }
  }

  dav::SyncResult out;
  std::int64_t remaining = limit.value_or(std::numeric_limits<std::int64_t>::max());
  std::vector<std::int64_t> reached = since;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const SyncSource& s = sources[i];
    if (s.id == 0) continue;
    if (out.Truncated) break;
    auto changes = table.changesSince(*pool, s.id, since[i], s.reader,
                                      std::numeric_limits<std::int64_t>::max());
    if (!changes) return core::fail(std::move(changes).error());
    bool stopped = false;
    for (const store::Change& c : *changes) {
      const std::int64_t position = s.reader ? c.readerSeq : c.seq;
      // A reader learns of a member they saw becoming PRIVATE as of a removal; of one they never
      // saw, nothing (its reader_seq stays 0).
      const bool gone = c.removed || (s.reader && !c.visible);
      // The first sync lists what is there.
      if (initial && gone) {
        reached[i] = position;
        continue;
      }
      if (remaining == 0) {
        stopped = true;
        break;
      }
      std::string href = s.hrefPrefix.empty() ? c.path : s.hrefPrefix + core::LastSegment(c.path);
      out.Changes.push_back({std::move(href), gone});
      --remaining;
      reached[i] = position;
    }
    if (stopped) {
      out.Truncated = true;
    } else {
      reached[i] = current(i);
    }
  }
  out.Token = formatToken(epoch, reached);
  return out;
}

std::vector<DBBackend::SyncSource> DBBackend::syncSourcesOf(const view::View& opened) {
  if (const auto* cal = std::get_if<view::CalendarView>(&opened)) {
    return {{cal->id, !view::MayWrite(cal->mode), ""}};
  }
  // Contacts have no private parts: every reader sees every change.
  if (const auto* book = std::get_if<view::AddressBookView>(&opened))
    return {{book->id, false, ""}};
  std::vector<SyncSource> sources;
  for (const view::AggregateSource& s : std::get<view::AggregateView>(opened).sources) {
    sources.push_back({s.calendar.id, !view::MayWrite(s.calendar.mode), s.hrefPrefix});
  }
  return sources;
}

namespace {

const std::string& pathOf(const view::View& opened) {
  return std::visit([](const auto& v) -> const std::string& { return v.path; }, opened);
}

const store::ObjectTable& tableOf(const view::View& opened) {
  return std::holds_alternative<view::AddressBookView>(opened)
             ? store::ObjectTable::Contacts()
             : store::ObjectTable::CalendarObjects();
}

}  // namespace

core::Result<dav::SyncResult> DBBackend::SyncCalendar(const core::Context& ctx,
                                                      const std::string& path,
                                                      const std::string& token,
                                                      std::optional<std::int64_t> limit) const {
  const std::string calPath = core::WithTrailingSlash(path);
  core::LogOperation("[user: %s] SyncCalendar %s", core::EscapeForLog(getUsername(ctx)),
                     core::EscapeForLog(calPath));
  auto opened = open(ctx, calPath, view::Kind::Calendar, view::Need::Read);
  if (!opened) return core::fail(std::move(opened).error());
  return syncSources(tableOf(*opened), pathOf(*opened), syncSourcesOf(*opened), token, limit);
}

core::Result<dav::SyncResult> DBBackend::SyncAddressBook(const core::Context& ctx,
                                                         const std::string& path,
                                                         const std::string& token,
                                                         std::optional<std::int64_t> limit) const {
  auto opened = open(ctx, path, view::Kind::AddressBook, view::Need::Read);
  if (!opened) return core::fail(std::move(opened).error());
  return syncSources(tableOf(*opened), pathOf(*opened), syncSourcesOf(*opened), token, limit);
}

std::string DBBackend::viewSyncToken(const view::View& opened) const {
  auto token = currentSyncToken(tableOf(opened), pathOf(opened), syncSourcesOf(opened));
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
