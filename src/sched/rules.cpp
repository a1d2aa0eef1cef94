#include "sched/rules.hpp"

#include <optional>

#include "core/ascii.hpp"
#include "ical/names.hpp"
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

// Longer values are nobody's answer; they would only grow the organizer's copies.
constexpr std::size_t kMaxStatusLength = 64;

// RFC 5545 3.2.12: one of the registered values, or an x-name ("X-" and letters, digits and
// dashes).
bool isStatusValue(std::string_view status) {
  static constexpr std::string_view kValues[] = {
      "NEEDS-ACTION", "ACCEPTED", "DECLINED", "TENTATIVE", "DELEGATED", "COMPLETED", "IN-PROCESS"};
  const std::string upper = ical::UpperName(status);
  for (std::string_view v : kValues) {
    if (upper == v) return true;
  }
  if (status.size() > kMaxStatusLength || !upper.starts_with("X-") || upper.size() == 2)
    return false;
  for (char c : status.substr(2)) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// RFC 5545 3.2.12: the user's own PARTSTAT, "NEEDS-ACTION" when they are not listed or it is
// missing or empty; nullopt for a value that is not a participation status.
std::optional<std::string> statusOf(const ical::Component& event, const std::string& userAddress) {
  const ical::PropertyList* list = attendees(event);
  if (list == nullptr) return std::string(kNeedsAction);
  for (const ical::Property& a : *list) {
    if (NormalizeAddress(a.value) != userAddress) continue;
    std::string status = a.param("PARTSTAT");
    if (status.empty()) return std::string(kNeedsAction);
    if (!isStatusValue(status)) return std::nullopt;
    return status;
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

std::string RecipientAddress(std::string_view value) {
  if (startsWithMailto(value)) value.remove_prefix(kMailto.size());
  return std::string(value);
}

SchedulingPlan PlanScheduling(std::string_view userName, std::string_view address,
                              std::string_view objectPath, const ical::Component& cal) {
  SchedulingPlan plan;
  const std::string userAddress(address);
  const std::string ownSegment = "/" + std::string(userName) + "/";
  for (const ical::ComponentPtr& child : cal.children) {
    if (!child || child->name != "VEVENT") continue;
    const ical::Component& event = *child;
    const std::string organizer = NormalizeAddress(event.value("ORGANIZER"));
    if (!organizer.empty() && organizer != userAddress) {
      if (auto status = statusOf(event, userAddress)) {
        plan.propagations.push_back({organizer, userAddress, event.value("UID"), *status});
      }
      continue;
    }
    // A user who stores into somebody else's calendar invites nobody.
    if (objectPath.find(ownSegment) == std::string_view::npos) continue;
    planInvitations(userName, event, plan.invitations);
  }
  return plan;
}

}  // namespace sched
