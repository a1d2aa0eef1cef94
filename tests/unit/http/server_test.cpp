#include "http/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "unit/http/raw_client.hpp"

namespace http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RawClient;

// start() applies this as maxRequestBytes: a body of exactly 2,097,152 bytes is accepted and one
// byte more is answered with 413.
constexpr std::int64_t kLimit = 2 * 1024 * 1024;
constexpr std::size_t kHeaderLimit = 4096;

// The comma depends on the output being non-empty, which works because every field passed in holds
// at least its equals sign.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

// RFC 9110 5.6.7, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
bool isImfFixdate(std::string_view date) {
  // In the pattern A stands for a capital, a for a small letter and 0 for a digit, and every other
  // character has to match itself. The length check comes first so that both strings can be
  // indexed together.
  constexpr std::string_view kShape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (date.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < date.size(); ++i) {
    const char c = date[i], want = kShape[i];
    const bool fits = want == 'A'   ? (c >= 'A' && c <= 'Z')
                      : want == 'a' ? (c >= 'a' && c <= 'z')
                      : want == '0' ? (c >= '0' && c <= '9')
                                    : c == want;
    if (!fits) return false;
  }
  // The names are packed three letters each, so only a hit at a multiple of 3 is a whole name. In
  // "SunMon", "Mon" is found at 3 and counts, while "nMo" is found at 2 and does not.
  auto named = [](std::string_view names, std::string_view name) {
    const std::size_t at = names.find(name);
    return at != std::string_view::npos && at % 3 == 0;
  };
  return named("SunMonTueWedThuFriSat", date.substr(0, 3)) &&
         named("JanFebMarAprMayJunJulAugSepOctNovDec", date.substr(8, 3));
}

// Reflects the request into headers of the answer, with a few paths that misbehave on purpose.
void echoHandler(ResponseWriter& w, Request& r) {
  // The tests on stalls, resets and shutdown rely on this second; their sleeps and time bounds are
  // chosen around it.
  if (r.path == "/slow") std::this_thread::sleep_for(std::chrono::seconds(1));
  if (r.path == "/throw") throw std::runtime_error("boom");
  if (r.path == "/dav") {
    w.header().add("DAV", "1, 3");
    w.header().add("DAV", "calendar-access");
  }
  // No return here: the handler goes on to write its usual body, so the declared 999 disagrees
  // with the bytes written.
  if (r.path == "/wrong-length") w.header().set("Content-Length", "999");
  if (r.path == "/close") w.header().set("Connection", "close");
  if (r.path == "/inject") w.header().set("X-Echo", "a\r\nSet-Cookie: x=1");
  // Returns before any write, so the declared length stands beside an empty body, as a handler may
  // do for HEAD.
  if (r.path == "/head-length") {
    w.header().set("Content-Length", "1234");
    return;
  }
  std::vector<std::string> fields;
  for (const auto& [k, v] : r.headers.all()) fields.push_back(k + "=" + v);
  w.header().set("X-Method", r.method);
  w.header().set("X-Target", r.target);
  w.header().set("X-Path", r.path);
  w.header().set("X-Query", r.rawQuery);
  w.header().set("X-Host", r.host);
  w.header().set("X-Scheme", r.scheme);
  w.header().set("X-Fields", joined(fields));
  w.header().set("X-Body-Length", std::to_string(r.body.size()));
  // An unset user and an empty one look the same in this header; the tests take an empty value to
  // mean that no head check recorded anyone.
  w.header().set("X-Verified", r.verifiedUser.value_or(""));
  w.writeHeader(r.path == "/created" ? 201 : 200);
  // A request without a body gets these 5 bytes, which is where the lengths of 5 in later tests
  // come from.
  w.write(r.body.empty() ? std::string_view("hello") : std::string_view(r.body));
}

// extra has to be whole header lines, each ending in CRLF, because the last CRLF added here closes
// the head.
std::string get(std::string_view target, std::string_view extra = "") {
  return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: example.test\r\n" +
         std::string(extra) + "\r\n";
}

// Content-Length is always the true size of the body, so requests with a false or missing length
// are written out by hand in the tests.
std::string put(std::string_view target, const std::string& body, std::string_view extra = "") {
  return std::string("PUT ") + std::string(target) + " HTTP/1.1\r\nHost: example.test\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
         body;
}

