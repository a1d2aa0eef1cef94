// Time values, durations and recurrence (libical's iterator): no crash, no hang, on any input.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ical/ical.hpp"
#include "ical/time.hpp"

namespace {

// Walks the parsed component tree depth first and hands every property to both the time and the
// duration parser, whatever its name, so values of the wrong kind reach them too.
void visit(const ical::Component& c, ical::Instant now) {
  for (const auto& [name, list] : c.props) {
    for (const ical::Property& p : list) {
      (void)ical::PropertyTime(p);
      (void)ical::ParseDuration(p.value);
    }
  }
  // Only these two kinds are tested, as in the feed's future-only filter.
  if (c.name == "VEVENT" || c.name == "VTODO") (void)ical::HasEnded(c, now);
  for (const auto& child : c.children) visit(*child, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ical::ParseDuration(text);
  auto cal = ical::ParseCalendar(text);
  if (!cal) return 0;
  // A fixed instant, not the clock, keeps a failing input reproducible.
  const ical::Instant now{std::chrono::seconds(1717243200)};  // 2024-06-01T12:00:00Z
  visit(**cal, now);
  return 0;
}
