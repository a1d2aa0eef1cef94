#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/object_table.hpp"
#include "view/view.hpp"

// The sync engine (RFC 6578): what a view's sync covers, its token, and the walk over the changes
// of its sources.
namespace view {

// One stored collection whose changes a sync covers: a calendar or address book, or a source of
// an aggregate (id 0: a source that is not stored).
struct SyncSource {
  std::int64_t id = 0;
  bool reader = false;     // the user reads it without write access (PRIVATE items hidden)
  std::string hrefPrefix;  // aggregates: what replaces the source's path before the file name
  bool writable = false;   // the user may replace or delete its members here
};

// What a sync of the view covers: its one collection, or an aggregate's sources in order.
// Contacts have no private parts: an address book is never read as a reader.
std::vector<SyncSource> SyncSourcesOf(const View& opened);

// The collection path of any view.
const std::string& PathOf(const View& opened);

// A sync token: "urn:x-velmorin:sync:<epoch>:<p1>.<p2>...", a URI (RFC 6578 4) naming the view
// (the epoch: a digest of the collection's path, its sources and whether they are read as a
// reader) and the position reached in each source.
struct SyncToken {
  std::string epoch;
  std::vector<std::int64_t> positions;

  // The epoch of a view of `path` over `sources`: 16 hex digits.
  static std::string EpochOf(const std::string& path, const std::vector<SyncSource>& sources);
  std::string format() const;
  // Any token of this form (positions not negative, at least one); nullopt for anything else.
  static std::optional<SyncToken> Parse(std::string_view text);
  bool operator==(const SyncToken&) const = default;
};

// Where a source stands for its view: its latest change (a reader's, for a reader), never below
// the floor of pruned removals.
std::int64_t CurrentPosition(const SyncSource& source, const store::SyncState& state);

// One member in a sync answer: changed, or removed (for a reader also: turned PRIVATE).
struct SyncChange {
  std::string path;
  bool removed = false;
  // A changed member's stored entity tag and reader class ("" when not known).
  std::string storedTag;
  std::string readerClass;
  std::size_t source = 0;  // the index of its source
};

struct SyncAnswer {
  std::vector<SyncChange> changes;
  std::string token;       // to ask with next
  bool truncated = false;  // a limit cut the answer short; the token continues where it stopped
};

// The changes of one source after `since`, in order of their position.
using ChangesOf =
    std::function<core::Result<std::vector<store::Change>>(const SyncSource&, std::int64_t since)>;

// The answer to a sync of `path` over `sources` (standing at `states`, one each) from `token` (""
// for the first sync, which lists only members that are there), at most `limit` changes.
// Refuses with 403 and the DAV valid-sync-token condition a token that is not of this view
// ("the sync token is not one of this collection"), ahead of a source ("the sync token is from
// the future") or before its pruned removals ("the sync token is too old"). A failure of
// `changesOf` is its error.
core::Result<SyncAnswer> Walk(const std::string& path, const std::vector<SyncSource>& sources,
                              const std::vector<store::SyncState>& states, const std::string& token,
                              std::optional<std::int64_t> limit, const ChangesOf& changesOf);

}  // namespace view
