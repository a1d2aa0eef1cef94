#include "ical/ical.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace ical {
namespace {

constexpr std::string_view kCrLf = "\r\n";

size_t count(const Component& c, const std::string& name) {
  auto it = c.props.find(name);
  return it == c.props.end() ? 0 : it->second.size();
}

bool has(const Component& c, const std::string& name) { return count(c, name) > 0; }

tl::unexpected<core::Error> refuse(std::string_view prefix, std::string_view what) {
  std::string text(prefix);
  text += ": ";
  text += what;
  return core::plainError(std::move(text));
}

// What keeps a value or a parameter value from being written as it stands.
enum class Fault { kNone, kBreak, kNul, kUtf8 };

// Whether any of the eight bytes at `p` may be a fault: below 0x0E (NUL, LF and CR are), at or
// above 0x80 (a UTF-8 sequence), or, with `quote`, a double quote. A byte can be flagged without
// being one, never missed.
bool mayHoldFault(const char* p, bool quote) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  uint64_t flagged = (w - 0x0E * kOnes) | w;
  if (quote) {
    const uint64_t q = w ^ ('"' * kOnes);
    flagged |= (q - kOnes) & ~q;
  }
  return (flagged & kHigh) != 0;
}

// The stored text is UTF-8 (RFC 5545 3.1.4, RFC 6350 3.1) and the store takes no NUL byte; a
// value with a line break or a parameter value with a double quote cannot be written as one
// content line that reads back the same (RFC 5545 3.1, 3.2). One pass over the bytes: a
// break (CR or LF in a value, `quote` for a double quote in a parameter value) is reported
// wherever it stands, before a NUL byte, before malformed UTF-8.
Fault faultIn(const std::string& v, bool quote) {
  const char* d = v.data();
  const size_t n = v.size();
  bool nul = false;
  bool badUtf8 = false;
  for (size_t i = 0; i < n;) {
    if (i + 8 <= n && !mayHoldFault(d + i, quote)) {
      i += 8;
      continue;
    }
    for (const size_t stop = std::min(i + 8, n); i < stop;) {
      const auto c = static_cast<unsigned char>(d[i]);
      if (c >= 0x80) {
        const size_t len = badUtf8 ? 1 : core::Utf8Length(v, i);
        badUtf8 = badUtf8 || len == 0;
        i += len == 0 ? 1 : len;
        continue;
      }
      if (quote ? c == '"' : (c == '\n' || c == '\r')) return Fault::kBreak;
      nul = nul || c == '\0';
      ++i;
    }
  }
  if (nul) return Fault::kNul;
  return badUtf8 ? Fault::kUtf8 : Fault::kNone;
}

std::string_view badBytes(Fault f) {
  return f == Fault::kNul ? "contains a NUL byte" : "is not valid UTF-8";
}

core::Result<void> checkLine(const Component& c, const std::string& name, const Property& p,
                             std::string_view prefix) {
  if (Fault f = faultIn(p.value, false); f != Fault::kNone) {
    if (f == Fault::kBreak) {
      return refuse(prefix, "value of " + name + " in " + c.name + " contains a line break");
    }
    return refuse(prefix, "value of " + name + " in " + c.name + " " + std::string(badBytes(f)));
  }
  for (const auto& [pname, values] : p.params) {
    for (const std::string& v : values) {
      Fault f = faultIn(v, true);
      if (f == Fault::kNone) continue;
      if (f == Fault::kBreak) {
        return refuse(prefix, "parameter " + pname + " of " + name + " in " + c.name +
                                  " contains a double quote");
      }
      return refuse(prefix, "parameter " + pname + " of " + name + " in " + c.name + " " +
                                std::string(badBytes(f)));
    }
  }
  return core::ok();
}

core::Result<void> checkLines(const Component& c, std::string_view prefix) {
  for (const auto& [name, list] : c.props) {
    for (const Property& p : list) {
      if (auto r = checkLine(c, name, p, prefix); !r) return r;
    }
  }
  return core::ok();
}

// The property counts of RFC 5545 3.6.1 (VEVENT) and 3.6.2 (VTODO) that the store relies on.
core::Result<void> checkCounts(const Component& c) {
  const bool event = c.name == "VEVENT";
  const bool task = c.name == "VTODO";
  if (event || task) {
    for (const char* required : {"UID", "DTSTAMP"}) {
      if (count(c, required) != 1) {
        return refuse("ical", c.name + " must have exactly one " + required);
      }
    }
    if (event && has(c, "DTEND") && has(c, "DURATION")) {
      return refuse("ical", "VEVENT has both DTEND and DURATION");
    }
    if (task && has(c, "DUE") && has(c, "DURATION")) {
      return refuse("ical", "VTODO has both DUE and DURATION");
    }
    if (task && has(c, "DURATION") && !has(c, "DTSTART")) {
      return refuse("ical", "VTODO has DURATION without DTSTART");
    }
    for (const ComponentPtr& child : c.children) {
      if (child && child->name != "VALARM") {
        return refuse("ical", c.name + " may only contain VALARM, not " + child->name);
      }
    }
  }
  return core::ok();
}

// The lines of `c` and of everything inside it.
core::Result<void> checkAllLines(const Component& c, std::string_view prefix) {
  if (auto r = checkLines(c, prefix); !r) return r;
  for (const ComponentPtr& child : c.children) {
    if (!child) continue;
    if (auto r = checkAllLines(*child, prefix); !r) return r;
  }
  return core::ok();
}

