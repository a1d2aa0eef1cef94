#include "ical/ical.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ical/names.hpp"

namespace ical {
namespace {

// Deeper nesting than this is no calendar or card that any client writes; the limit keeps the
// recursive writer and the tree's destructor off the end of the stack.
constexpr size_t kMaxDepth = 32;

// What the reader looks for in a byte, one table lookup per byte of a line.
constexpr uint8_t kNameChar = 1;   // may stand in a name
constexpr uint8_t kParamStop = 2;  // ends an unquoted parameter value (the '"' is refused there)
constexpr uint8_t kLower = 4;      // a lower-case letter, which the tree keeps in upper case

constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  // RFC 5545 3.1: iana-token and x-name are letters, digits and "-". RFC 6350 3.3 adds the
  // group prefix "group." to property names, so "." is allowed as well.
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kNameChar;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kNameChar | kLower;
  for (int c = '0'; c <= '9'; ++c) t[c] = kNameChar;
  t['-'] = t['.'] = kNameChar;
  t[','] = t[';'] = t[':'] = t['"'] = kParamStop;
  return t;
}();

bool is(char c, uint8_t what) { return (kByteClass[static_cast<unsigned char>(c)] & what) != 0; }

bool isNameChar(char c) { return is(c, kNameChar); }

void upperInPlace(std::string& s) {
  for (char& c : s) c = UpperAscii(c);
}

// The end of the name that starts at line[i]; `lower` tells whether it holds a lower-case
// letter, which the stored text's names never do.
size_t nameEnd(std::string_view line, size_t i, bool& lower) {
  uint8_t seen = 0;
  for (; i < line.size(); ++i) {
    const uint8_t cls = kByteClass[static_cast<unsigned char>(line[i])];
    if ((cls & kNameChar) == 0) break;
    seen |= cls;
  }
  lower = (seen & kLower) != 0;
  return i;
}

// The name as the tree keeps it, in upper case; copied as it stands when it is so already.
std::string upperName(std::string_view name, bool lower) {
  std::string s(name);
  if (lower) upperInPlace(s);
  return s;
}

// The list of the properties named `key`. The stored text is the writer's, which lists them
// by name: a new name then goes after every other, and a repeated one is the last so far.
PropertyList& listFor(std::map<std::string, PropertyList>& props, const std::string& key) {
  if (!props.empty()) {
    auto last = std::prev(props.end());
    if (last->first == key) return last->second;
  }
  return props.try_emplace(props.end(), key)->second;
}

std::string_view trimTrailingBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits the text into logical lines (RFC 5545 3.1): a line ends at LF, a CR before it is
// dropped, and a line break followed by a space or tab is removed together with that one
// character. Unfolded lines are views into the text; only folded ones are copied.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
  }

  // The next logical line and the number of the physical line it starts on.
  bool next(std::string_view& line, size_t& lineNo) {
    if (pos_ >= text_.size()) return false;
    lineNo = ++physical_;
    size_t end;
    size_t after = lineEnd(pos_, end);
    if (!isContinuation(after)) {
      line = text_.substr(pos_, end - pos_);
      pos_ = after;
      return true;
    }
    folded_.assign(text_.data() + pos_, end - pos_);
    while (isContinuation(after)) {
      ++physical_;
      size_t start = after + 1;
      after = lineEnd(start, end);
      folded_.append(text_.data() + start, end - start);
    }
    pos_ = after;
    line = folded_;
    return true;
  }

  size_t physicalLine() const { return physical_; }

 private:
  // Returns where the next physical line begins; `end` is where this one's content stops.
  size_t lineEnd(size_t start, size_t& end) const {
    size_t nl = text_.find('\n', start);
    size_t after = nl == std::string_view::npos ? text_.size() : nl + 1;
    end = nl == std::string_view::npos ? text_.size() : nl;
    if (end > start && text_[end - 1] == '\r') --end;
    return after;
  }

  bool isContinuation(size_t at) const {
    return at < text_.size() && at > 0 && text_[at - 1] == '\n' &&
           (text_[at] == ' ' || text_[at] == '\t');
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t physical_ = 0;
  std::string folded_;
};

// The components open at a line, innermost last. Nesting is limited to kMaxDepth, so they fit
// in place and a read allocates nothing for them.
class OpenComponents {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  Component* back() const { return open_[size_ - 1]; }
  void push_back(Component* c) { open_[size_++] = c; }
  void pop_back() { --size_; }

