#pragma once

#include <chrono>
#include <string>

#include "core/result.hpp"

namespace mail {

struct SmtpSettings {
  std::string host = "localhost";
  int port = 25;
  std::string user;
  std::string password;
  // Deadline for connecting and for each step of the dialogue.
  std::chrono::seconds timeout{30};
  // Extra CA bundle to trust besides the system's ("" for none).
  std::string caFile;
};

struct Invitation {
  std::string senderName;      // the organizer's user name
  std::string recipientEmail;  // attendee address without mailto:
  std::string summary;         // raw SUMMARY value, may be empty
  std::string objectPath;      // path the event was stored under
  std::string originalICS;     // the stored text
};

struct InvitationSettings {
  std::string emailDomain;
  std::string publicURL;
  SmtpSettings smtp;
};

// The sender address: the SMTP user when set, else "<senderName>@<emailDomain>".
std::string FromAddress(const InvitationSettings& s, const std::string& senderName);

// The complete iMIP message (headers and body) for one attendee.
std::string ComposeInvitation(const InvitationSettings& s, const Invitation& inv);

// One SMTP conversation delivering `message` from `from` to `to`.
core::Result<void> SendMail(const SmtpSettings& smtp, const std::string& from,
                            const std::string& to, const std::string& message);

// Composes and delivers; logs "[email] Successfully sent iMIP invitation to %s" once accepted.
core::Result<void> SendInvitation(const InvitationSettings& s, const Invitation& inv);

}  // namespace mail
