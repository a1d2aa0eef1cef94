#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "ical/component.hpp"

namespace ical {

// One iCalendar object made of the components of many stored objects while they are read, one
// object at a time: the calendar's head, the VTIMEZONEs that the items use (RFC 5545 3.6.5: of
// each TZID the first definition met counts), the items in the order they were added, the END
// line. The zones go before the items, so the items' text is held until the document is
// closed, in pieces of about 64 KiB: a long document then holds its text once, without the
// copies that growing one string would make, and each piece is passed on as it is.
class CalendarDocument {
 public:
  CalendarDocument();

  // Keeps the VTIMEZONE `zone` unless a zone of its TZID is kept already.
  void addZone(const ComponentPtr& zone);
  // Writes `item` (checked with everything inside it, as the writer checks a child of a
  // calendar) and notes the zones it names in TZID parameters. After a refusal no item is
  // written any more; the first refusal is kept.
  void addItem(const Component& item);
  // The children of one stored object: its zones and its items, in order.
  void addObject(const Component& object);

  // Writes the head of `calendar` (its BEGIN line and its own properties; its children are not
  // written) and the zones the items use. The first refusal of the head, a zone or an item is
  // the result; passOn then stops where that refusal stopped the writing.
  core::Result<void> close(const Component& calendar);
  // Tells `out` the text written: the head and zones, the items, and the END line when nothing
  // was refused. Only after close().
  void passOn(const std::function<void(std::string_view)>& out) const;

 private:
  std::vector<std::string> items_;
  std::optional<core::Error> refused_;
  bool headRefused_ = false;
  std::set<std::string> used_;
  std::set<std::string> defined_;
  std::vector<ComponentPtr> zones_;
  std::string head_;
  std::string end_;
};

}  // namespace ical
