/*
 * Composes and sends the answers and cancellations that follow an invitation, sharing the header,
 * multipart and delivery helpers of the invitation mail. SendSchedulingMail checks both addresses,
 * has ComposeSchedulingMail build the message, and passes it to SendMail. The calendar arrives
 * already written and goes out unchanged.
 */
#include "mail/imip.hpp"

#include "core/logger.hpp"

namespace mail {

namespace {

constexpr std::string_view kBoundary = "velmorin_itip_boundary";
constexpr std::string_view kSentLine = "[email] Successfully sent iMIP %s to %s";

// "ACCEPTED" -> "accepted", for the text part; anything unknown is shown as it stands.
std::string answerWord(std::string_view status) {
  // The match is exact, so "Accepted" would fall through and be shown unchanged.
  if (status == "ACCEPTED") return "accepted";
  if (status == "DECLINED") return "declined";
  if (status == "TENTATIVE") return "tentatively accepted";
  return std::string(status);
}

}  // namespace

std::string ComposeSchedulingMail(const InvitationSettings& s, const SchedulingMail& m) {
  const std::string sender = SingleLine(m.senderName);
  const std::string summary = SingleLine(m.summary);
  const std::string from = s.smtp.user.empty() ? m.senderAddress : s.smtp.user;
  // Any method other than "REPLY" is treated as a cancellation, in the wording, the calendar
  // part's method and the log line alike.
  const bool reply = m.method == "REPLY";

  std::string subject;
  std::string text;
  if (reply) {
    const std::string word = answerWord(SingleLine(m.status));
    subject = core::Sprintf("%s: %s", word, summary);
    // Only the subject is capitalized: "accepted: Standup" becomes "Accepted: Standup", while the
    // text keeps "has accepted your invitation".
    if (!subject.empty()) subject[0] = static_cast<char>(std::toupper(subject[0]));
    text = core::Sprintf("%s has %s your invitation.\r\n\r\nEvent: %s\r\n", sender, word, summary);
  } else {
    subject = core::Sprintf("Cancelled: %s", summary);
    text = core::Sprintf("%s has cancelled the event.\r\n\r\nEvent: %s\r\n", sender, summary);
  }

  std::string msg;
  msg += core::Sprintf("Subject: %s\r\n", subject);
  msg += core::Sprintf("From: %s\r\n", SingleLine(core::Sprintf("%s <%s>", m.senderName, from)));
  msg += core::Sprintf("To: %s\r\n", SingleLine(m.recipientEmail));
  if (!m.key.empty())
    msg += core::Sprintf("Message-ID: %s\r\n", SingleLine(MessageId(m.key, from)));
  msg += MultipartBody(kBoundary, text, reply ? "REPLY" : "CANCEL", m.calendar);
  return msg;
}

core::Result<void> SendSchedulingMail(const InvitationSettings& s, const SchedulingMail& m,
                                      const std::function<void()>& onAccepted) {
  if (!IsPlainAddress(m.recipientEmail)) return core::plainError("invalid recipient address");
  // Must stay the same choice as in ComposeSchedulingMail, or the envelope sender and the From
  // header would differ.
  const std::string from = s.smtp.user.empty() ? m.senderAddress : s.smtp.user;
  // Stricter than SendMail's own sender check: an SMTP user without a domain, such as "mailer", is
  // refused here.
  if (!IsPlainAddress(from)) return core::plainError("invalid sender address");
  return SendMail(s.smtp, from, m.recipientEmail, ComposeSchedulingMail(s, m), [&] {
    core::Logf(kSentLine, m.method == "REPLY" ? "REPLY" : "CANCEL", m.recipientEmail);
    if (onAccepted) onAccepted();
  });
}

}  // namespace mail
