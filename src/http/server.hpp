#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/handler.hpp"

namespace http {

// Looks at a request whose head has been read and whose body has not (its body is empty), on a
// worker thread. Returns false when it has answered the request through the writer: the body is
// then never read and the connection is closed after the answer. What it records in the request
// reaches the handler.
using HeadCheck = std::function<bool(ResponseWriter&, Request&)>;

// One request as it ended: told after its answer was written (or the write failed), also for
// the answers the server gives itself (a malformed request, a full server), whose method, path
// and route are empty when the head was never read.
struct Answered {
  std::string_view method;
  std::string_view path;   // decoded, without the query
  std::string_view route;  // Request::route
  std::string_view user;   // the verified user, "" when none
  int status = 0;
  std::uint64_t bytesIn = 0;   // request body bytes
  std::uint64_t bytesOut = 0;  // answer body bytes sent
  // From the first byte of the request to the last byte of the answer.
  std::chrono::steady_clock::duration elapsed{};
};

// Runs on the connection's I/O thread: it must be quick and must not throw.
using AnswerObserver = std::function<void(const Answered&)>;

struct ServerOptions {
  std::string bindAddress = ":8080";        // "host:port", ":port" (all addresses) or "[::1]:port"
  std::int64_t maxRequestBytes = 10485760;  // larger bodies are answered 413
  // Larger heads and trailer sections are answered 431, longer chunk lines 400.
  std::size_t maxHeaderBytes = 65536;
  // A request's head must arrive within readTimeout of its first byte. Its body then has
  // readTimeout to begin and must keep coming at minBodyRate bytes a second on average, with no
  // pause longer than readTimeout; a request cut off by either is answered 408.
  std::chrono::seconds readTimeout{30};
  std::uint64_t minBodyRate = 1024;
  std::chrono::seconds writeTimeout{30};
  // How long a connection may wait for the first byte of a request (after the previous one).
  std::chrono::seconds idleTimeout{15};
  // Request bodies of all connections held at once; a request whose body would pass it is
  // answered 503 with Retry-After and its connection closed. With a head check, only requests
  // it let through with a verified user count.
  std::int64_t maxBufferedBytes = 4 * 10485760;
  // The largest body of a request that the head check let through without a verified user (a
  // path that needs no login); larger ones are answered 413. They are not counted against
  // maxBufferedBytes, so that clients without credentials cannot crowd out uploads; the
  // connection limits bound them.
  std::int64_t maxUnverifiedBodyBytes = 65536;
  // Open connections, in all and from one client address; one beyond them is answered 503 with
  // Retry-After and closed.
  int maxConnections = 1024;
  int maxConnectionsPerAddress = 256;
  // When a limit is reached, a new connection takes the place of the one (from anywhere, or
  // from its address for the per-address limit) that has waited longest for a request, which is
  // closed, as HTTP/1.1 lets a server close an idle connection at any time (RFC 9112 9.5); it is
  // refused only when every place is busy with a request.
  bool reclaimIdle = false;
  int ioThreads = 2;
  int workerThreads = 16;  // request work (bcrypt, database) runs here, never on I/O threads
  // Runs for requests that have a body, before it is read; none: every body is read.
  HeadCheck headCheck = nullptr;
  // Told about every answered request; none: nobody is told.
  AnswerObserver onAnswered = nullptr;
};

// HTTP/1.1 server: keep-alive, Expect: 100-continue, any method token, whole request read
// before the handler runs on a worker thread. An exception out of a handler, the head check or
// the server's own request work is logged and answered 500 (when no answer was begun), and the
// connection is closed; the server goes on.
class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  // Binds and listens; errors as "listen tcp <addr>: <reason>".
  core::Result<void> listen();
  // The bound port (after listen), useful with port 0.
  std::uint16_t port() const;
  // Serves until stop() or shutdown(); returns the error that ended serving, if any.
  core::Result<void> run();
  // Ends run() at once: connections are dropped, answers half written or not.
  void stop();
  // Ends serving in order, from a thread that does not run the server: the listener closes,
  // connections that wait for a request close, and each request in progress gets its answer
  // (with "Connection: close") before its connection closes; then run() ends. Waits for them at
  // most `grace` and returns how many connections were still busy then (0: all finished, and
  // no handler runs any more).
  std::size_t shutdown(std::chrono::steady_clock::duration grace);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
