/*
 * Turns the stored change sequences of a view's collections into sync answers and tokens. A view
 * becomes a list of sources, and the state of each, read before any changes, sets the upper bound
 * of the walk. SyncWalk does no reading itself: RunWalk asks next() for a page, reads it and hands
 * the rows to take(), until next() gives nothing. Syncer supplies the database reads and turns
 * each change into a member with the holder's tag. The token is built from the positions reached,
 * so it is meaningful only after the walk has ended.
 */
#include "view/sync.hpp"

#include <algorithm>
#include <charconv>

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
    // `writable` is left at its default, so members of an aggregate are told as not writable even
    // where the source's own mode allows writing.
    sources.push_back({s.calendar.id, !MayWrite(s.calendar.mode), s.hrefPrefix});
  }
  return sources;
}

const std::string& PathOf(const View& opened) {
  return std::visit([](const auto& v) -> const std::string& { return v.path; }, opened);
}

// Path "/a/" with source 5 read as a reader and no prefix gives the key "/a/\n5r". A change in the
// path, or in a source's id, access, prefix or place in the order, gives another key, and so
// earlier tokens are refused.
std::string SyncToken::EpochOf(const std::string& path, const std::vector<SyncSource>& sources) {
  std::string key = path;
  for (const SyncSource& s : sources) {
    key += '\n';
    key += std::to_string(s.id);
    key += s.reader ? 'r' : 'w';
    key += s.hrefPrefix;
  }
  // The epoch must hold no colon, since Parse ends it at the first one.
  return store::EntityTag(key).substr(1, 16);
}

// Epoch "ab12" with positions 7 and 12 ends the token in "ab12:7.12".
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

// For "7.12" after the colon, the first round reads 7 and drops the dot, the second reads 12 and
// finds the text used up. "7." fails because no digits follow the dot, and "7x" because something
// other than a dot does.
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
    // A number too large for 64 bits is reported through `ec`; from_chars accepts a minus sign, so
    // negatives need their own test.
    if (ec != std::errc() || end == text.data() || value < 0) return std::nullopt;
    token.positions.push_back(value);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (text.empty()) break;
    if (text.front() != '.') return std::nullopt;
    text.remove_prefix(1);
  }
  return token;
}

// With readerSeq 0 and floor 4 a reader stands at 4. Without the floor, a token made from this
// position would be refused by Start as too old.
std::int64_t CurrentPosition(const SyncSource& source, const store::SyncState& state) {
  return std::max(source.reader ? state.readerSeq : state.seq, state.floor);
}

// `states` is indexed by source, so it must hold one entry for each source, in the same order.
core::Result<SyncWalk> SyncWalk::Start(const std::string& path, std::vector<SyncSource> sources,
                                       const std::vector<store::SyncState>& states,
                                       const std::string& token, std::optional<std::int64_t> limit,
                                       std::int64_t pageRows) {
  SyncWalk walk;
  // The epoch is computed first because the next line moves `sources` away.
  walk.epoch_ = SyncToken::EpochOf(path, sources);
  walk.sources_ = std::move(sources);
  for (std::size_t i = 0; i < walk.sources_.size(); ++i)
    walk.current_.push_back(CurrentPosition(walk.sources_[i], states[i]));
  walk.initial_ = token.empty();
  std::vector<std::int64_t> since(walk.sources_.size(), 0);
  if (!walk.initial_) {
    auto parsed = SyncToken::Parse(token);
    // Another collection, another view of it (a grant or the sources changed) or no token of
    // ours: the client starts afresh.
    if (!parsed || parsed->epoch != walk.epoch_ || parsed->positions.size() != since.size()) {
      return invalidToken("the sync token is not one of this collection");
    }
    since = std::move(parsed->positions);
    // Both ends are allowed: with floor 4 and current position 9, positions 4 to 9 pass, 3 is too
    // old and 10 is from the future. A first sync starts at 0 and skips these tests.
    for (std::size_t i = 0; i < since.size(); ++i) {
      if (since[i] > walk.current_[i]) return invalidToken("the sync token is from the future");
      if (since[i] < states[i].floor) return invalidToken("the sync token is too old");
    }
  }
  walk.reached_ = std::move(since);
  walk.remaining_ = limit;
  // A page of 0 rows could never come back short, so take() would not finish the source and the
  // walk would not end.
  walk.pageRows_ = std::max<std::int64_t>(1, pageRows);
  walk.seek(0);
  return walk;
}

void SyncWalk::seek(std::size_t from) {
  source_ = from;
  // A source that is not stored has no changes: its position stays.
  while (source_ < sources_.size() && sources_[source_].id == 0) ++source_;
  if (source_ < sources_.size()) since_ = reached_[source_];
}

std::optional<SyncWalk::Page> SyncWalk::next() const {
  if (source_ >= sources_.size()) return std::nullopt;
  // With a limit, one change more than it leaves tells whether the answer is cut short.
  const std::int64_t rows = remaining_ ? std::min(pageRows_, *remaining_ + 1) : pageRows_;
  return Page{source_, since_, rows};
}

