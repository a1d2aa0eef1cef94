#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/ascii.hpp"
#include "core/budget.hpp"
#include "core/logger.hpp"
#include "core/url.hpp"
#include "http/address.hpp"
#include "http/limits.hpp"
#include "http/request_reader.hpp"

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
constexpr std::chrono::seconds kAcceptErrorInterval{1};
// A connection past the limits gets its answer and a shorter linger; past this many of them at
// once, further ones get only what the socket takes at once.
constexpr std::chrono::milliseconds kRefuseLingerTime{200};
constexpr int kMaxRefusing = 64;
constexpr int kRefuseDrainReads = 16;
constexpr std::string_view kTooManyConnections = "Service Unavailable: too many connections";
constexpr std::string_view kConnectionRetry = "5";
constexpr std::string_view kTooManyBodies =
    "Service Unavailable: too many request bodies in progress";
constexpr std::string_view kBodyRetry = "1";
constexpr std::string_view kReadTimedOut = "Request Timeout: the request did not arrive in time";
// What one read from the socket may add to the bytes waiting for the parser.
constexpr std::size_t kReadSize = 65536;
// An answer that grows past this while its handler runs is sent in chunks of about this size
// as it is written (RFC 9112 7.1), so that no answer is held whole; a shorter one goes out
// whole with its length.
constexpr std::size_t kStreamPieceBytes = 65536;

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

// The request as the handlers see it, without its body, or nullopt when the target or the Host
// field is not acceptable (answered 400).
std::optional<Request> toRequest(const RawRequest& raw) {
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
  return r;
}

