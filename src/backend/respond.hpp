#pragma once

// The pieces of the /respond page (the target of the invitation links) that need no database.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ical/component.hpp"

namespace backend {

// HTML text and attribute escaping of & < > " '.
std::string HtmlEscape(std::string_view text);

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

// A token that ties the form of the page to one user and one answer, so that another site
// cannot make a logged-in browser post an answer (cross-site request forgery). Keyed with a
// random secret of this process: a page shown before a restart has to be loaded again.
std::string RespondToken(std::string_view user, std::string_view path, std::string_view attendee,
                         std::string_view status);
bool ValidRespondToken(std::string_view token, std::string_view user, std::string_view path,
                       std::string_view attendee, std::string_view status);

// The page that asks to confirm `status` ("ACCEPTED" or "DECLINED") for the event `summary`
// (raw SUMMARY value); its form posts back to the same URL with `token`.
std::string RespondPage(std::string_view summary, std::string_view attendee,
                        std::string_view status, std::string_view token);

// The page after the answer was taken.
std::string RespondDonePage(std::string_view summary, std::string_view status);

}  // namespace backend
