#pragma once

// What a successful store of a calendar object sets off (RFC 6047 iMIP without the mail-in
// side): pure decisions, so that they can be checked without a database or a mail server.

#include <string>
#include <string_view>
#include <vector>

#include "ical/component.hpp"
#include "ical/object.hpp"

namespace sched {

// The storing user's address: "<user>@<emailDomain>" in lower case.
std::string UserAddress(std::string_view userName, std::string_view emailDomain);

// A property value for comparisons: lower case, then without a leading "mailto:".
using ical::NormalizeAddress;

// An attendee value for mailing: without a leading "mailto:" in any letter case, the rest as it
// stands.
std::string RecipientAddress(std::string_view value);

// The user answered an invitation of `orgEmail`: their status goes into the organizer's copies.
// An empty `uid` means that the event had none: the answer is logged, but nothing is started.
struct PlannedPropagation {
  std::string orgEmail;
  std::string attendeeEmail;
  std::string uid;
  std::string status;
};

// The user organizes the event: one mail to one attendee.
struct PlannedInvitation {
  std::string recipientEmail;
  std::string summary;  // raw SUMMARY value, "" when absent
};

struct SchedulingPlan {
  std::vector<PlannedPropagation> propagations;  // one per answered event, in order
  std::vector<PlannedInvitation> invitations;    // one per event and attendee, in order
};

// Decides, for each VEVENT directly inside `cal` in order, whether `userName` answers as an
// attendee (an ORGANIZER that is not the user's address) or acts as the organizer, and what that
// starts. Invitations go out only for an object stored under "/<userName>/" and skip attendees
// without "@", those starting with "<userName>@", and those that are not a plain address.
SchedulingPlan PlanScheduling(std::string_view userName, std::string_view userAddress,
                              std::string_view objectPath, const ical::Component& cal);

}  // namespace sched
