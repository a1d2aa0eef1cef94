#pragma once

// The pieces of the /respond page (the target of the invitation links) that need no database.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.hpp"
#include "ical/component.hpp"

namespace backend {

// An application/x-www-form-urlencoded text (a URL query or a form body) as name -> first value;
// "+" is a space, pairs with a malformed escape are dropped.
std::map<std::string, std::string> ParseForm(std::string_view text);

// A VEVENT that lists the answering attendee.
struct InvitedEvent {
  std::string uid;
  std::string summary;  // raw SUMMARY value
};

// The VEVENTs directly inside `cal` with an ATTENDEE whose normalised address equals
// `attendeeEmail` (lower case), in order.
std::vector<InvitedEvent> EventsListing(const ical::Component& cal,
                                        const std::string& attendeeEmail);

// Whether a request comes from another site's page (cross-site request forgery): a
// Sec-Fetch-Site other than "same-origin" or "none", or an Origin that is neither the origin of
// `publicURL` nor that of the request's `host`. Clients that send neither header (no browser)
// pass.
bool IsCrossSiteRequest(const http::Headers& headers, std::string_view publicURL,
                        std::string_view host);

// The page that asks to confirm `status` ("ACCEPTED" or "DECLINED") for the event `summary`
// (raw SUMMARY value); its form posts the answer back to the same URL.
std::string RespondPage(std::string_view summary, std::string_view path, std::string_view attendee,
                        std::string_view status);

// The page after the answer was taken.
std::string RespondDonePage(std::string_view summary, std::string_view status);

}  // namespace backend
