#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "store/object_table.hpp"

namespace store {

// How many rows each page of a listing asks for. Rows without their text are small and come
// many at a time. Rows with their text come as many as fit about kTextBytes by what the last
// page's rows held: hundreds of small objects a page, a few dozen of large ones, so that a
// page's memory stays about the same whatever the objects are like.
class PageSize {
 public:
  static constexpr std::int64_t kIndexRows = 2000;
  static constexpr std::int64_t kFirstTextRows = 200;
  static constexpr std::int64_t kLeastTextRows = 16;
  static constexpr std::int64_t kMostTextRows = 2000;
  static constexpr std::int64_t kTextBytes = 256 << 10;

  explicit PageSize(Fetch fetch)
      : fetch_(fetch), rows_(fetch == Fetch::Data ? kFirstTextRows : kIndexRows) {}

  std::int64_t rows() const { return rows_; }

  // Whether `page`, read with rows(), was the last one; else sizes the next one by it.
  bool lastAfter(const std::vector<ObjectRow>& page) {
    const auto got = static_cast<std::int64_t>(page.size());
    if (got < rows_) return true;
    if (fetch_ == Fetch::Data) {
      std::int64_t bytes = 0;
      for (const ObjectRow& row : page) bytes += static_cast<std::int64_t>(row.data.size());
      const std::int64_t perRow = std::max<std::int64_t>(1, bytes / std::max<std::int64_t>(1, got));
      rows_ = std::clamp(kTextBytes / perRow, kLeastTextRows, kMostTextRows);
    }
    return false;
  }

 private:
  Fetch fetch_;
  std::int64_t rows_;
};

}  // namespace store