// The status for the Transfer-Encoding fields of a request, 0 when they are acceptable. The
// body is framed only by plain "chunked" (RFC 9112 6.1): any other coding would reach the
// handlers still encoded (501), and a list that is not made of codings is malformed (400).
int transferEncodingStatus(const RawRequest& raw) {
  if (raw.count(bhttp::field::transfer_encoding) == 0) return 0;
  std::string list;
  for (const auto& field : raw) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    if (!list.empty()) list += ',';
    list += field.value();
  }
  std::size_t codings = 0;
  bool plainChunked = false;
  std::string_view rest = list;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) {
      // A coding is a token, optionally followed by parameters.
      const std::string_view name = item.substr(0, item.find(';'));
      std::string_view bare = name;
      while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\t')) bare.remove_suffix(1);
      if (!isFieldName(bare)) return 400;
      ++codings;
      plainChunked = EqualsIgnoreCase(item, "chunked");
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (codings == 0) return 400;
  return codings == 1 && plainChunked ? 0 : 501;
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

// The writer a handler answers through. It buffers like BufferedResponse until the body
// passes kStreamPieceBytes; then the head goes out with chunked framing (or, for HTTP/1.0, with
// the connection's end as the body's end) and every further piece of that size is written as it
// fills. A piece is written while the handler goes on to fill the next, which waits for it
// before it goes out itself. A failure once the answer has begun (a status changed after the
// head went out, a write that failed) breaks it: what follows is dropped and the connection is
// closed without the final chunk, so that the client sees an incomplete answer and never a wrong
// one. A HEAD answer is always held (it has no body).
class StreamingResponse final : public ResponseWriter {
 public:
  StreamingResponse(const asio::io_context& io, beast::tcp_stream& stream,
                    std::chrono::seconds writeTimeout, unsigned version, bool isHead,
                    bool keepAlive)
      : io_(io),
        stream_(stream),
        writeTimeout_(writeTimeout),
        version_(version),
        isHead_(isHead),
        keepAlive_(keepAlive) {}

  Headers& header() override { return held_.header(); }

  void writeHeader(int status) override {
    if (begun_ && status != sentStatus_) broken_ = true;
    held_.writeHeader(status);
  }

  void write(std::string_view bytes) override {
    if (broken_) return;
    if (!isHead_ && bytes.size() >= kStreamPieceBytes) {
      // A piece this long goes out as it is, after what is held, without being copied.
      passOn();
      settle();
      if (!broken_) sendNow(bytes);
      return;
    }
    held_.write(bytes);
    if (!isHead_ && held_.body().size() >= kStreamPieceBytes) passOn();
  }

  bool begun() const { return begun_; }
  bool broken() const { return broken_; }
  bool keepAlive() const { return keepAlive_; }
  std::uint64_t bytesSent() const { return bytesSent_; }
  int status() const { return begun_ ? sentStatus_ : held_.status(); }
  // The whole answer of a handler that wrote less than one piece.
  BufferedResponse take() { return std::move(held_); }

  // After the handler, on its thread: the rest and the end of a begun answer.
  void end() {
    if (begun_ && !broken_) passOn();
    settle();
    if (!begun_ || broken_ || !chunked_) return;
    send(bhttp::make_chunk_last());
  }

  // Waits, on the handler's thread, until no piece is being written: the piece is this
  // writer's own, so a handler that failed settles too before its answer is given up.
  void settle() {
    if (!inFlight_) return;
    const bool ok = waitFor(std::move(*inFlight_));
    inFlight_.reset();
    if (ok) bytesSent_ += flying_.size();
  }

 private:
  void passOn() {
    if (!begun_) {
      begun_ = true;
      sentStatus_ = held_.status();
      chunked_ = version_ >= 11;
      if (!chunked_) keepAlive_ = false;
      BufferedResponse head;
      head.header() = held_.header();
      head.writeHeader(sentStatus_);
      RawResponse wire = toWire(std::move(head), version_, false, keepAlive_);
      wire.erase(bhttp::field::content_length);
      if (chunked_) wire.chunked(true);
      bhttp::response_serializer<bhttp::string_body> sr(wire);
      sr.split(true);
      if (!sendHead(sr)) return;
    }
    if (held_.body().empty()) return;
    settle();
    if (broken_) return;
    flying_.swap(held_.body());
    held_.body().clear();
    inFlight_ = start([this](auto done) {
      const auto bytes = asio::buffer(flying_);
      if (chunked_) {
        asio::async_write(stream_, bhttp::make_chunk(bytes), done);
      } else {
        asio::async_write(stream_, bytes, done);
      }
    });
  }

  void sendNow(std::string_view body) {
    const auto bytes = asio::buffer(body.data(), body.size());
    const bool ok = chunked_ ? send(bhttp::make_chunk(bytes)) : send(bytes);
    if (ok) bytesSent_ += body.size();
  }

  template <class Buffers>
  bool send(const Buffers& buffers) {
    return waitFor(start([&](auto done) { asio::async_write(stream_, buffers, done); }));
  }

  bool sendHead(bhttp::response_serializer<bhttp::string_body>& sr) {
    return waitFor(start([&](auto done) { bhttp::async_write_header(stream_, sr, done); }));
  }

  // Begins the write that `begin` starts on the connection's strand (its session waits for
  // this handler meanwhile); its outcome comes through the future.
  template <class Begin>
  std::future<error_code> start(Begin begin) {
    auto result = std::make_shared<std::promise<error_code>>();
    std::future<error_code> outcome = result->get_future();
    asio::post(stream_.get_executor(), [this, result, begin = std::move(begin)] {
      stream_.expires_after(writeTimeout_);
      begin([result](const error_code& ec, std::size_t) { result->set_value(ec); });
    });
    return outcome;
  }

  // Waits for a write; false, and the answer broken, when it failed or when the server stopped
  // running its connections first (the write then never completes, or is dropped unfinished).
  bool waitFor(std::future<error_code> written) {
    while (written.wait_for(kStopPoll) != std::future_status::ready) {
      if (io_.stopped()) {
        broken_ = true;
        return false;
      }
    }
    try {
      if (written.get()) broken_ = true;
    } catch (const std::future_error&) {
      broken_ = true;
    }
    return !broken_;
  }

  static constexpr std::chrono::milliseconds kStopPoll{50};

  const asio::io_context& io_;
  beast::tcp_stream& stream_;
  std::chrono::seconds writeTimeout_;
  unsigned version_;
  bool isHead_;
  bool keepAlive_;
  BufferedResponse held_;
  std::string flying_;  // the piece being written
  std::optional<std::future<error_code>> inFlight_;
  bool begun_ = false;
  bool chunked_ = false;
  bool broken_ = false;
  int sentStatus_ = 0;
  std::uint64_t bytesSent_ = 0;
};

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

// An answer of the server's own in the plain error form, sent before closing.
RawResponse plainErrorResponse(int status, std::string_view text,
                               std::string_view retryAfter = {}) {
  BufferedResponse resp;
  if (!retryAfter.empty()) resp.header().set("Retry-After", std::string(retryAfter));
  WriteError(resp, status, text);
  bool keepAlive = false;
  return toWire(std::move(resp), 11, false, keepAlive);
}

RawResponse plainErrorResponse(int status) {
  return plainErrorResponse(status, ReasonPhrase(status));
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

// An IPv4 client reaching a dual-stack listener counts as its IPv4 address.
asio::ip::address clientAddress(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// The connections open at once, in all and per client address.
class ConnectionCounts {
 public:
  enum class Opened { Yes, TotalFull, AddressFull };

  explicit ConnectionCounts(ConnectionLimits limits) : limits_(limits) {}

  // Counts a new connection from `address`; nothing is counted when a limit is reached.
  Opened open(const asio::ip::address& address) {
    std::lock_guard lock(mu_);
    if (total_ >= limits_.total) return Opened::TotalFull;
    const auto it = perAddress_.find(address);
    if (it != perAddress_.end() && it->second >= limits_.perAddress) return Opened::AddressFull;
    ++perAddress_[address];
    ++total_;
    return Opened::Yes;
  }

  void close(const asio::ip::address& address) {
    std::lock_guard lock(mu_);
    --total_;
    auto it = perAddress_.find(address);
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
  }

 private:
  ConnectionLimits limits_;
  std::mutex mu_;
  int total_ = 0;
  std::map<asio::ip::address, int> perAddress_;
};

// One counted connection; the count goes when the session ends, or earlier when the connection
// gives its place to another one.
class ConnectionSlot {
 public:
  ConnectionSlot(ConnectionCounts& counts, asio::ip::address address)
      : counts_(&counts), address_(std::move(address)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : counts_(other.counts_.exchange(nullptr)), address_(other.address_) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() { release(); }

  const asio::ip::address& address() const { return address_; }

  // Takes the connection off the counts (once).
  void release() {
    if (ConnectionCounts* counts = counts_.exchange(nullptr)) counts->close(address_);
  }

 private:
  std::atomic<ConnectionCounts*> counts_;
  asio::ip::address address_;
};

// The sessions open now and whether each waits for a request, so that a shutdown can close the
// waiting ones at once and wait for the others to finish the request at hand.
class Sessions {
 public:
  using Id = std::uint64_t;

  Id open(asio::any_io_executor strand, beast::tcp_stream& stream, ConnectionSlot& slot) {
    std::lock_guard lock(mu_);
    const Id id = next_++;
    entries_.emplace(id, Entry{std::move(strand), &stream, &slot});
    return id;
  }

  void close(Id id) {
    {
      std::lock_guard lock(mu_);
      entries_.erase(id);
    }
    gone_.notify_all();
  }

  // The session waits for its next request; false, when the server stops, to end it instead.
  bool awaitRequest(Id id) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    Entry& entry = entries_.at(id);
    entry.idle = true;
    entry.idleSince = std::chrono::steady_clock::now();
    return true;
  }

  // A request has begun on the session; false when the session gave its place to another
  // connection meanwhile and is to end instead.
  bool begin(Id id) {
    std::lock_guard lock(mu_);
    Entry& entry = entries_.at(id);
    entry.idle = false;
    return !entry.evicted;
  }

  // Closes the session that has waited longest for a request, from `address` or from any when
  // none is given, and takes it off the connection counts at once; false when no session waits.
  bool evictIdle(const asio::ip::address* address) {
    std::lock_guard lock(mu_);
    Entry* oldest = nullptr;
    Id oldestId = 0;
    for (auto& [id, entry] : entries_) {
      if (!entry.idle || entry.evicted) continue;
      if (address && entry.slot->address() != *address) continue;
      if (!oldest || entry.idleSince < oldest->idleSince) {
        oldest = &entry;
        oldestId = id;
      }
    }
    if (!oldest) return false;
    oldest->evicted = true;
    oldest->slot->release();
    cancelIfIdle(oldestId, oldest->strand);
    return true;
  }

  bool stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  // From now on no session waits for another request; the waiting ones stop waiting (each on
  // its strand, if it still waits when that runs).
  void stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const auto& [id, entry] : entries_) {
      if (entry.idle) cancelIfIdle(id, entry.strand);
    }
  }

  // Waits until no session is left or `deadline` passes; the number left.
  std::size_t waitUntilClosed(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    gone_.wait_until(lock, deadline, [this] { return entries_.empty(); });
    return entries_.size();
  }

 private:
  struct Entry {
    asio::any_io_executor strand;
    beast::tcp_stream* stream;  // valid while the entry is there: it goes first
    ConnectionSlot* slot;       // likewise
    bool idle = false;
    bool evicted = false;
    std::chrono::steady_clock::time_point idleSince{};
  };

  // Ends the session's wait for a request, on its strand, if it still waits when that runs.
  void cancelIfIdle(Id id, const asio::any_io_executor& strand) {
    asio::post(strand, [this, id] {
      std::lock_guard inner(mu_);
      const auto it = entries_.find(id);
      if (it != entries_.end() && it->second.idle) it->second.stream->cancel();
    });
  }

  mutable std::mutex mu_;
  std::condition_variable gone_;
  std::map<Id, Entry> entries_;
  Id next_ = 0;
  bool stopping_ = false;
};

// One open session, counted until it goes (before its stream).
class SessionEntry {
 public:
  SessionEntry(Sessions& sessions, beast::tcp_stream& stream, ConnectionSlot& slot)
      : sessions_(sessions), id_(sessions.open(stream.get_executor(), stream, slot)) {}
  ~SessionEntry() { sessions_.close(id_); }
  SessionEntry(const SessionEntry&) = delete;
  SessionEntry& operator=(const SessionEntry&) = delete;

  bool awaitRequest() { return sessions_.awaitRequest(id_); }
  bool begin() { return sessions_.begin(id_); }

 private:
  Sessions& sessions_;
  Sessions::Id id_;
};

// Takes one off a count it was added to, when it goes.
struct Counted {
  std::atomic<int>& count;
  ~Counted() { count.fetch_sub(1); }
};

// The request a session is working on: named in the log when something fails, and whether an
// answer to it has been begun (then a failure can only close the connection).
struct Exchange {
  std::string request;
  bool answerBegun = false;
  // What the observer is told; the request's fields are copied as the session learns them.
  std::string method;
  std::string path;
  std::string route;
  std::string user;
  std::uint64_t bytesIn = 0;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();

  std::string what() const { return request.empty() ? "connection" : "request " + request; }

  // Takes what the router and the head check recorded in the request.
  void learn(const Request& r) {
    method = r.method;
    path = r.path;
    route = r.route;
    user = r.verifiedUser.value_or("");
  }
};

// How far a session got with reading a request.
enum class Got {
  Head,        // the reader has the head
  Complete,    // the reader has the whole request
  Failed,      // the reader refused it: its failureStatus answers
  OverBudget,  // the body would pass the cap on buffered bytes
  TimedOut,    // the rest did not come in time
  Gone,        // the connection ended first
};

}  // namespace

