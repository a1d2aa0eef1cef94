/*
 * Composes an event invitation as a mail with accept and decline links plus the calendar, and
 * hands it to SendMail. SendInvitation checks the recipient, ComposeInvitation then writes the
 * headers and the text part, and MultipartBody joins that text with the calendar prepared by
 * requestCalendar. SingleLine, IsPlainAddress, MessageId and MultipartBody also serve the other
 * scheduling mails, and IsLoopbackHost helps the SMTP client decide whether credentials may travel
 * unencrypted. The functions keep no state between calls.
 */
#include "mail/email.hpp"

#include "core/logger.hpp"
#include "core/url.hpp"
#include "ical/ical.hpp"

namespace mail {

namespace {

constexpr std::string_view kBoundary = "velmorin_invite_boundary";
constexpr std::string_view kLinkFormat = "%s/respond?path=%s&attendee=%s&status=%s";
constexpr std::string_view kSentLine = "[email] Successfully sent iMIP invitation to %s";

// A byte that must not appear in a header field value: a bare CR or LF would end the field and
// let the rest pose as a header of its own.
bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The stored calendar as an iTIP request (RFC 5546 3.2.2): METHOD:REQUEST, and RSVP=FALSE on
// the attendees of every event since answers arrive through the links, not by mail. Anything
// that cannot be read or written again goes out as stored.
std::string requestCalendar(const std::string& originalICS) {
  auto cal = ical::ParseCalendar(originalICS);
  if (!cal || !*cal) return originalICS;
  (*cal)->set("METHOD", "REQUEST");
  for (const auto& child : (*cal)->children) {
    // Only events directly under the calendar are touched; other components, such as time zones,
    // are written back without RSVP changes.
    if (!child || child->name != "VEVENT") continue;
    auto attendees = child->props.find("ATTENDEE");
    if (attendees == child->props.end()) continue;
    for (auto& attendee : attendees->second) attendee.setParam("RSVP", "FALSE");
  }
  auto text = ical::WriteCalendar(**cal);
  if (!text) return originalICS;
  return std::move(*text);
}

}  // namespace

std::string SingleLine(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // One space per byte keeps the length: "A\r\nB" becomes "A", two spaces, "B". Bytes from 0x80
    // up pass, so UTF-8 text survives.
    if (isControl(static_cast<unsigned char>(c))) c = ' ';
  }
  return out;
}

