#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/ascii.hpp"
#include "core/logger.hpp"
#include "core/url.hpp"
#include "http/address.hpp"

namespace http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// RFC 9110 15.2.1: the interim answer to "Expect: 100-continue".
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// After an error answer the client may still be sending; closing at once would make the kernel
// reset the connection and the client could lose the answer, so the rest is read and dropped
// for this long first.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// What one read from the socket may add to the bytes waiting for the parser.
constexpr std::size_t kReadSize = 65536;

using RawRequest = bhttp::request<bhttp::string_body>;
using RawResponse = bhttp::response<bhttp::string_body>;
using RequestParser = bhttp::request_parser<bhttp::string_body>;

// True when the comma-separated list contains `token` (case-insensitive), as in
// "Connection: keep-alive, close".
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// RFC 9110 5.6.2 token characters.
bool isFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A handler may copy request data (a decoded path, say) into a header value; CR, LF and NUL
// there would end the field and let the request inject fields or a body (RFC 9110 5.5).
std::string fieldValue(std::string_view value) {
  std::string out(value);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return out;
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// IMF-fixdate (RFC 9110 5.6.7), written by hand so that the locale cannot change it.
std::string httpDate(std::time_t now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  gmtime_r(&now, &t);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return out;
}

std::string_view reasonFor(int status) {
  std::string_view reason = ReasonPhrase(status);
  if (!reason.empty()) return reason;
  const auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) return {};
  return bhttp::obsolete_reason(known);
}

// The request as the handlers see it, or nullopt when the target or the Host field is not
// acceptable (answered 400).
std::optional<Request> toRequest(RawRequest&& raw) {
  Request r;
  r.method = std::string(raw.method_string());
  r.target = std::string(raw.target());

  // RFC 9112 3.2: an HTTP/1.1 request carries exactly one Host field.
  const auto hostFields = raw.count(bhttp::field::host);
  if (hostFields > 1 || (hostFields == 0 && raw.version() >= 11)) return std::nullopt;
  r.host = std::string(raw[bhttp::field::host]);

  // RFC 9112 3.2.1 origin-form: an absolute path, so "//a/b" is a path and not an authority.
  if (r.target.starts_with('/')) {
    const std::size_t q = r.target.find('?');
    auto path = core::PercentDecode(std::string_view(r.target).substr(0, q));
    if (!path) return std::nullopt;
    r.path = std::move(*path);
    if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  } else if (r.target == "*") {
    // RFC 9112 3.2.4 asterisk-form, only for a server-wide OPTIONS.
    if (raw.method() != bhttp::verb::options) return std::nullopt;
    r.path = "*";
  } else {
    // RFC 9112 3.2.2 absolute-form: its authority replaces the Host field.
    auto url = core::ParseUrl(r.target);
    if (!url || url->scheme.empty() || !url->hasAuthority) return std::nullopt;
    r.scheme = url->scheme;
    r.host = url->host;
    r.path = url->path.empty() ? "/" : url->path;
    r.rawQuery = url->rawQuery;
  }

  for (const auto& field : raw) {
    r.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = std::move(raw.body());
  return r;
}

// The answer on the wire. `keepAlive` says whether the connection may stay open; it is cleared
// when the handler asked for "Connection: close".
RawResponse toWire(BufferedResponse&& resp, unsigned version, bool isHead, bool& keepAlive) {
  int status = resp.status();
  if (status < 100 || status > 999) status = 500;

  RawResponse res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  res.reason(reasonFor(status));

  std::string declaredLength;
  for (const auto& [name, value] : resp.headers().all()) {
    if (!isFieldName(name)) continue;
    // Framing belongs to the server: the body is always sent whole with its real length.
    if (EqualsIgnoreCase(name, "Content-Length")) {
      if (declaredLength.empty()) declaredLength = value;
      continue;
    }
    if (EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    if (EqualsIgnoreCase(name, "Connection")) {
      if (hasToken(value, "close")) keepAlive = false;
      continue;
    }
    res.insert(name, fieldValue(value));
  }
  if (!resp.headers().has("Date")) res.set(bhttp::field::date, httpDate(std::time(nullptr)));

  // RFC 9110 8.6: no Content-Length on 1xx and 204; a 304 and a HEAD answer describe the
  // representation a GET would send, so a length the handler gave without writing a body stays.
  const bool mayHaveLength = status >= 200 && status != 204;
  if (mayHaveLength && (status == 304 || (isHead && resp.body().empty()))) {
    if (isDigits(declaredLength)) {
      res.set(bhttp::field::content_length, declaredLength);
    } else if (status != 304) {
      res.content_length(0);
    }
  } else if (mayHaveLength) {
    res.content_length(resp.body().size());
    if (!isHead) res.body() = std::move(resp.body());
  }
  res.keep_alive(keepAlive);
  return res;
}

// The status that answers a request that could not be read, or 0 when the client closed the
// connection, reset it or ran out of time: then nobody waits for an answer.
int readFailureStatus(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  // Everything else the parser reports is a malformed message.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) return 400;
  return 0;
}

// The status for a chunked body whose bytes waiting for the parser outgrew the limit. The parser
// holds back a chunk line until its end and the last chunk until the end of the trailer section
// (RFC 9112 7.1), so when the first line is complete the trailer section is too large (431);
// otherwise the chunk line is, with its chunk extensions (400, RFC 9112 7.1.1).
int unparsedChunkStatus(std::string_view waiting) {
  // The CRLF that ends the previous chunk's data is parsed with the next chunk line.
  if (waiting.starts_with("\r\n")) waiting.remove_prefix(2);
  return waiting.find("\r\n") == std::string_view::npos ? 400 : 431;
}

// How reading (a part of) a request ended: read, or failed with the status to answer before
// closing (0: close without an answer).
struct ReadOutcome {
  bool read = false;
  int status = 0;
};

RawResponse plainErrorResponse(int status) {
  BufferedResponse resp;
  WriteError(resp, status, ReasonPhrase(status));
  bool keepAlive = false;
  return toWire(std::move(resp), 11, false, keepAlive);
}

// Logs an exception that was caught where nothing better can be done with it; never throws.
void logException(std::string_view what, const std::exception_ptr& e) noexcept {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      core::Logf("http: %s failed: %v", what, ex.what());
    } catch (...) {
      core::Logf("http: %s failed", what);
    }
  } catch (...) {
    // Logging itself failed (out of memory, say): nothing is left to tell it to.
  }
}

