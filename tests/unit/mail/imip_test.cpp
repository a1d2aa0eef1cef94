/*
 * Composes scheduling mail from a fixed reply and compares the text, so the composing tests need
 * neither a server nor a network. Each test starts from the same sample message, changes the
 * fields it is about and passes it on with its settings. The last test goes through the sending
 * call instead and expects a refusal for a malformed recipient.
 */
#include "mail/imip.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Ends in its own CRLF. The composed message puts one more CRLF before the closing boundary,
// because in MIME that line break belongs to the boundary and not to the calendar part.
constexpr const char* kReply =
    "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n"
    "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\nUID:m1\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// The values are given by position, so their order must follow the fields of SchedulingMail. The
// key is left empty, so a message made from this sample has no Message-ID until a test sets one.
mail::SchedulingMail reply() {
  return {"REPLY", "bob", "bob@example.org", "dana@elsewhere.net", "Planning", "ACCEPTED",
          kReply,  ""};
}

TEST(ComposeSchedulingMail, ReplyWholeMessage) {
  const std::string want =
      "Subject: Accepted: Planning\r\n"
      "From: bob <bob@example.org>\r\n"
      "To: dana@elsewhere.net\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"velmorin_itip_boundary\"\r\n"
      "\r\n"
      "--velmorin_itip_boundary\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: 7bit\r\n"
      "\r\n"
      "bob has accepted your invitation.\r\n"
      "\r\n"
      "Event: Planning\r\n"
      "\r\n"
      "--velmorin_itip_boundary\r\n"
      "Content-Type: text/calendar; method=REPLY; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: 7bit\r\n"
      "\r\n" +
      std::string(kReply) +
      "\r\n"
      "--velmorin_itip_boundary--\r\n";
  // Comparing the whole text also pins the order of the headers and the blank lines between the
  // parts. The default settings name no SMTP user, so From shows bob's own address.
  EXPECT_EQ(mail::ComposeSchedulingMail({}, reply()), want);
}

// As the invitation's: the job names the message alike at every try, on the sending domain.
TEST(ComposeSchedulingMail, MessageIdFollowsTheJob) {
  struct Case {
    const char* name;
    const char* method;
    const char* smtpUser;
    const char* key;
    const char* want;  // the header line, "" for none
  };
  const Case cases[] = {
      {"Reply", "REPLY", "", "7.1700000000000000", "Message-ID: <7.1700000000000000@example.org>"},
      {"CancelThroughRelay", "CANCEL", "mailer@relay.example.com", "8.1",
       "Message-ID: <8.1@relay.example.com>"},
      {"Unnamed", "REPLY", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mail::SchedulingMail m = reply();
    m.method = c.method;
    m.key = c.key;
    mail::InvitationSettings s;
    s.smtp.user = c.smtpUser;
    const std::string message = mail::ComposeSchedulingMail(s, m);
    // Composing twice must give the same bytes, so nothing that changes between calls, such as the
    // time or a random number, may enter the message.
    EXPECT_EQ(message, mail::ComposeSchedulingMail(s, m));
    if (*c.want == '\0') {
      EXPECT_THAT(message, Not(HasSubstr("Message-ID:")));
    } else {
      // Including the To line in the search ties the Message-ID to the header block, right below
      // To, and not just to somewhere in the message.
      EXPECT_THAT(message,
                  HasSubstr(std::string("\r\nTo: dana@elsewhere.net\r\n") + c.want + "\r\n"));
    }
  }
}

TEST(ComposeSchedulingMail, CancelSmtpUserAndHeaderInjection) {
  mail::SchedulingMail m = reply();
  m.method = "CANCEL";
  m.status.clear();
  // CR and LF each turn into a space, which is why the expected subject has two spaces before
  // "Bcc:".
  m.summary = "Planning\r\nBcc: eve@example.net";
  mail::InvitationSettings s;
  s.smtp.user = "relay@example.org";
  const std::string msg = mail::ComposeSchedulingMail(s, m);
  EXPECT_THAT(msg, HasSubstr("Subject: Cancelled: Planning  Bcc: eve@example.net\r\n"));
  EXPECT_THAT(msg, HasSubstr("From: bob <relay@example.org>\r\n"));
  EXPECT_THAT(msg, HasSubstr("Content-Type: text/calendar; method=CANCEL; charset=UTF-8\r\n"));
  // The text "Bcc:" does stay in the subject, so the search is for one at the start of a line,
  // where it would be a header.
  EXPECT_THAT(msg, Not(HasSubstr("\r\nBcc:")));
}

TEST(SendSchedulingMail, RefusesAddressesThatAreNotPlain) {
  mail::SchedulingMail m = reply();
  m.recipientEmail = "dana@elsewhere.net>\r\nRCPT TO:<eve@example.net";
  auto sent = mail::SendSchedulingMail({}, m);
  ASSERT_FALSE(sent);
  // The text lacks the "smtp: " prefix that SendMail gives its own address errors, so the two
  // refusals can be told apart.
  EXPECT_EQ(sent.error().text(), "invalid recipient address");
}

}  // namespace
