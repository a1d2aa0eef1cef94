#include "rewrite/capture.hpp"

#include <string.h>

#include <algorithm>
#include <string>
#include <utility>

namespace rewrite {

namespace {

constexpr std::string_view kNewPropstatOpen = "<propstat xmlns=\"DAV:\"><prop>";
constexpr std::string_view kNewPropstatClose = "</prop><status>HTTP/1.1 200 OK</status></propstat>";

RE2::Options makeOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

// The first match of `re` in text[pos, end), with up to `n` submatches (group 0 first).
bool findFrom(const RE2& re, std::string_view text, size_t pos, re2::StringPiece* groups, int n) {
  return re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  groups, n);
}

std::string_view view(const re2::StringPiece& p) { return {p.data(), p.size()}; }

}  // namespace

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::size_t nameRunEnd(std::string_view text, std::size_t at) {
  while (at < text.size() && isNameChar(text[at])) ++at;
  return at;
}

// A start tag name part [a-zA-Z0-9]*:?NAME whose run of name characters starts at `at`. Returns
// the end of the run (where the tag's ">" is looked for), or npos. Which of the two spellings the
// pattern takes for a name that fits both gives the same match: nothing between the run and NAME
// can be a ">".
std::size_t tagName(std::string_view text, std::size_t at, std::string_view name) {
  const std::size_t run = nameRunEnd(text, at);
  const std::string_view letters = text.substr(at, run - at);
  const std::string_view rest = text.substr(run);
  if (letters.find(name) != std::string_view::npos) return run;
  if (rest.starts_with(':') && rest.substr(1).starts_with(name)) return run;
  return std::string_view::npos;
}

// Where the run of name characters that ends at `at` begins.
std::size_t nameRunBegin(std::string_view text, std::size_t at) {
  while (at > 0 && isNameChar(text[at - 1])) --at;
  return at;
}

// Where `needle` first occurs in `text` at or after `from`, or npos. memmem skips ahead where a
// plain search stops at every byte that equals the needle's first.
std::size_t findText(std::string_view text, std::string_view needle, std::size_t from) {
  const void* at = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

// The first end tag </[a-zA-Z0-9]*:?NAME> whose "<" is at or after `from`: where its "<" is and
// where it ends, or npos twice. Every such tag ends in NAME and ">", with only name characters
// (or those, a colon and nothing more) between its "</" and NAME, so each "NAME>" ends at most
// one of them, and the tags come in the order of these places.
std::pair<std::size_t, std::size_t> endTag(std::string_view text, std::size_t from,
                                           std::string_view closing) {
  constexpr auto npos = std::string_view::npos;
  for (std::size_t at = findText(text, closing, from); at != npos;
       at = findText(text, closing, at + 1)) {
    std::size_t runBegin = nameRunBegin(text, at);
    if (runBegin == at && at > 0 && text[at - 1] == ':') runBegin = nameRunBegin(text, at - 1);
    if (runBegin >= from + 2 && text[runBegin - 2] == '<' && text[runBegin - 1] == '/')
      return {runBegin - 2, at + closing.size()};
  }
  return {npos, npos};
}

constexpr std::string_view kMultistatus = "multistatus";
constexpr std::string_view kResponse = "response";

// How much of a new piece is joined at first to the held start of a block to find its end.
constexpr std::size_t kJoinBytes = 1024;

// Where the name characters and colons from `at` end: the most a multistatus start tag's name
// can take after its "<".
std::size_t tagRunEnd(std::string_view text, std::size_t at) {
  while (at < text.size() && (isNameChar(text[at]) || text[at] == ':')) ++at;
  return at;
}

// Where the bytes begin that may be part of a multistatus start tag still to come: a match holds
// one "<", its first byte, then only name characters and colons, so only a last "<" with no
// other byte after it can begin one that is not complete.
std::size_t undecidedTagBegin(std::string_view text) {
  const std::size_t lt = text.rfind('<');
  if (lt == std::string_view::npos || tagRunEnd(text, lt + 1) < text.size()) return text.size();
  return lt;
}

// Where the name of the multistatus start tag whose "<" is at `lt` ends: after ":multistatus"
// right behind the run of name characters, else after the last "multistatus" within the run.
std::size_t multistatusEnd(std::string_view text, std::size_t lt) {
  const std::size_t run = nameRunEnd(text, lt + 1);
  if (run < text.size() && text[run] == ':' && text.substr(run + 1).starts_with(kMultistatus))
    return run + 1 + kMultistatus.size();
  return lt + 1 + text.substr(lt + 1, run - lt - 1).rfind(kMultistatus) + kMultistatus.size();
}

}  // namespace

