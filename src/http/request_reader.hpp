#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "http/request.hpp"

namespace http {

struct ReaderLimits {
  // Larger heads and trailer sections are answered 431, longer chunk lines 400.
  std::size_t maxHeaderBytes = 65536;
  std::uint64_t maxBodyBytes = 10485760;  // larger bodies are answered 413
};

// Reads HTTP/1.1 requests out of the bytes of one connection without touching a socket: the
// server's sessions feed it what they receive, the fuzz target whatever it likes. Bytes past
// the end of one request are kept for the next.
class RequestReader {
 public:
  enum class State {
    NeedMore,  // every received byte is parsed: receive more (prepare, commit), then advance
    Head,      // the head is read and acceptable: request() has everything but the body
    Complete,  // the whole request is read: take() hands it over
    Failed,    // unreadable: answer failureStatus() and close the connection
  };

  explicit RequestReader(ReaderLimits limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Room for up to `n` received bytes, then how many of them arrived.
  std::span<char> prepare(std::size_t n);
  void commit(std::size_t n);
  // Received bytes not parsed yet.
  std::size_t waiting() const;

  // Parses what the received bytes allow. Head comes once per request, before its body is
  // read; Failed stays.
  State advance();

  // From Head on: the request as read so far (the body stays empty until take()).
  Request& request();
  unsigned version() const;  // 10 or 11
  bool keepAlive() const;
  bool isHead() const;  // the method is HEAD: its answer has no body
  bool expectsContinue() const;
  // Whether a body follows the head, its declared length (nullopt when chunked) and how many
  // of its bytes are held so far.
  bool bodyPending() const;
  std::optional<std::uint64_t> declaredLength() const;
  std::size_t bodyBytes() const;
  // From Head on, before any of the body is parsed: a lower body limit for this request. False
  // when its declared length is above it: the reader has then Failed with 413.
  bool limitBody(std::uint64_t maxBytes);

  // After Failed: the status to answer, 0 when nobody waits for one.
  int failureStatus() const;

  // After Complete: the request with its body; the reader goes on with the next request.
  Request take();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
