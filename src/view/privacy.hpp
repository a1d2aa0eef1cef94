#pragma once

#include <string>

#include "ical/component.hpp"

namespace view {

// What a view shows of a stored object to who does not see it whole: the privacy filter's copy
// and a keyed entity tag.
struct Privacy {
  std::string defaultClass;   // the class of an item without CLASS
  std::string redactionText;  // the SUMMARY of a redacted copy
  std::string tagKey;         // the installation's key for readers' entity tags

  // `original` itself for who sees it whole, else what ical::RedactCalendar leaves (nullptr:
  // nothing).
  ical::ComponentPtr show(const ical::ComponentPtr& original, bool whole) const;
  // The stored tag for who sees the object whole, else the reader's keyed tag.
  std::string tag(std::string storedTag, bool whole) const;
  // Whether anything of an object of that ical::ReaderClass is shown to a reader.
  bool shown(std::string_view readerClass) const;
};

}  // namespace view