bool IsPlainAddress(std::string_view address) {
  static constexpr std::string_view kForbidden = "<>\"(),;:\\[]";
  const auto at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  if (address.find('@', at + 1) != std::string_view::npos) return false;
  // The unsigned type matters: as negative chars, UTF-8 bytes would fall under the 0x20 limit and
  // be refused.
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f || kForbidden.find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsLoopbackHost(std::string_view host) {
  static constexpr std::string_view kLocalhost = "localhost";
  // Equal sizes keep the index into kLocalhost in range.
  if (host.size() == kLocalhost.size()) {
    bool same = true;
    for (std::size_t i = 0; i < host.size(); ++i) {
      char c = host[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = same && c == kLocalhost[i];
    }
    if (same) return true;
  }
  return host == "127.0.0.1" || host == "::1";
}

std::string RespondLink(std::string_view baseURL, std::string_view objectPath,
                        std::string_view attendee, std::string_view status) {
  if (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  // The status goes in unescaped, so callers must pass a word that needs no escaping in a query.
  return core::Sprintf(kLinkFormat, baseURL, core::QueryEscape(objectPath),
                       core::QueryEscape(attendee), status);
}

std::string FromAddress(const InvitationSettings& s, const std::string& senderName) {
  if (!s.smtp.user.empty()) return s.smtp.user;
  if (!s.senderAddress.empty()) return s.senderAddress;
  return core::Sprintf("%s@%s", senderName, s.emailDomain);
}

std::string ComposeInvitation(const InvitationSettings& s, const Invitation& inv) {
  const std::string sender = SingleLine(inv.senderName);
  const std::string summary = SingleLine(inv.summary);
  // Cleaning the finished value covers the address as well as the name, since the address may
  // itself be built from the sender name.
  const std::string fromHeader =
      SingleLine(core::Sprintf("%s <%s>", inv.senderName, FromAddress(s, inv.senderName)));

  const std::string acceptURL =
      RespondLink(s.publicURL, inv.objectPath, inv.recipientEmail, "ACCEPTED");
  const std::string declineURL =
      RespondLink(s.publicURL, inv.objectPath, inv.recipientEmail, "DECLINED");

  std::string textPart = "PLEASE RESPOND TO THIS INVITATION:\r\n";
  textPart += core::Sprintf("\u2705 ACCEPT:  %s\r\n", acceptURL);
  textPart += core::Sprintf("\u274C DECLINE: %s\r\n", declineURL);
  textPart += "\r\n------------------------------------------\r\n\r\n";
  textPart += core::Sprintf("You have been invited to an event by %s.\r\n\r\n", sender);
  textPart += core::Sprintf("Event: %s\r\n", summary);

  std::string msg;
  msg += core::Sprintf("Subject: Invitation: %s\r\n", summary);
  msg += core::Sprintf("From: %s\r\n", fromHeader);
  msg += core::Sprintf("To: %s\r\n", SingleLine(inv.recipientEmail));
  if (!inv.key.empty()) {
    msg += core::Sprintf("Message-ID: %s\r\n",
                         SingleLine(MessageId(inv.key, FromAddress(s, inv.senderName))));
  }
  // No blank line may come before this: MultipartBody starts with further mail headers and ends
  // the header block itself.
  msg += MultipartBody(kBoundary, textPart, "REQUEST", requestCalendar(inv.originalICS));
  return msg;
}

std::string MultipartBody(std::string_view boundary, std::string_view text, std::string_view method,
                          std::string_view calendar) {
  std::string body;
  body += "MIME-Version: 1.0\r\n";
  body += core::Sprintf("Content-Type: multipart/mixed; boundary=\"%s\"\r\n", boundary);
  body += "\r\n";
  body += core::Sprintf("--%s\r\n", boundary);
  body += "Content-Type: text/plain; charset=UTF-8\r\n";
  body += "Content-Transfer-Encoding: 7bit\r\n";
  body += "\r\n";
  body += text;
  // This line break belongs to the delimiter after it, which must start a line even when the text
  // ends without one.
  body += "\r\n";
  body += core::Sprintf("--%s\r\n", boundary);
  body += core::Sprintf("Content-Type: text/calendar; method=%s; charset=UTF-8\r\n", method);
  body += "Content-Transfer-Encoding: 7bit\r\n";
  body += "\r\n";
  body += calendar;
  body += "\r\n";
  body += core::Sprintf("--%s--\r\n", boundary);
  return body;
}

std::string MessageId(std::string_view key, std::string_view fromAddress) {
  const std::size_t at = fromAddress.rfind('@');
  std::string_view domain = at == std::string_view::npos ? "" : fromAddress.substr(at + 1);
  if (domain.empty()) domain = "localhost";
  return "<" + std::string(key) + "@" + std::string(domain) + ">";
}

core::Result<void> SendInvitation(const InvitationSettings& s, const Invitation& inv,
                                  const std::function<void()>& onAccepted) {
  if (!IsPlainAddress(inv.recipientEmail)) return core::plainError("invalid recipient address");
  const std::string message = ComposeInvitation(s, inv);
  // The envelope sender comes from the same FromAddress call as the From header, so the two agree.
  // The lambda may capture by reference because SendMail runs it before returning. An error can
  // still follow acceptance, so a failed result alone does not prove that nothing was delivered.
  return SendMail(s.smtp, FromAddress(s, inv.senderName), inv.recipientEmail, message, [&] {
    core::Logf(kSentLine, inv.recipientEmail);
    if (onAccepted) onAccepted();
  });
}

}  // namespace mail
