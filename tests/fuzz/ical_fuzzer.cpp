// Reader and writer: whatever the reader accepts, the writer either refuses or writes text that
// reads back and writes again to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ical/ical.hpp"

namespace {

void roundTrip(const core::Result<ical::ComponentPtr>& parsed, bool vcard) {
  if (!parsed) return;
  auto write = [vcard](const ical::Component& c) {
    return vcard ? ical::WriteVCard(c) : ical::WriteCalendar(c);
  };
  auto out = write(**parsed);
  if (!out) {
    std::string partial;
    if (!vcard && ical::WriteCalendarPartial(**parsed, partial)) __builtin_trap();
    return;
  }
  auto again = vcard ? ical::ParseVCard(*out) : ical::ParseCalendar(*out);
  if (!again) __builtin_trap();
  auto out2 = write(**again);
  if (!out2 || *out2 != *out) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip(ical::ParseCalendar(text), false);
  roundTrip(ical::ParseVCard(text), true);
  std::string escaped = ical::EscapeText(text);
  if (escaped.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  if (text.find('\r') == std::string_view::npos && ical::UnescapeText(escaped) != text) {
    __builtin_trap();
  }
  return 0;
}