// Completion of a detached coroutine: what escaped it is logged, the server goes on. It must
// not rethrow: an exception out of a completion handler leaves io_context::run().
auto logFailure(std::string_view what) {
  return [what](std::exception_ptr e) noexcept {
    if (e) logException(what, e);
  };
}

std::string listenError(std::string_view address, std::string_view reason) {
  std::string text = "listen tcp ";
  text += address;
  text += ": ";
  text += reason;
  return text;
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, Handler h)
      : options(std::move(o)),
        handler(std::move(h)),
        workers(static_cast<std::size_t>(std::max(1, options.workerThreads))) {}

  ~Impl() {
    io.stop();
    // Handlers still running hold references into sessions that live in `io`.
    workers.stop();
    workers.join();
  }

  core::Result<void> listen();
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> session(tcp::socket socket);
  asio::awaitable<ReadOutcome> readRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                           RequestParser& parser, bool wholeMessage);
  void runIo();
  asio::awaitable<BufferedResponse> runHandler(Request& req);
  asio::awaitable<void> answerAndClose(beast::tcp_stream& stream, int status);

  ServerOptions options;
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::thread_pool workers;
};

// An exception thrown by a handler that runs outside any coroutine (an intermediate step of a
// library operation) leaves run(); on a thread of its own it would end the process. It is
// logged and run() goes on, which Asio allows without a restart(); only the connection whose
// operation it broke off is lost, without an answer.
void Server::Impl::runIo() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      logException("I/O handler", std::current_exception());
    }
  }
}

