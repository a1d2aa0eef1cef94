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

const RE2::Options& patternOptions() {
  static const RE2::Options options = makeOptions();
  return options;
}

const RE2& reMultistatus() {
  static const RE2 re("(<[a-zA-Z0-9]*:?multistatus)", patternOptions());
  return re;
}

const RE2& reResponse() {
  static const RE2 re("(?s)<[a-zA-Z0-9]*:?response.*?>.*?</[a-zA-Z0-9]*:?response>",
                      patternOptions());
  return re;
}

const RE2& reHref() {
  // No (?s): an href split over lines is not taken.
  static const RE2 re("<[a-zA-Z0-9]*:?href.*?>(.*?)</[a-zA-Z0-9]*:?href>", patternOptions());
  return re;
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
  re2::StringPiece groups[2];
  if (!findFrom(reHref(), block, 0, groups, 2)) return false;
  href = view(groups[1]);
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
    replaceAll(reMultistatus(), std::string_view(raw_).substr(0, cut), marked_,
               [&](std::string& out, std::string_view tag) {
                 out.append(tag);
                 out.push_back(' ');
                 out.append(decls_);
               });
    raw_.erase(0, cut);
  }

  // A block found in what is at hand is the block the whole answer would give: the leftmost
  // start tag that has an end tag after it, up to the first such end tag.
  const std::string_view text = marked_;
  std::size_t pos = 0;
  re2::StringPiece m;
  while (pos < text.size() && findFrom(reResponse(), text, pos, &m, 1)) {
    const auto begin = static_cast<std::size_t>(m.data() - text.data());
    out_.append(text.substr(pos, begin - pos));
    perBlock_(out_, view(m));
    pos = begin + m.size();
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