 private:
  std::array<Component*, kMaxDepth> open_{};
  size_t size_ = 0;
};

class Parser {
 public:
  Parser(std::string_view text, std::string_view prefix, std::string_view topName, bool firstOnly,
         const ParseLimits& limits = {})
      : lines_(text), prefix_(prefix), topName_(topName), firstOnly_(firstOnly), limits_(limits) {}

  // Whether the last run stopped at a limit.
  bool overLimit() const { return overLimit_; }

  core::Result<ComponentPtr> run() {
    std::string_view line;
    size_t lineNo = 0;
    while (lines_.next(line, lineNo)) {
      if (line.empty()) continue;
      if (root_ && stack_.empty()) {
        if (trimTrailingBlanks(line).empty()) continue;
        if (EqualsIgnoreCase(line.substr(0, 6), "BEGIN:"))
          return error(lineNo, "a second " + root_->name + " after the first; one per resource");
        return error(lineNo, "unexpected content after END:" + root_->name);
      }
      if (auto r = contentLine(line, lineNo); !r) return core::fail(std::move(r).error());
      if (firstOnly_ && root_ && stack_.empty()) return root_;
    }
    if (!root_) {
      return core::plainError(std::string(prefix_) + ": no BEGIN:" + std::string(topName_) +
                              " found");
    }
    if (!stack_.empty()) {
      return error(lines_.physicalLine(), "missing END:" + stack_.back()->name);
    }
    return root_;
  }

 private:
  core::Result<void> contentLine(std::string_view line, size_t lineNo) {
    bool lower = false;
    size_t i = nameEnd(line, 0, lower);
    const size_t n = line.size();
    if (i == n || (line[i] != ';' && line[i] != ':') || i == 0) {
      if (line.find(':') == std::string_view::npos)
        return error(lineNo, "no ':' in the content line");
      return error(lineNo, "invalid property name");
    }
    std::string_view name = line.substr(0, i);

    if (EqualsIgnoreCase(name, "BEGIN") || EqualsIgnoreCase(name, "END")) {
      size_t colon = line.find(':', i);
      if (colon == std::string_view::npos)
        return error(lineNo, "missing ':' after the property name");
      std::string compName(trimTrailingBlanks(line.substr(colon + 1)));
      upperInPlace(compName);
      if (compName.empty()) return error(lineNo, "component name missing");
      for (char c : compName) {
        if (!isNameChar(c)) return error(lineNo, "invalid component name");
      }
      if (name.size() == 5) return begin(std::move(compName), lineNo);
      return end(compName, lineNo);
    }

    if (stack_.empty()) return error(lineNo, "content line outside of a component");
    if (!within(properties_, limits_.maxProperties))
      return tooMany(lineNo, limits_.maxProperties, "properties");
    std::string key = upperName(name, lower);
    PropertyList& list = listFor(stack_.back()->props, key);
    Property& p = list.emplace_back();
    p.name = std::move(key);
    if (auto r = params(line, i, p, lineNo); !r) {
      list.pop_back();
      return r;
    }
    p.value = std::string(line.substr(i + 1));
    return core::ok();
  }

  // Reads ";NAME=v1,v2,..." groups from line[i] on; leaves i at the ':' that starts the value.
  core::Result<void> params(std::string_view line, size_t& i, Property& p, size_t lineNo) {
    const size_t n = line.size();
    while (i < n && line[i] == ';') {
      size_t start = ++i;
      bool lower = false;
      i = nameEnd(line, i, lower);
      if (i == start) return error(lineNo, "invalid parameter name");
      std::string pname = upperName(line.substr(start, i - start), lower);
      if (i < n && (line[i] == ';' || line[i] == ':') && topName_ == "VCARD") {
        bareParameter(std::move(pname), p);
        continue;
      }
      if (i == n || line[i] != '=') return error(lineNo, "parameter " + pname + " has no value");
      ++i;
      // In the stored text the parameters come by name as well.
      std::vector<std::string>& values =
          p.params.try_emplace(p.params.end(), std::move(pname))->second;
      for (;;) {
        if (!within(paramValues_, limits_.maxProperties))
          return tooMany(lineNo, limits_.maxProperties, "parameter values");
        if (i < n && line[i] == '"') {
          size_t close = line.find('"', i + 1);
          if (close == std::string_view::npos) {
            return error(lineNo, "unterminated quoted parameter value");
          }
          values.emplace_back(line.substr(i + 1, close - i - 1));
          i = close + 1;
          if (i < n && line[i] != ',' && line[i] != ';' && line[i] != ':') {
            return error(lineNo, "unexpected character after a quoted parameter value");
          }
        } else {
          size_t start2 = i;
          while (i < n && !is(line[i], kParamStop)) ++i;
          if (i < n && line[i] == '"')
            return error(lineNo, "double quote inside a parameter value");
          values.emplace_back(line.substr(start2, i - start2));
        }
        if (i < n && line[i] == ',') {
          ++i;
          continue;
        }
        break;
      }
    }
    if (i >= n || line[i] != ':') return error(lineNo, "missing ':' before the value");
    return core::ok();
  }