core::Result<void> Server::Impl::listen() {
  const std::string& address = options.bindAddress;
  auto hp = SplitHostPort(address);
  if (!hp) return core::plainError(listenError(address, hp.error().text()));

  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty()) {
    // Every address: IPv6 dual-stack where the kernel has IPv6, IPv4 otherwise.
    candidates = {tcp::endpoint(asio::ip::address_v6::any(), hp->port),
                  tcp::endpoint(asio::ip::address_v4::any(), hp->port)};
  } else {
    error_code ec;
    const auto ip = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates = {tcp::endpoint(ip, hp->port)};
    } else {
      tcp::resolver resolver(io);
      auto results =
          resolver.resolve(hp->host, std::to_string(hp->port), tcp::resolver::numeric_service, ec);
      if (ec) {
        const std::string reason =
            ec == asio::error::host_not_found ? "no such host" : core::LowerAscii(ec.message());
        return core::plainError(listenError(address, "lookup " + hp->host + ": " + reason));
      }
      // A name gives one socket, on its first IPv4 address when it has one.
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
      }
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v6()) candidates.push_back(entry.endpoint());
      }
      candidates.resize(std::min<std::size_t>(candidates.size(), 1));
      if (candidates.empty()) {
        return core::plainError(listenError(address, "lookup " + hp->host + ": no such host"));
      }
    }
  }

  error_code ec;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    error_code ignored;
    acceptor.close(ignored);
    acceptor.open(ep.protocol(), ec);
    if (!ec) {
      if (ep.address().is_v6() && ep.address().is_unspecified()) {
        acceptor.set_option(asio::ip::v6_only(false), ignored);
      }
      acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
      acceptor.bind(ep, ec);
    }
    // Only the IPv6 wildcard has a fallback, for a kernel without (or with disabled) IPv6.
    const bool noIpv6 = ec == asio::error::address_family_not_supported ||
                        ec == boost::system::errc::address_not_available;
    if (noIpv6 && i + 1 < candidates.size()) continue;
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    break;
  }
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return core::plainError(listenError(address, core::LowerAscii(ec.message())));
  }
  return core::ok();
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(io);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kNoThrow);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Running out of descriptors passes; the listener stays.
      core::Logf("http: Accept error: %v; retrying in 100ms", ec.message());
      asio::steady_timer timer(io, kAcceptRetryDelay);
      co_await timer.async_wait(kNoThrow);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(strand, session(std::move(socket)), logFailure("connection"));
  }
}

asio::awaitable<BufferedResponse> Server::Impl::runHandler(Request& req) {
  co_return co_await asio::co_spawn(
      workers.get_executor(),
      [this, &req]() -> asio::awaitable<BufferedResponse> {
        BufferedResponse resp;
        try {
          handler(resp, req);
        } catch (const std::exception& e) {
          core::Logf("http: handler failed on %s %s: %v", core::EscapeForLog(req.method),
                     core::EscapeForLog(req.target), e.what());
          resp = BufferedResponse();
          WriteError(resp, 500, ReasonPhrase(500));
        } catch (...) {
          core::Logf("http: handler failed on %s %s", core::EscapeForLog(req.method),
                     core::EscapeForLog(req.target));
          resp = BufferedResponse();
          WriteError(resp, 500, ReasonPhrase(500));
        }
        co_return resp;
      },
      asio::use_awaitable);
}

asio::awaitable<void> Server::Impl::answerAndClose(beast::tcp_stream& stream, int status) {
  RawResponse res = plainErrorResponse(status);
  stream.expires_after(options.writeTimeout);
  auto [ec, written] = co_await bhttp::async_write(stream, res, kNoThrow);
  if (ec) co_return;
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  std::array<char, 16384> sink;
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
    if (rec) co_return;
  }
}