struct RequestReader::Impl {
  explicit Impl(ReaderLimits l) : limits(l) { start(); }

  // A fresh parser for the next request; received bytes stay.
  void start() {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    // Checked against a declared Content-Length as soon as the head is complete, and against
    // the running total of a chunked body.
    parser->body_limit(limits.maxBodyBytes);
    request = Request();
    state = State::NeedMore;
    headReported = false;
    folded = false;
    afterLineFeed = false;
  }

  State fail(int s) {
    status = s;
    return state = State::Failed;
  }

  // Watches the head's bytes as the parser takes them for a line that begins with a space or
  // a tab: obsolete line folding (RFC 9112 5.2), which the parser would join silently.
  void watchHead(std::string_view bytes) {
    for (const char c : bytes) {
      if (afterLineFeed && (c == ' ' || c == '\t')) folded = true;
      afterLineFeed = c == '\n';
    }
  }

  // The checks of a complete head; Head, or Failed with the status.
  State acceptHead() {
    const RawRequest& head = parser->get();
    if (folded) return fail(400);
    if (const int te = transferEncodingStatus(head); te != 0) return fail(te);
    auto req = toRequest(head);
    if (!req) return fail(400);
    request = std::move(*req);
    version = head.version();
    keepAlive = head.keep_alive();
    isHead = head.method() == bhttp::verb::head;
    // RFC 9110 10.1.1: an HTTP/1.0 client never sees the interim answer.
    expectsContinue = version >= 11 && hasToken(head[bhttp::field::expect], "100-continue");
    // The body is parsed as far as the bytes at hand go, not one piece per call.
    parser->eager(true);
    return state = State::Head;
  }

