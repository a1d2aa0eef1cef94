/*
 * Drives RequestReader without a socket. readAll plays the connection: it copies bytes in only
 * when the reader asks for more, collects each finished request and stops at a failure or when the
 * input is used up. The tests repeat the same bytes in pieces of different sizes, so a result that
 * depends on where the input is split shows up as a difference.
 */
#include "http/request_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace http {
namespace {

using State = RequestReader::State;

// What the reader made of `bytes`, fed `piece` bytes at a time: the requests it completed
// ("METHOD path body") and the status it failed with (-1 when it did not fail).
struct Outcome {
  std::vector<std::string> requests;
  // No HTTP status is negative, so -1 cannot be mistaken for one.
  int failure = -1;
};

Outcome readAll(std::string_view bytes, std::size_t piece) {
  RequestReader reader({.maxHeaderBytes = 1024, .maxBodyBytes = 64});
  Outcome out;
  for (;;) {
    switch (reader.advance()) {
      case State::NeedMore: {
        if (bytes.empty()) return out;
        const std::size_t n = std::min(piece, bytes.size());
        // prepare() hands out room for n bytes and commit() makes them count, so the copy has to
        // happen between the two.
        std::memcpy(reader.prepare(n).data(), bytes.data(), n);
        reader.commit(n);
        bytes.remove_prefix(n);
        break;
      }
      case State::Head:
        // State::Head is reported before any of the body is exposed, even when head and body
        // arrived in one piece.
        EXPECT_TRUE(reader.request().body.empty());
        break;
      case State::Complete: {
        Request r = reader.take();
        out.requests.push_back(r.method + " " + r.path + " " + r.body);
        break;
      }
      case State::Failed:
        out.failure = reader.failureStatus();
        return out;
    }
  }
}

// The same bytes give the same requests however the connection splits them.
TEST(RequestReader, PipelinedRequestsDoNotDependOnHowTheBytesArrive) {
  const std::string bytes =
      "PUT /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"
      "POST /b%20c HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nwxyz"
      "GET /d HTTP/1.1\r\nHost: h\r\n\r\n";
  // The first body joins chunks of 3 and 2 bytes, with the chunk extension and the trailer left
  // out, and %20 in the second path is decoded to a space.
  const std::vector<std::string> want = {"PUT /a abcde", "POST /b c wxyz", "GET /d "};
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, bytes.size()}) {
    SCOPED_TRACE(piece);
    const Outcome got = readAll(bytes, piece);
    EXPECT_EQ(got.requests, want);
    EXPECT_EQ(got.failure, -1);
  }
}

TEST(RequestReader, RefusesWhatTheServerMayNotServe) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"BodyAboveTheLimit", "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 65\r\n\r\n", 413},
      {"HeadAboveTheLimit", "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"FoldedAcrossPieces", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", 400},
      {"NotPlainChunked", "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (std::size_t piece : {std::size_t{1}, tc.bytes.size()}) {
      EXPECT_EQ(readAll(tc.bytes, piece).failure, tc.status) << piece;
    }
  }
}

}  // namespace
}  // namespace http
