// Parses one 10 MB object of tiny properties, for a peak-memory reading with /usr/bin/time -v:
//
//   parse_peak calendar|card [limited]
//
// Built with the other benchmarks (-DVELMORIN_BENCH=ON): ninja -C build/bench parse_peak, then
// /usr/bin/time -v build/bench/bench/parse_peak calendar limited.
//
// "limited" parses under the default object limits (50,000 properties, 5,000 components), as a
// PUT does. Prints how the parse ended.
#include <cstdio>
#include <cstring>
#include <string>

#include "ical/ical.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: parse_peak calendar|card [limited]\n");
    return 2;
  }
  const bool card = std::strcmp(argv[1], "card") == 0;
  const bool limited = argc > 2 && std::strcmp(argv[2], "limited") == 0;
  constexpr std::size_t kSize = 10 * 1024 * 1024;
  std::string text = card ? "BEGIN:VCARD\r\nVERSION:3.0\r\n"
                          : "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\n";
  text.reserve(kSize + 64);
  while (text.size() < kSize) text += "X:\r\n";
  text += card ? "END:VCARD\r\n" : "END:VEVENT\r\nEND:VCALENDAR\r\n";
  const ical::ParseLimits limits{50000, 5000};
  if (card) {
    auto parsed = limited ? ical::ParseVCardWithin(text, limits).object : ical::ParseVCard(text);
    std::printf("%s\n", parsed ? "parsed" : parsed.error().text().c_str());
  } else {
    auto parsed =
        limited ? ical::ParseCalendarWithin(text, limits).object : ical::ParseCalendar(text);
    std::printf("%s\n", parsed ? "parsed" : parsed.error().text().c_str());
  }
  return 0;
}
