#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "http/handler.hpp"

namespace http {

struct ServerOptions {
  std::string bindAddress = ":8080";        // "host:port", ":port" (all addresses) or "[::1]:port"
  std::int64_t maxRequestBytes = 10485760;  // larger bodies are answered 413
  // Larger heads and trailer sections are answered 431, longer chunk lines 400.
  std::size_t maxHeaderBytes = 65536;
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{30};
  int ioThreads = 2;
  int workerThreads = 16;  // request work (bcrypt, database) runs here, never on I/O threads
};

// HTTP/1.1 server: keep-alive, Expect: 100-continue, any method token, whole request read
// before the handler runs on a worker thread.
class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  // Binds and listens; errors as "listen tcp <addr>: <reason>".
  core::Result<void> listen();
  // The bound port (after listen), useful with port 0.
  std::uint16_t port() const;
  // Serves until stop(); returns the error that ended serving, if any.
  core::Result<void> run();
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
