/*
 * Offers the database a fresh random key and returns whichever key is stored there, so that
 * instances starting together agree on one.
 */
#include "store/installation.hpp"

#include <openssl/rand.h>

#include <string_view>

namespace store {

namespace {

// Keeps the key already stored; replacing it would change the readers' tags.
constexpr std::string_view kOfferKey =
    "INSERT INTO installation (name, value) VALUES ('tag_key', $1) ON CONFLICT (name) DO NOTHING";
constexpr std::string_view kSelectKey = "SELECT value FROM installation WHERE name = 'tag_key'";

}  // namespace

core::Result<std::string> TagKey(pg::Pool& pool) {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return core::plainError("no random bytes for a key");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string offered;
  for (unsigned char b : bytes) {
    offered += kHex[b >> 4];
    offered += kHex[b & 15];
  }
  if (auto r = pool.exec(kOfferKey, {offered}); !r) return core::fail(std::move(r).error());
  // Read back because `offered` may have lost to an earlier key.
  auto row = pool.queryRow(kSelectKey);
  if (!row) return core::fail(std::move(row).error());
  return row->text(0);
}

}  // namespace store
