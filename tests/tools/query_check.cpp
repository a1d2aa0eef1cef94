// Test helper for the time-range cross-check (tests/e2e/test_query_crosscheck.py): reads a file
// of VCALENDAR objects written one after another and, for each time-range window, prints the
// UIDs of the objects whose VEVENTs match a calendar-query time-range filter, or with
// --instances the UID and UTC start of every instance that the expansion returns (floating
// times and DATEs read in ZONE).
//
//   query_check [--instances] FILE ZONE START/END [START/END ...]
//
// ZONE is the calendar's zone for floating times and DATEs; START and END are UTC DATE-TIMEs
// (yyyymmddThhmmssZ). Each window's answer is a line "== START/END" followed by one sorted line
// per UID or instance.
#include <cctz/time_zone.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ical/expand.hpp"
#include "ical/ical.hpp"
#include "ical/query.hpp"
#include "ical/time_value.hpp"

namespace {

int usage() {
  std::cerr << "usage: query_check [--instances] FILE ZONE START/END [START/END ...]\n";
  return 2;
}

std::optional<ical::Instant> readUtc(std::string_view text) {
  return ical::PropertyTime(ical::Property{"DTSTART", {}, std::string(text)});
}

// The objects of the file: each ends at its END:VCALENDAR line.
std::vector<std::string> splitObjects(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    current += line;
    current += '\n';
    if (line.rfind("END:VCALENDAR", 0) == 0) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool instances = false;
  if (!args.empty() && args.front() == "--instances") {
    instances = true;
    args.erase(args.begin());
  }
  if (args.size() < 3) return usage();
  std::ifstream file(args[0], std::ios::binary);
  if (!file) {
    std::cerr << "query_check: cannot read " << args[0] << "\n";
    return 2;
  }
  std::ostringstream text;
  text << file.rdbuf();
  cctz::time_zone zone;
  if (!cctz::load_time_zone(args[1], &zone)) {
    std::cerr << "query_check: unknown zone " << args[1] << "\n";
    return 2;
  }
  std::vector<ical::ComponentPtr> calendars;
  for (const std::string& object : splitObjects(text.str())) {
    auto cal = ical::ParseCalendar(object);
    if (!cal) {
      std::cerr << "query_check: " << cal.error().text() << "\n";
      return 2;
    }
    calendars.push_back(*cal);
  }

  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& window = args[i];
    size_t slash = window.find('/');
    auto start = readUtc(std::string_view(window).substr(0, slash));
    auto end = slash == std::string::npos ? std::nullopt
                                          : readUtc(std::string_view(window).substr(slash + 1));
    if (!start || !end) return usage();
    const ical::TimeRange range{start, end};
    ical::CompFilter filter{"VCALENDAR", false, std::nullopt, {}, {}};
    filter.comps.push_back(ical::CompFilter{"VEVENT", false, range, {}, {}});
    std::vector<std::string> lines;
    for (const ical::ComponentPtr& cal : calendars) {
      if (!ical::MatchesCalendarFilter(*cal, filter, zone)) continue;
      if (!instances) {
        lines.push_back(cal->children.at(0)->value("UID"));
        continue;
      }
      auto expanded = ical::ExpandCalendar(*cal, range, zone);
      if (!expanded) {
        std::cerr << "query_check: " << expanded.error().text() << "\n";
        return 1;
      }
      for (const ical::ComponentPtr& c : (*expanded)->children) {
        auto at = ical::detail::readPropertyTime(*c->prop("DTSTART"), zone);
        lines.push_back(c->value("UID") + " " + (at ? ical::FormatUtc(at->at) : "?"));
      }
    }
    std::sort(lines.begin(), lines.end());
    std::cout << "== " << window << "\n";
    for (const std::string& line : lines) std::cout << line << "\n";
  }
  return 0;
}
