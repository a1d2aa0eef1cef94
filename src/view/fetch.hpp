#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "pg/pg.hpp"
#include "store/object_table.hpp"
#include "view/listing.hpp"
#include "view/privacy.hpp"
#include "view/view.hpp"

// Members read by path: one, or many of a multiget a batch at a time.
namespace view {

// The paths of a batch that share one parent collection.
struct PathGroup {
  std::string parent;                // core::ParentPath of every member
  std::vector<std::size_t> members;  // indices into the batch, in request order
};

// Groups `paths` by parent collection; groups come in the order of their first member.
std::vector<PathGroup> GroupByParent(const std::vector<std::string>& paths);

class Fetcher {
 public:
  // What is parsed is held against `parsing` (see HoldParse) while it is parsed.
  Fetcher(pg::Pool& pool, const Privacy& privacy, core::SharedBudget& parsing)
      : pool_(pool), privacy_(privacy), parsing_(parsing) {}

  // The member at exactly `path` of the opened collection, with its data:
  //   calendars: 404 "calendar object not found" (also when the privacy filter hides it all),
  //   the reader's error for text that does not read;
  //   aggregates ("<source id>__<file name>"): 404 "invalid aggregate item path", "source
  //   calendar not found", "item not found in source", "item filtered out";
  //   address books: 404 "address book object not found", the reader's error.
  // With `asText` the item carries its text instead of the parsed object: the stored text,
  // unparsed, where the holder sees the object whole (a contact, or a calendar object its
  // owner or a read-write holder reads); otherwise what the filter kept, written out.
  core::Result<Item> get(const View& opened, const std::string& path, bool asText = false) const;

  // The members at `paths`, told one result per path in their order, each what get answers
  // (without data unless `withData`, where the index can answer), read a batch of paths at a
  // time with one statement per collection. `open` opens each parent collection once.
  using Open = std::function<core::Result<View>(const std::string& parent)>;
  void each(const std::vector<std::string>& paths, bool withData, const Open& open,
            const std::function<void(core::Result<Item>&&)>& each) const;

 private:
  // A stored row as the view's holder sees it.
  core::Result<Item> fromRow(const View& opened, const store::ObjectRow& row,
                             bool asText = false) const;
  core::Result<Item> aggregateItem(const AggregateView& agg, const std::string& path) const;

  pg::Pool& pool_;
  const Privacy& privacy_;
  core::SharedBudget& parsing_;
};

}  // namespace view
