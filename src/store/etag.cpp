#include "store/etag.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <memory>

namespace store {

namespace {

// The first 16 bytes of a digest as a quoted tag.
std::string quotedHex(const unsigned char* digest, std::size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (std::size_t i = 0; i < 16 && i < len; ++i) {
    tag += kHex[digest[i] >> 4];
    tag += kHex[digest[i] & 15];
  }
  tag += '"';
  return tag;
}

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// An HMAC-SHA-256 context of this thread's own. Looking the algorithm up costs more than the
// MAC of a tag, and a listing asks for one tag a member, so the lookup is done once a thread.
EVP_MAC_CTX* threadHmac() {
  static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  thread_local const std::unique_ptr<EVP_MAC_CTX, MacFree> ctx = [] {
    std::unique_ptr<EVP_MAC_CTX, MacFree> c(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    if (c && EVP_MAC_CTX_set_params(c.get(), params) != 1) c.reset();
    return c;
  }();
  return ctx.get();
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
  std::size_t len = 0;
  EVP_MAC_CTX* ctx = threadHmac();
  const auto* data = reinterpret_cast<const unsigned char*>(storedTag.data());
  if (ctx &&
      EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr) ==
          1 &&
      EVP_MAC_update(ctx, data, storedTag.size()) == 1 &&
      EVP_MAC_final(ctx, digest, &len, sizeof digest) == 1) {
    return quotedHex(digest, len);
  }
  // Without a working context (out of memory) the one-shot form still gives the same tag.
  unsigned int oneShot = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, storedTag.size(), digest,
       &oneShot);
  return quotedHex(digest, oneShot);
}

}  // namespace store
