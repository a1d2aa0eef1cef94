/*
 * Shared helpers that build iCalendar text, read it from disk, parse it and compare the resulting
 * trees. A file that cannot be opened or a text that does not parse is recorded as a non-fatal
 * failure, so the calling test runs on with an empty string or a null pointer.
 */
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "ical/component.hpp"
#include "ical/ical.hpp"

namespace ical::testing {

inline std::string ReadFixture(const std::string& relative) {
  // The path is relative to the working directory, so the tests must be started where tests/data
  // can be found. Binary mode keeps CR LF pairs as stored on platforms that translate line ends.
  std::ifstream in("tests/data/" + relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open tests/data/" << relative;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Joins lines with CR LF, ending the last one too.
inline std::string Crlf(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view l : lines) {
    out += l;
    out += "\r\n";
  }
  return out;
}

// Describes the first difference between two trees, or "" when they are equal.
inline std::string Diff(const Component& a, const Component& b, const std::string& where = "") {
  // The path grows with each level, so a differing first SUMMARY of an event reads
  // "/VCALENDAR/VEVENT: property SUMMARY #0".
  std::string here = where + "/" + a.name;
  if (a.name != b.name) return here + ": name " + a.name + " vs " + b.name;
  if (a.props.size() != b.props.size()) return here + ": property names differ";
  // The sizes were found equal above, so testing one iterator against its end bounds both.
  for (auto ia = a.props.begin(), ib = b.props.begin(); ia != a.props.end(); ++ia, ++ib) {
    if (ia->first != ib->first) return here + ": property " + ia->first + " vs " + ib->first;
    if (ia->second.size() != ib->second.size()) return here + ": count of " + ia->first;
    for (size_t i = 0; i < ia->second.size(); ++i) {
      const Property& pa = ia->second[i];
      const Property& pb = ib->second[i];
      if (pa.name != pb.name || pa.value != pb.value || pa.params != pb.params) {
        return here + ": property " + ia->first + " #" + std::to_string(i);
      }
    }
  }
  if (a.children.size() != b.children.size()) return here + ": child count";
  // Children are paired by position; the same children in another order count as different.
  for (size_t i = 0; i < a.children.size(); ++i) {
    std::string d = Diff(*a.children[i], *b.children[i], here);
    if (!d.empty()) return d;
  }
  return "";
}

// Parses a calendar that holds one VEVENT with the given content lines.
inline ComponentPtr EventCalendar(std::initializer_list<std::string_view> lines,
                                  std::string_view kind = "VEVENT") {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:" + std::string(kind) + "\r\n";
  for (std::string_view l : lines) {
    text += l;
    text += "\r\n";
  }
  text += "END:" + std::string(kind) + "\r\nEND:VCALENDAR\r\n";
  auto cal = ParseCalendar(text);
  EXPECT_TRUE(cal.has_value()) << (cal ? "" : cal.error().text());
  return cal ? *cal : nullptr;
}

}  // namespace ical::testing
