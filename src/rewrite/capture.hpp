#pragma once

#include <re2/re2.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "http/handler.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace rewrite {

// Captures what the inner handler answers so that nothing reaches the client before the
// multistatus text has been edited. Headers go straight into the real writer's map, so those
// the handler sets (before or after its status) are part of the final answer.
class responseWriter final : public http::ResponseWriter {
 public:
  explicit responseWriter(http::ResponseWriter& real) : real_(real) {}

  http::Headers& header() override { return real_.header(); }
  void writeHeader(int code) override { status = code; }
  void write(std::string_view bytes) override { buffer.append(bytes); }

  std::string buffer;
  int status = 200;

 private:
  http::ResponseWriter& real_;
};

// The patterns that locate the pieces of an RFC 4918 multistatus document. They take element
// names literally, accept any prefix (or none) and are compiled once, with Latin-1 encoding so
// that they work on bytes whatever the document's encoding.
const RE2& reMultistatus();
const RE2& reResponse();
const RE2& reHref();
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

// Appends to `out` what replaces one response block.
using BlockFunc = std::function<void(std::string& out, std::string_view block)>;

// Runs `handler` into a buffer on a copy of `r` that carries `ctx`, adds `namespaceDecls` to the
// multistatus start tag, replaces every response block by what `perBlock` makes of it, and sends
// the handler's status with the edited body and a Content-Length that matches it.
void runFrame(http::Request& r, const core::Context& ctx, const http::Handler& handler,
              http::ResponseWriter& w, std::string_view namespaceDecls, const BlockFunc& perBlock);

}  // namespace rewrite