bool needsQuotes(const std::string& v) {
  for (char c : v) {
    if (c == ';' || c == ':' || c == ',') return true;
  }
  return false;
}

void writeProperty(std::string& out, const std::string& name, const Property& p) {
  out += name;
  for (const auto& [pname, values] : p.params) {
    out += ';';
    out += pname;
    out += '=';
    bool first = true;
    for (const std::string& v : values) {
      if (!first) out += ',';
      first = false;
      if (needsQuotes(v)) {
        out += '"';
        out += v;
        out += '"';
      } else {
        out += v;
      }
    }
  }
  out += ':';
  out += p.value;
  out += kCrLf;
}

void writeProperties(std::string& out, const Component& c, std::string_view skip = {}) {
  for (const auto& [name, list] : c.props) {
    if (name == skip) continue;
    for (const Property& p : list) writeProperty(out, name, p);
  }
}

void writeComponent(std::string& out, const Component& c) {
  out += "BEGIN:";
  out += c.name;
  out += kCrLf;
  writeProperties(out, c);
  for (const ComponentPtr& child : c.children) {
    if (child) writeComponent(out, *child);
  }
  out += "END:";
  out += c.name;
  out += kCrLf;
}

void writeEnd(const Component& c, std::string& out) {
  out += "END:";
  out += c.name;
  out += kCrLf;
}

// The BEGIN line and the properties of `c`, after its property counts are checked; each
// property is checked just before it is written, so that the whole is one pass over `c`.
core::Result<void> writeOpening(const Component& c, std::string& out) {
  if (auto r = checkCounts(c); !r) return r;
  out += "BEGIN:";
  out += c.name;
  out += kCrLf;
  for (const auto& [name, list] : c.props) {
    for (const Property& p : list) {
      if (auto r = checkLine(c, name, p, "ical"); !r) return r;
      writeProperty(out, name, p);
    }
  }
  return core::ok();
}

// `c` and everything inside it, checked in the order of the text: each component before its
// properties, its properties before its children.
core::Result<void> writeCheckedComponent(const Component& c, std::string& out) {
  if (auto r = writeOpening(c, out); !r) return r;
  for (const ComponentPtr& child : c.children) {
    if (!child) continue;
    if (auto r = writeCheckedComponent(*child, out); !r) return r;
  }
  writeEnd(c, out);
  return core::ok();
}

// Runs `write` on `out`; on refusal cuts `out` back to what it held, so that a refused part
// leaves nothing behind.
template <class Write>
core::Result<void> allOrNothing(std::string& out, Write write) {
  const size_t before = out.size();
  auto r = write();
  if (!r) out.resize(before);
  return r;
}

core::Result<void> writeHead(const Component& cal, std::string& out) {
  return allOrNothing(out, [&] { return writeOpening(cal, out); });
}

core::Result<void> writeChild(const Component& child, std::string& out) {
  return allOrNothing(out, [&] { return writeCheckedComponent(child, out); });
}

core::Result<void> writeCalendarPartial(const Component& cal, std::string& out, bool mayBeEmpty) {
  if (!mayBeEmpty) {
    bool anyChild = false;
    for (const ComponentPtr& child : cal.children) anyChild = anyChild || child != nullptr;
    if (!anyChild) return refuse("ical", "calendar has no components");
  }
  if (auto r = writeHead(cal, out); !r) return r;
  for (const ComponentPtr& child : cal.children) {
    if (!child) continue;
    if (auto r = writeChild(*child, out); !r) return r;
  }
  writeEnd(cal, out);
  return core::ok();
}

}  // namespace

core::Result<void> WriteCalendarPartial(const Component& cal, std::string& out) {
  return writeCalendarPartial(cal, out, false);
}

core::Result<void> WriteFeedPartial(const Component& cal, std::string& out) {
  return writeCalendarPartial(cal, out, true);
}

core::Result<void> WriteFeedHead(const Component& cal, std::string& out) {
  return writeHead(cal, out);
}

core::Result<void> WriteFeedChild(const Component& child, std::string& out) {
  return writeChild(child, out);
}

void WriteFeedEnd(const Component& cal, std::string& out) { writeEnd(cal, out); }

core::Result<std::string> WriteCalendar(const Component& cal) {
  std::string out;
  if (auto r = WriteCalendarPartial(cal, out); !r) return core::fail(std::move(r).error());
  return out;
}

core::Result<std::string> WriteSelection(const Component& cal) {
  if (auto r = checkAllLines(cal, "ical"); !r) return core::fail(std::move(r).error());
  std::string out;
  writeComponent(out, cal);
  return out;
}

core::Result<std::string> WriteVCard(const Component& card) {
  auto version = card.props.find("VERSION");
  if (version == card.props.end() || version->second.empty()) {
    return refuse("vcard", "VERSION field missing");
  }
  if (auto r = checkAllLines(card, "vcard"); !r) return core::fail(std::move(r).error());
  std::string out = "BEGIN:VCARD\r\n";
  for (const Property& p : version->second) writeProperty(out, version->first, p);
  writeProperties(out, card, "VERSION");
  for (const ComponentPtr& child : card.children) {
    if (child) writeComponent(out, *child);
  }
  out += "END:VCARD\r\n";
  return out;
}

}  // namespace ical
