#include "rewrite/capture.hpp"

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

// A tag name part [a-zA-Z0-9]*:?NAME whose run of name characters starts at `at`; `closing`
// also asks for the ">" after it. Returns the end of the run (where a start tag's ">" is looked
// for), or npos. Which of the two spellings the pattern takes for a name that fits both gives
// the same match: nothing between the run and NAME can be a ">".
std::size_t tagName(std::string_view text, std::size_t at, std::string_view name, bool closing) {
  const std::size_t run = nameRunEnd(text, at);
  const std::string_view letters = text.substr(at, run - at);
  const std::string_view rest = text.substr(run);
  if (closing) {
    if (letters.ends_with(name) && rest.starts_with('>')) return run + 1;
    if (rest.size() > name.size() + 1 && rest[0] == ':' && rest.substr(1).starts_with(name) &&
        rest[name.size() + 1] == '>')
      return run + name.size() + 2;
    return std::string_view::npos;
  }
  if (letters.find(name) != std::string_view::npos) return run;
  if (rest.starts_with(':') && rest.substr(1).starts_with(name)) return run;
  return std::string_view::npos;
}

constexpr std::string_view kMultistatus = "multistatus";

// Where the name of the multistatus start tag whose "<" is at `lt` ends: after ":multistatus"
// right behind the run of name characters, else after the last "multistatus" within the run.
std::size_t multistatusEnd(std::string_view text, std::size_t lt) {
  const std::size_t run = nameRunEnd(text, lt + 1);
  if (run < text.size() && text[run] == ':' && text.substr(run + 1).starts_with(kMultistatus))
    return run + 1 + kMultistatus.size();
  return lt + 1 + text.substr(lt + 1, run - lt - 1).rfind(kMultistatus) + kMultistatus.size();
}

// Where the run of name characters that ends at `at` begins.
std::size_t nameRunBegin(std::string_view text, std::size_t at) {
  while (at > 0 && isNameChar(text[at - 1])) --at;
  return at;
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
  for (std::size_t p = text.find('<', from); p != npos; p = text.find('<', p + 1)) {
    const std::size_t run = tagName(text, p + 1, name, false);
    if (run == npos) continue;
    const std::size_t gt = text.find('>', run);
    // No later start tag can find a ">" either.
    if (gt == npos) return std::nullopt;
    if (!crossable(run, gt)) continue;
    for (std::size_t q = text.find("</", gt + 1); q != npos; q = text.find("</", q + 1)) {
      if (!crossable(gt + 1, q)) break;
      const std::size_t end = tagName(text, q + 2, name, true);
      if (end != npos) return ElementSpan{p, gt + 1, q, end};
    }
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
  raw_.append(bytes);
  advance(false);
}

void responseWriter::finish() {
  advance(true);
  if (!sent_) real_.header().del("Content-Length");
  real_.writeHeader(status_);
}

void responseWriter::advance(bool end) {
  // A match of the start tag holds one "<", its first byte: everything before the last "<" is
  // decided, and so is everything at the end.
  std::size_t cut = raw_.size();
  if (!end) {
    const std::size_t lt = raw_.rfind('<');
    if (lt != std::string::npos) cut = lt;
  }
  if (cut > 0) {
    const std::string_view decided = std::string_view(raw_).substr(0, cut);
    std::size_t from = 0;
    for (auto tag = FindMultistatus(decided, 0); tag; tag = FindMultistatus(decided, from)) {
      marked_.append(decided.substr(from, tag->end - from));
      marked_.push_back(' ');
      marked_.append(decls_);
      from = tag->end;
    }
    marked_.append(decided.substr(from));
    raw_.erase(0, cut);
  }

  // A block found in what is at hand is the block the whole answer would give: the leftmost
  // start tag that has an end tag after it, up to the first such end tag.
  const std::string_view text = marked_;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto block = FindElement(text, pos, "response", false);
    if (!block) break;
    out_.append(text.substr(pos, block->begin - pos));
    perBlock_(out_, text.substr(block->begin, block->end - block->begin));
    pos = block->end;
  }
  if (end) {
    out_.append(text.substr(pos));
    pos = text.size();
  }
  marked_.erase(0, pos);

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
