/*
 * Checks how a pager picks the row count of its next page and recognises the last one, by feeding
 * it made-up pages with a chosen number of rows and text size.
 */
#include "store/page_size.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace store {
namespace {

std::vector<ObjectRow> page(std::int64_t rows, std::size_t textBytes) {
  return std::vector<ObjectRow>(static_cast<std::size_t>(rows),
                                ObjectRow{"/p", std::string(textBytes, 'x'), "\"t\"", {}});
}

// Pages with text hold about the same number of bytes whatever the objects weigh; a short page
// is the last one.
TEST(PageSizeTest, SizesPagesOfTextByWhatTheLastOneHeld) {
  PageSize index(Fetch::Index);
  EXPECT_EQ(index.rows(), PageSize::kIndexRows);
  EXPECT_FALSE(index.lastAfter(page(PageSize::kIndexRows, 0)));
  EXPECT_EQ(index.rows(), PageSize::kIndexRows);
  EXPECT_TRUE(index.lastAfter(page(PageSize::kIndexRows - 1, 0)));

  struct Case {
    std::size_t bytesPerRow;
    std::int64_t next;
  };
  // The middle results fit 262144 bytes of text a page: 262144 / 300 is 873 rounded down, and
  // 262144 / 4096 is 64. Lighter and heavier rows stop at the two bounds, and rows without text
  // get the upper one.
  for (const Case& c : {Case{100, PageSize::kMostTextRows}, Case{300, 873}, Case{4096, 64},
                        Case{65536, PageSize::kLeastTextRows}, Case{0, PageSize::kMostTextRows}}) {
    SCOPED_TRACE(c.bytesPerRow);
    PageSize text(Fetch::Data);
    EXPECT_EQ(text.rows(), PageSize::kFirstTextRows);
    EXPECT_FALSE(text.lastAfter(page(text.rows(), c.bytesPerRow)));
    EXPECT_EQ(text.rows(), c.next);
    EXPECT_TRUE(text.lastAfter(page(text.rows() - 1, c.bytesPerRow)));
  }
}

}  // namespace
}  // namespace store
