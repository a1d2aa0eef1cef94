#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.hpp"

namespace http::testing {

// One parsed answer as it came over the wire.
struct RawResponse {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  // False when a chunked body ended before its last chunk (the connection closed first).
  bool complete = true;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (EqualsIgnoreCase(k, name)) return v;
    return {};
  }
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (EqualsIgnoreCase(k, name)) out.push_back(v);
    return out;
  }
  bool has(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (EqualsIgnoreCase(k, name)) return true;
    return false;
  }
};

// A deliberately dumb HTTP/1.1 client over a plain socket, so tests can send malformed or
// partial requests and see exactly what the server writes back.
class RawClient {
 public:
  // `from` is the local address to connect from (any address of 127.0.0.0/8 is this host).
  explicit RawClient(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // Sends everything; false when the peer stopped taking data.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Exactly `n` bytes, or fewer when the peer closes or the timeout passes.
  std::string readExactly(std::size_t n, std::chrono::milliseconds timeout = kTimeout) {
    while (buffer_.size() < n && fill(timeout)) {
    }
    std::string out = buffer_.substr(0, std::min(n, buffer_.size()));
    buffer_.erase(0, out.size());
    return out;
  }

  // One answer; `head` for the answer to a HEAD request (no body despite a Content-Length).
  std::optional<RawResponse> read(bool head = false, std::chrono::milliseconds timeout = kTimeout) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeout)) return std::nullopt;
    }
    RawResponse r;
    std::string_view headText = std::string_view(buffer_).substr(0, end);
    std::size_t lineEnd = headText.find("\r\n");
    r.statusLine = std::string(headText.substr(0, lineEnd));
    if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
    while (lineEnd != std::string_view::npos) {
      headText.remove_prefix(lineEnd + 2);
      lineEnd = headText.find("\r\n");
      std::string_view line = headText.substr(0, lineEnd);
      const std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    buffer_.erase(0, end + 4);
    const bool interim = r.status >= 100 && r.status < 200;
    if (!head && !interim && r.has("Content-Length")) {
      r.body = readExactly(std::stoul(r.header("Content-Length")), timeout);
    } else if (!head && !interim && EqualsIgnoreCase(r.header("Transfer-Encoding"), "chunked")) {
      r.complete = readChunks(r.body, timeout);
    }
    return r;
  }

  // Everything until the peer closes.
  std::string readToEnd(std::chrono::milliseconds timeout = kTimeout) {
    while (fill(timeout)) {
    }
    return std::exchange(buffer_, std::string());
  }

  // True when the server closes the connection within the timeout (unread data is dropped).
  bool closedByPeer(std::chrono::milliseconds timeout = kTimeout) {
    buffer_.clear();
    while (fill(timeout)) buffer_.clear();
    return eof_;
  }

  // Closes with a reset instead of a FIN.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

  static constexpr std::chrono::milliseconds kTimeout{5000};

 private:
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // A chunked body (RFC 9112 7.1) without extensions or trailers; false when it ends early.
  bool readChunks(std::string& body, std::chrono::milliseconds timeout) {
    for (;;) {
      std::size_t lineEnd;
      while ((lineEnd = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill(timeout)) return false;
      }
      const std::size_t size = std::stoul(buffer_.substr(0, lineEnd), nullptr, 16);
      while (buffer_.size() < lineEnd + 2 + size + 2) {
        if (!fill(timeout)) return false;
      }
      body.append(buffer_, lineEnd + 2, size);
      buffer_.erase(0, lineEnd + 2 + size + 2);
      if (size == 0) return true;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

}  // namespace http::testing
