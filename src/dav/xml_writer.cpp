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

std::string escape(std::string_view text, bool attr) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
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
        out += attr ? "&quot;" : "\"";
        ++i;
        continue;
      case '\r':
        out += "&#13;";
        ++i;
        continue;
      case '\t':
      case '\n':
        out += c;
        ++i;
        continue;
      default:
        break;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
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
  return out;
}

}  // namespace

std::string EscapeXml(std::string_view text) { return escape(text, false); }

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

void XmlWriter::declaration() { out_ += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"; }

void XmlWriter::startTag(std::string_view tag, const XmlAttrs& attrs) {
  out_ += '<';
  out_ += tag;
  for (const auto& [name, value] : attrs) {
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    out_ += EscapeXmlAttr(value);
    out_ += '"';
  }
}

void XmlWriter::open(std::string_view tag, const XmlAttrs& attrs) {
  startTag(tag, attrs);
  out_ += '>';
  open_.emplace_back(tag);
}

void XmlWriter::close() {
  if (open_.empty()) return;
  out_ += "</";
  out_ += open_.back();
  out_ += '>';
  open_.pop_back();
}

void XmlWriter::empty(std::string_view tag, const XmlAttrs& attrs) {
  startTag(tag, attrs);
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

void XmlWriter::text(std::string_view text) { out_ += EscapeXml(text); }

void XmlWriter::raw(std::string_view xml) { out_ += xml; }

void XmlWriter::newline() { out_ += '\n'; }

std::string XmlWriter::finish() {
  while (!open_.empty()) close();
  return std::move(out_);
}

std::string XmlWriter::drain() {
  std::string piece = std::move(out_);
  out_.clear();
  return piece;
}

}  // namespace dav
