#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "http/handler.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace rewrite {

// Appends to `out` what replaces one response block.
using BlockFunc = std::function<void(std::string& out, std::string_view block)>;

// Edits what the inner handler answers on its way to the real writer: the namespace
// declarations go into the multistatus start tag and every response block is replaced by what
// `perBlock` makes of it. Only edited text passes: bytes that may still belong to a start tag or
// a response block are held until the handler has written enough to decide, or has ended. The
// result is the same whatever pieces the handler writes in. Headers go straight into the real
// writer's map; the status goes with the first edited bytes and again at the end, so that a
// status set before anything was sent is the one the client gets. The handler's bytes are read
// where they are: only the few that are held, and the edited answer, are copied.
class responseWriter final : public http::ResponseWriter {
 public:
  responseWriter(http::ResponseWriter& real, std::string_view namespaceDecls,
                 const BlockFunc& perBlock)
      : real_(real), decls_(namespaceDecls), perBlock_(perBlock) {}

  http::Headers& header() override { return real_.header(); }
  void writeHeader(int code) override { status_ = code; }
  void write(std::string_view bytes) override;

  // Passes on what is still held and the final status; once, after the handler.
  void finish();

 private:
  // Passes `bytes`, in which every multistatus start tag is complete, through the namespace step
  // and the block step; `end` when nothing follows.
  void mark(std::string_view bytes, bool end);
  // The block step over `text`, the bytes through the namespace step that follow what is held.
  void edit(std::string_view text, bool end);
  // Passes on what is edited.
  void send();

  http::ResponseWriter& real_;
  std::string_view decls_;
  const BlockFunc& perBlock_;
  int status_ = 200;
  bool sent_ = false;
  std::string raw_;     // from the handler: the start of a tag that may be a multistatus one
  std::string marked_;  // a piece that has a multistatus start tag, with the declarations added
  std::string held_;    // through the namespace step, from where a response block may begin
  std::string out_;     // edited, to be passed on
};

// Where an element of one name was found: the start tag begins at `begin`, its content runs
// from `contentBegin` to `contentEnd`, and the end tag ends at `end`.
struct ElementSpan {
  std::size_t begin = 0;
  std::size_t contentBegin = 0;
  std::size_t contentEnd = 0;
  std::size_t end = 0;
};

// The first match at or after `from` of <[a-zA-Z0-9]*:?NAME.*?>(.*?)</[a-zA-Z0-9]*:?NAME>, the
// very match RE2 finds for that pattern (with (?s) unless `oneLine`: then no part of it but
// the text before the start tag crosses a line feed), found without a regular expression
// engine: listings run it once for every member.
std::optional<ElementSpan> FindElement(std::string_view text, std::size_t from,
                                       std::string_view name, bool oneLine);

// Where the start tag of a multistatus element is named: from its "<" to the end of its name.
struct TagSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The first match at or after `from` of (<[a-zA-Z0-9]*:?multistatus), the very match RE2 finds
// for that pattern (leftmost-first, greedy, on bytes), found without a regular expression
// engine: every byte of every rewritten answer passes through it. The greedy prefix makes a
// match end after ":multistatus" when that follows the run of name characters after the "<", and
// otherwise at the end of the last "multistatus" inside the run.
std::optional<TagSpan> FindMultistatus(std::string_view text, std::size_t from);

// The patterns that locate the pieces of an RFC 4918 multistatus document. They take element
// names literally, accept any prefix (or none) and are compiled once, with Latin-1 encoding so
// that they work on bytes whatever the document's encoding.
const RE2& rePropstat();
const RE2& reStatusOk();
const RE2& reProp();
const RE2& rePropClose();
const RE2& reResponseClose();

// Options shared by every pattern of the rewriting layer.
const RE2::Options& patternOptions();

// Appends to `out` the replacement of one match (the whole matched text).
using MatchFunc = std::function<void(std::string& out, std::string_view match)>;

// Appends `text` to `out` with every match of `re` replaced by what `fn` appends for it. Matches
// do not overlap: the scan resumes at the end of the previous match, and the text between
// matches is copied unchanged.
void replaceAll(const RE2& re, std::string_view text, std::string& out, const MatchFunc& fn);

// Appends `text` to `out` without the matches of `re`.
void removeAll(const RE2& re, std::string_view text, std::string& out);

// Whether `re` matches anywhere in `text`.
bool contains(const RE2& re, std::string_view text);

// Group 1 of the first href element of `block`; false when the block has none.
bool firstHref(std::string_view block, std::string_view& href);

// Appends `block` to `out` with `props` (complete property elements) placed before the prop end
// tag of every propstat whose status is 200 OK, or, when there is none, as a new 200 propstat
// before the response end tag.
void insertProps(std::string_view block, std::string_view props, std::string& out);

// Runs `handler` on `r` with `ctx` as its context, through a responseWriter over `w`: the
// multistatus start tag gets `namespaceDecls`, every response block becomes what `perBlock`
// makes of it, and the edited answer goes out as the handler writes it. The server frames the
// body, so a Content-Length the handler set is dropped.
void runFrame(http::Request& r, const core::Context& ctx, const http::Handler& handler,
              http::ResponseWriter& w, std::string_view namespaceDecls, const BlockFunc& perBlock);

}  // namespace rewrite