  ReaderLimits limits;
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  Request request;
  State state = State::NeedMore;
  int status = 0;
  bool headReported = false;
  bool folded = false;
  bool afterLineFeed = false;
  unsigned version = 11;
  bool keepAlive = false;
  bool isHead = false;
  bool expectsContinue = false;
};

RequestReader::RequestReader(ReaderLimits limits) : impl_(std::make_unique<Impl>(limits)) {}
RequestReader::~RequestReader() = default;

std::span<char> RequestReader::prepare(std::size_t n) {
  const auto room = impl_->buffer.prepare(n);
  return {static_cast<char*>(room.data()), room.size()};
}

void RequestReader::commit(std::size_t n) { impl_->buffer.commit(n); }

std::size_t RequestReader::waiting() const { return impl_->buffer.size(); }

// Beast's own read operations call the parser from inside their completion handlers, where an
// exception it throws would leave io_context::run(); here what it throws becomes the answer.
RequestReader::State RequestReader::advance() {
  Impl& m = *impl_;
  if (m.state == State::Failed || m.state == State::Complete) return m.state;
  for (;;) {
    RequestParser& parser = *m.parser;
    if (parser.is_header_done() && !m.headReported) {
      m.headReported = true;
      return m.acceptHead();
    }
    if (parser.is_done()) return m.state = State::Complete;
    if (m.buffer.size() == 0) return m.state = State::NeedMore;

    const bool inHead = !parser.is_header_done();
    error_code ec;
    std::size_t used = 0;
    try {
      used = parser.put(m.buffer.data(), ec);
    } catch (const std::length_error&) {
      // basic_fields keeps a field's name and value in 16-bit lengths and throws for a longer
      // one (64 KiB): one under a larger header limit, or in the trailer section, which the
      // header limit does not cover.
      return m.fail(431);
    } catch (...) {
      logException("reading a request", std::current_exception());
      return m.fail(400);
    }
    if (inHead) {
      m.watchHead(std::string_view(static_cast<const char*>(m.buffer.data().data()), used));
    }
    m.buffer.consume(used);
    if (ec && ec != bhttp::error::need_more) return m.fail(readFailureStatus(ec));
    if (!ec && used > 0) continue;
    // The parser waits for more. Past the head it holds back only a chunk line or the trailer
    // section (the header limit bounds the head itself); both are held to the header limit.
    if (parser.is_header_done() && m.buffer.size() > m.limits.maxHeaderBytes) {
      const auto waiting = m.buffer.data();
      return m.fail(unparsedChunkStatus(
          std::string_view(static_cast<const char*>(waiting.data()), waiting.size())));
    }
    return m.state = State::NeedMore;
  }
}