void SyncWalk::take(std::vector<store::Change> rows, const EachChange& each) {
  // Fetched before the loop changes since_ and remaining_, because the last test compares against
  // the number of rows that was asked for.
  const std::optional<Page> page = next();
  if (!page) return;
  const SyncSource& s = sources_[source_];
  for (store::Change& c : rows) {
    const std::int64_t position = s.reader ? c.readerSeq : c.seq;
    // Rows come in order of position, so the rest of the page is also later than the start of the
    // walk, and the source is finished.
    if (position > current_[source_]) {
      seek(finished());
      return;
    }
    // since_ moves with each row read, but reached_ only once the row is answered or skipped,
    // since the token is built from reached_.
    since_ = position;
    // A reader learns of a member they saw becoming PRIVATE as of a removal; of one they never
    // saw, nothing (its reader_seq stays 0).
    const bool gone = c.removed || (s.reader && !c.visible);
    // The first sync lists what is there.
    if (initial_ && gone) {
      reached_[source_] = position;
      continue;
    }
    // Reached only when one more member is due after the limit. reached_ is left at the row before
    // it, so the token does not pass over the unanswered change, and moving source_ to the end
    // makes next() stop the walk.
    if (remaining_ && *remaining_ == 0) {
      truncated_ = true;
      source_ = sources_.size();
      return;
    }
    // In an aggregate the prefix replaces everything before the file name: "/agg/s1-" and
    // "/cal/x.ics" give "/agg/s1-x.ics".
    std::string href =
        s.hrefPrefix.empty() ? std::move(c.path) : s.hrefPrefix + core::LastSegment(c.path);
    each({std::move(href), gone, gone ? std::string() : std::move(c.etag), std::move(c.readerClass),
          source_});
    if (remaining_) --*remaining_;
    reached_[source_] = position;
  }
  // A full page may have more behind it, so the source is read again from since_; an empty page
  // then ends it.
  if (static_cast<std::int64_t>(rows.size()) < page->rows) seek(finished());
}

// Jumps to the starting position, not the last row's: a source with floor 4 and no rows ends at 4,
// where staying at 0 would make its next token too old.
std::size_t SyncWalk::finished() {
  reached_[source_] = current_[source_];
  return source_ + 1;
}

std::string SyncWalk::token() const { return SyncToken{epoch_, reached_}.format(); }

core::Result<void> RunWalk(SyncWalk& walk, const ReadPage& read, const EachChange& each) {
  while (const std::optional<SyncWalk::Page> page = walk.next()) {
    auto rows = read(walk.sources()[page->source], *page);
    if (!rows) return core::fail(std::move(rows).error());
    walk.take(std::move(*rows), each);
  }
  return core::ok();
}

// Moves the stored tag out of `change`, so call it once per change; the other fields stay usable.
// The reader class is consulted only for readers.
std::string HolderTag(const Privacy& privacy, const SyncSource& source, SyncChange& change) {
  const bool known =
      !change.storedTag.empty() && (!source.reader || privacy.shown(change.readerClass));
  return known ? privacy.tag(std::move(change.storedTag), !source.reader) : std::string();
}

const store::ObjectTable& TableOf(const View& opened) {
  return std::holds_alternative<AddressBookView>(opened) ? store::ObjectTable::Contacts()
                                                         : store::ObjectTable::CalendarObjects();
}

core::Result<std::vector<store::SyncState>> Syncer::states(
    const store::ObjectTable& table, const std::vector<SyncSource>& sources) const {
  std::vector<store::SyncState> out;
  out.reserve(sources.size());
  for (const SyncSource& s : sources) {
    if (s.id == 0) {
      // A default state keeps the list aligned with the sources, which Start relies on.
      out.push_back({});
      continue;
    }
    auto state = table.syncState(pool_, s.id);
    if (!state) return core::fail(std::move(state).error());
    out.push_back(*state);
  }
  return out;
}

core::Result<Syncer::End> Syncer::each(const View& opened, const std::string& token,
                                       std::optional<std::int64_t> limit,
                                       const std::function<void(Member&&)>& each) const {
  const store::ObjectTable& table = TableOf(opened);
  std::vector<SyncSource> sources = SyncSourcesOf(opened);
  auto st = states(table, sources);
  if (!st) return core::fail(std::move(st).error());
  // `sources` is moved into the walk here; `tell` and RunWalk take them from the walk afterwards.
  auto walk = SyncWalk::Start(PathOf(opened), std::move(sources), *st, token, limit);
  if (!walk) return core::fail(std::move(walk).error());
  const auto tell = [&](SyncChange&& c) {
    const SyncSource& from = walk->sources()[c.source];
    std::string tag = HolderTag(privacy_, from, c);
    each({std::move(c.path), c.removed, std::move(tag), from.writable});
  };
  auto walked = RunWalk(
      *walk,
      [&](const SyncSource& s, const SyncWalk::Page& page) {
        return table.changesSince(pool_, s.id, page.since, s.reader, page.rows);
      },
      tell);
  if (!walked) return core::fail(std::move(walked).error());
  return End{walk->token(), walk->truncated()};
}

core::Result<std::string> Syncer::token(const store::ObjectTable& table, const std::string& path,
                                        const std::vector<SyncSource>& sources) const {
  auto st = states(table, sources);
  if (!st) return core::fail(std::move(st).error());
  SyncToken token{SyncToken::EpochOf(path, sources), {}};
  // Uses the same epoch and position rules as Start, so the two agree on where the view stands.
  for (std::size_t i = 0; i < sources.size(); ++i)
    token.positions.push_back(CurrentPosition(sources[i], (*st)[i]));
  return token.format();
}

core::Result<std::string> Syncer::token(const View& opened) const {
  return token(TableOf(opened), PathOf(opened), SyncSourcesOf(opened));
}

}  // namespace view
