#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "pg/pg.hpp"
#include "store/object_table.hpp"
#include "store/page_size.hpp"
#include "view/privacy.hpp"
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
using EachChange = std::function<void(SyncChange&&)>;

// The walk of one sync over the changes of its sources, a page of changes at a time: it names
// the page to read next, takes each page read, tells the members it answers, and ends with the
// token to ask with next. Only changes up to where each source stood when the walk started are
// answered; a later one is the next sync's.
class SyncWalk {
 public:
  // A sync of `path` over `sources` (standing at `states`, one each) from `token` ("" for the
  // first sync, which lists only members that are there), answering at most `limit` members,
  // reading pages of at most `pageRows` changes. Refuses with 403 and the DAV valid-sync-token
  // condition a token that is not of this view ("the sync token is not one of this
  // collection"), ahead of a source ("the sync token is from the future") or before its pruned
  // removals ("the sync token is too old").
  static core::Result<SyncWalk> Start(const std::string& path, std::vector<SyncSource> sources,
                                      const std::vector<store::SyncState>& states,
                                      const std::string& token, std::optional<std::int64_t> limit,
                                      std::int64_t pageRows = store::PageSize::kIndexRows);

  // A page to read: the changes of sources()[source] after `since` (for a reader: the changes
  // they notice), in the order of their position, at most `rows` of them.
  struct Page {
    std::size_t source = 0;
    std::int64_t since = 0;
    std::int64_t rows = 0;
    bool operator==(const Page&) const = default;
  };
  // The page to read next; nullopt once the walk is done.
  std::optional<Page> next() const;
  // Takes the rows read for next() (fewer than it asked for: the source has no more), telling
  // `each` the members they answer.
  void take(std::vector<store::Change> rows, const EachChange& each);

  const std::vector<SyncSource>& sources() const { return sources_; }
  // Once the walk is done: the token to ask with next, and whether the limit cut the answer
  // short (the token then continues where it stopped).
  std::string token() const;
  bool truncated() const { return truncated_; }

 private:
  SyncWalk() = default;
  // Reads next the first stored source from index `from` on.
  void seek(std::size_t from);
  // The source being read has no more changes to answer: it stands where it stood at the
  // start. The index of the source after it.
  std::size_t finished();

  std::string epoch_;
  std::vector<SyncSource> sources_;
  std::vector<std::int64_t> current_;  // where each source stood at the start
  std::vector<std::int64_t> reached_;  // the position the answer has reached in each
  bool initial_ = false;
  std::optional<std::int64_t> remaining_;  // members still to answer; nullopt: no limit
  std::int64_t pageRows_ = 0;
  std::size_t source_ = 0;  // the source being read; sources_.size(): done
  std::int64_t since_ = 0;  // its last position read
  bool truncated_ = false;
};

// Reads the walk's pages with `read` until it is done, telling `each` the members they answer; a
// failure of `read` stops the walk and is the answer.
using ReadPage = std::function<core::Result<std::vector<store::Change>>(
    const SyncSource& source, const SyncWalk::Page& page)>;
core::Result<void> RunWalk(SyncWalk& walk, const ReadPage& read, const EachChange& each);

// The entity tag of a changed member as the holder of its source is given it, known without
// reading the member; "" when it must be read (its tag is not stored yet, or the privacy filter
// may hide it from a reader, who is then told it is removed).
std::string HolderTag(const Privacy& privacy, const SyncSource& source, SyncChange& change);

// Runs syncs of opened views against the object tables.
class Syncer {
 public:
  Syncer(pg::Pool& pool, const Privacy& privacy) : pool_(pool), privacy_(privacy) {}

  // One member as the view's holder is given it (see HolderTag).
  struct Member {
    std::string path;
    bool removed = false;
    std::string etag;
    bool writable = false;
  };
  struct End {
    std::string token;
    bool truncated = false;
  };
  // The sync of `opened` from `token` (see SyncWalk), told a member at a time as the changes
  // are read a page at a time. A failed read is the error, which may come after some members
  // were told.
  core::Result<End> each(const View& opened, const std::string& token,
                         std::optional<std::int64_t> limit,
                         const std::function<void(Member&&)>& each) const;
  // The token of a view of `path` over `sources` of `table` now.
  core::Result<std::string> token(const store::ObjectTable& table, const std::string& path,
                                  const std::vector<SyncSource>& sources) const;
  // The same for an opened view.
  core::Result<std::string> token(const View& opened) const;

 private:
  core::Result<std::vector<store::SyncState>> states(const store::ObjectTable& table,
                                                     const std::vector<SyncSource>& sources) const;

  pg::Pool& pool_;
  const Privacy& privacy_;
};

// The table whose changes a sync of the view walks.
const store::ObjectTable& TableOf(const View& opened);

}  // namespace view
