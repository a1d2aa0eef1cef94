/*
 * Tests the rewriting of multistatus answers: runFrame runs a handler, puts namespace declarations
 * after multistatus element names and hands each response block to a callback, while the helpers
 * find elements and insert properties. The first tests fix single behaviours with written-out
 * answers. The later ones compare FindElement and FindMultistatus with RE2 patterns on generated
 * text, and then the frame, fed in arbitrary cuts, with editedWhole, which makes the same edit on
 * the complete text. editedWhole itself uses FindElement, so when both fail, look at the finder
 * first.
 */
#include "rewrite/capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "http/response.hpp"
#include "unit/rewrite/fake_backend.hpp"

namespace rewrite {
namespace {

using ::testing::ElementsAre;
using testing::fixedHandler;

constexpr std::string_view kDecls = "xmlns:X=\"urn:x\"";

// Runs the frame with an identity per-block function that records the blocks it was given.
struct FrameRun {
  http::BufferedResponse w;
  std::vector<std::string> blocks;

  // The callback captures this and adds to blocks without clearing it, so a second run on the same
  // object would add to the first. The tests make a new FrameRun for each answer.
  void run(const http::Handler& handler, const core::Context& ctx = {}) {
    http::Request r;
    r.method = "PROPFIND";
    runFrame(r, ctx, handler, w, kDecls, [this](std::string& out, std::string_view block) {
      blocks.emplace_back(block);
      out.append(block);
    });
  }
};

// The handler sets the content type after the status and it still has to arrive, so the frame
// cannot send the headers as soon as writeHeader is called. The declarations land directly after
// the element name, before the attributes that were already there.
TEST(Frame, SendsStatusAndHeadersSetAfterStatus) {
  FrameRun f;
  f.run([](http::ResponseWriter& w, http::Request&) {
    w.writeHeader(207);
    w.header().set("Content-Type", "application/xml; charset=\"utf-8\"");
    w.write("<?xml version=\"1.0\"?>\n<multistatus xmlns=\"DAV:\">");
    w.write("<response><href>/a/</href></response></multistatus>");
  });
  const std::string want =
      "<?xml version=\"1.0\"?>\n<multistatus xmlns:X=\"urn:x\" xmlns=\"DAV:\">"
      "<response><href>/a/</href></response></multistatus>";
  EXPECT_EQ(f.w.status(), 207);
  EXPECT_EQ(f.w.headers().get("Content-Type"), "application/xml; charset=\"utf-8\"");
  EXPECT_EQ(f.w.body(), want);
}

TEST(Frame, NoStatusSetGives200) {
  FrameRun f;
  f.run(fixedHandler(0, "<multistatus></multistatus>"));
  EXPECT_EQ(f.w.status(), 200);
}

// Nothing is written between the two calls, so the status is still open and the later one replaces
// the 500.
TEST(Frame, LastStatusWins) {
  FrameRun f;
  f.run([](http::ResponseWriter& w, http::Request&) {
    w.writeHeader(500);
    w.writeHeader(207);
  });
  EXPECT_EQ(f.w.status(), 207);
}

// The body changes length on the way; the server frames what is sent.
TEST(Frame, DropsTheHandlersContentLength) {
  FrameRun f;
  f.run([](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Length", "3");
    w.writeHeader(207);
    w.write("<D:multistatus xmlns:D=\"DAV:\"></D:multistatus>");
  });
  const std::string want = "<D:multistatus xmlns:X=\"urn:x\" xmlns:D=\"DAV:\"></D:multistatus>";
  EXPECT_EQ(f.w.body(), want);
  EXPECT_FALSE(f.w.headers().has("Content-Length"));
}

// The text has neither a multistatus nor a response element, so both editing steps leave it alone.
// The headers set by WriteError must survive too, and the callback must not have been called.
TEST(Frame, PlainErrorPassesThroughUnchanged) {
  FrameRun f;
  f.run([](http::ResponseWriter& w, http::Request&) {
    http::WriteError(w, 404, "404 Not Found: calendar not found");
  });
  EXPECT_EQ(f.w.status(), 404);
  EXPECT_EQ(f.w.body(), "404 Not Found: calendar not found\n");
  EXPECT_EQ(f.w.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(f.w.headers().get("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(f.blocks.empty());
}

TEST(Frame, EmptyBodyKeepsItsStatus) {
  FrameRun f;
  f.run(fixedHandler(204, ""));
  EXPECT_EQ(f.w.status(), 204);
  EXPECT_EQ(f.w.body(), "");
}

// While the handler runs, the client gets edited blocks as they are complete, and nothing that
// might still be part of a start tag or a block.
TEST(Frame, OnlyEditedBytesReachTheClientWhileTheHandlerRuns) {
  http::BufferedResponse w;
  http::Request r;
  std::vector<std::string> seen;
  runFrame(
      r, {},
      [&](http::ResponseWriter& inner, http::Request&) {
        inner.writeHeader(207);
        // The pieces cut the multistatus tag, a closing response tag and the second block, so each
        // write ends at a point where the frame has to decide what it can let go.
        for (const char* piece : {"<multi", "status>", "<response>1</resp", "onse><response>2",
                                  "</response></multistatus>"}) {
          inner.write(piece);
          seen.push_back(w.body());
        }
      },
      w, kDecls, [](std::string& out, std::string_view) { out.append("[b]"); });
  // The start tag is complete after the second write but appears only with the first finished
  // block, in the fourth. After the fifth write both blocks are out while the closing multistatus
  // tag is still held; it follows once the handler has returned.
  EXPECT_THAT(seen, ElementsAre("", "", "", "<multistatus xmlns:X=\"urn:x\">[b]",
                                "<multistatus xmlns:X=\"urn:x\">[b][b]"));
  EXPECT_EQ(w.body(), "<multistatus xmlns:X=\"urn:x\">[b][b]</multistatus>");
  EXPECT_EQ(w.status(), 207);
}

// Whatever pieces the answer comes in, the edited answer and the blocks are those of the whole.
TEST(Frame, PiecesGiveTheSameAnswerAsTheWhole) {
  // The element name only has to begin with "response" to open a block. The description after the
  // second block therefore opens the third one, which runs on to the closing tag after /c/. The
  // description inside the first block does not end it, because a closing tag must be exactly
  // "response" after its prefix. That gives three blocks, and the multistatus element inside the
  // third gets the declarations as well.
  const std::string body =
      "<?xml version=\"1.0\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n"
      "<D:response><D:href>/a/</D:href><D:responsedescription>x</D:responsedescription>"
      "</D:response>\n<response>\n<href>/b/</href>\n</response><D:responsedescription>"
      "<multistatus/></D:responsedescription>\n<D:response><D:href>/c/</D:href></D:response>"
      "</D:multistatus>\n";
  FrameRun whole;
  whole.run(fixedHandler(207, body));
  // A size of 1 cuts between all bytes, while 64 often puts several tags into one write. Blocks
  // are compared as well as the body, so the callback must never see a partial block.
  for (std::size_t size : {1u, 2u, 3u, 7u, 16u, 64u}) {
    SCOPED_TRACE(size);
    FrameRun pieces;
    pieces.run([&](http::ResponseWriter& w, http::Request&) {
      w.writeHeader(207);
      for (std::size_t i = 0; i < body.size(); i += size) w.write(body.substr(i, size));
    });
    EXPECT_EQ(pieces.w.body(), whole.w.body());
    EXPECT_EQ(pieces.blocks, whole.blocks);
  }
  EXPECT_EQ(whole.blocks.size(), 3u);
}

TEST(Frame, HandlerSeesTheRequestWithTheGivenContext) {
  http::BufferedResponse w;
  http::Request r;
  r.method = "PROPFIND";
  r.path = "/alice/";
  r.body = "<propfind xmlns=\"DAV:\"><allprop/></propfind>";
  r.headers.set("Depth", "1");
  core::Context ctx = core::Context{}.withPrincipal("/alice/");
  http::Request seen;
  // The handler gets a request of its own that carries the given context, with method, path, body
  // and headers the same. The caller's request must stay as it was, which the last check confirms
  // by its missing principal.
  runFrame(
      r, ctx, [&](http::ResponseWriter&, http::Request& inner) { seen = inner; }, w, kDecls,
      [](std::string& out, std::string_view block) { out.append(block); });
  EXPECT_EQ(seen.ctx.principal, "/alice/");
  EXPECT_EQ(seen.body, r.body);
  EXPECT_EQ(seen.method, "PROPFIND");
  EXPECT_EQ(seen.path, "/alice/");
  EXPECT_EQ(seen.headers.get("Depth"), "1");
  EXPECT_FALSE(r.ctx.principal.has_value());
}

struct NamespaceCase {
  const char* name;
  const char* body;
  const char* want;
};

class NamespaceStep : public ::testing::TestWithParam<NamespaceCase> {};

TEST_P(NamespaceStep, DeclarationsFollowTheElementName) {
  FrameRun f;
  f.run(fixedHandler(207, GetParam().body));
  EXPECT_EQ(f.w.body(), GetParam().want);
}

// The rows vary what follows the name: attributes, a closing bracket or a self-closing slash. Text
// before the element, such as the XML declaration, stays in front, and a body without the element
// passes through unchanged even with status 207.
INSTANTIATE_TEST_SUITE_P(
    Cases, NamespaceStep,
    ::testing::Values(
        NamespaceCase{"DefaultNamespace", "<multistatus xmlns=\"DAV:\"></multistatus>",
                      "<multistatus xmlns:X=\"urn:x\" xmlns=\"DAV:\"></multistatus>"},
        NamespaceCase{"Prefixed", "<D:multistatus xmlns:D=\"DAV:\">\n</D:multistatus>",
                      "<D:multistatus xmlns:X=\"urn:x\" xmlns:D=\"DAV:\">\n</D:multistatus>"},
        NamespaceCase{"NoAttributes", "<multistatus>\n</multistatus>",
                      "<multistatus xmlns:X=\"urn:x\">\n</multistatus>"},
        NamespaceCase{"XmlDeclarationKept",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<d:multistatus "
                      "xmlns:d=\"DAV:\"/>",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<d:multistatus "
                      "xmlns:X=\"urn:x\" xmlns:d=\"DAV:\"/>"},
        NamespaceCase{"NotMultistatus", "Not found\n", "Not found\n"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(Frame, EveryResponseBlockGoesThroughThePerBlockFunction) {
  FrameRun f;
  const std::string body =
      "<D:multistatus xmlns:D=\"DAV:\">\n"
      "<D:response>\n<D:href>/a/</D:href>\n</D:response>\n"
      "<D:response xmlns:Q=\"urn:q\"><D:href>/a/b.ics</D:href></D:response>\n"
      "</D:multistatus>";
  f.run(fixedHandler(207, body));
  // A block reaches the callback with its own start and end tags, attributes and line feeds
  // included, but without the white space around it.
  EXPECT_THAT(f.blocks, ElementsAre("<D:response>\n<D:href>/a/</D:href>\n</D:response>",
                                    "<D:response xmlns:Q=\"urn:q\"><D:href>/a/b.ics</D:href>"
                                    "</D:response>"));
}

// The callback replaces each block with a short mark, so whatever else remains in the output is
// text the frame copied from between and around the blocks.
TEST(Frame, TextBetweenBlocksIsKept) {
  http::BufferedResponse w;
  http::Request r;
  runFrame(r, {},
           fixedHandler(207,
                        "<multistatus>\n <response>1</response>\n <response>2</response>\n"
                        "</multistatus>\n"),
           w, kDecls, [](std::string& out, std::string_view) { out.append("[b]"); });
  EXPECT_EQ(w.body(), "<multistatus xmlns:X=\"urn:x\">\n [b]\n [b]\n</multistatus>\n");
}

TEST(Frame, CapturedBytesAreKeptExactly) {
  // Latin-1 matching works on bytes: invalid UTF-8 and NUL bytes pass unchanged.
  std::string block = "<response>\xff\xfe";
  // The NUL is added as a single character because appending a string literal would stop at it.
  block.push_back('\0');
  block += "\xc3(\n</response>";
  FrameRun f;
  f.run(fixedHandler(207, "<multistatus>" + block + "</multistatus>"));
  EXPECT_EQ(f.w.body(), "<multistatus xmlns:X=\"urn:x\">" + block + "</multistatus>");
  EXPECT_THAT(f.blocks, ElementsAre(block));
}

TEST(ReplaceAll, ScansWithoutOverlapAndAdvancesPastEmptyMatches) {
  auto bracket = [](std::string& out, std::string_view m) {
    out.append("[").append(m).append("]");
  };
  std::string out;
  // After the match at the start, the search goes on at its end, so the "aba" that overlaps it is
  // not found; "bab-" is copied and the last one is matched.
  replaceAll(RE2("aba", patternOptions()), "ababab-aba", out, bracket);
  EXPECT_EQ(out, "[aba]bab-[aba]");
  out.clear();
  // An empty match is reported and then one byte is copied, which keeps the loop moving. In "baac"
  // that gives an empty match before b, then "aa", then an empty one before c. The end of the text
  // gives no further match.
  replaceAll(RE2("a*", patternOptions()), "baac", out, bracket);
  EXPECT_EQ(out, "[]b[aa][]c");
}

TEST(FirstHref, TakesTheFirstOneLineHref) {
  std::string_view href;
  // The text comes back raw: percent escapes, entities and the spaces around the path are left for
  // the caller to deal with. An href whose content contains a line feed does not count, and
  // neither does a block without one.
  ASSERT_TRUE(firstHref("<response><D:href>/a/%20b/</D:href><href>/x/</href></response>", href));
  EXPECT_EQ(href, "/a/%20b/");
  ASSERT_TRUE(firstHref("<response><href xmlns=\"DAV:\">  /a&amp;b/ </href></response>", href));
  EXPECT_EQ(href, "  /a&amp;b/ ");
  EXPECT_FALSE(firstHref("<response><href>\n/a/\n</href></response>", href));
  EXPECT_FALSE(firstHref("<response><status>HTTP/1.1 404 Not Found</status></response>", href));
}

// The block is the whole response element before the change and want the same element afterwards;
// the inserted text is the same short marker in each case.
struct InsertCase {
  const char* name;
  const char* block;
  const char* want;
};

class InsertProps : public ::testing::TestWithParam<InsertCase> {};

TEST_P(InsertProps, PlacesPropsInEvery200Propstat) {
  std::string out;
  insertProps(GetParam().block, "<P/>", out);
  EXPECT_EQ(out, GetParam().want);
}

// The marker goes directly before the closing prop tag of each propstat whose status is exactly
// "HTTP/1.1 200 OK". If there is none, a new propstat is added before the closing response tag. It
// declares the DAV: namespace itself, since the surrounding elements may use a prefix and leave
// unprefixed names without a namespace. The row with "200 Ok" shows that the comparison is
// case-sensitive: that propstat is left alone and a new one is added.
INSTANTIATE_TEST_SUITE_P(
    Cases, InsertProps,
    ::testing::Values(
        InsertCase{"Unprefixed",
                   "<response><href>/a/</href><propstat><prop><displayname>A</displayname>"
                   "</prop><status>HTTP/1.1 200 OK</status></propstat></response>",
                   "<response><href>/a/</href><propstat><prop><displayname>A</displayname>"
                   "<P/></prop><status>HTTP/1.1 200 OK</status></propstat></response>"},
        InsertCase{"PrefixedWithLineBreaks",
                   "<D:response>\n  <D:href>/a/</D:href>\n  <D:propstat>\n    <D:prop>\n"
                   "      <D:resourcetype/>\n    </D:prop>\n"
                   "    <D:status>HTTP/1.1 200 OK</D:status>\n  </D:propstat>\n</D:response>",
                   "<D:response>\n  <D:href>/a/</D:href>\n  <D:propstat>\n    <D:prop>\n"
                   "      <D:resourcetype/>\n    <P/></D:prop>\n"
                   "    <D:status>HTTP/1.1 200 OK</D:status>\n  </D:propstat>\n</D:response>"},
        InsertCase{"Only404GetsNewPropstatAtTheEnd",
                   "<D:response><D:href>/a/</D:href><D:propstat><D:prop><D:x/></D:prop>"
                   "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>",
                   "<D:response><D:href>/a/</D:href><D:propstat><D:prop><D:x/></D:prop>"
                   "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>"
                   "<propstat xmlns=\"DAV:\"><prop><P/></prop>"
                   "<status>HTTP/1.1 200 OK</status></propstat></D:response>"},
        InsertCase{"NoPropstatAtAll", "<response><href>/a/</href></response>",
                   "<response><href>/a/</href><propstat xmlns=\"DAV:\"><prop><P/></prop>"
                   "<status>HTTP/1.1 200 OK</status></propstat></response>"},
        InsertCase{"Two200PropstatsBothGetIt",
                   "<response><propstat><prop><a/></prop><status>HTTP/1.1 200 OK</status>"
                   "</propstat><propstat><prop><b/></prop><status>HTTP/1.1 200 OK</status>"
                   "</propstat></response>",
                   "<response><propstat><prop><a/><P/></prop><status>HTTP/1.1 200 OK</status>"
                   "</propstat><propstat><prop><b/><P/></prop><status>HTTP/1.1 200 OK</status>"
                   "</propstat></response>"},
        InsertCase{"Only200OfMixedGetsIt",
                   "<response><propstat><prop><a/></prop><status>HTTP/1.1 200 OK</status>"
                   "</propstat><propstat><prop><b/></prop><status>HTTP/1.1 404 Not Found"
                   "</status></propstat></response>",
                   "<response><propstat><prop><a/><P/></prop><status>HTTP/1.1 200 OK</status>"
                   "</propstat><propstat><prop><b/></prop><status>HTTP/1.1 404 Not Found"
                   "</status></propstat></response>"},
        InsertCase{"StatusTextMustBeExact",
                   "<response><propstat><prop><a/></prop><status>HTTP/1.1 200 Ok</status>"
                   "</propstat></response>",
                   "<response><propstat><prop><a/></prop><status>HTTP/1.1 200 Ok</status>"
                   "</propstat><propstat xmlns=\"DAV:\"><prop><P/></prop>"
                   "<status>HTTP/1.1 200 OK</status></propstat></response>"},
        InsertCase{"AttributesOnTags",
                   "<d:response xmlns:d=\"DAV:\"><d:propstat a=\"1\"><d:prop b=\"2\"><d:c/>"
                   "</d:prop><d:status c=\"3\">HTTP/1.1 200 OK</d:status></d:propstat>"
                   "</d:response>",
                   "<d:response xmlns:d=\"DAV:\"><d:propstat a=\"1\"><d:prop b=\"2\"><d:c/><P/>"
                   "</d:prop><d:status c=\"3\">HTTP/1.1 200 OK</d:status></d:propstat>"
                   "</d:response>"}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace rewrite

namespace rewrite {
namespace {

// The element finder gives exactly the matches of the patterns it stands for: checked against
// RE2 on every cut of documents made of the pieces that matter (tags of similar names, prefixes,
// attributes, line feeds, stray brackets).
TEST(FindElement, MatchesWhatTheRegularExpressionMatches) {
  // The (?s) flag lets a block run over several lines. The href pattern lacks it, so there neither
  // the start tag nor the content may contain a line feed.
  const RE2 blockRe("(?s)<[a-zA-Z0-9]*:?response.*?>.*?</[a-zA-Z0-9]*:?response>",
                    patternOptions());
  const RE2 hrefRe("<[a-zA-Z0-9]*:?href.*?>(.*?)</[a-zA-Z0-9]*:?href>", patternOptions());
  const std::vector<std::string> pieces = {"<D:response>",
                                           "</D:response>",
                                           "<response a=\"1\">",
                                           "</response>",
                                           "<Xresponse>",
                                           "</X:response>",
                                           "<D:responsedescription>",
                                           "</D:responsedescription>",
                                           "<D:href>",
                                           "</D:href>",
                                           "<href>",
                                           "</href>",
                                           "<D:hrefx>",
                                           "</Dhref>",
                                           "\n",
                                           "x",
                                           ">",
                                           "<",
                                           "</",
                                           "<D:",
                                           ":response>",
                                           "<responseresponse>",
                                           "</D:Xresponse>",
                                           "</ D:response>",
                                           "<D:response",
                                           "</D:response",
                                           "<D:href",
                                           "</href",
                                           "href",
                                           "response",
                                           " ",
                                           ":"};
  // The seed is fixed, so the same documents come up on each run and a failure can be repeated.
  // The arithmetic is meant to wrap at 32 bits. The shift drops the lowest bits, which repeat
  // after very few steps in this kind of generator and would make the choice of pieces regular.
  std::uint32_t seed = 12345;
  const auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % 1000003u;
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const std::size_t n = 1 + next() % 12;
    for (std::size_t i = 0; i < n; ++i) text += pieces[next() % pieces.size()];
    // The start position runs up to and including the end of the text, so a search with nothing
    // left to look at is covered too.
    for (std::size_t from = 0; from <= text.size(); ++from) {
      SCOPED_TRACE(::testing::PrintToString(text) + " from " + std::to_string(from));
      re2::StringPiece groups[2];
      const re2::StringPiece whole(text.data(), text.size());
      // Only the whole match is asked for here, so groups[1] is filled just by the href search
      // below, which asks for two.
      const bool block = blockRe.Match(whole, from, text.size(), RE2::UNANCHORED, groups, 1);
      // The last argument is false for the pattern that may cross lines and true for the one that
      // may not.
      const auto found = FindElement(text, from, "response", false);
      ASSERT_EQ(found.has_value(), block);
      if (block) {
        // RE2 returns pieces that point into the text, so subtracting its start gives the offset
        // to compare with. This is done only after a match, as the groups mean nothing otherwise.
        EXPECT_EQ(found->begin, static_cast<std::size_t>(groups[0].data() - text.data()));
        EXPECT_EQ(found->end - found->begin, groups[0].size());
      }
      const bool href = hrefRe.Match(whole, from, text.size(), RE2::UNANCHORED, groups, 2);
      const auto link = FindElement(text, from, "href", true);
      ASSERT_EQ(link.has_value(), href);
      if (href) {
        EXPECT_EQ(link->begin, static_cast<std::size_t>(groups[0].data() - text.data()));
        EXPECT_EQ(link->end - link->begin, groups[0].size());
        // For a link the content between the tags has to agree as well, since it can be empty or
        // hold further brackets.
        EXPECT_EQ(link->contentBegin, static_cast<std::size_t>(groups[1].data() - text.data()));
        EXPECT_EQ(link->contentEnd - link->contentBegin, groups[1].size());
      }
    }
  }
}

}  // namespace
}  // namespace rewrite

namespace rewrite {
namespace {

// The pattern ends with the element name and does not ask for a closing bracket, so a tag cut off
// after its name still matches. The object is static, so it is compiled once for the many
// thousands of searches made below.
const RE2& multistatusPattern() {
  static const RE2 re("(<[a-zA-Z0-9]*:?multistatus)", patternOptions());
  return re;
}

// Checks the scanner against the pattern from every position of `text`.
void expectSameMatches(const std::string& text) {
  for (std::size_t from = 0; from <= text.size(); ++from) {
    SCOPED_TRACE(::testing::PrintToString(text) + " from " + std::to_string(from));
    re2::StringPiece m;
    const bool want = multistatusPattern().Match(re2::StringPiece(text.data(), text.size()), from,
                                                 text.size(), RE2::UNANCHORED, &m, 1);
    const auto got = FindMultistatus(text, from);
    // Stops here when the two disagree on whether there is a match, because got may hold nothing
    // to read.
    ASSERT_EQ(got.has_value(), want);
    if (want) {
      EXPECT_EQ(got->begin, static_cast<std::size_t>(m.data() - text.data()));
      EXPECT_EQ(got->end - got->begin, m.size());
    }
  }
}

// The text is a std::string because one row contains a NUL byte.
struct ScanCase {
  const char* name;
  std::string text;
};

// GoogleTest finds this by its name and prints just the case name, instead of text that may hold
// bytes that are not valid UTF-8.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class FindMultistatusCase : public ::testing::TestWithParam<ScanCase> {};

// The greedy prefix, colons and repeated names decide where a match ends.
TEST_P(FindMultistatusCase, MatchesWhatTheRegularExpressionMatches) {
  expectSameMatches(GetParam().text);
}

// The prefix takes as many letters and digits as it can. In "<multistatusmultistatus>" it takes
// the first name, so the match ends after the second. In "<multistatusXmultistatus:multistatus y>"
// it takes the whole run, and the name after the colon ends the match. Only one colon may come
// before the name: "<a:b:multistatus>" does not match, while "<amultistatus:b:multistatus>"
// matches just up to its first colon.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindMultistatusCase,
    ::testing::Values(
        ScanCase{"Plain", "<multistatus>"},
        ScanCase{"Prefixed", "<?xml?>\n<D:multistatus xmlns:D=\"DAV:\">"},
        ScanCase{"ColonWithoutPrefix", "<:multistatus>"},
        ScanCase{"TwoInOneRunEndsAfterTheLast", "<multistatusmultistatus>"},
        ScanCase{"LettersBetweenEndAfterTheLast", "<amultistatusbmultistatusc x>"},
        ScanCase{"ColonNameAfterTheRunWins", "<multistatusXmultistatus:multistatus y>"},
        ScanCase{"SecondColonStopsIt", "<a:b:multistatus>"},
        ScanCase{"SecondColonAfterANameInTheRun", "<amultistatus:b:multistatus>"},
        ScanCase{"ColonThenLetters", "<a:xmultistatus>"},
        ScanCase{"NoAngle", "multistatus D:multistatus :multistatus"},
        ScanCase{"SpaceOrSlashAfterAngle", "< multistatus></D:multistatus>"},
        ScanCase{"AngleInsideTheRun", "<<D:multistatus <a<multistatus"},
        ScanCase{"SeveralTags", "<D:multistatus><E:multistatus/>x<multistatus"},
        ScanCase{"Truncated", "<D:multistatu"}, ScanCase{"TruncatedAfterColon", "<D:"},
        ScanCase{"NonNameBytes",
                 std::string("<\xe9multistatus <a\xe9:multistatus <a:") + '\0' + "multistatus"},
        ScanCase{"LongRuns", "x" + std::string(40, 'a') + ":multistatus<" +
                                 [] {
                                   // Thirty names without a gap make one run, followed by two more
                                   // after colons; the match takes in the first colon and the name
                                   // behind it but cannot pass the second.
                                   std::string r;
                                   for (int i = 0; i < 30; ++i) r += "multistatus";
                                   return r;
                                 }() +
                                 ":multistatus:multistatus"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Documents made of the pieces that matter, cut anywhere.
TEST(FindMultistatus, MatchesOnDocumentsOfRandomPieces) {
  // Half names such as "multi" and "status" can join up into a full name, and the byte 0xe9 breaks
  // a run because it is neither an ASCII letter nor a digit.
  const std::vector<std::string> pieces = {
      "<",   "multistatus",  ":",    "D", "x", ">", " ", "/", "multi", "status",
      "<D:", ":multistatus", "\xe9", "0"};
  std::uint32_t seed = 2024;
  const auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % 1000003u;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t n = 1 + next() % 10;
    // Up to ten pieces are joined, and each text is then searched from all its positions, so
    // starts in the middle of a tag or name are covered.
    for (std::size_t i = 0; i < n; ++i) text += pieces[next() % pieces.size()];
    expectSameMatches(text);
  }
}

// The whole edit of the frame, done the plain way on the whole answer: the pattern's matches get
// the declarations, then every block is bracketed.
std::string editedWhole(const std::string& body) {
  std::string marked;
  // The matched name is written back with the declarations after it, and whatever followed the
  // name in the body comes next.
  replaceAll(multistatusPattern(), body, marked, [](std::string& out, std::string_view tag) {
    out.append(tag).append(" ").append(kDecls);
  });
  std::string out;
  std::size_t pos = 0;
  // The blocks are looked for in the text that already has its declarations, so a multistatus
  // element inside a block shows up there edited. The order matters because the frame's callback
  // sees blocks in that form too. Each search starts at the end of the last block, so blocks do
  // not overlap.
  while (const auto block = FindElement(marked, pos, "response", false)) {
    out.append(marked, pos, block->begin - pos);
    out.append("[").append(marked, block->begin, block->end - block->begin).append("]");
    pos = block->end;
  }
  return out.append(marked, pos);
}

// Start tags and blocks cut across writes of every size give the answer of the whole.
TEST(Frame, AnyCutGivesTheEditOfTheWhole) {
  // Some pieces touch both edits at once: "<responsemultistatus x>" opens a block and also ends in
  // a multistatus name, so it gets the declarations inside its own tag. The run of 1500 letters
  // makes tags and blocks long enough to stay open over many writes.
  const std::vector<std::string> pieces = {"<D:multistatus xmlns:D=\"DAV:\">",
                                           "<multistatusmultistatus>",
                                           "<a:b:multistatus>",
                                           "<:multistatus",
                                           "</D:multistatus>",
                                           "<D:response>",
                                           "</D:response>",
                                           "<response a=\"1\">",
                                           "</response>",
                                           "<D:href>/a/</D:href>",
                                           "<responsemultistatus x>",
                                           "multistatus",
                                           "response",
                                           "<",
                                           "</",
                                           ":",
                                           ">",
                                           "x",
                                           "\n",
                                           std::string(1500, 'y')};
  std::uint32_t seed = 77;
  const auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % 1000003u;
  };
  for (int round = 0; round < 1500; ++round) {
    std::string body;
    const std::size_t n = 1 + next() % 30;
    for (std::size_t i = 0; i < n; ++i) body += pieces[next() % pieces.size()];
    // Short writes, or long ones that leave a long block open across them.
    const std::size_t longest = round % 2 == 0 ? 40 : 4000;
    std::vector<std::size_t> cuts;
    // The first cut is at 0 and each step is at least 1, so the positions rise strictly and no
    // write is empty. The body has at least one piece, so there is at least one cut.
    for (std::size_t at = 0; at < body.size(); at += 1 + next() % longest) cuts.push_back(at);
    SCOPED_TRACE(::testing::PrintToString(body) + " cuts " + ::testing::PrintToString(cuts));
    http::BufferedResponse w;
    http::Request r;
    runFrame(
        r, {},
        [&](http::ResponseWriter& inner, http::Request&) {
          for (std::size_t i = 0; i < cuts.size(); ++i) {
            // The last piece runs to the end of the body, so the writes together give exactly the
            // whole text.
            const std::size_t end = i + 1 < cuts.size() ? cuts[i + 1] : body.size();
            inner.write(std::string_view(body).substr(cuts[i], end - cuts[i]));
          }
        },
        w, kDecls,
        [](std::string& out, std::string_view block) {
          out.append("[").append(block).append("]");
        });
    // The body is checked after runFrame has returned, when the text held back has been sent as
    // well. A block that was opened and never closed must come out without brackets, just as
    // editedWhole leaves it.
    ASSERT_EQ(w.body(), editedWhole(body));
  }
}

}  // namespace
}  // namespace rewrite