// Reads from the socket and feeds the parser until the head, or with `wholeMessage` the whole
// request, is parsed. Beast's own read operations call the parser from inside their completion
// handlers, where an exception it throws leaves io_context::run() instead of reaching this
// coroutine; so the parser is fed here, where what it throws becomes the answer.
asio::awaitable<ReadOutcome> Server::Impl::readRequest(beast::tcp_stream& stream,
                                                       beast::flat_buffer& buffer,
                                                       RequestParser& parser, bool wholeMessage) {
  const auto finished = [&] { return wholeMessage ? parser.is_done() : parser.is_header_done(); };
  while (!finished()) {
    if (buffer.size() > 0) {
      error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::length_error&) {
        // basic_fields keeps a field's name and value in 16-bit lengths and throws for a longer
        // one (64 KiB): one under a larger header limit, or in the trailer section, which the
        // header limit does not cover.
        co_return ReadOutcome{.status = 431};
      } catch (...) {
        logException("reading a request", std::current_exception());
        co_return ReadOutcome{.status = 400};
      }
      buffer.consume(used);
      if (ec && ec != bhttp::error::need_more)
        co_return ReadOutcome{.status = readFailureStatus(ec)};
      if (!ec && used > 0) continue;
      // The parser waits for more. Past the head it holds back only a chunk line or the trailer
      // section (the header limit bounds the head itself); both are held to the header limit.
      if (parser.is_header_done() && buffer.size() > options.maxHeaderBytes) {
        const auto waiting = buffer.data();
        co_return ReadOutcome{.status = unparsedChunkStatus(std::string_view(
                                  static_cast<const char*>(waiting.data()), waiting.size()))};
      }
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), kNoThrow);
    // The end of the stream or a reset before the request is complete: nobody reads an answer.
    if (ec) co_return ReadOutcome{};
    buffer.commit(n);
  }
  co_return ReadOutcome{.read = true};
}

asio::awaitable<void> Server::Impl::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const auto headerLimit = static_cast<std::uint32_t>(
      std::min<std::size_t>(options.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max()));
  const auto bodyLimit =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, options.maxRequestBytes));

  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(headerLimit);
    // Checked against a declared Content-Length as soon as the head is complete, and against
    // the running total of a chunked body.
    parser.body_limit(bodyLimit);

    // One deadline for the whole request, head and body, including the wait for it.
    stream.expires_after(options.readTimeout);
    ReadOutcome got = co_await readRequest(stream, buffer, parser, /*wholeMessage=*/false);
    if (got.read && !parser.is_done()) {
      const auto& head = parser.get();
      // RFC 9110 10.1.1: ask for the body only once the head has passed; an HTTP/1.0 client
      // never sees the interim answer.
      if (head.version() >= 11 && hasToken(head[bhttp::field::expect], "100-continue")) {
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), kNoThrow);
        if (wec) co_return;
      }
      // The body is parsed as far as the bytes at hand go, not one piece per call.
      parser.eager(true);
      got = co_await readRequest(stream, buffer, parser, /*wholeMessage=*/true);
    }
    if (!got.read) {
      if (got.status != 0) co_await answerAndClose(stream, got.status);
      co_return;
    }

    RawRequest raw = parser.release();
    const unsigned version = raw.version();
    const bool isHead = raw.method() == bhttp::verb::head;
    bool keepAlive = raw.keep_alive();
    std::optional<Request> req;
    try {
      req = toRequest(std::move(raw));
    } catch (...) {
      logException("reading a request", std::current_exception());
    }
    if (!req) {
      co_await answerAndClose(stream, 400);
      co_return;
    }

    stream.expires_never();
    BufferedResponse resp = co_await runHandler(*req);
    std::optional<RawResponse> wire;
    try {
      wire = toWire(std::move(resp), version, isHead, keepAlive);
    } catch (...) {
      // A field the handler set that the wire message cannot hold (basic_fields throws for one
      // past 64 KiB), say.
      logException("writing an answer", std::current_exception());
    }
    if (!wire) {
      co_await answerAndClose(stream, 500);
      co_return;
    }
    RawResponse& res = *wire;
    stream.expires_after(options.writeTimeout);
    auto [wec, wn] = co_await bhttp::async_write(stream, res, kNoThrow);
    if (wec) co_return;
    if (!keepAlive) {
      error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() = default;

core::Result<void> Server::listen() { return impl_->listen(); }

std::uint16_t Server::port() const {
  error_code ec;
  const auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

core::Result<void> Server::run() {
  if (!impl_->acceptor.is_open()) return core::plainError("http: server is not listening");
  auto guard = asio::make_work_guard(impl_->io);
  asio::co_spawn(impl_->io, impl_->acceptLoop(), logFailure("accept loop"));
  std::vector<std::thread> extra;
  for (int i = 1; i < impl_->options.ioThreads; ++i) {
    extra.emplace_back([this] { impl_->runIo(); });
  }
  impl_->runIo();
  for (auto& t : extra) t.join();
  return core::ok();
}

void Server::stop() { impl_->io.stop(); }

}  // namespace http
