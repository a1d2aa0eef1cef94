#include "dav/xml_writer.hpp"

#include "core/utf8.hpp"

namespace dav {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the UTF-8 sequence at text[i] when it is a character XML may carry (RFC 3629, and
// XML 1.0 2.2: not U+FFFE or U+FFFF), else 0.
std::size_t utf8Length(std::string_view text, std::size_t i) {
  const std::size_t n = core::Utf8Length(text, i);
  if (n == 3 && text.compare(i, 2, "\xEF\xBF") == 0 &&
      (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE)
    return 0;
  return n;
}

// Bytes that go out as they are (ASCII from the space on but the markup characters, tab and
// line feed); a quotation mark only outside attributes.
struct PlainBytes {
  bool text[256] = {};
  bool attr[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) text[c] = attr[c] = c != '&' && c != '<' && c != '>';
    for (const int c : {int{'\t'}, int{'\n'}}) text[c] = attr[c] = true;
    attr[int{'"'}] = false;
  }
};
constexpr PlainBytes kPlain;

// Appends the escaped `text` to `out`: runs of plain bytes are copied at once.
void escapeInto(std::string& out, std::string_view text, bool attr) {
  const bool* plain = attr ? kPlain.attr : kPlain.text;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && plain[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    const char c = text[i];
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '"':
        out += "&quot;";
        ++i;
        continue;
      case '\r':
        out += "&#13;";
        ++i;
        continue;
      default:
        break;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      // The other C0 controls are no XML characters.
      out += kReplacement;
      ++i;
      continue;
    }
    const std::size_t n = utf8Length(text, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
}

std::string escape(std::string_view text, bool attr) {
  std::string out;
  out.reserve(text.size());
  escapeInto(out, text, attr);
  return out;
}

// "<" and the tag with its attributes: a start tag without its end.
void appendStartTag(std::string& out, std::string_view tag, const XmlAttrs& attrs) {
  out += '<';
  out += tag;
  for (const auto& [name, value] : attrs) {
    out += ' ';
    out += name;
    out += "=\"";
    escapeInto(out, value, true);
    out += '"';
  }
}

}  // namespace

std::string EscapeXml(std::string_view text) { return escape(text, false); }

void EscapeXmlTo(std::string& out, std::string_view text) { escapeInto(out, text, false); }

std::string EscapeXmlAttr(std::string_view text) { return escape(text, true); }

bool IsUtf8Text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\0') return false;
    const std::size_t n = utf8Length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

XmlName::XmlName(std::string_view tag, const XmlAttrs& attrs) : tagSize_(tag.size()) {
  appendStartTag(start_, tag, attrs);
}

void XmlWriter::declaration() { out_ += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"; }

void XmlWriter::open(std::string_view tag, const XmlAttrs& attrs) {
  appendStartTag(out_, tag, attrs);
  out_ += '>';
  openStarts_.push_back(openTags_.size());
  openTags_ += tag;
}

void XmlWriter::open(const XmlName& name) {
  out_ += name.start();
  out_ += '>';
  openStarts_.push_back(openTags_.size());
  openTags_ += name.tag();
}

void XmlWriter::close() {
  if (openStarts_.empty()) return;
  const std::size_t start = openStarts_.back();
  out_ += "</";
  out_.append(openTags_, start);
  out_ += '>';
  openTags_.resize(start);
  openStarts_.pop_back();
}

void XmlWriter::empty(std::string_view tag, const XmlAttrs& attrs) {
  appendStartTag(out_, tag, attrs);
  out_ += "/>";
}

void XmlWriter::empty(const XmlName& name) {
  out_ += name.start();
  out_ += "/>";
}

void XmlWriter::leaf(std::string_view tag, std::string_view text) {
  if (text.empty()) {
    empty(tag);
    return;
  }
  open(tag);
  this->text(text);
  close();
}

void XmlWriter::text(std::string_view text) { escapeInto(out_, text, false); }

void XmlWriter::raw(std::string_view xml) { out_ += xml; }

void XmlWriter::newline() { out_ += '\n'; }

std::string XmlWriter::finish() {
  while (!openStarts_.empty()) close();
  return std::move(out_);
}

}  // namespace dav
