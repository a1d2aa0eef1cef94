/*
 * Chooses by `whole` between the stored object and tag and a reader's redacted copy, whose tag is
 * derived from the stored one with tagKey.
 */
#include "view/privacy.hpp"

#include "ical/privacy.hpp"
#include "store/etag.hpp"

namespace view {

ical::ComponentPtr Privacy::show(const ical::ComponentPtr& original, bool whole) const {
  if (whole) return original;
  return ical::RedactCalendar(original, defaultClass, redactionText);
}

std::string Privacy::tag(std::string storedTag, bool whole) const {
  return whole ? std::move(storedTag) : store::ReaderTag(storedTag, tagKey);
}

bool Privacy::shown(std::string_view readerClass) const {
  return ical::ClassShown(readerClass, defaultClass);
}

}  // namespace view