Request& RequestReader::request() { return impl_->request; }
unsigned RequestReader::version() const { return impl_->version; }
bool RequestReader::keepAlive() const { return impl_->keepAlive; }
bool RequestReader::isHead() const { return impl_->isHead; }
bool RequestReader::expectsContinue() const { return impl_->expectsContinue; }
bool RequestReader::bodyPending() const { return !impl_->parser->is_done(); }

std::optional<std::uint64_t> RequestReader::declaredLength() const {
  const auto length = impl_->parser->content_length();
  if (!length) return std::nullopt;
  return *length;
}

std::size_t RequestReader::bodyBytes() const { return impl_->parser->get().body().size(); }

bool RequestReader::limitBody(std::uint64_t maxBytes) {
  if (const auto declared = declaredLength(); declared && *declared > maxBytes) {
    impl_->fail(413);
    return false;
  }
  impl_->parser->body_limit(maxBytes);
  return true;
}

int RequestReader::failureStatus() const { return impl_->status; }

Request RequestReader::take() {
  Request out = std::move(impl_->request);
  out.body = std::move(impl_->parser->get().body());
  impl_->start();
  return out;
}

struct Server::Impl {
  Impl(ServerOptions o, Handler h)
      : options(std::move(o)),
        handler(std::move(h)),
        connections(ConnectionLimits{std::max(1, options.maxConnections),
                                     std::max(1, options.maxConnectionsPerAddress)}),
        workers(static_cast<std::size_t>(std::max(1, options.workerThreads))) {}

  ~Impl() {
    io.stop();
    // Handlers still running hold references into sessions that live in `io`.
    workers.stop();
    workers.join();
  }

  core::Result<void> listen();
  asio::awaitable<void> acceptLoop();
  void refuse(tcp::socket socket, const asio::any_io_executor& strand);
  asio::awaitable<void> session(tcp::socket socket, ConnectionSlot slot);
  asio::awaitable<void> serve(beast::tcp_stream& stream, SessionEntry& entry, Exchange& ex);
  asio::awaitable<Got> readMore(beast::tcp_stream& stream, RequestReader& reader,
                                core::BudgetHold* budget, ReadDeadline& deadline);
  void runIo();
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> onWorker(F work);
  asio::awaitable<void> answerAndClose(beast::tcp_stream& stream, RawResponse res,
                                       const Exchange& ex,
                                       std::chrono::milliseconds linger = kLingerTime);
  void tell(const Exchange& ex, int status, std::uint64_t bytesOut) const noexcept;

