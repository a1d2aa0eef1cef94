#include "sched/rules.hpp"

#include "core/ascii.hpp"
#include "mail/email.hpp"

namespace sched {

using core::LowerAscii;

namespace {

constexpr std::string_view kMailto = "mailto:";
constexpr std::string_view kNeedsAction = "NEEDS-ACTION";

bool startsWithMailto(std::string_view value) {
  return value.size() >= kMailto.size() && LowerAscii(value.substr(0, kMailto.size())) == kMailto;
}

const ical::PropertyList* attendees(const ical::Component& event) {
  auto it = event.props.find("ATTENDEE");
  if (it == event.props.end() || it->second.empty()) return nullptr;
  return &it->second;
}

// RFC 5545 3.2.12: the user's own PARTSTAT, "NEEDS-ACTION" when they are not listed or it is
// missing or empty.
std::string statusOf(const ical::Component& event, const std::string& userAddress) {
  const ical::PropertyList* list = attendees(event);
  if (list == nullptr) return std::string(kNeedsAction);
  for (const ical::Property& a : *list) {
    if (NormalizeAddress(a.value) != userAddress) continue;
    std::string status = a.param("PARTSTAT");
    return status.empty() ? std::string(kNeedsAction) : status;
  }
  return std::string(kNeedsAction);
}

void planInvitations(std::string_view userName, const ical::Component& event,
                     std::vector<PlannedInvitation>& out) {
  const ical::PropertyList* list = attendees(event);
  if (list == nullptr) return;
  const std::string summary = event.value("SUMMARY");
  const std::string ownPrefix = std::string(userName) + "@";
  for (const ical::Property& a : *list) {
    std::string recipient = RecipientAddress(a.value);
    if (recipient.empty() || recipient.find('@') == std::string::npos) continue;
    if (recipient.starts_with(ownPrefix)) continue;
    // Anything but a plain address could smuggle commands into the SMTP dialogue or headers
    // into the message.
    if (!mail::IsPlainAddress(recipient)) continue;
    out.push_back({std::move(recipient), summary});
  }
}

}  // namespace

std::string UserAddress(std::string_view userName, std::string_view emailDomain) {
  std::string address(userName);
  address += '@';
  address += emailDomain;
  return LowerAscii(address);
}

std::string NormalizeAddress(std::string_view value) {
  std::string lower = LowerAscii(value);
  if (lower.starts_with(kMailto)) lower.erase(0, kMailto.size());
  return lower;
}

std::string RecipientAddress(std::string_view value) {
  if (startsWithMailto(value)) value.remove_prefix(kMailto.size());
  return std::string(value);
}

SchedulingPlan PlanScheduling(std::string_view userName, std::string_view objectPath,
                              std::string_view emailDomain, const ical::Component& cal) {
  SchedulingPlan plan;
  const std::string userAddress = UserAddress(userName, emailDomain);
  const std::string ownSegment = "/" + std::string(userName) + "/";
  for (const ical::ComponentPtr& child : cal.children) {
    if (!child || child->name != "VEVENT") continue;
    const ical::Component& event = *child;
    const std::string organizer = NormalizeAddress(event.value("ORGANIZER"));
    if (!organizer.empty() && organizer != userAddress) {
      plan.propagations.push_back(
          {organizer, userAddress, event.value("UID"), statusOf(event, userAddress)});
      continue;
    }
    // A user who stores into somebody else's calendar invites nobody.
    if (objectPath.find(ownSegment) == std::string_view::npos) continue;
    planInvitations(userName, event, plan.invitations);
  }
  return plan;
}

}  // namespace sched