// "5\r\nhello\r\n...0\r\n\r\n" in pieces of at most `piece` bytes.
std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  // piece must be above zero or the loop would not advance. The last chunk takes what is left:
  // 2,097,152 bytes in pieces of 300,000 make six full chunks and one of 297,152.
  for (std::size_t i = 0; i < body.size(); i += piece) {
    const std::string part = body.substr(i, piece);
    char size[32];
    // Chunk sizes are hexadecimal on the wire: 300,000 is written as 493e0.
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A handler for "/held" that tells when it has begun and answers only once the test lets it go,
// so a test knows a request is in progress without guessing how long reaching the handler takes.
class HeldRequest {
 public:
  // Lets held handlers go even when the test stops early, so the server can still be stopped.
  ~HeldRequest() { release(); }
  Handler handler() {
    return [state = state_](ResponseWriter& w, Request& r) {
      if (r.path == "/held") {
        std::unique_lock<std::mutex> lock(state->mu);
        ++state->began;
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->released; });
      }
      echoHandler(w, r);
    };
  }
  // True once `count` requests are held at the same time.
  bool began(int count = 1) {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->changed.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return state_->began >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    int began = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class ServerTest : public ::testing::Test {
 protected:
  // Overwrites the bind address and both size limits in opts, whatever the caller put there. A
  // test that needs another header limit has to pass it as the third argument.
  void start(ServerOptions opts = {}, Handler handler = echoHandler,
             std::size_t headerLimit = kHeaderLimit) {
    // Port 0 lets the system pick a free port, so tests can run side by side; port() tells which
    // one it was.
    opts.bindAddress = "127.0.0.1:0";
    opts.maxRequestBytes = kLimit;
    opts.maxHeaderBytes = headerLimit;
    server_ = std::make_unique<Server>(opts, std::move(handler));
    auto listened = server_->listen();
    // A failed ASSERT leaves only start(), not the test that called it.
    ASSERT_TRUE(listened) << listened.error().text();
    ASSERT_NE(server_->port(), 0);
    // listen() has already succeeded at this point, so a client may connect at once, even before
    // run() has begun to accept.
    thread_ = std::thread([this] { runResult_ = server_->run(); });
  }

  void TearDown() override {
    // The server is null when a test never started one or has already destroyed it, as the test
    // with the unread long answer does.
    if (!server_) return;
    server_->stop();
    // A shutdown test may have joined the thread itself, and joining twice would throw.
    if (thread_.joinable()) thread_.join();
    EXPECT_TRUE(runResult_);
  }

  // Sends `request` on a fresh connection and returns the one answer.
  testing::RawResponse roundTrip(const std::string& request, bool head = false) {
    // The connection lives only as long as this call, so each round trip also opens and closes a
    // connection on the server.
    RawClient c(server_->port());
    EXPECT_TRUE(c.connected());
    c.send(request);
    auto r = c.read(head);
    EXPECT_TRUE(r) << "no answer to " << request.substr(0, 200);
    // ASSERT cannot be used in a function that returns a value. A missing answer is recorded as a
    // failure and handed back with status 0, so the caller's own checks fail too instead of
    // reading an empty optional.
    return r.value_or(testing::RawResponse{});
  }

  // The reason phrase serves twice, in the status line and as the whole body. Answers whose body
  // says more, such as the 503 refusals, are therefore checked field by field in their tests.
  void expectPlainError(const testing::RawResponse& r, int status, const std::string& text) {
    EXPECT_EQ(r.status, status) << r.statusLine;
    EXPECT_EQ(r.statusLine, "HTTP/1.1 " + std::to_string(status) + " " + text);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.body, text + "\n");
  }

  std::unique_ptr<Server> server_;
  // Has to be joined before the fixture goes away, since destroying a joinable std::thread ends
  // the process.
  std::thread thread_;
  // Written by thread_ when run() returns, and read only after a join, which is what orders the
  // two accesses without a lock.
  core::Result<void> runResult_;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start();
  RawClient c(server_->port());
  ASSERT_TRUE(c.send(get("/one")));
  auto first = c.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(first->header("X-Path"), "/one");
  // Staying open is the default in HTTP/1.1, so the server says nothing about it; HTTP/1.0 clients
  // need the explicit keep-alive tested below.
  EXPECT_FALSE(first->has("Connection"));

  // Two pipelined requests in one write are answered in order.
  ASSERT_TRUE(c.send(get("/two") + put("/three", "abc")));
  auto second = c.read();
  auto third = c.read();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->header("X-Path"), "/two");
  EXPECT_EQ(third->header("X-Path"), "/three");
  EXPECT_EQ(third->body, "abc");
}