  ServerOptions options;
  Handler handler;
  // Read by sessions until io is gone, so declared before it.
  core::SharedBudget buffered{options.maxBufferedBytes};
  ConnectionCounts connections;
  std::atomic<int> refusing{0};
  Sessions sessions;
  asio::io_context io;
  // The accept loop runs here, and so does closing the listener.
  asio::strand<asio::io_context::executor_type> acceptStrand = asio::make_strand(io);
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
  LogThrottle acceptErrors(kAcceptErrorInterval);
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(io);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kNoThrow);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Running out of descriptors passes; the listener stays. A client that keeps it so would
      // fill the log ten lines a second, so at most one line a second tells of it.
      if (const auto held = acceptErrors.admit(LogThrottle::Clock::now())) {
        if (*held == 0) {
          core::Logf("http: Accept error: %v; retrying in 100ms", ec.message());
        } else {
          core::Logf("http: Accept error: %v; retrying in 100ms (%d more since the last report)",
                     ec.message(), *held);
        }
      }
      asio::steady_timer timer(io, kAcceptRetryDelay);
      co_await timer.async_wait(kNoThrow);
      continue;
    }
    error_code peerError;
    const auto peer = socket.remote_endpoint(peerError);
    if (peerError) continue;  // already gone
    const auto address = clientAddress(peer.address());
    auto opened = connections.open(address);
    // The place of a connection that waits for a request: first one from anywhere when all
    // places are taken, then one from this address when its places are.
    for (int i = 0; i < 2 && options.reclaimIdle && opened != ConnectionCounts::Opened::Yes; ++i) {
      const bool evicted =
          sessions.evictIdle(opened == ConnectionCounts::Opened::AddressFull ? &address : nullptr);
      if (!evicted) break;
      opened = connections.open(address);
    }
    if (opened != ConnectionCounts::Opened::Yes) {
      refuse(std::move(socket), strand);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(strand, session(std::move(socket), ConnectionSlot(connections, address)),
                   logFailure("connection"));
  }
}

// A connection past the limits is told so and closed. The answer is written and the client's
// bytes are read and dropped for a moment, so that closing does not reset the connection
// before the client has read the answer. While many such answers are under way, a further
// connection gets the answer only if the socket takes it at once and is closed at once, so
// that refusing cannot hold descriptors without bound.
void Server::Impl::refuse(tcp::socket socket, const asio::any_io_executor& strand) {
  if (refusing.fetch_add(1) >= kMaxRefusing) {
    refusing.fetch_sub(1);
    error_code ec;
    socket.non_blocking(true, ec);
    if (!ec) {
      RawResponse res = plainErrorResponse(503, kTooManyConnections, kConnectionRetry);
      bhttp::write(socket, res, ec);
    }
    // What the client has sent so far, up to a bound: the accept loop must not be held up.
    std::array<char, 4096> sink;
    for (int i = 0; i < kRefuseDrainReads && !ec; ++i) socket.read_some(asio::buffer(sink), ec);
    return;  // the socket closes here
  }
  asio::co_spawn(
      strand,
      [this, s = std::move(socket)]() mutable -> asio::awaitable<void> {
        const Counted counted{refusing};
        beast::tcp_stream stream(std::move(s));
        co_await answerAndClose(stream,
                                plainErrorResponse(503, kTooManyConnections, kConnectionRetry),
                                Exchange(), kRefuseLingerTime);
      },
      logFailure("refusing a connection"));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Server::Impl::onWorker(F work) {
  using Result = std::invoke_result_t<F&>;
  // An exception out of `work` comes back here, in the session.
  co_return co_await asio::co_spawn(
      workers.get_executor(), [&work]() -> asio::awaitable<Result> { co_return work(); },
      asio::use_awaitable);
}

void Server::Impl::tell(const Exchange& ex, int status, std::uint64_t bytesOut) const noexcept {
  if (!options.onAnswered) return;
  try {
    options.onAnswered(Answered{
        .method = ex.method,
        .path = ex.path,
        .route = ex.route,
        .user = ex.user,
        .status = status,
        .bytesIn = ex.bytesIn,
        .bytesOut = bytesOut,
        .elapsed = std::chrono::steady_clock::now() - ex.began,
    });
  } catch (...) {
    logException("answer observer", std::current_exception());
  }
}

asio::awaitable<void> Server::Impl::answerAndClose(beast::tcp_stream& stream, RawResponse res,
                                                   const Exchange& ex,
                                                   std::chrono::milliseconds linger) {
  stream.expires_after(options.writeTimeout);
  auto [ec, written] = co_await bhttp::async_write(stream, res, kNoThrow);
  tell(ex, static_cast<int>(res.result_int()), ec ? 0 : res.body().size());
  if (ec) co_return;
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(linger);
  std::array<char, 16384> sink;
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
    if (rec) co_return;
  }
}

