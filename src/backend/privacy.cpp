/*
 * Applies the backend's default class and redaction text to the calendar filter, and chooses the
 * entity tag that goes with a view.
 */
#include "ical/privacy.hpp"
#include "backend/db.hpp"
#include "store/etag.hpp"

namespace backend {

ical::ComponentPtr DBBackend::filterCalendar(const core::Context& ctx, const std::string& ownerName,
                                             const std::string& mode,
                                             const ical::ComponentPtr& original) const {
  return ical::FilterCalendar(getUsername(ctx), ownerName, mode, original, defaultClass,
                              redactionText);
}

std::string DBBackend::viewTag(std::string storedTag, bool whole) const {
  // A partial view gets a tag derived with tagKey instead of the stored one.
  return whole ? std::move(storedTag) : store::ReaderTag(storedTag, tagKey);
}

}  // namespace backend
