#include "store/etag.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace store {

namespace {

// The first 16 bytes of a digest as a quoted tag.
std::string quotedHex(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (unsigned int i = 0; i < 16 && i < len; ++i) {
    tag += kHex[digest[i] >> 4];
    tag += kHex[digest[i] & 15];
  }
  tag += '"';
  return tag;
}

}  // namespace

std::string EntityTag(std::string_view storedText) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(storedText.data(), storedText.size(), digest, &len, EVP_sha256(), nullptr);
  return quotedHex(digest, len);
}

std::string ReaderTag(std::string_view storedTag, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(storedTag.data()), storedTag.size(), digest, &len);
  return quotedHex(digest, len);
}

}  // namespace store