// Receives and parses until the reader has the head or the whole request, or fails. The body
// bytes count against `budget` when there is one; `deadline` says until when each read may
// wait. The stream's own timer would close the connection, which must stay open for a 408, so
// a timer of its own races each read.
asio::awaitable<Got> Server::Impl::readMore(beast::tcp_stream& stream, RequestReader& reader,
                                            core::BudgetHold* budget, ReadDeadline& deadline) {
  using namespace asio::experimental::awaitable_operators;
  stream.expires_never();
  asio::steady_timer timer(stream.get_executor());
  for (;;) {
    const auto state = reader.advance();
    if (state == RequestReader::State::Failed) co_return Got::Failed;
    // A chunked body is counted as it grows (a declared length was held at the head).
    if (budget && !budget->hold(reader.bodyBytes())) co_return Got::OverBudget;
    if (state == RequestReader::State::Head) co_return Got::Head;
    if (state == RequestReader::State::Complete) co_return Got::Complete;
    if (ReadDeadline::Clock::now() >= deadline.deadline()) co_return Got::TimedOut;
    timer.expires_at(deadline.deadline());
    const auto room = reader.prepare(kReadSize);
    auto outcome =
        co_await (stream.async_read_some(asio::buffer(room.data(), room.size()), kNoThrow) ||
                  timer.async_wait(kNoThrow));
    if (outcome.index() == 1) co_return Got::TimedOut;
    auto [ec, n] = std::get<0>(outcome);
    // The end of the stream or a reset before the request is complete: nobody reads an answer.
    if (ec) co_return Got::Gone;
    reader.commit(n);
    deadline.received(ReadDeadline::Clock::now(), n);
  }
}

