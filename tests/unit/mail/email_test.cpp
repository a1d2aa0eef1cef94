/*
 * Pins down the exact text that mail::ComposeInvitation builds, and checks the sender, recipient
 * and host helpers beside it. settings() and invitation() supply a complete input, so a test
 * overrides just the field it is about. One test compares the whole message byte for byte; the
 * others look for fragments, or use calendarPart() to cut out the calendar attachment and compare
 * that alone. Table-driven tests name the current row with SCOPED_TRACE, so a failure shows which
 * case broke. No state is shared between tests beyond the constant stored calendar.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "mail/email.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A stored object in the writer's layout: an event with two attendees (one asked to answer by
// mail) and a task with an attendee of its own.
constexpr const char* kStoredICS =
    "BEGIN:VCALENDAR\r\n"
    "METHOD:PUBLISH\r\n"
    "PRODID:-//test//EN\r\n"
    "VERSION:2.0\r\n"
    "BEGIN:VEVENT\r\n"
    "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:bob@example.net\r\n"
    "ATTENDEE:mailto:carol@example.net\r\n"
    "DTSTAMP:20240101T000000Z\r\n"
    "DTSTART:20240102T100000Z\r\n"
    "ORGANIZER;CN=Alice:mailto:alice@example.org\r\n"
    "SUMMARY:Lunch\\, maybe\r\n"
    "UID:evt-1\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VTODO\r\n"
    "ATTENDEE;RSVP=TRUE:mailto:dave@example.net\r\n"
    "DTSTAMP:20240101T000000Z\r\n"
    "UID:todo-1\r\n"
    "END:VTODO\r\n"
    "END:VCALENDAR\r\n";

// With the defaults, smtp.user is empty, so the From address is built from the sender name and
// emailDomain. Fields not assigned here keep whatever mail::InvitationSettings gives them.
mail::InvitationSettings settings(std::string publicURL = "https://cal.example.org/dav/",
                                  std::string smtpUser = "") {
  mail::InvitationSettings s;
  s.emailDomain = "example.org";
  s.publicURL = std::move(publicURL);
  s.smtp.user = std::move(smtpUser);
  return s;
}

// The values are matched by position, so reordering the string members of mail::Invitation would
// still compile but mix them up. The space in "evt 1.ics" is deliberate input: it has to come out
// as "+" in the response links.
mail::Invitation invitation(std::string summary = "Lunch\\, maybe", std::string ics = kStoredICS) {
  return {"alice",
          "bob@example.net",
          std::move(summary),
          "/dav/alice/calendars/work/evt 1.ics",
          std::move(ics),
          ""};
}

// The part of the message after the calendar part's own header lines.
std::string calendarPart(const std::string& message) {
  // Ends with the blank line that closes the part's headers, so the text right after it is the
  // first byte of the calendar.
  const std::string start =
      "Content-Type: text/calendar; method=REQUEST; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: 7bit\r\n\r\n";
  // The leading CR LF belongs to the delimiter, not to the calendar. Leaving it out of the result
  // lets a stored text without a final line break, or an empty one, compare exactly.
  const std::string end = "\r\n--velmorin_invite_boundary--\r\n";
  auto from = message.find(start);
  auto to = message.rfind(end);
  // The marker differs from every calendar the tests expect, including the empty one, so a missing
  // part cannot pass as an empty part.
  if (from == std::string::npos || to == std::string::npos) return "<no calendar part>";
  from += start.size();
  return message.substr(from, to - from);
}

TEST(ComposeInvitation, WholeMessageByteForByte) {
  const std::string want =
      "Subject: Invitation: Lunch\\, maybe\r\n"
      "From: alice <alice@example.org>\r\n"
      "To: bob@example.net\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"velmorin_invite_boundary\"\r\n"
      "\r\n"
      "--velmorin_invite_boundary\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: 7bit\r\n"
      "\r\n"
      "PLEASE RESPOND TO THIS INVITATION:\r\n"
      "\xE2\x9C\x85 ACCEPT:  https://cal.example.org/dav/respond?path=%2Fdav%2Falice%2Fcalendars"
      "%2Fwork%2Fevt+1.ics&attendee=bob%40example.net&status=ACCEPTED\r\n"
      "\xE2\x9D\x8C DECLINE: https://cal.example.org/dav/respond?path=%2Fdav%2Falice%2Fcalendars"
      "%2Fwork%2Fevt+1.ics&attendee=bob%40example.net&status=DECLINED\r\n"
      "\r\n"
      "------------------------------------------\r\n"
      "\r\n"
      "You have been invited to an event by alice.\r\n"
      "\r\n"
      "Event: Lunch\\, maybe\r\n"
      "\r\n"
      "--velmorin_invite_boundary\r\n"
      "Content-Type: text/calendar; method=REQUEST; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: 7bit\r\n"
      "\r\n"
      "BEGIN:VCALENDAR\r\n"
      "METHOD:REQUEST\r\n"
      "PRODID:-//test//EN\r\n"
      "VERSION:2.0\r\n"
      "BEGIN:VEVENT\r\n"
      "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=FALSE:mailto:bob@example.net\r\n"
      "ATTENDEE;RSVP=FALSE:mailto:carol@example.net\r\n"
      "DTSTAMP:20240101T000000Z\r\n"
      "DTSTART:20240102T100000Z\r\n"
      "ORGANIZER;CN=Alice:mailto:alice@example.org\r\n"
      "SUMMARY:Lunch\\, maybe\r\n"
      "UID:evt-1\r\n"
      "END:VEVENT\r\n"
      "BEGIN:VTODO\r\n"
      "ATTENDEE;RSVP=TRUE:mailto:dave@example.net\r\n"
      "DTSTAMP:20240101T000000Z\r\n"
      "UID:todo-1\r\n"
      "END:VTODO\r\n"
      "END:VCALENDAR\r\n"
      "\r\n"
      "--velmorin_invite_boundary--\r\n";
  // Three changes separate this calendar from the stored one: METHOD becomes REQUEST, RSVP=TRUE
  // becomes FALSE, and the event attendee that had no RSVP gains RSVP=FALSE. The VTODO attendee
  // keeps RSVP=TRUE, which shows that the rewrite is limited to events. There is no Message-ID
  // line because the default invitation carries no key.
  EXPECT_EQ(mail::ComposeInvitation(settings(), invitation()), want);
}

TEST(ComposeInvitation, FromUsesTheSmtpUserWhenSet) {
  struct Case {
    const char* name;
    const char* smtpUser;
    const char* want;
  };
  const Case cases[] = {
      {"NoSmtpUser", "", "\r\nFrom: alice <alice@example.org>\r\n"},
      {"SmtpUser", "mailer@relay.example.com", "\r\nFrom: alice <mailer@relay.example.com>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = settings("https://h/", c.smtpUser);
    EXPECT_THAT(mail::ComposeInvitation(s, invitation()), HasSubstr(c.want));
  }
  EXPECT_EQ(mail::FromAddress(settings("", "mailer@relay.example.com"), "alice"),
            "mailer@relay.example.com");
  // The sender name goes into the address as written; "Alice" keeps its capital.
  EXPECT_EQ(mail::FromAddress(settings("", ""), "Alice"), "Alice@example.org");
  auto configured = settings("", "");
  // Set while smtp.user is empty, so this shows senderAddress winning over the name and
  // emailDomain pair, but not how it ranks against smtp.user.
  configured.senderAddress = "a.smith@example.com";
  EXPECT_EQ(mail::FromAddress(configured, "alice"), "a.smith@example.com");
}

// A message named by its job carries the same Message-ID at every try, on the sender's domain;
// one without a name has none.
TEST(ComposeInvitation, MessageIdFollowsTheJobAndTheSenderDomain) {
  // The domain is what follows the "@" of the sender address. An SMTP user of plain "mailer" has
  // none, and the ID then ends in "localhost".
  struct Case {
    const char* name;
    const char* smtpUser;
    const char* key;
    const char* want;  // the header line, "" for none
  };
  const Case cases[] = {
      {"Domain", "", "12.1700000000000001", "Message-ID: <12.1700000000000001@example.org>"},
      {"SmtpUser", "mailer@relay.example.com", "12.1", "Message-ID: <12.1@relay.example.com>"},
      {"SmtpUserWithoutDomain", "mailer", "12.1", "Message-ID: <12.1@localhost>"},
      {"Unnamed", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mail::Invitation inv = invitation();
    inv.key = c.key;
    const std::string message = mail::ComposeInvitation(settings("https://h/", c.smtpUser), inv);
    // Composing twice must give identical bytes, so nothing in the message may depend on the clock
    // or on random data.
    EXPECT_EQ(message, mail::ComposeInvitation(settings("https://h/", c.smtpUser), inv));
    // An empty string is a substring of any text, so the row without a header needs its own check
    // that the header is absent.
    if (*c.want == '\0') {
      EXPECT_THAT(message, Not(HasSubstr("Message-ID:")));
    } else {
      // The CR LF on both sides makes this match a complete header line rather than part of a
      // longer one.
      EXPECT_THAT(message, HasSubstr(std::string("\r\n") + c.want + "\r\n"));
    }
  }
}

TEST(ComposeInvitation, LinksStartFromThePublicUrl) {
  struct Case {
    const char* name;
    const char* publicURL;
    const char* wantPrefix;
  };
  const Case cases[] = {
      {"TrailingSlash", "https://h/", "ACCEPT:  https://h/respond?path="},
      {"NoTrailingSlash", "https://h", "ACCEPT:  https://h/respond?path="},
      {"PathWithSlash", "https://h/dav/", "ACCEPT:  https://h/dav/respond?path="},
      {"Empty", "", "ACCEPT:  /respond?path="},
      // Only one trailing slash goes.
      {"TwoSlashes", "https://h//", "ACCEPT:  https://h//respond?path="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(mail::ComposeInvitation(settings(c.publicURL), invitation()),
                HasSubstr(c.wantPrefix));
  }
}

TEST(ComposeInvitation, EscapesPathAndAddressInTheLinks) {
  mail::Invitation inv = invitation();
  // Holds characters that would otherwise split the query string: "&" becomes %26, "=" %3D and "?"
  // %3F. The "ü" is expected as its two UTF-8 bytes, %C3%BC, so this source has to stay UTF-8.
  inv.objectPath = "/bob/calendars/a&b=c/ü?.ics";
  // A literal "+" must turn into %2B, because a bare "+" in these links stands for a space.
  inv.recipientEmail = "o'neil+x@example.net";
  const std::string msg = mail::ComposeInvitation(settings(""), inv);
  EXPECT_THAT(msg, HasSubstr("DECLINE: /respond?path=%2Fbob%2Fcalendars%2Fa%26b%3Dc%2F%C3%BC%3F.ics"
                             "&attendee=o%27neil%2Bx%40example.net&status=DECLINED\r\n"));
}

TEST(ComposeInvitation, CalendarPartIsRewrittenInTheWriterLayout) {
  // Folded, LF-terminated and out of order; no METHOD at all.
  const std::string stored =
      "BEGIN:VCALENDAR\n"
      "VERSION:2.0\n"
      "PRODID:-//test//EN\n"
      "BEGIN:VEVENT\n"
      "UID:evt-2\n"
      "SUMMARY:A long\n"
      "  title\n"
      "DTSTAMP:20240101T000000Z\n"
      "ATTENDEE;RSVP=TRUE;CN=\"Bob, B.\":mailto:bob@example.net\n"
      "END:VEVENT\n"
      "END:VCALENDAR\n";
  // Unfolding removes the line break and one space, so "A long" and "  title" join as "A long
  // title" with the second space kept. Properties and parameters come out in alphabetical order,
  // which moves CN ahead of RSVP, and the missing METHOD is added. The quotes around "Bob, B."
  // have to survive because the value contains a comma.
  EXPECT_EQ(calendarPart(mail::ComposeInvitation(settings(), invitation("A long title", stored))),
            "BEGIN:VCALENDAR\r\n"
            "METHOD:REQUEST\r\n"
            "PRODID:-//test//EN\r\n"
            "VERSION:2.0\r\n"
            "BEGIN:VEVENT\r\n"
            "ATTENDEE;CN=\"Bob, B.\";RSVP=FALSE:mailto:bob@example.net\r\n"
            "DTSTAMP:20240101T000000Z\r\n"
            "SUMMARY:A long title\r\n"
            "UID:evt-2\r\n"
            "END:VEVENT\r\n"
            "END:VCALENDAR\r\n");
}

TEST(ComposeInvitation, FallsBackToTheStoredTextWhenItCannotBeRewritten) {
  struct Case {
    const char* name;
    const char* ics;
  };
  const Case cases[] = {
      {"Unparsable", "this is no calendar"},
      {"Empty", ""},
      // Reads, but the writer refuses an event without DTSTAMP.
      {"RefusedByWriter",
       "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nBEGIN:VEVENT\r\nATTENDEE;RSVP=TRUE:mailto:b@x\r\n"
       "UID:u\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fallback must be the stored text untouched. In the RefusedByWriter row METHOD:PUBLISH
    // and RSVP=TRUE are still there, so no half-finished rewrite reaches the message.
    EXPECT_EQ(calendarPart(mail::ComposeInvitation(settings(), invitation("x", c.ics))), c.ics);
  }
}

// An empty summary keeps both the Subject and the Event line, each ending in the space after its
// colon.
TEST(ComposeInvitation, EmptySummary) {
  const std::string msg = mail::ComposeInvitation(settings(), invitation(""));
  EXPECT_TRUE(msg.starts_with("Subject: Invitation: \r\nFrom: ")) << msg;
  EXPECT_THAT(msg, HasSubstr("\r\n\r\nEvent: \r\n\r\n--velmorin_invite_boundary\r\n"));
}

TEST(ComposeInvitation, ControlCharactersCannotStartHeaderLines) {
  // Each control character turns into one space, so CR LF leaves two spaces after "Hi" and the
  // final \x0b leaves one at the end.
  mail::Invitation inv = invitation("Hi\r\nBcc: eve@evil.test\x0b");
  // The sender name appears twice in From, as display name and as the part before "@", and both
  // places must be cleaned.
  inv.senderName = "alice\nX-Evil: 1";
  const std::string msg = mail::ComposeInvitation(settings(), inv);
  EXPECT_TRUE(
      msg.starts_with("Subject: Invitation: Hi  Bcc: eve@evil.test \r\n"
                      "From: alice X-Evil: 1 <alice X-Evil: 1@example.org>\r\n"
                      "To: bob@example.net\r\n"))
      << msg;
  // Searches the whole message for a bare LF before "Bcc:", which covers the body as well as the
  // headers.
  EXPECT_THAT(msg, Not(HasSubstr("\nBcc:")));
  EXPECT_THAT(msg, HasSubstr("Event: Hi  Bcc: eve@evil.test \r\n"));
}

// Exactly one "@" with text on both sides is required, and spaces, control characters, quotes,
// angle brackets, commas, semicolons and colons are refused. Bytes above 0x7F pass. A value that
// still has its "mailto:" prefix fails, so callers have to strip it first.
TEST(IsPlainAddress, AcceptsOnlyLocalAtDomain) {
  struct Case {
    const char* name;
    const char* address;
    bool want;
  };
  const Case cases[] = {
      {"Plain", "bob@example.net", true},
      {"PlusAndDots", "bob.smith+cal@mail.example.net", true},
      {"Utf8", "jos\xC3\xA9@example.net", true},
      {"NoAt", "bob", false},
      {"EmptyLocal", "@example.net", false},
      {"EmptyDomain", "bob@", false},
      {"TwoAts", "bob@x@example.net", false},
      {"Space", "bob smith@example.net", false},
      {"AngleBracket", "bob@example.net>", false},
      {"Quote", "\"bob\"@example.net", false},
      {"Comma", "bob@example.net,eve@evil.test", false},
      {"Semicolon", "bob@example.net;x", false},
      {"Colon", "mailto:bob@example.net", false},
      {"CrLf", "bob@example.net\r\nRCPT TO:<eve@evil.test>", false},
      {"Tab", "bob\t@example.net", false},
      {"Delete", "bob\x7f@example.net", false},
      {"Empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mail::IsPlainAddress(c.address), c.want);
  }
}

// The host is compared as text, ignoring case, and not parsed as an address. "127.1" and
// "0:0:0:0:0:0:0:1" are therefore refused although they are other spellings of accepted addresses,
// and "localhost.evil" shows that a matching prefix is not enough.
TEST(IsLoopbackHost, OnlyTheReservedNameAndAddresses) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},     {"LOCALHOST", true},        {"127.0.0.1", true},
      {"::1", true},           {"127.1", false},           {"localhost.evil", false},
      {"mail.example", false}, {"0:0:0:0:0:0:0:1", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(mail::IsLoopbackHost(c.host), c.want);
  }
}

TEST(SendInvitation, RefusesAnUnsafeRecipientBeforeComposing) {
  mail::Invitation inv = invitation();
  inv.recipientEmail = "bob@example.net>\r\nBcc: eve@evil.test";
  auto sent = mail::SendInvitation(settings(), inv);
  // Must be an ASSERT: the next line reads the error, which exists only when sending failed.
  ASSERT_FALSE(sent);
  // Comparing the exact text tells this refusal apart from a connection failure, which would also
  // make the result false.
  EXPECT_EQ(sent.error().text(), "invalid recipient address");
}

}  // namespace