std::optional<TagSpan> FindMultistatus(std::string_view text, std::size_t from) {
  constexpr auto npos = std::string_view::npos;
  // Every match holds the name, within the run of name characters after its "<" or right after
  // that run and a ":". One "<" owns every occurrence up to its match's end, so the first
  // occurrence with an owner gives the leftmost match.
  for (std::size_t at = text.find(kMultistatus, from); at != npos;
       at = text.find(kMultistatus, at)) {
    std::size_t runBegin = nameRunBegin(text, at);
    if (runBegin == at && at > from && text[at - 1] == ':') runBegin = nameRunBegin(text, at - 1);
    if (runBegin > from && text[runBegin - 1] == '<') {
      return TagSpan{runBegin - 1, multistatusEnd(text, runBegin - 1)};
    }
    // The later occurrences in this run have no owner either.
    at = nameRunEnd(text, at);
  }
  return std::nullopt;
}

std::optional<ElementSpan> FindElement(std::string_view text, std::size_t from,
                                       std::string_view name, bool oneLine) {
  constexpr auto npos = std::string_view::npos;
  // Whether [a, b) may be crossed by ".".
  const auto crossable = [&](std::size_t a, std::size_t b) {
    return !oneLine || text.substr(a, b - a).find('\n') == npos;
  };
  std::string closing(name);
  closing.push_back('>');
  for (std::size_t p = text.find('<', from); p != npos; p = text.find('<', p + 1)) {
    const std::size_t run = tagName(text, p + 1, name);
    if (run == npos) continue;
    const std::size_t gt = text.find('>', run);
    // No later start tag can find a ">" either.
    if (gt == npos) return std::nullopt;
    if (!crossable(run, gt)) continue;
    // The first end tag after the start tag, when no line feed comes before it (the pattern
    // would have stopped at any "</" after one).
    const auto [lt, end] = endTag(text, gt + 1, closing);
    if (lt != npos && crossable(gt + 1, lt)) return ElementSpan{p, gt + 1, lt, end};
    // Across lines, no later start tag can find an end tag either.
    if (!oneLine) return std::nullopt;
  }
  return std::nullopt;
}

const RE2::Options& patternOptions() {
  static const RE2::Options options = makeOptions();
  return options;
}

const RE2& rePropstat() {
  static const RE2 re("(?s)<[a-zA-Z0-9]*:?propstat.*?>.*?</[a-zA-Z0-9]*:?propstat>",
                      patternOptions());
  return re;
}

const RE2& reStatusOk() {
  static const RE2 re("(?s)<[a-zA-Z0-9]*:?status.*?>HTTP/1.1 200 OK</[a-zA-Z0-9]*:?status>",
                      patternOptions());
  return re;
}

const RE2& reProp() {
  // Within a propstat the first match starts at the propstat tag itself; the insertion before
  // the prop end tag comes out the same.
  static const RE2 re("(?s)<[a-zA-Z0-9]*:?prop.*?>.*?</[a-zA-Z0-9]*:?prop>", patternOptions());
  return re;
}

const RE2& rePropClose() {
  static const RE2 re("</[a-zA-Z0-9]*:?prop>", patternOptions());
  return re;
}

const RE2& reResponseClose() {
  static const RE2 re("</[a-zA-Z0-9]*:?response>", patternOptions());
  return re;
}

void replaceAll(const RE2& re, std::string_view text, std::string& out, const MatchFunc& fn) {
  size_t pos = 0;
  re2::StringPiece m;
  while (pos < text.size() && findFrom(re, text, pos, &m, 1)) {
    size_t begin = static_cast<size_t>(m.data() - text.data());
    size_t end = begin + m.size();
    out.append(text.substr(pos, begin - pos));
    fn(out, view(m));
    if (end == begin) {
      // An empty match would never advance the scan; keep the byte after it and go on.
      if (end == text.size()) return;
      out.push_back(text[end]);
      ++end;
    }
    pos = end;
  }
  if (pos < text.size()) out.append(text.substr(pos));
}

void removeAll(const RE2& re, std::string_view text, std::string& out) {
  replaceAll(re, text, out, [](std::string&, std::string_view) {});
}

bool contains(const RE2& re, std::string_view text) { return findFrom(re, text, 0, nullptr, 0); }

bool firstHref(std::string_view block, std::string_view& href) {
  const auto found = FindElement(block, 0, "href", true);
  if (!found) return false;
  href = block.substr(found->contentBegin, found->contentEnd - found->contentBegin);
  return true;
}