  // RFC 2426 and vCard 2.1: a parameter written as its value alone.
  static void bareParameter(std::string value, Property& p) {
    static constexpr std::string_view kEncodings[] = {"QUOTED-PRINTABLE", "8BIT", "7BIT"};
    std::string name = "TYPE";
    if (value == "BASE64" || value == "B") {
      name = "ENCODING";
      value = "b";
    } else if (std::find(std::begin(kEncodings), std::end(kEncodings), value) !=
               std::end(kEncodings)) {
      name = "ENCODING";
    }
    p.params[name].push_back(std::move(value));
  }

  core::Result<void> begin(std::string name, size_t lineNo) {
    if (stack_.size() >= kMaxDepth) return error(lineNo, "components nested too deeply");
    if (!within(components_, limits_.maxComponents))
      return tooMany(lineNo, limits_.maxComponents, "components");
    auto c = std::make_shared<Component>();
    c->name = std::move(name);
    Component* opened = c.get();
    if (stack_.empty()) {
      if (c->name != topName_) return error(lineNo, "expected BEGIN:" + std::string(topName_));
      root_ = std::move(c);
    } else {
      stack_.back()->children.push_back(std::move(c));
    }
    stack_.push_back(opened);
    return core::ok();
  }

  core::Result<void> end(const std::string& name, size_t lineNo) {
    if (stack_.empty()) return error(lineNo, "END:" + name + " without BEGIN");
    if (stack_.back()->name != name) {
      return error(lineNo, "END:" + name + " does not match BEGIN:" + stack_.back()->name);
    }
    stack_.pop_back();
    return core::ok();
  }

  // Counts one more of something and tells whether `limit` (0: none) still holds.
  static bool within(size_t& count, size_t limit) { return limit == 0 || ++count <= limit; }

  tl::unexpected<core::Error> tooMany(size_t lineNo, size_t limit, std::string_view what) {
    overLimit_ = true;
    return error(lineNo, "more than " + std::to_string(limit) + " " + std::string(what));
  }

  tl::unexpected<core::Error> error(size_t lineNo, std::string_view what) const {
    std::string text(prefix_);
    text += ": line ";
    text += std::to_string(lineNo);
    text += ": ";
    text += what;
    return core::plainError(std::move(text));
  }

  LineReader lines_;
  std::string_view prefix_;
  std::string_view topName_;
  bool firstOnly_;
  ParseLimits limits_;
  size_t properties_ = 0;
  size_t paramValues_ = 0;
  size_t components_ = 0;
  bool overLimit_ = false;
  ComponentPtr root_;
  OpenComponents stack_;
};

}  // namespace

core::Result<ComponentPtr> ParseCalendar(std::string_view text) {
  return Parser(text, "ical", "VCALENDAR", false).run();
}

core::Result<ComponentPtr> ParseVCard(std::string_view text) {
  return Parser(text, "vcard", "VCARD", true).run();
}

LimitedParse ParseCalendarWithin(std::string_view text, const ParseLimits& limits) {
  Parser parser(text, "ical", "VCALENDAR", false, limits);
  auto object = parser.run();
  return LimitedParse{std::move(object), parser.overLimit()};
}

LimitedParse ParseVCardWithin(std::string_view text, const ParseLimits& limits) {
  Parser parser(text, "vcard", "VCARD", false, limits);
  auto object = parser.run();
  return LimitedParse{std::move(object), parser.overLimit()};
}

}  // namespace ical