TEST_F(ServerTest, ConnectionPersistenceFollowsTheVersion) {  // RFC 9112 9.3
  start();
  struct Case {
    const char* name;
    std::string request;
    bool staysOpen;
    const char* connectionHeader;
  };
  const Case cases[] = {
      {"Http11Default", get("/"), true, ""},
      {"Http11Close", get("/", "Connection: close\r\n"), false, "close"},
      {"Http10Default", "GET / HTTP/1.0\r\n\r\n", false, ""},
      {"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
      {"HandlerAsksClose", get("/close"), false, "close"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(server_->port());
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Connection"), tc.connectionHeader);
    if (tc.staysOpen) {
      // Only a second answer on the same connection proves that it stayed open; the header alone
      // would not.
      ASSERT_TRUE(c.send(tc.request));
      auto again = c.read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 200);
    } else {
      EXPECT_TRUE(c.closedByPeer());
    }
  }
}

TEST_F(ServerTest, Http10AnswerCarriesItsVersion) {
  start();
  auto r = roundTrip("GET /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
  // HTTP/1.0 does not require a Host field, so its absence gives an empty host here, while the
  // same omission in HTTP/1.1 is answered with 400.
  EXPECT_EQ(r.header("X-Host"), "");
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {  // RFC 9110 10.1.1
  start();
  RawClient c(server_->port());
  ASSERT_TRUE(
      c.send("PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // The interim answer is exactly 25 bytes long. Reading just those leaves the buffer empty, so
  // the next read() starts at the final answer.
  EXPECT_EQ(c.readExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("hello"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, ExpectContinueWithoutBodyGetsNoInterimAnswer) {
  start();
  auto r = roundTrip(get("/", "Expect: 100-continue\r\n"));
  // An interim answer would arrive first and show up here as status 100.
  EXPECT_EQ(r.status, 200);
}

TEST_F(ServerTest, BodiesAboveOneMiBUpToTheLimitAreAccepted) {
  start();
  // Exactly at the limit, which is still allowed; the tests after this one go one byte over.
  const std::string body(kLimit, 'x');
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"ContentLength", put("/big", body)},
      {"ContentLengthWithExpect", put("/big", body, "Expect: 100-continue\r\n")},
      {"Chunked", "PUT /big HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      chunked(body, 300000)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(server_->port());
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.read();
    // The client sends the body without waiting for permission, so an interim answer may or may
    // not come first; one is skipped if it does.
    if (r && r->status == 100) r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("X-Body-Length"), std::to_string(body.size()));
    EXPECT_EQ(r->body, body);
  }
}

TEST_F(ServerTest, DeclaredLengthAboveTheLimitIs413WithoutReadingTheBody) {
  start();
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    RawClient c(server_->port());
    // Only the head is sent: the answer must not wait for the body, and no 100 comes first.
    ASSERT_TRUE(c.send("PUT /big HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                       std::to_string(kLimit + 1) + "\r\n" + expect + "\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    expectPlainError(*r, 413, "Request Entity Too Large");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_F(ServerTest, ChunkedBodyAboveTheLimitIs413) {
  start();
  RawClient c(server_->port());
  // With chunks the total is not known beforehand. Here 32 chunks of 65,536 bytes fill the limit
  // exactly, and the 33rd, a single byte, goes over it.
  ASSERT_TRUE(c.send("PUT /big HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     chunked(std::string(kLimit + 1, 'x'), 65536)));
  auto r = c.read();
  ASSERT_TRUE(r);
  expectPlainError(*r, 413, "Request Entity Too Large");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(ServerTest, HeadAboveTheHeaderLimitIs431) {
  start();
  RawClient c(server_->port());
  // The value alone is as long as the whole limit, so the head is certain to pass it.
  ASSERT_TRUE(c.send(get("/", "X-Big: " + std::string(kHeaderLimit, 'a') + "\r\n")));
  auto r = c.read();
  ASSERT_TRUE(r);
  expectPlainError(*r, 431, "Request Header Fields Too Large");
  EXPECT_TRUE(c.closedByPeer());
}

// Framings that once reached the parser's exceptions or grew without bound; each is answered on
// its own connection, which is closed, and the server goes on serving others.
struct HostileCase {
  // Also becomes part of the test's name through the generator given at the instantiation.
  const char* name;
  // Replaces kHeaderLimit for this case, because the field that is too long for the parser has to
  // fit under the configured limit to reach it.
  std::size_t headerLimit;
  std::string request;
  int status;
};

class HostileFramingTest : public ServerTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileFramingTest, IsAnsweredAndClosedAndTheServerGoesOn) {
  const auto& tc = GetParam();
  start({}, echoHandler, tc.headerLimit);
  {
    RawClient c(server_->port());
    ASSERT_TRUE(c.connected());
    // The server may answer before it has everything and stop taking data.
    c.send(tc.request);
    auto r = c.read();
    ASSERT_TRUE(r) << "no answer";
    // The expected text follows from the status, as these cases end only in 431 or 400.
    expectPlainError(*r, tc.status,
                     tc.status == 431 ? "Request Header Fields Too Large" : "Bad Request");
    EXPECT_TRUE(c.closedByPeer());
  }
  // Uses a new connection, which shows that the fault stayed with the one that caused it.
  auto after = roundTrip(put("/after", "abc"));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "abc");
}

// Ends with the blank line that closes the head, so a case appends its chunk stream directly.
const std::string kChunkedHead = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
// The most a basic_fields name or value can hold is 65,533 bytes (16-bit lengths).
const std::string kTooLongForAField(65535, 'a');

// Adds fields until the size is reached and leaves out the closing blank line, so the section
// never ends. For 16,384 bytes it makes 167 fields and 16,423 bytes. No single line is longer than
// 99 bytes, so it is the section as a whole that breaks the limit.
std::string manyTrailerFields(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i)
    out += "X-" + std::to_string(i) + ": " + std::string(90, 'v') + "\r\n";
  return out;
}

// The last argument turns each case's name into its test name, which GoogleTest requires to be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Framings, HostileFramingTest,
    ::testing::Values(
        // The parser throws std::length_error for a field past its 16-bit lengths: in the
        // trailer section, which the production header limit leaves room for, and in a head
        // under a larger limit.
        HostileCase{"TrailerFieldTooLongForTheParser", 65536,
                    kChunkedHead + "0\r\nX: " + kTooLongForAField + "\r\n\r\n", 431},
        HostileCase{"HeaderFieldTooLongForTheParser", 1 << 20,
                    "GET / HTTP/1.1\r\nHost: x\r\nX: " + kTooLongForAField + "\r\n\r\n", 431},
        // Trailer sections and chunk lines are held back whole until they end; the header
        // limit bounds them, and the answer comes without waiting for an end that never comes.
        HostileCase{"EndlessTrailerSection", kHeaderLimit,
                    kChunkedHead + "3\r\nabc\r\n0\r\n" + manyTrailerFields(4 * kHeaderLimit), 431},
        HostileCase{"EndlessChunkExtension", kHeaderLimit,
                    kChunkedHead + "3;ext=" + std::string(4 * kHeaderLimit, 'e'), 400}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(ServerTest, AnswerFieldTooLongForTheWireIs500AndTheServerGoesOn) {
  start({}, [](ResponseWriter& w, Request& r) {
    // A 16-bit length ends at 65,535, so this value cannot be carried in the answer. The handler's
    // own status and body are dropped and the client gets a complete 500 instead.
    if (r.path == "/huge") w.header().set("X-Huge", std::string(70000, 'h'));
    w.write("ok");
  });
  auto r = roundTrip(get("/huge"));
  expectPlainError(r, 500, "Internal Server Error");
  EXPECT_EQ(roundTrip(get("/fine")).status, 200);
}

TEST_F(ServerTest, MethodTokensReachTheHandlerUnchanged) {
  start();
  // Methods are case-sensitive tokens, so "get" must not become "GET", and an unknown one is
  // passed on for the handler to judge.
  for (const char* method : {"GET", "PROPFIND", "REPORT", "MKCALENDAR", "FROBNICATE", "get"}) {
    SCOPED_TRACE(method);
    auto r = roundTrip(std::string(method) + " /m HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Method"), method);
  }
}

// One request together with the parts the handler should see. The query is expected still encoded,
// and the scheme is set only when the target is a full URL.
struct TargetCase {
  const char* name;
  std::string request;
  const char* path;
  const char* query;
  const char* host;
  const char* scheme;
};

class TargetTest : public ServerTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(TargetTest, IsSplitAndDecoded) {
  start();
  const auto& tc = GetParam();
  auto r = roundTrip(tc.request);
  // Stops here on a refusal, since the echoed headers would all be missing and only add noise.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("X-Path"), tc.path);
  EXPECT_EQ(r.header("X-Query"), tc.query);
  EXPECT_EQ(r.header("X-Host"), tc.host);
  EXPECT_EQ(r.header("X-Scheme"), tc.scheme);
}

// The path is decoded once and otherwise left alone: dot segments and double slashes stay, and an
// encoded slash can no longer be told from a plain one. In the query y=%20 keeps its escape. For a
// full URL the host comes from the target, so h:8080 wins over the Host field "other".
INSTANTIATE_TEST_SUITE_P(
    Targets, TargetTest,
    ::testing::Values(
        TargetCase{"Plain", get("/alice/calendars/work/"), "/alice/calendars/work/", "",
                   "example.test", ""},
        TargetCase{"EncodedSpaceAndQuery", get("/a%20b?x=1&y=%20"), "/a b", "x=1&y=%20",
                   "example.test", ""},
        TargetCase{"Utf8", get("/caf%C3%A9/%E2%82%AC.ics"), "/caf\xC3\xA9/\xE2\x82\xAC.ics", "",
                   "example.test", ""},
        TargetCase{"EncodedSlashStaysInPath", get("/a%2Fb"), "/a/b", "", "example.test", ""},
        TargetCase{"DoubleSlashIsAPath", get("//a/./b"), "//a/./b", "", "example.test", ""},
        TargetCase{"AbsoluteForm", "GET http://h:8080/x?q HTTP/1.1\r\nHost: other\r\n\r\n", "/x",
                   "q", "h:8080", "http"},
        TargetCase{"AbsoluteFormWithoutPath", "GET https://h HTTP/1.1\r\nHost: h\r\n\r\n", "/", "",
                   "h", "https"},
        TargetCase{"AsteriskOptions", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "*", "", "h", ""}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(ServerTest, TargetAndHeadersArePassedAsSent) {
  start();
  auto r = roundTrip(get("/a%20b?x=1", "X-One: 1\r\nx-two: 2\r\nX-One: 3\r\n"));
  // The target keeps its escape and its query, unlike the path, which is decoded and cut at the
  // question mark.
  EXPECT_EQ(r.header("X-Target"), "/a%20b?x=1");
  // Values of one name keep their order and follow the first field of that name
  // (RFC 9110 5.3: only the order within one name carries meaning).
  EXPECT_EQ(r.header("X-Fields"), "Host=example.test,X-One=1,X-One=3,x-two=2");
}

TEST_F(ServerTest, MalformedRequestsAre400AndClosed) {
  start();
  struct Case {
    const char* name;
    std::string request;
  };
  // get() already sends a Host field, so the extra one in TwoHosts makes two, and MissingHost has
  // to be written by hand. LengthAndChunked is refused because it states two different ends for
  // one body.
  const Case cases[] = {
      {"GarbageLine", "GARBAGE\r\n\r\n"},
      {"MissingVersion", "GET /\r\n\r\n"},
      {"BadVersion", "GET / HTTP/x.y\r\n\r\n"},
      {"OtherMajorVersion", "GET / HTTP/2.0\r\nHost: h\r\n\r\n"},
      {"FieldWithoutColon", get("/", "Broken Field\r\n")},
      {"BadPercentEscape", get("/a%zz")},
      {"TruncatedPercentEscape", get("/a%2")},
      {"RelativeTarget", get("a/b")},
      {"AbsoluteWithoutAuthority", get("mailto:x@y")},
      {"AsteriskForGet", get("*")},
      {"MissingHost", "GET / HTTP/1.1\r\n\r\n"},
      {"TwoHosts", get("/", "Host: b\r\n")},
      {"BadChunkSize", "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"LengthAndChunked",
       "PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(server_->port());
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.read();
    ASSERT_TRUE(r);
    // The text never says which rule was broken; every malformed request gets the same answer.
    expectPlainError(*r, 400, "Bad Request");
    EXPECT_TRUE(c.closedByPeer());
  }
}

// Framings the parser would accept but that would let the handlers see an encoded body, or let
// the body be read as the next request.
TEST_F(ServerTest, UnsupportedFramingsAreRefused) {
  start();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string head = "PUT / HTTP/1.1\r\nHost: h\r\n";
  // 501 is for a well-formed coding that the server does not offer, and 400 for a value or field
  // that breaks the syntax. Chunked as the last of several codings is refused as well, since the
  // handler would be given the body still compressed.
  const Case cases[] = {
      {"Identity", head + "Transfer-Encoding: identity\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", 501},
      {"IdentityWithLength", head + "Transfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc",
       501},
      {"GzipThenChunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       501},
      {"ChunkedInTwoFields", head + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
       501},
      {"NotACoding", head + "Transfer-Encoding: ch@nked\r\n\r\n", 400},
      {"NoCoding", head + "Transfer-Encoding: ,\r\n\r\n", 400},
      {"FoldedField", get("/", "X-A: one\r\n two\r\n"), 400},
      {"FoldedWithTab", get("/", "X-A: one\r\n\ttwo\r\n"), 400},
      {"SpaceBeforeFirstField", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(server_->port());
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.read();
    ASSERT_TRUE(r);
    expectPlainError(*r, tc.status, std::string(ReasonPhrase(tc.status)));
    EXPECT_TRUE(c.closedByPeer());
  }
  // Coding names compare without case, so this spelling has to be accepted and decoded.
  auto plain = roundTrip(head + "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "abc");
}

TEST_F(ServerTest, HeadAnswerHasTheLengthButNoBody) {  // RFC 9110 9.3.2
  start();
  RawClient c(server_->port());
  // The GET behind it proves that no body bytes followed the HEAD answer.
  ASSERT_TRUE(c.send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n" + get("/g")));
  // The flag keeps the client from waiting for the 5 bytes that Content-Length announces.
  auto head = c.read(/*head=*/true);
  auto next = c.read();
  ASSERT_TRUE(head && next);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "5");
  EXPECT_EQ(head->header("X-Method"), "HEAD");
  EXPECT_EQ(next->header("X-Path"), "/g");
  EXPECT_EQ(next->body, "hello");
}

TEST_F(ServerTest, HeadKeepsALengthTheHandlerDeclaredWithoutBody) {
  start();
  // The handler wrote nothing, so a length computed from the body would be 0; the declared one has
  // to win for HEAD.
  auto r = roundTrip("HEAD /head-length HTTP/1.1\r\nHost: h\r\n\r\n", /*head=*/true);
  EXPECT_EQ(r.header("Content-Length"), "1234");
}

TEST_F(ServerTest, AnswerHeadersAreSerialisedAsSet) {
  start();
  auto dav = roundTrip(get("/dav"));
  // Two fields of one name go out as two lines in the order they were added, not joined into one.
  EXPECT_THAT(dav.values("DAV"), ElementsAre("1, 3", "calendar-access"));

  auto created = roundTrip(get("/created"));
  EXPECT_EQ(created.statusLine, "HTTP/1.1 201 Created");

  // A length that does not match the body would desynchronise the connection.
  auto wrong = roundTrip(get("/wrong-length"));
  // The handler's 999 is replaced by the real size; otherwise the client would wait for 994 bytes
  // that never come.
  EXPECT_THAT(wrong.values("Content-Length"), ElementsAre("5"));
  EXPECT_EQ(wrong.body, "hello");

  auto injected = roundTrip(get("/inject"));
  // CR and LF each become a space, hence the two spaces, and the text after them stays part of the
  // value instead of starting a field of its own.
  EXPECT_EQ(injected.header("X-Echo"), "a  Set-Cookie: x=1");
  EXPECT_FALSE(injected.has("Set-Cookie"));

  EXPECT_TRUE(isImfFixdate(dav.header("Date"))) << dav.header("Date");
}

TEST_F(ServerTest, BodylessStatusesCarryNoBody) {  // RFC 9110 15.3.5, 15.4.5
  start({}, [](ResponseWriter& w, Request& r) {
    w.writeHeader(r.path == "/204" ? 204 : 304);
    w.write("ignored");
  });
  RawClient c(server_->port());
  // Sent in one go on one connection, so that any body bytes after a 204 or 304 would be taken for
  // the next status line and spoil the next read.
  ASSERT_TRUE(c.send(get("/204") + get("/304") + get("/204")));
  for (int want : {204, 304, 204}) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, want);
    EXPECT_FALSE(r->has("Content-Length"));
  }
}

// Whatever throws on a worker (the handler, the head check) comes back into the connection's
// coroutine: answered 500, the connection closed, the server goes on.
TEST_F(ServerTest, ExceptionsAre500AndCloseTheConnection) {
  ServerOptions opts;
  opts.headCheck = [](ResponseWriter&, Request& r) -> bool {
    if (r.path == "/throw-in-head") throw 42;  // not even a std::exception
    return true;
  };
  start(opts);
  // The three requests throw in different places: in the handler without a body, in the handler
  // after a body and a passed head check, and in the head check itself.
  for (const std::string& request :
       {get("/throw"), put("/throw", "abc"), put("/throw-in-head", "abc")}) {
    SCOPED_TRACE(request);
    RawClient c(server_->port());
    // A request behind it on the same connection is not served.
    ASSERT_TRUE(c.send(request + get("/after")));
    auto r = c.read();
    ASSERT_TRUE(r);
    expectPlainError(*r, 500, "Internal Server Error");
    EXPECT_TRUE(c.closedByPeer());
  }
  EXPECT_EQ(roundTrip(get("/after")).status, 200);
}

TEST_F(ServerTest, SlowHandlersDoNotStallOtherConnections) {
  ServerOptions opts;
  opts.ioThreads = 1;
  opts.workerThreads = 6;
  HeldRequest held;
  start(opts, held.handler());
  constexpr int kSlow = 4;
  std::vector<std::future<int>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::async(std::launch::async, [this] {
      RawClient c(server_->port());
      c.send(get("/held"));
      auto r = c.read(false, std::chrono::seconds(30));
      return r ? r->status : 0;
    }));
  }
  // They run side by side, not one after another: all are in their handlers at once.
  ASSERT_TRUE(held.began(kSlow));

  RawClient fast(server_->port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(fast.send(get("/fast")));
    auto r = fast.read();
    ASSERT_TRUE(r) << "a held handler stalled another connection";
    EXPECT_EQ(r->status, 200);
  }

  held.release();
  for (auto& f : slow) EXPECT_EQ(f.get(), 200);
}

// A refusing head check answers before the body is read: without waiting for it and without
// asking for it; what a passing check records reaches the handler with the body.
TEST_F(ServerTest, HeadCheckAnswersBeforeTheBody) {
  ServerOptions opts;
  // Atomic because the check runs on a server thread while the test reads the count.
  std::atomic<int> checks = 0;
  opts.headCheck = [&checks](ResponseWriter& w, Request& r) {
    ++checks;
    // The check sees the head alone, even if body bytes have already arrived.
    EXPECT_TRUE(r.body.empty());
    if (r.headers.has("Authorization")) {
      r.verifiedUser = "someone";
      return true;
    }
    w.header().set("WWW-Authenticate", "Basic realm=\"test\"");
    WriteError(w, 401, "Unauthorized");
    return false;
  };
  start(opts);
  const std::string head = "PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n";
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(expect);
    RawClient c(server_->port());
    ASSERT_TRUE(c.send(head + expect + "\r\n"));  // and never the body
    auto r = c.read();
    ASSERT_TRUE(r);
    expectPlainError(*r, 401, "Unauthorized");
    EXPECT_EQ(r->header("WWW-Authenticate"), "Basic realm=\"test\"");
    // The connection cannot be reused: the 100,000 declared bytes were never read, and anything
    // sent next would be taken for them.
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    RawClient c(server_->port());
    ASSERT_TRUE(
        c.send("PUT /up HTTP/1.1\r\nHost: h\r\nAuthorization: x\r\nContent-Length: 5\r\n"
               "Expect: 100-continue\r\n\r\n"));
    // Permission to send comes only after the check has passed, whereas the refused requests above
    // get the 401 as their first answer.
    EXPECT_EQ(c.readExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("hello"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->header("X-Verified"), "someone");
  }
  // Without a body there is nothing to hold back: the handler decides alone.
  const int before = checks;
  auto bodyless = roundTrip(get("/plain"));
  EXPECT_EQ(bodyless.status, 200);
  EXPECT_EQ(bodyless.header("X-Verified"), "");
  EXPECT_EQ(checks, before);
}

// The observer hears of handled requests and of the server's own answers alike.
TEST_F(ServerTest, ObserverIsToldOfEveryAnswer) {
  struct Told {
    std::string method, path, route, user;
    int status;
    std::uint64_t in, out;
  };
  std::mutex mu;
  std::vector<Told> told;
  ServerOptions opts;
  opts.headCheck = [](ResponseWriter&, Request& r) {
    r.verifiedUser = "someone";
    return true;
  };
  opts.onAnswered = [&](const Answered& a) {
    // Answers are reported from the server's threads, so the list is shared under the mutex. The
    // values are copied into strings, so the test does not depend on how long the fields of
    // Answered stay valid.
    std::lock_guard lock(mu);
    told.push_back({std::string(a.method), std::string(a.path), std::string(a.route),
                    std::string(a.user), a.status, a.bytesIn, a.bytesOut});
    EXPECT_GE(a.elapsed.count(), 0);
  };
  start(opts, [](ResponseWriter& w, Request& r) {
    r.route = "echo";
    echoHandler(w, r);
  });
  EXPECT_EQ(roundTrip(put("/up", "abc")).status, 200);
  EXPECT_EQ(roundTrip(get("/created")).status, 201);
  EXPECT_EQ(roundTrip("GET / HTTP/1.1\r\n\r\n").status, 400);  // no Host field
  // The observer hears of an answer once it is written, which may be after the client read it.
  for (int i = 0; i < 200; ++i) {
    // The lock lasts only for this if statement. Holding it through the sleep would keep the
    // observer from adding the answers being waited for. The loop gives up after about 2 seconds.
    if (std::lock_guard lock(mu); told.size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mu);
  // Has to stop the test on failure, because the checks below index three entries.
  ASSERT_EQ(told.size(), 3u);
  // Each connection tells of its own answer when it is written: in no fixed order.
  std::sort(told.begin(), told.end(),
            [](const Told& a, const Told& b) { return a.status < b.status; });
  EXPECT_EQ(told[0].method, "PUT");
  EXPECT_EQ(told[0].path, "/up");
  EXPECT_EQ(told[0].route, "echo");
  EXPECT_EQ(told[0].user, "someone");
  EXPECT_EQ(told[0].status, 200);
  // Both counts cover bodies only, not heads: "abc" came in and was echoed back.
  EXPECT_EQ(told[0].in, 3u);
  EXPECT_EQ(told[0].out, 3u);
  EXPECT_EQ(told[1].user, "");  // no body: the head check did not run
  EXPECT_EQ(told[1].status, 201);
  EXPECT_EQ(told[1].out, 5u);
  EXPECT_EQ(told[2].status, 400);
  // The request was refused while being read, so there is no method to report.
  EXPECT_EQ(told[2].method, "");
}

// A long answer leaves in chunks while the handler still writes; a short one keeps its length.
TEST_F(ServerTest, LongAnswersAreSentAsTheyAreWritten) {
  std::promise<void> firstPieceSeen;
  // A shared future can be copied into the handler and waited on by more than one call; a plain
  // future could be neither copied nor used twice.
  auto seen = firstPieceSeen.get_future().share();
  start({}, [seen](ResponseWriter& w, Request& r) {
    w.header().set("X-Kind", "long");
    w.writeHeader(207);
    if (r.path == "/mixed") {
      // A long write goes out after what is held and before what follows.
      w.write("a");
      w.write(std::string(100000, 'b'));
      w.write("c");
      return;
    }
    const std::string piece(1000, 'x');
    for (int i = 0; i < 300; ++i) {
      w.write(piece);
      // The client has the head and the first chunks before the handler goes on.
      if (i == 100 && r.path == "/wait") seen.wait();
    }
  });
  {
    RawClient c(server_->port());
    ASSERT_TRUE(c.send(get("/wait")));
    // Takes a part of the status line only, to prove that the answer has started while the handler
    // is still waiting.
    const std::string head = c.readExactly(15);
    EXPECT_EQ(head, "HTTP/1.1 207 Mu");
    firstPieceSeen.set_value();
    // What remains of the status line is "lti-Status", too short for read() to find a number in,
    // so status stays 0 here and is not checked. The headers and chunks parse as usual.
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r->header("X-Kind"), "long");
    EXPECT_FALSE(r->has("Content-Length"));
    EXPECT_TRUE(r->complete);
    EXPECT_EQ(r->body, std::string(300000, 'x'));
    // The connection stays usable.
    ASSERT_TRUE(c.send(get("/again")));
    auto again = c.read();
    ASSERT_TRUE(again);
    // 300 pieces of 1,000 bytes; this path does not wait for the promise.
    EXPECT_EQ(again->body.size(), 300000u);
    ASSERT_TRUE(c.send(get("/mixed")));
    auto mixed = c.read();
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->header("Transfer-Encoding"), "chunked");
    EXPECT_TRUE(mixed->complete);
    EXPECT_EQ(mixed->body, "a" + std::string(100000, 'b') + "c");
  }
  {
    // HTTP/1.0 has no chunks: the end of the connection ends the body.
    RawClient c(server_->port());
    ASSERT_TRUE(c.send("GET /old HTTP/1.0\r\n\r\n"));
    const std::string all = c.readToEnd();
    const std::size_t bodyAt = all.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    EXPECT_EQ(all.substr(0, 15), "HTTP/1.0 207 Mu");
    EXPECT_EQ(all.substr(0, bodyAt).find("chunked"), std::string::npos);
    // The 4 bytes taken off are the blank line between head and body.
    EXPECT_EQ(all.size() - bodyAt - 4, 300000u);
  }
}

// A failure after the answer has begun cannot be told with a status: the answer is cut off, so
// that the client never takes a partial answer for a whole one.
TEST_F(ServerTest, AFailureAfterTheAnswerBeganCutsItOff) {
  start({}, [](ResponseWriter& w, Request& r) {
    w.writeHeader(207);
    // Long enough for the server to have sent the head, so the 207 can no longer be taken back.
    w.write(std::string(200000, 'x'));
    if (r.path == "/throw") throw std::runtime_error("boom");
    // A second status after the start cannot be sent, so it has to have the same effect as the
    // exception: neither it nor its text may reach the client.
    WriteError(w, 500, "Internal Server Error");
  });
  for (const char* path : {"/status", "/throw"}) {
    SCOPED_TRACE(path);
    RawClient c(server_->port());
    ASSERT_TRUE(c.send(get(path)));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 207);
    // The last chunk is missing, which is how a client can tell a cut answer from a whole one.
    EXPECT_FALSE(r->complete);
    // How much arrives before the cut is open, so only the upper bound is fixed.
    EXPECT_LE(r->body.size(), 200000u);
    EXPECT_EQ(r->body.find("Internal"), std::string::npos);
    EXPECT_TRUE(c.closedByPeer());
  }
  // The server goes on.
  RawClient c(server_->port());
  ASSERT_TRUE(c.send(get("/status")));
  EXPECT_TRUE(c.read());
}

// A handler that writes to a client that reads nothing waits for the socket; stopping the
// server must not leave it waiting for ever.
TEST_F(ServerTest, StoppingWhileALongAnswerWaitsForTheClientEnds) {
  std::promise<void> writing;
  start({}, [&writing](ResponseWriter& w, Request&) {
    w.writeHeader(200);
    const std::string piece(65536, 'x');
    // About 131 million bytes in all, far more than the socket buffers take, so the handler is
    // bound to block while the client reads nothing.
    for (int i = 0; i < 2000; ++i) {
      w.write(piece);
      // Runs once only, as setting a promise twice would throw.
      if (i == 10) writing.set_value();
    }
  });
  RawClient c(server_->port());
  ASSERT_TRUE(c.send(get("/big")));
  writing.get_future().wait();
  // Lets the handler fill the buffers, so that it is really waiting for the socket when stop()
  // comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server_->stop();
  thread_.join();
  // Has to happen inside the test, because the handler refers to the local promise. With the
  // server gone, TearDown returns at once.
  server_.reset();  // joins the handler's thread
}

TEST_F(ServerTest, BufferedBodiesAreCappedAcrossConnections) {
  ServerOptions opts;
  // The numbers below follow from this: the held body takes 800 and leaves 200, so 300 more are
  // refused and 150 still fit.
  opts.maxBufferedBytes = 1000;
  start(opts);
  const std::string body(800, 'a');
  RawClient holder(server_->port());
  ASSERT_TRUE(
      holder.send("PUT /held HTTP/1.1\r\nHost: h\r\nContent-Length: 800\r\n"
                  "Expect: 100-continue\r\n\r\n"));
  // Once the interim answer came, the server holds the 800 bytes for this body.
  ASSERT_EQ(holder.readExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  // Only 100 bytes are really sent, yet the full declared 800 stay reserved while the rest is
  // awaited.
  ASSERT_TRUE(holder.send(body.substr(0, 100)));

  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"DeclaredLength", put("/more", std::string(300, 'b'))},
      {"ChunkedGrowth", "PUT /more HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            chunked(std::string(300, 'b'), 50)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(server_->port());
    // The result is ignored, as the server may refuse and close before it has taken everything.
    c.send(tc.request);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(r->header("Retry-After"), "1");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->body, "Service Unavailable: too many request bodies in progress\n");
    EXPECT_TRUE(c.closedByPeer());
  }
  // Small bodies still fit beside the held one.
  EXPECT_EQ(roundTrip(put("/small", std::string(150, 'c'))).status, 200);

  ASSERT_TRUE(holder.send(body.substr(100)));
  auto held = holder.read();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 200);
  EXPECT_EQ(held->body, body);
  // Its bytes are given back once it is answered.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The same 300 bytes that were refused before now pass, as the 800 are free again.
    EXPECT_EQ(roundTrip(tc.request).status, 200);
  }
}

// Only a request that the head check let through with a verified user holds room for its body:
// heads without credentials cannot crowd out uploads, and where no login is needed a body is
// small.
TEST_F(ServerTest, OnlyVerifiedRequestsHoldBodyRoom) {
  ServerOptions opts;
  opts.maxBufferedBytes = 1000;
  opts.maxUnverifiedBodyBytes = 900;
  opts.headCheck = [](ResponseWriter& w, Request& r) {
    if (r.headers.has("Authorization")) {
      r.verifiedUser = "someone";
      return true;
    }
    if (r.path == "/open") return true;
    WriteError(w, 401, "Unauthorized");
    return false;
  };
  start(opts);
  // Refused heads (answered and lingering) and heads that wait for a body on the open path.
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (const char* path : {"/up", "/up", "/open", "/open"}) {
    waiting.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(waiting.back()->send(std::string("PUT ") + path +
                                     " HTTP/1.1\r\nHost: h\r\nContent-Length: 900\r\n\r\n"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto upload = roundTrip(put("/up", std::string(800, 'a'), "Authorization: x\r\n"));
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(upload.body, std::string(800, 'a'));

  struct Case {
    const char* name;
    std::string request;
    int want;
  };
  const Case cases[] = {
      {"SmallOpen", put("/open", "abc"), 200},
      {"DeclaredAboveTheLimit", put("/open", std::string(901, 'b')), 413},
      {"ChunkedAboveTheLimit",
       "PUT /open HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(std::string(901, 'b'), 100),
       413},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(roundTrip(tc.request).status, tc.want);
  }
}

TEST_F(ServerTest, ConnectionsAreCappedInAllAndPerAddress) {
  ServerOptions opts;
  opts.maxConnections = 3;
  // Lower than the total, so each limit can be reached without the other: two from one address
  // fill its share while one place is still free.
  opts.maxConnectionsPerAddress = 2;
  start(opts);
  // A served request proves that the server counts the connection.
  auto served = [](RawClient& c) {
    if (!c.send(get("/"))) return false;
    auto r = c.read();
    return r && r->status == 200;
  };
  auto expectRefused = [](RawClient& c) {
    c.send(get("/"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(r->header("Retry-After"), "5");
    EXPECT_EQ(r->body, "Service Unavailable: too many connections\n");
    EXPECT_TRUE(c.closedByPeer());
  };
  // Held by pointer so that it can be destroyed in mid-test. The reset() further down is the
  // pointer's and closes the socket normally, not RawClient's own reset().
  auto first = std::make_unique<RawClient>(server_->port(), "127.0.0.1");
  RawClient second(server_->port(), "127.0.0.1");
  ASSERT_TRUE(served(*first));
  ASSERT_TRUE(served(second));
  {
    SCOPED_TRACE("third from one address");
    RawClient third(server_->port(), "127.0.0.1");
    expectRefused(third);
  }
  RawClient other(server_->port(), "127.0.0.2");
  EXPECT_TRUE(served(other));
  {
    SCOPED_TRACE("fourth in all");
    // This address has no connection yet, so only the total of three can be the reason for the
    // refusal.
    RawClient fourth(server_->port(), "127.0.0.3");
    expectRefused(fourth);
  }
  // A closed connection frees its place (the server notices the close a moment later).
  first.reset();
  bool again = false;
  // Tries for about a second. Each refused attempt closes its own connection at the end of the
  // round, so the attempts do not pile up.
  for (int i = 0; i < 50 && !again; ++i) {
    RawClient next(server_->port(), "127.0.0.1");
    again = served(next);
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(again);
}

// With reclaimIdle a new connection past a limit takes the place of the one that has waited
// longest for a request; one busy with a request keeps its place.
TEST_F(ServerTest, IdleConnectionsGiveTheirPlaceToNewOnes) {  // RFC 9112 9.5
  ServerOptions opts;
  opts.maxConnections = 3;
  opts.maxConnectionsPerAddress = 3;
  opts.reclaimIdle = true;
  start(opts);
  RawClient busy(server_->port());
  ASSERT_TRUE(busy.send(get("/slow")));
  RawClient older(server_->port());
  ASSERT_TRUE(older.send(get("/")));
  ASSERT_TRUE(older.read());  // then it waits for its next request
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  RawClient silent(server_->port());  // has never sent anything
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  RawClient first(server_->port());
  ASSERT_TRUE(first.send(get("/")));
  auto r = first.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(older.closedByPeer());
  RawClient second(server_->port());
  ASSERT_TRUE(second.send(get("/")));
  r = second.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(silent.closedByPeer());
  auto slow = busy.read();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 200);
}

TEST_F(ServerTest, IdleKeepAliveConnectionsAreClosed) {
  ServerOptions opts;
  opts.idleTimeout = std::chrono::seconds(1);
  start(opts);
  RawClient used(server_->port());
  ASSERT_TRUE(used.send(get("/")));
  ASSERT_TRUE(used.read());
  // Never sends anything, so the limit has to hold for a connection before its first request as
  // well as between requests.
  RawClient silent(server_->port());
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(used.closedByPeer(std::chrono::seconds(4)));
  EXPECT_TRUE(silent.closedByPeer(std::chrono::seconds(4)));
  // Both timeouts run at the same time, so the two waits together take about one second and not
  // two.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2500));
}

// A connection that never begins a request is closed without an answer; a request that
// stops coming is answered 408. The body is held to a rate, not to one deadline, so a slow but
// steady upload finishes long after the read timeout.
TEST_F(ServerTest, ReadDeadlineFollowsTheProgressOfTheBody) {  // RFC 9110 15.5.9
  using namespace std::chrono_literals;
  ServerOptions opts;
  opts.readTimeout = std::chrono::seconds(1);
  opts.minBodyRate = 1000;
  start(opts);
  const std::string head = "PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: 3000\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;
    std::size_t piece;  // then pieces of this many bytes, 0 for none
    std::chrono::milliseconds every;
    int want;
  };
  const Case cases[] = {
      {"SteadyAboveTheRate", head, 100, 80ms, 200},
      {"TrickleBelowTheRate", head, 10, 200ms, 408},
      {"StalledBody", head + std::string(10, 'a'), 0, 0ms, 408},
      {"StalledHead", "PUT /up HTTP/1.1\r\nHost: h\r\n", 0, 0ms, 408},
  };
  RawClient idle(server_->port());
  std::vector<std::future<std::optional<testing::RawResponse>>> answers;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const auto& tc : cases) {
    clients.push_back(std::make_unique<RawClient>(server_->port()));
    RawClient* c = clients.back().get();
    answers.push_back(std::async(std::launch::async, [c, &tc] {
      c->send(tc.first);
      for (std::size_t sent = 0; tc.piece > 0 && sent < 3000; sent += tc.piece) {
        std::this_thread::sleep_for(tc.every);
        if (!c->send(std::string(tc.piece, 'a'))) break;
      }
      return c->read();
    }));
  }
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closedByPeer(std::chrono::seconds(3)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto r = answers[i].get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cases[i].want) << r->statusLine;
    if (cases[i].want == 200) {
      EXPECT_EQ(r->body, std::string(3000, 'a'));
      continue;
    }
    EXPECT_EQ(r->statusLine, "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(r->body, "Request Timeout: the request did not arrive in time\n");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(clients[i]->closedByPeer());
  }
  // The steady upload took more than twice the read timeout; the others were cut soon after it.
  EXPECT_GT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(roundTrip(get("/")).status, 200);
}

TEST_F(ServerTest, ResetConnectionsDoNotDisturbOthers) {
  start();
  RawClient other(server_->port());
  {
    RawClient broken(server_->port());
    ASSERT_TRUE(broken.send("PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc"));
    // Cuts the connection while the server still waits for 97 bytes of the body.
    broken.reset();
  }
  {
    RawClient waiting(server_->port());
    ASSERT_TRUE(waiting.send(get("/slow")));
    // Here the request is complete, so the client is gone by the time the slow handler has its
    // answer.
    waiting.reset();
  }
  // This connection was open through both resets, and it still has to be served.
  ASSERT_TRUE(other.send(get("/")));
  auto r = other.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A shutdown closes the listener and the waiting connections at once, answers the request in
// progress (telling the client the connection ends) and only then lets run() end, without
// waiting out the rest of its grace.
TEST_F(ServerTest, ShutdownDrainsTheRequestInProgress) {
  HeldRequest held;
  start({}, held.handler());
  RawClient used(server_->port());
  ASSERT_TRUE(used.send(get("/")));
  ASSERT_TRUE(used.read());
  RawClient silent(server_->port());
  RawClient slow(server_->port());
  ASSERT_TRUE(slow.send(get("/held")));
  ASSERT_TRUE(held.began());

  constexpr auto kGrace = std::chrono::seconds(120);
  auto left = std::async(std::launch::async, [this, kGrace] { return server_->shutdown(kGrace); });
  EXPECT_TRUE(used.closedByPeer());
  EXPECT_TRUE(silent.closedByPeer());
  // The listener closes beside the idle connections, not necessarily before them: wait for it.
  const auto refusedBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (RawClient(server_->port()).connected() && std::chrono::steady_clock::now() < refusedBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(RawClient(server_->port()).connected());
  EXPECT_EQ(left.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "shutdown did not wait for the request in progress";

  held.release();
  auto r = slow.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(slow.closedByPeer());
  // Far less than the grace: shutdown ends when the last request is answered.
  ASSERT_EQ(left.wait_for(kGrace / 4), std::future_status::ready);
  EXPECT_EQ(left.get(), 0u);
  thread_.join();  // run() has ended by itself
  EXPECT_TRUE(runResult_);
}

// A request that outlasts the grace is given up and counted: shutdown returns while the handler
// is still held.
TEST_F(ServerTest, ShutdownGivesUpAfterTheGrace) {
  HeldRequest held;
  start({}, held.handler());
  RawClient slow(server_->port());
  ASSERT_TRUE(slow.send(get("/held")));
  ASSERT_TRUE(held.began());
  auto left = std::async(std::launch::async,
                         [this] { return server_->shutdown(std::chrono::milliseconds(100)); });
  const auto given = left.wait_for(std::chrono::seconds(30));
  held.release();
  ASSERT_EQ(given, std::future_status::ready) << "shutdown waited for the held request";
  EXPECT_EQ(left.get(), 1u);
}

TEST(ServerListen, ReportsTheBoundPortAndListenErrors) {
  Server first({.bindAddress = "localhost:0"}, echoHandler);
  ASSERT_TRUE(first.listen());
  ASSERT_NE(first.port(), 0);

  // first keeps its port for the whole test, so this address is sure to be taken.
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  Server second({.bindAddress = taken}, echoHandler);
  auto r = second.listen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "listen tcp " + taken + ": address already in use");

  Server noPort({.bindAddress = "127.0.0.1"}, echoHandler);
  auto np = noPort.listen();
  ASSERT_FALSE(np);
  EXPECT_EQ(np.error().text(), "listen tcp 127.0.0.1: missing port in address");

  // The address belongs to a block reserved for documentation, so this host should not own it and
  // the bind has to fail.
  Server foreign({.bindAddress = "198.51.100.1:0"}, echoHandler);
  auto fr = foreign.listen();
  ASSERT_FALSE(fr);
  EXPECT_EQ(fr.error().text(), "listen tcp 198.51.100.1:0: cannot assign requested address");
}

TEST(ServerRun, RefusesToRunBeforeListenAndStopsFromAnotherThread) {
  Server idle({.bindAddress = "127.0.0.1:0"}, echoHandler);
  // Returns an error at once instead of blocking, so it can be called on the test's own thread.
  auto notListening = idle.run();
  ASSERT_FALSE(notListening);
  EXPECT_EQ(notListening.error().text(), "http: server is not listening");

  Server s({.bindAddress = "127.0.0.1:0"}, echoHandler);
  ASSERT_TRUE(s.listen());
  auto done = std::async(std::launch::async, [&] { return s.run(); });
  // Gives run() time to start, so that stop() meets a running server.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.stop();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

}  // namespace
}  // namespace http