void insertProps(std::string_view block, std::string_view props, std::string& out) {
  bool has200 = false;
  std::string withProps;
  withProps.reserve(block.size() + props.size());
  replaceAll(rePropstat(), block, withProps, [&](std::string& o, std::string_view ps) {
    if (!contains(reStatusOk(), ps)) {
      o.append(ps);
      return;
    }
    has200 = true;
    replaceAll(reProp(), ps, o, [&](std::string& o2, std::string_view prop) {
      replaceAll(rePropClose(), prop, o2, [&](std::string& o3, std::string_view close) {
        o3.append(props);
        o3.append(close);
      });
    });
  });
  if (has200) {
    out.append(withProps);
    return;
  }
  replaceAll(reResponseClose(), block, out, [&](std::string& o, std::string_view close) {
    o.append(kNewPropstatOpen);
    o.append(props);
    o.append(kNewPropstatClose);
    o.append(close);
  });
}

void responseWriter::write(std::string_view bytes) {
  if (!raw_.empty()) {
    // The held start of a tag is complete at the first byte that cannot continue its name.
    const std::size_t n = tagRunEnd(bytes, 0);
    raw_.append(bytes.substr(0, n));
    if (n == bytes.size()) return;
    mark(raw_, false);
    raw_.clear();
    bytes.remove_prefix(n);
  }
  const std::size_t cut = undecidedTagBegin(bytes);
  mark(bytes.substr(0, cut), false);
  raw_.assign(bytes.substr(cut));
  send();
}

void responseWriter::finish() {
  mark(raw_, true);
  raw_.clear();
  send();
  if (!sent_) real_.header().del("Content-Length");
  real_.writeHeader(status_);
}

void responseWriter::mark(std::string_view bytes, bool end) {
  auto tag = FindMultistatus(bytes, 0);
  if (!tag) {
    edit(bytes, end);
    return;
  }
  marked_.clear();
  std::size_t from = 0;
  for (; tag; tag = FindMultistatus(bytes, from)) {
    marked_.append(bytes.substr(from, tag->end - from));
    marked_.push_back(' ');
    marked_.append(decls_);
    from = tag->end;
  }
  marked_.append(bytes.substr(from));
  edit(marked_, end);
}

void responseWriter::edit(std::string_view text, bool end) {
  // A block found in what is at hand is the block the whole answer would give: the leftmost
  // start tag that has an end tag after it, up to the first such end tag. None is in what is
  // held, so the first one found ends in `text`, and what follows it is read there.
  std::size_t pos = 0;
  if (!held_.empty()) {
    const std::size_t heldSize = held_.size();
    std::optional<ElementSpan> first;
    std::size_t joined = 0;
    for (std::size_t want = std::max(heldSize, kJoinBytes);; want *= 2) {
      const std::size_t upTo = std::min(want, text.size());
      held_.append(text.substr(joined, upTo - joined));
      joined = upTo;
      first = FindElement(held_, 0, kResponse, false);
      if (first || joined == text.size()) break;
    }
    if (!first) {
      if (end) {
        out_.append(held_);
        held_.clear();
      }
      return;
    }
    const std::string_view both = held_;
    out_.append(both.substr(0, first->begin));
    perBlock_(out_, both.substr(first->begin, first->end - first->begin));
    pos = first->end - heldSize;
    held_.clear();
  }
  while (const auto block = FindElement(text, pos, kResponse, false)) {
    out_.append(text.substr(pos, block->begin - pos));
    perBlock_(out_, text.substr(block->begin, block->end - block->begin));
    pos = block->end;
  }
  if (end) {
    out_.append(text.substr(pos));
  } else {
    held_.assign(text.substr(pos));
  }
}

void responseWriter::send() {
  if (out_.empty()) return;
  if (!sent_) {
    real_.header().del("Content-Length");
    sent_ = true;
  }
  real_.writeHeader(status_);
  real_.write(out_);
  out_.clear();
}

void runFrame(http::Request& r, const core::Context& ctx, const http::Handler& handler,
              http::ResponseWriter& w, std::string_view namespaceDecls, const BlockFunc& perBlock) {
  // The inner handler reads the same request under the principal's context; the rewriting goes
  // on with the request's own.
  responseWriter edited(w, namespaceDecls, perBlock);
  const core::Context outer = std::exchange(r.ctx, ctx);
  handler(edited, r);
  r.ctx = outer;
  edited.finish();
}

}  // namespace rewrite
