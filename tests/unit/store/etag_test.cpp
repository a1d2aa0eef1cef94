#include "store/etag.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace store {
namespace {

// Known HMAC-SHA-256 values (the first 16 bytes, quoted): the reader's tag must stay the one
// that clients already hold, whichever key the thread used before.
TEST(ReaderTagTest, IsTheHmacOfTheStoredTagUnderEachKey) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  const std::string foxTag = "\"f7bc83f430538424b13298e6aa6fb143\"";
  const std::string emptyTag = "\"b613679a0814d9ec772f95d778c35fc5\"";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ReaderTag(fox, "key"), foxTag);
    EXPECT_EQ(ReaderTag("", ""), emptyTag);
  }
  // A key longer than the hash's block is hashed first.
  EXPECT_EQ(ReaderTag(fox, std::string(100, 'k')), "\"d545ebc800857f4b734cbdc38712fe22\"");

  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) got[i] = ReaderTag(i % 2 ? fox : "", i % 2 ? "key" : "");
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i % 2 ? foxTag : emptyTag);
}

}  // namespace
}  // namespace store