// `slot` counts the connection for as long as the session lasts.
asio::awaitable<void> Server::Impl::session(tcp::socket socket, ConnectionSlot slot) {
  beast::tcp_stream stream(std::move(socket));
  SessionEntry entry(sessions, stream, slot);
  Exchange ex;
  std::exception_ptr failure;
  try {
    co_await serve(stream, entry, ex);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  logException(ex.what(), failure);
  if (!ex.answerBegun) co_await answerAndClose(stream, plainErrorResponse(500), ex);
}

asio::awaitable<void> Server::Impl::serve(beast::tcp_stream& stream, SessionEntry& entry,
                                          Exchange& ex) {
  RequestReader reader(ReaderLimits{
      .maxHeaderBytes = options.maxHeaderBytes,
      .maxBodyBytes =
          static_cast<std::uint64_t>(std::max<std::int64_t>(0, options.maxRequestBytes)),
  });
  const auto busy = [] { return plainErrorResponse(503, kTooManyBodies, kBodyRetry); };

  for (;;) {
    ex = Exchange();
    // A stopping server takes no further request on the connection.
    if (!entry.awaitRequest()) {
      error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    // Waiting for a request to begin is bounded by the idle timeout; once it has begun, one
    // deadline covers the whole request, head and body.
    if (reader.waiting() == 0) {
      stream.expires_after(std::min(options.idleTimeout, options.readTimeout));
      const auto room = reader.prepare(kReadSize);
      auto [ec, n] =
          co_await stream.async_read_some(asio::buffer(room.data(), room.size()), kNoThrow);
      if (ec) co_return;
      reader.commit(n);
    }
    if (!entry.begin()) {
      error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    ex.began = std::chrono::steady_clock::now();
    ReadDeadline deadline(options.readTimeout, options.minBodyRate, ex.began);

    // Declared before the request, so that its bytes count until the request is gone.
    core::BudgetHold budget(buffered);
    core::BudgetHold* counted = &budget;
    Got got = co_await readMore(stream, reader, nullptr, deadline);
    if (got == Got::Head) {
      const Request& head = reader.request();
      ex.request = core::EscapeForLog(head.method) + " " + core::EscapeForLog(head.target);
      ex.learn(head);
      if (reader.bodyPending()) {
        // Nothing is held for a body before the head check has seen the request's
        // credentials: heads alone must not use up the room that uploads need.
        if (options.headCheck) {
          stream.expires_never();
          std::optional<BufferedResponse> early = co_await onWorker([&] {
            std::optional<BufferedResponse> answer(std::in_place);
            if (options.headCheck(*answer, reader.request())) answer.reset();
            return answer;
          });
          ex.learn(reader.request());
          if (early) {
            bool keepAlive = false;
            RawResponse res =
                toWire(std::move(*early), reader.version(), reader.isHead(), keepAlive);
            ex.answerBegun = true;
            co_await answerAndClose(stream, std::move(res), ex);
            co_return;
          }
          if (!reader.request().verifiedUser) counted = nullptr;
        }
        if (!counted) {
          if (!reader.limitBody(static_cast<std::uint64_t>(
                  std::max<std::int64_t>(0, options.maxUnverifiedBodyBytes)))) {
            co_await answerAndClose(stream, plainErrorResponse(reader.failureStatus()), ex);
            co_return;
          }
        } else if (const auto declared = reader.declaredLength();
                   declared && !budget.hold(*declared)) {
          co_await answerAndClose(stream, busy(), ex);
          co_return;
        }
        // Only now is the body asked for.
        if (reader.expectsContinue()) {
          stream.expires_after(options.writeTimeout);
          auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(kContinue), kNoThrow);
          if (wec) co_return;
        }
        deadline.bodyBegan(ReadDeadline::Clock::now());
      }
      got = co_await readMore(stream, reader, counted, deadline);
    }
    switch (got) {
      case Got::Gone:
        co_return;
      case Got::Failed:
        if (reader.failureStatus() != 0) {
          co_await answerAndClose(stream, plainErrorResponse(reader.failureStatus()), ex);
        }
        co_return;
      case Got::OverBudget:
        co_await answerAndClose(stream, busy(), ex);
        co_return;
      case Got::TimedOut:
        co_await answerAndClose(stream, plainErrorResponse(408, kReadTimedOut), ex);
        co_return;
      case Got::Head:
      case Got::Complete:
        break;
    }

    const unsigned version = reader.version();
    const bool isHead = reader.isHead();
    bool keepAlive = reader.keepAlive();
    stream.expires_never();
    StreamingResponse answer(io, stream, options.writeTimeout, version, isHead, keepAlive);
    {
      Request req = reader.take();
      ex.bytesIn = req.body.size();
      co_await onWorker([&] {
        try {
          handler(answer, req);
        } catch (...) {
          // Part of the answer is out: the failure can only cut it off.
          answer.settle();
          ex.answerBegun = answer.begun();
          throw;
        }
        // The request's body is gone before the rest of the answer leaves, so that a client
        // that reads the answer finds its bytes given back.
        req.body = std::string();
        budget.release();
        answer.end();
        return true;
      });
      ex.learn(req);
    }
    // A server that began to stop meanwhile answers this request last on the connection.
    if (sessions.stopping()) keepAlive = false;
    budget.release();
    if (answer.begun()) {
      ex.answerBegun = true;
      tell(ex, answer.status(), answer.bytesSent());
      if (answer.broken() || !answer.keepAlive() || !keepAlive) {
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      continue;
    }
    // A field the handler set that the wire message cannot hold (basic_fields throws for one
    // past 64 KiB) throws here and is answered like a failed handler.
    RawResponse res = toWire(answer.take(), version, isHead, keepAlive);
    ex.answerBegun = true;
    stream.expires_after(options.writeTimeout);
    auto [wec, wn] = co_await bhttp::async_write(stream, res, kNoThrow);
    tell(ex, static_cast<int>(res.result_int()), wec ? 0 : res.body().size());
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
  asio::co_spawn(impl_->acceptStrand, impl_->acceptLoop(), logFailure("accept loop"));
  std::vector<std::thread> extra;
  for (int i = 1; i < impl_->options.ioThreads; ++i) {
    extra.emplace_back([this] { impl_->runIo(); });
  }
  impl_->runIo();
  for (auto& t : extra) t.join();
  return core::ok();
}

void Server::stop() { impl_->io.stop(); }

std::size_t Server::shutdown(std::chrono::steady_clock::duration grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  asio::post(impl_->acceptStrand, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->sessions.stop();
  const std::size_t left = impl_->sessions.waitUntilClosed(deadline);
  impl_->io.stop();
  return left;
}

}  // namespace http
