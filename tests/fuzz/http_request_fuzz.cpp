// The server's request reading, from the first byte a connection delivers to the request a
// handler gets: the bytes go through the same reader the sessions use, in pieces whose size
// the first byte picks, and every request it completes is taken, until it refuses the rest or
// the bytes run out.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "http/request_reader.hpp"

namespace {

constexpr std::size_t kHeaderLimit = 4096;
constexpr std::uint64_t kBodyLimit = 65536;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] * 4u;
  const char* next = reinterpret_cast<const char*>(data + 1);
  std::size_t left = size - 1;

  http::RequestReader reader({.maxHeaderBytes = kHeaderLimit, .maxBodyBytes = kBodyLimit});
  for (;;) {
    switch (reader.advance()) {
      case http::RequestReader::State::NeedMore: {
        if (left == 0) return 0;
        const std::size_t n = std::min(piece, left);
        std::memcpy(reader.prepare(n).data(), next, n);
        reader.commit(n);
        next += n;
        left -= n;
        break;
      }
      case http::RequestReader::State::Head: {
        const http::Request& head = reader.request();
        check(!head.path.empty() && head.body.empty());
        check(reader.version() == 10 || reader.version() == 11);
        const auto declared = reader.declaredLength();
        check(!declared || *declared <= kBodyLimit);
        break;
      }
      case http::RequestReader::State::Complete: {
        const http::Request r = reader.take();
        check(r.body.size() <= kBodyLimit);
        break;
      }
      case http::RequestReader::State::Failed: {
        const int status = reader.failureStatus();
        check(status == 400 || status == 413 || status == 431 || status == 501);
        return 0;
      }
    }
  }
}
