#pragma once

#include <string>

#include "mail/email.hpp"

namespace mail {

// A scheduling message other than the invitation (RFC 6047): an attendee's answer to an
// organizer outside the server (METHOD:REPLY), or a cancellation to an attendee outside it
// (METHOD:CANCEL).
struct SchedulingMail {
  std::string method;          // "REPLY" or "CANCEL"
  std::string senderName;      // the user who answers or cancels
  std::string senderAddress;   // their address, without mailto:
  std::string recipientEmail;  // without mailto:, a plain address
  std::string summary;         // raw SUMMARY value, may be empty
  std::string status;          // a REPLY's PARTSTAT, "" for a CANCEL
  std::string calendar;        // the iTIP message, written
  // Names the message in its Message-ID, the same at every try; "" for a message without one.
  std::string key;
};

// The message: Subject, From (the SMTP user when set, else the sender's address), To,
// MIME-Version and a multipart/mixed body of a short text and the calendar as
// "text/calendar; method=<METHOD>". Control characters in header values become spaces.
std::string ComposeSchedulingMail(const InvitationSettings& s, const SchedulingMail& m);

// Composes and delivers it; a recipient that is not a plain address is refused before anything
// is sent. Logs "[email] Successfully sent iMIP %s to %s" (method, recipient) once accepted.
// `onAccepted` runs once the server took the message.
core::Result<void> SendSchedulingMail(const InvitationSettings& s, const SchedulingMail& m,
                                      const std::function<void()>& onAccepted = {});

}  // namespace mail
