#include "ical/privacy.hpp"
#include "backend/db.hpp"

namespace backend {

ical::ComponentPtr DBBackend::filterCalendar(const core::Context& ctx, const std::string& ownerName,
                                             const std::string& mode,
                                             const ical::ComponentPtr& original) const {
  return ical::FilterCalendar(getUsername(ctx), ownerName, mode, original, defaultClass,
                              redactionText);
}

bool DBBackend::readerSees(const Grant& grant, const ical::ComponentPtr& cal) const {
  return filterCalendar(core::Context::Background(), grant.ownerName, std::string(acl::kModeRead),
                        cal) != nullptr;
}

}  // namespace backend
