#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/path.hpp"
#include "core/result.hpp"
#include "pg/pg.hpp"
#include "store/object_table.hpp"

namespace backend {

// The paths of a batch fetch that share one parent collection.
struct PathGroup {
  std::string parent;                // core::ParentPath of every member
  std::vector<std::size_t> members;  // indices into the batch, in request order
};

// Groups `paths` by parent collection; groups come in the order of their first member.
inline std::vector<PathGroup> groupByParent(const std::vector<std::string>& paths) {
  std::vector<PathGroup> groups;
  std::map<std::string, std::size_t> byParent;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string parent = core::ParentPath(paths[i]);
    auto [it, added] = byParent.try_emplace(parent, groups.size());
    if (added) groups.push_back(PathGroup{std::move(parent), {}});
    groups[it->second].members.push_back(i);
  }
  return groups;
}

// Fills out[i] for every member of `group` from one fetch of the collection's objects (their
// text only where `fetch` asks for it or the index cannot answer):
// `fromRow` answers a member whose row came back, a 404 with `notFound` one whose row did not.
// When the fetch fails, `single` answers each member alone: one path that the server cannot
// take as text fails the whole array, and so every path gets exactly the answer it would get by
// itself.
template <class T, class FromRow, class Single>
void fetchGroup(pg::Pool& pool, const store::ObjectTable& table, std::int64_t collectionId,
                const std::vector<std::string>& paths, const PathGroup& group, store::Fetch fetch,
                std::string_view notFound, std::vector<core::Result<T>>& out, FromRow fromRow,
                Single single) {
  std::vector<std::string> wanted;
  wanted.reserve(group.members.size());
  for (std::size_t i : group.members) wanted.push_back(paths[i]);
  auto rows = table.getMany(pool, collectionId, wanted, fetch);
  if (!rows) {
    for (std::size_t i : group.members) out[i] = single(paths[i]);
    return;
  }
  std::map<std::string_view, const store::ObjectRow*> byPath;
  for (const store::ObjectRow& row : *rows) byPath.emplace(row.path, &row);
  for (std::size_t i : group.members) {
    auto row = byPath.find(paths[i]);
    if (row == byPath.end()) {
      out[i] = core::statusError(404, std::string(notFound));
    } else {
      out[i] = fromRow(*row->second);
    }
  }
}

}  // namespace backend
