#include "view/sync.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/path.hpp"
#include "store/etag.hpp"

namespace view {

namespace {

constexpr std::string_view kTokenPrefix = "urn:x-velmorin:sync:";

auto invalidToken(std::string message) {
  return core::conditionError(403, {"DAV:", "valid-sync-token", ""}, std::move(message));
}

}  // namespace

std::vector<SyncSource> SyncSourcesOf(const View& opened) {
  if (const auto* cal = std::get_if<CalendarView>(&opened)) {
    return {{cal->id, !MayWrite(cal->mode), "", MayWrite(cal->mode)}};
  }
  if (const auto* book = std::get_if<AddressBookView>(&opened)) {
    return {{book->id, false, "", MayWrite(book->mode)}};
  }
  std::vector<SyncSource> sources;
  for (const AggregateSource& s : std::get<AggregateView>(opened).sources) {
    sources.push_back({s.calendar.id, !MayWrite(s.calendar.mode), s.hrefPrefix});
  }
  return sources;
}

const std::string& PathOf(const View& opened) {
  return std::visit([](const auto& v) -> const std::string& { return v.path; }, opened);
}

std::string SyncToken::EpochOf(const std::string& path, const std::vector<SyncSource>& sources) {
  std::string key = path;
  for (const SyncSource& s : sources) {
    key += '\n';
    key += std::to_string(s.id);
    key += s.reader ? 'r' : 'w';
    key += s.hrefPrefix;
  }
  return store::EntityTag(key).substr(1, 16);
}

std::string SyncToken::format() const {
  std::string token(kTokenPrefix);
  token += epoch;
  token += ':';
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (i) token += '.';
    token += std::to_string(positions[i]);
  }
  return token;
}

std::optional<SyncToken> SyncToken::Parse(std::string_view text) {
  if (!text.starts_with(kTokenPrefix)) return std::nullopt;
  text.remove_prefix(kTokenPrefix.size());
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  SyncToken token{std::string(text.substr(0, colon)), {}};
  text.remove_prefix(colon + 1);
  while (true) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() || value < 0) return std::nullopt;
    token.positions.push_back(value);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (text.empty()) break;
    if (text.front() != '.') return std::nullopt;
    text.remove_prefix(1);
  }
  return token;
}

std::int64_t CurrentPosition(const SyncSource& source, const store::SyncState& state) {
  return std::max(source.reader ? state.readerSeq : state.seq, state.floor);
}

core::Result<SyncAnswer> Walk(const std::string& path, const std::vector<SyncSource>& sources,
                              const std::vector<store::SyncState>& states, const std::string& token,
                              std::optional<std::int64_t> limit, const ChangesOf& changesOf) {
  const std::string epoch = SyncToken::EpochOf(path, sources);
  const auto current = [&](std::size_t i) { return CurrentPosition(sources[i], states[i]); };

  const bool initial = token.empty();
  std::vector<std::int64_t> since(sources.size(), 0);
  if (!initial) {
    auto parsed = SyncToken::Parse(token);
    // Another collection, another view of it (a grant or the sources changed) or no token of
    // ours: the client starts afresh.
    if (!parsed || parsed->epoch != epoch || parsed->positions.size() != sources.size()) {
      return invalidToken("the sync token is not one of this collection");
    }
    since = std::move(parsed->positions);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (since[i] > current(i)) return invalidToken("the sync token is from the future");
      if (since[i] < states[i].floor) return invalidToken("the sync token is too old");
    }
  }

  SyncAnswer out;
  std::int64_t remaining = limit.value_or(std::numeric_limits<std::int64_t>::max());
  std::vector<std::int64_t> reached = since;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const SyncSource& s = sources[i];
    if (s.id == 0) continue;
    if (out.truncated) break;
    auto changes = changesOf(s, since[i]);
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
      out.changes.push_back(
          {std::move(href), gone, gone ? std::string() : c.etag, c.readerClass, i});
      --remaining;
      reached[i] = position;
    }
    if (stopped) {
      out.truncated = true;
    } else {
      reached[i] = current(i);
    }
  }
  out.token = SyncToken{epoch, std::move(reached)}.format();
  return out;
}

}  // namespace view
