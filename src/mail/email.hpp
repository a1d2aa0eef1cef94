#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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
  // The port that speaks TLS from the first byte (RFC 8314 3.3) and never sees STARTTLS. Always
  // 465 in the server; tests point it at the ephemeral port of their own TLS listener.
  int implicitTlsPort = 465;
};

struct Invitation {
  std::string senderName;      // the organizer's user name
  std::string recipientEmail;  // attendee address without mailto:
  std::string summary;         // raw SUMMARY value, may be empty
  std::string objectPath;      // path the event was stored under
  std::string originalICS;     // the stored text
  // Names the message in its Message-ID, the same at every try so that receivers can drop a
  // copy sent twice; "" for a message without one.
  std::string key;
};

struct InvitationSettings {
  std::string emailDomain;
  // The organizer's address; "" for "<senderName>@<emailDomain>".
  std::string senderAddress;
  std::string publicURL;
  SmtpSettings smtp;
};

// Whether `address` is a plain "local@domain": exactly one "@" with text on both sides, and no
// space, control character, angle bracket, quote, parenthesis, comma, semicolon, colon,
// backslash or square bracket. Only such addresses go into an SMTP command or a mail header.
bool IsPlainAddress(std::string_view address);

// `text` with every control character but the tab replaced by a space: a header value that
// cannot end its line and start another.
std::string SingleLine(std::string_view text);

// Whether `host` names the loopback host: "localhost" (any letter case), "127.0.0.1" or "::1".
bool IsLoopbackHost(std::string_view host);

// The link that answers the invitation to the event stored at `objectPath` for `attendee` with
// `status` ("ACCEPTED" or "DECLINED"): "<baseURL>/respond?path=...&attendee=...&status=...",
// path and attendee query-escaped, one trailing "/" of `baseURL` left out.
std::string RespondLink(std::string_view baseURL, std::string_view objectPath,
                        std::string_view attendee, std::string_view status);

// The sender address: the SMTP user when set, else the organizer's address.
std::string FromAddress(const InvitationSettings& s, const std::string& senderName);

// The complete iMIP message (headers and body) for one attendee (RFC 6047). Control characters
// in the sender name and the summary are replaced by spaces so that they cannot start a header
// line of their own.
std::string ComposeInvitation(const InvitationSettings& s, const Invitation& inv);

// A scheduling mail from its MIME-Version header on: a multipart/mixed body split at `boundary`,
// the plain `text` first and then the `calendar` of iTIP `method` (RFC 6047).
std::string MultipartBody(std::string_view boundary, std::string_view text, std::string_view method,
                          std::string_view calendar);

// One SMTP conversation (RFC 5321) delivering `message` from `from` to `to`: implicit TLS on
// smtp.implicitTlsPort, otherwise STARTTLS when offered (RFC 3207), AUTH PLAIN (RFC 4616) when
// user and password are both set. Server certificates are verified against the system's trust
// store plus smtp.caFile, for smtp.host. `onAccepted` runs once the server has accepted the
// data, before QUIT; an error from QUIT is still returned afterwards.
core::Result<void> SendMail(const SmtpSettings& smtp, const std::string& from,
                            const std::string& to, const std::string& message,
                            const std::function<void()>& onAccepted = {});

// What SendMail has done in this process: messages the server accepted (sent), and calls that
// ended before that (failed).
struct DeliveryStats {
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
};
DeliveryStats Deliveries();

// The Message-ID header value of a message named `key` from `fromAddress`:
// "<key@domain of the sender address>" ("localhost" when it has none).
std::string MessageId(std::string_view key, std::string_view fromAddress);

// Composes and delivers; logs "[email] Successfully sent iMIP invitation to %s" once accepted,
// then runs `onAccepted` (see SendMail). A recipient that is not a plain address is refused
// before anything is composed or sent.
core::Result<void> SendInvitation(const InvitationSettings& s, const Invitation& inv,
                                  const std::function<void()>& onAccepted = {});

}  // namespace mail
