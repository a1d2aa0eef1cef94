#pragma once

// The pieces of the /respond page (the target of the invitation links) that need no database.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "ical/component.hpp"

namespace web {

// An application/x-www-form-urlencoded text (a URL query or a form body) as name -> first value;
// "+" is a space, pairs with a malformed escape are dropped.
std::map<std::string, std::string> ParseForm(std::string_view text);

// A VEVENT that lists the answering attendee.
struct InvitedEvent {
  std::string uid;
  std::string summary;    // raw SUMMARY value
  std::string organizer;  // the ORGANIZER's normalised address ("" without one)
  std::string partStat;   // the attendee's PARTSTAT as sent ("" without one)
  std::string status;     // raw STATUS value ("" without one)
  ical::Property start;   // DTSTART (no name without one)
};

// The VEVENTs directly inside `cal` with an ATTENDEE whose normalised address equals
// `attendeeEmail` (lower case), in order; the first such ATTENDEE gives the PARTSTAT.
std::vector<InvitedEvent> EventsListing(const ical::Component& cal,
                                        const std::string& attendeeEmail);

// Whether a request may come from another site's page (cross-site request forgery): a
// Sec-Fetch-Site other than "same-origin" or "none", or an Origin that is neither the origin of
// `publicURL` nor that of the request's `host`. A request with neither header passes only when
// its Referer has one of those origins.
bool IsCrossSiteRequest(const http::Headers& headers, std::string_view publicURL,
                        std::string_view host);

// The page that asks to confirm `status` ("ACCEPTED" or "DECLINED") for the event `summary`
// (raw SUMMARY value); its form posts the answer back to the same URL.
std::string RespondPage(std::string_view summary, std::string_view path, std::string_view attendee,
                        std::string_view status);

// The page after the answer was taken.
std::string RespondDonePage(std::string_view summary, std::string_view status);

// A stored calendar object as the answer needs it.
struct StoredObject {
  std::string ownerName;  // the owner of its calendar: the organizer whose copies get the answer
  std::string text;       // as stored, not filtered
};

// Where the answers go (the backend).
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // The object at `path`, read as stored: nullopt when there is none; 404 "calendar not found"
  // when its calendar does not exist.
  virtual core::Result<std::optional<StoredObject>> StoredEvent(const std::string& path) const = 0;
  // Stores the write-back of `status` for `attendeeAddress` into the copies of `uid` that the
  // user of `organizerAddress` holds, to be done in the background; returns once it is stored.
  virtual core::Result<void> RecordAnswer(const std::string& organizerAddress,
                                          const std::string& attendeeAddress,
                                          const std::string& uid,
                                          const std::string& status) const = 0;
};

struct RespondSettings {
  std::string basePath;     // of public_url
  std::string emailDomain;  // users' addresses are <name>@<emailDomain>
  std::string publicURL;    // its origin is this site's for the cross-site check
};

// "<base>/respond", the target of the invitation links (authenticated): GET shows the event's
// summary and a button, POST records ACCEPTED or DECLINED, only for the authenticated user's own
// address and an event that lists it; cross-site POSTs are refused.
class RespondHandler {
 public:
  RespondHandler(const AnswerSink& sink, RespondSettings settings);
  void serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  const AnswerSink& sink_;
  RespondSettings settings_;
};

}  // namespace web
