#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dav {

// Escapes text for XML character data: "&", "<" and ">" become references, CR is written as "&#13;"
// so that CR LF line ends of calendar data survive the client's end-of-line normalisation (XML 1.0
// section 2.11). Bytes that are not allowed in an XML 1.0 document (C0 controls other than TAB, LF,
// CR, and malformed UTF-8) become U+FFFD, so the output is always well-formed whatever a stored
// object holds.
std::string EscapeXml(std::string_view text);

// EscapeXml(text) appended to `out`.
void EscapeXmlTo(std::string& out, std::string_view text);

// The same for an attribute value in double quotes: '"' becomes "&quot;" as well.
std::string EscapeXmlAttr(std::string_view text);

// True when text is well-formed UTF-8 without NUL bytes and without U+FFFE/U+FFFF: what a
// PostgreSQL text value accepts and what EscapeXml passes through unchanged.
bool IsUtf8Text(std::string_view text);

using XmlAttrs = std::vector<std::pair<std::string, std::string>>;

// An element name with the namespace declarations it carries, made once for an element that is
// written many times.
class XmlName {
 public:
  explicit XmlName(std::string_view tag, const XmlAttrs& attrs = {});
  std::string_view tag() const { return std::string_view(start_).substr(1, tagSize_); }
  // "<" and the tag with its attributes, escaped: the start tag without its end.
  std::string_view start() const { return start_; }

 private:
  std::string start_;
  std::size_t tagSize_;
};

// A small streaming writer for the multistatus answers. Element names are written as given
// (qualified names with their prefix); text and attribute values are escaped.
class XmlWriter {
 public:
  void declaration();
  void open(std::string_view tag, const XmlAttrs& attrs = {});
  void open(const XmlName& name);
  // Closes the innermost open element.
  void close();
  void empty(std::string_view tag, const XmlAttrs& attrs = {});
  void empty(const XmlName& name);
  // <tag>text</tag>, or <tag/> when the text is empty.
  void leaf(std::string_view tag, std::string_view text);
  void text(std::string_view text);
  // Appends markup that is already well-formed (a fragment made by another XmlWriter).
  void raw(std::string_view xml);
  void newline();

  // The document; every element still open is closed first.
  std::string finish();

  // What has been written since the start or the last clear(); clear() drops it and keeps the
  // open elements open and the buffer's capacity, so that a long document is sent in pieces
  // through one buffer.
  std::string_view written() const { return out_; }
  void clear() { out_.clear(); }
  std::size_t size() const { return out_.size(); }

 private:
  std::string out_;
  // The tags of the open elements one after the other, and where each starts.
  std::string openTags_;
  std::vector<std::size_t> openStarts_;
};

}  // namespace dav
