/*
 * Runs the SMTP client against a scripted fake server on the loopback host and compares the
 * recorded conversation line by line. A test fills a Script, starts the server, points the
 * settings at its port, sends one message, then checks the result and the transcript. In a
 * transcript "S:" marks the server's lines, "C:" the client's and "--" a TLS event. The
 * parameterised suites derive from one fixture, which supplies the certificates and settings. The
 * last tests go one layer up, to invitations and what they log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "mail/email.hpp"
#include "unit/mail/fake_smtp.hpp"
#include "unit/mail/test_pki.hpp"

namespace {

using mailtest::FakeSmtpServer;
using mailtest::Script;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Lines = std::vector<std::string>;

constexpr const char* kFrom = "alice@example.org";
constexpr const char* kTo = "bob@example.net";
constexpr const char* kMessage = "Subject: hi\r\n\r\nbody\r\n";

// What every successful conversation ends with, from MAIL FROM on, for kMessage.
Lines deliveryFrom(const std::string& mailFrom) {
  // Only the MAIL FROM line varies, because its parameters depend on the extensions the server
  // offered. The recipient and body are written out, so this fits only messages sent to kTo with
  // kMessage. The bare "C: " is the empty line between header and body.
  return {"C: " + mailFrom,
          "S: 250 2.1.0 ok",
          "C: RCPT TO:<bob@example.net>",
          "S: 250 2.1.5 ok",
          "C: DATA",
          "S: 354 end data with <CR><LF>.<CR><LF>",
          "C: Subject: hi",
          "C: ",
          "C: body",
          "C: .",
          "S: 250 2.0.0 queued",
          "C: QUIT",
          "S: 221 2.0.0 bye"};
}

// Takes the first list by value, so a case can pass a braced list and the copy can be extended and
// returned.
Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The suites derived from this class inherit its static setup and teardown, so each suite makes
// its own CA and identities and deletes them at its end. The static pointers are shared by all
// these suites and hold good only while a suite is running.
class SmtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The CA has to come first, since it issues both certificates below.
    ca_ = new mailtest::TestCa();
    // "127.1" is a name that is not the loopback host's but resolves to it (see SmtpAuthTest).
    goodIdentity_ =
        new mailtest::ServerIdentity(ca_->issue("DNS:localhost,DNS:127.1,IP:127.0.0.1"));
    // Signed by the same CA as the good one and different only in its names. A handshake that
    // fails with it while the CA is trusted therefore fails over the name.
    otherIdentity_ = new mailtest::ServerIdentity(ca_->issue("DNS:other.test"));
  }
  // Deletes in the reverse order of creation, so the CA outlives the identities it issued.
  static void TearDownTestSuite() {
    delete otherIdentity_;
    delete goodIdentity_;
    delete ca_;
  }

  // Settings that work as they stand: the test CA is trusted, no user is set and so no login is
  // tried. Tests change only what they are about. The five seconds keep a stuck conversation from
  // hanging the run.
  static mail::SmtpSettings settingsFor(const FakeSmtpServer& server,
                                        std::string host = "127.0.0.1") {
    mail::SmtpSettings s;
    s.host = std::move(host);
    s.port = server.port();
    s.timeout = std::chrono::seconds(5);
    s.caFile = ca_->caFile();
    return s;
  }

  static inline mailtest::TestCa* ca_ = nullptr;
  static inline mailtest::ServerIdentity* goodIdentity_ = nullptr;
  static inline mailtest::ServerIdentity* otherIdentity_ = nullptr;
};

// One successful conversation: what the server is told to do, and the complete transcript that
// must come of it.
struct PlainCase {
  const char* name;
  Script script;
  Lines want;
};

class SmtpPlainDialogueTest : public SmtpTest, public ::testing::WithParamInterface<PlainCase> {};

TEST_P(SmtpPlainDialogueTest, RecordsTheWholeConversation) {
  FakeSmtpServer server(GetParam().script);
  // The counters carry on from one test to the next, so only the difference from this reading
  // means anything.
  const mail::DeliveryStats before = mail::Deliveries();
  auto sent = mail::SendMail(settingsFor(server), kFrom, kTo, kMessage);
  ASSERT_TRUE(sent) << sent.error().text();
  // Compares the complete list in order, so an extra command fails the test just as a missing one
  // does.
  EXPECT_THAT(server.transcript(), ElementsAreArray(GetParam().want));
  EXPECT_EQ(mail::Deliveries().sent, before.sent + 1);
  EXPECT_EQ(mail::Deliveries().failed, before.failed);
}

// The MAIL FROM parameters follow what EHLO offered: BODY=8BITMIME and SMTPUTF8 each appear only
// when the server named them. One case spells "8bitmime" in lower case, so keywords must match
// whatever their case. It also offers PIPELINING, yet the client still waits for each reply before
// the next command. The last case has EHLO refused and expects HELO on the same connection, after
// which no extension may be used.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpPlainDialogueTest,
    ::testing::Values(
        PlainCase{"NoExtensions", Script{},
                  concat({"S: 220 fake.test ESMTP", "C: EHLO localhost", "S: 250 fake.test"},
                         deliveryFrom("MAIL FROM:<alice@example.org>"))},
        PlainCase{"EightBitMimeAndSmtpUtf8",
                  Script{.extensions = {"PIPELINING", "8bitmime", "SMTPUTF8"}},
                  concat({"S: 220 fake.test ESMTP", "C: EHLO localhost", "S: 250-fake.test",
                          "S: 250-PIPELINING", "S: 250-8bitmime", "S: 250 SMTPUTF8"},
                         deliveryFrom("MAIL FROM:<alice@example.org> BODY=8BITMIME SMTPUTF8"))},
        PlainCase{"OnlySmtpUtf8", Script{.extensions = {"SMTPUTF8"}},
                  concat({"S: 220 fake.test ESMTP", "C: EHLO localhost", "S: 250-fake.test",
                          "S: 250 SMTPUTF8"},
                         deliveryFrom("MAIL FROM:<alice@example.org> SMTPUTF8"))},
        PlainCase{
            "RefusedEhloFallsBackToHelo", Script{.refuseEhlo = true},
            concat({"S: 220 fake.test ESMTP", "C: EHLO localhost",
                    "S: 502 5.5.2 EHLO not supported", "C: HELO localhost", "S: 250 fake.test"},
                   deliveryFrom("MAIL FROM:<alice@example.org>"))}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(SmtpTest, DataIsDotStuffedAndEveryLineEndsInCrLf) {
  FakeSmtpServer server(Script{});
  // Each line is a case of its own. A leading dot is doubled, so ".starts" goes out as "..starts"
  // and "..two" as "...two", while a dot in mid-line stays single. The bare line feed still ends
  // its line, and "last", which has no line end, gets one so that the closing dot stands alone.
  const std::string message = ".starts with a dot\r\nbare line feed\nmiddle . dot\r\n..two\r\nlast";
  auto sent = mail::SendMail(settingsFor(server), kFrom, kTo, message);
  ASSERT_TRUE(sent) << sent.error().text();
  const Lines t = server.transcript();
  // Starting at the 354 reply leaves the commands before it to the dialogue tests.
  const auto data = std::find(t.begin(), t.end(), "S: 354 end data with <CR><LF>.<CR><LF>");
  ASSERT_NE(data, t.end());
  // The range holds seven entries: five message lines, the closing dot and the reply to it. It
  // stays inside the transcript because a successful delivery adds QUIT and its reply after these.
  EXPECT_THAT(
      Lines(data + 1, data + 8),
      ElementsAreArray(Lines{"C: ..starts with a dot", "C: bare line feed", "C: middle . dot",
                             "C: ...two", "C: last", "C: .", "S: 250 2.0.0 queued"}));
}

TEST_F(SmtpTest, StartTlsUpgradesAndGreetsAgain) {
  // The two lists differ on purpose. AUTH is offered only after the handshake, so the login can
  // succeed only if the client greets again and goes by the second list instead of the first.
  Script script{.extensions = {"STARTTLS", "8BITMIME"},
                .extensionsAfterTls = Lines{"8BITMIME", "AUTH PLAIN"}};
  FakeSmtpServer server(script, goodIdentity_);
  // Not the loopback host: the credentials may go only because the connection is encrypted.
  auto s = settingsFor(server, "127.1");
  s.user = "alice";
  s.password = "s3cret";
  auto sent = mail::SendMail(s, kFrom, kTo, kMessage);
  ASSERT_TRUE(sent) << sent.error().text();
  // The credentials must come after the "-- TLS --" mark and after the second EHLO. The name check
  // passes because the good certificate also lists 127.1.
  EXPECT_THAT(
      server.transcript(),
      ElementsAreArray(concat(
          {"S: 220 fake.test ESMTP", "C: EHLO localhost", "S: 250-fake.test", "S: 250-STARTTLS",
           "S: 250 8BITMIME", "C: STARTTLS", "S: 220 2.0.0 ready to start TLS", "-- TLS --",
           "C: EHLO localhost", "S: 250-fake.test", "S: 250-8BITMIME", "S: 250 AUTH PLAIN",
           "C: AUTH PLAIN AGFsaWNlAHMzY3JldA==", "S: 235 2.7.0 authenticated"},
          deliveryFrom("MAIL FROM:<alice@example.org> BODY=8BITMIME"))));
}

TEST_F(SmtpTest, ImplicitTlsSpeaksTlsFirstAndNeverSendsStartTls) {
  // STARTTLS is on offer even inside TLS, so the test shows that the client leaves it alone on a
  // connection that is already encrypted.
  Script script{
      .implicitTls = true, .extensions = {"STARTTLS"}, .extensionsAfterTls = Lines{"STARTTLS"}};
  FakeSmtpServer server(script, goodIdentity_);
  auto s = settingsFor(server);
  // Setting this to the port in use is what makes the client begin with the handshake. The
  // transcript then has the TLS mark before the greeting.
  s.implicitTlsPort = server.port();
  auto sent = mail::SendMail(s, kFrom, kTo, kMessage);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_THAT(server.transcript(),
              ElementsAreArray(concat({"-- TLS --", "S: 220 fake.test ESMTP", "C: EHLO localhost",
                                       "S: 250-fake.test", "S: 250 STARTTLS"},
                                      deliveryFrom("MAIL FROM:<alice@example.org>"))));
}

// The two flags pick the reason for the failure: without trustCa the client is not told of the CA,
// and with otherName the server shows the certificate for other.test.
struct TlsFailureCase {
  const char* name;
  const char* host;
  bool trustCa;
  bool otherName;
  const char* wantError;
};

class SmtpTlsFailureTest : public SmtpTest, public ::testing::WithParamInterface<TlsFailureCase> {};

// RFC 3207 4.1: once STARTTLS was tried, a failed handshake ends the conversation; it never
// goes on in plain text.
TEST_P(SmtpTlsFailureTest, FailedHandshakeSendsNothingMore) {
  const auto& c = GetParam();
  FakeSmtpServer server(Script{.extensions = {"STARTTLS"}},
                        c.otherName ? otherIdentity_ : goodIdentity_);
  auto s = settingsFor(server, c.host);
  // With the file name gone, the client no longer knows the CA that signed the server's
  // certificate, although the name in it is right.
  if (!c.trustCa) s.caFile.clear();
  auto sent = mail::SendMail(s, kFrom, kTo, kMessage);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), c.wantError);
  // The list ends at the failed handshake, with no second EHLO, no MAIL FROM and no QUIT.
  EXPECT_THAT(server.transcript(),
              ElementsAreArray(Lines{"S: 220 fake.test ESMTP", "C: EHLO localhost",
                                     "S: 250-fake.test", "S: 250 STARTTLS", "C: STARTTLS",
                                     "S: 220 2.0.0 ready to start TLS", "-- TLS failed --"}));
}

// The first case has the right name but an unknown issuer; the other two have a known issuer but
// the wrong name, once for a host name and once for an IP address. They share one error text
// because OpenSSL reports both kinds as a failed verification.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpTlsFailureTest,
    ::testing::Values(
        TlsFailureCase{"UntrustedCa", "localhost", false, false,
                       "smtp: TLS handshake: certificate verify failed (SSL routines)"},
        TlsFailureCase{"NameMismatch", "localhost", true, true,
                       "smtp: TLS handshake: certificate verify failed (SSL routines)"},
        TlsFailureCase{"IpAddressNotInCertificate", "127.0.0.1", true, true,
                       "smtp: TLS handshake: certificate verify failed (SSL routines)"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(SmtpTest, RefusedStartTlsEndsTheConversation) {
  FakeSmtpServer server(
      Script{.extensions = {"STARTTLS"}, .starttlsReply = "454 4.7.0 TLS not available"});
  // The 454 reply is a temporary refusal, but it still ends the attempt. The client neither goes
  // on in plain text nor says QUIT.
  auto sent = mail::SendMail(settingsFor(server), kFrom, kTo, kMessage);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "smtp: STARTTLS refused: 454 4.7.0 TLS not available");
  EXPECT_THAT(
      server.transcript(),
      ElementsAreArray(Lines{"S: 220 fake.test ESMTP", "C: EHLO localhost", "S: 250-fake.test",
                             "S: 250 STARTTLS", "C: STARTTLS", "S: 454 4.7.0 TLS not available"}));
}

// A login attempt without TLS. Where no AUTH command is expected, authReply is left empty because
// the server has no use for it.
struct AuthCase {
  const char* name;
  const char* host;
  const char* user;
  const char* password;
  const char* authReply;
  const char* wantError;  // "" for success
  Lines wantAfterEhlo;    // the dialogue after the EHLO reply, up to MAIL FROM or the end
};

class SmtpAuthTest : public SmtpTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(SmtpAuthTest, SendsCredentialsOnlyWhereAllowed) {
  const auto& c = GetParam();
  // The server offers two mechanisms in one line, and the expected dialogues use PLAIN.
  Script script{.extensions = {"AUTH PLAIN LOGIN"}};
  script.authReply = c.authReply;
  FakeSmtpServer server(script);
  auto s = settingsFor(server, c.host);
  s.user = c.user;
  s.password = c.password;
  auto sent = mail::SendMail(s, kFrom, kTo, kMessage);
  if (std::string(c.wantError).empty()) {
    EXPECT_TRUE(sent) << sent.error().text();
  } else {
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), c.wantError);
    // Error texts may end up in logs, so the password must not appear in them.
    EXPECT_THAT(sent.error().text(), Not(HasSubstr("s3cret")));
  }
  Lines t = server.transcript();
  // The first four lines are the same in every case: the greeting, EHLO and the two lines of its
  // reply. The check guards the iterator arithmetic below, which would run past the end of a
  // shorter transcript.
  ASSERT_GE(t.size(), 4u);
  Lines after(t.begin() + 4, t.end());
  // Cuts the transcript to the length of the expectation, so a successful case can stop at MAIL
  // FROM and need not repeat the delivery. A transcript that is too short still fails the
  // comparison.
  if (after.size() > c.wantAfterEhlo.size()) after.resize(c.wantAfterEhlo.size());
  EXPECT_THAT(after, ElementsAreArray(c.wantAfterEhlo));
}

// Plain text is allowed for the loopback host, by address or by name, and "LocalHost" shows that
// the case of the name does not matter. A login needs both user and password: when either is empty
// the client goes straight to MAIL FROM, even on a host that would be refused credentials. A
// refused login ends the attempt, and the error quotes the server's reply.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpAuthTest,
    ::testing::Values(AuthCase{"LoopbackAddressInPlainText",
                               "127.0.0.1",
                               "alice",
                               "s3cret",
                               "235 2.7.0 authenticated",
                               "",
                               {"C: AUTH PLAIN AGFsaWNlAHMzY3JldA==", "S: 235 2.7.0 authenticated",
                                "C: MAIL FROM:<alice@example.org>"}},
                      AuthCase{"LoopbackNameInPlainText",
                               "LocalHost",
                               "alice",
                               "s3cret",
                               "235 2.7.0 authenticated",
                               "",
                               {"C: AUTH PLAIN AGFsaWNlAHMzY3JldA==", "S: 235 2.7.0 authenticated",
                                "C: MAIL FROM:<alice@example.org>"}},
                      // "127.1" reaches the test server through the resolver but is not a name of
                      // the loopback host, so it stands for any remote host without TLS.
                      AuthCase{"OtherHostWithoutTlsGetsNoCredentials",
                               "127.1",
                               "alice",
                               "s3cret",
                               "",
                               "smtp: refusing to send credentials over an unencrypted connection",
                               {}},
                      AuthCase{"UserWithoutPasswordSkipsAuth",
                               "127.1",
                               "alice",
                               "",
                               "",
                               "",
                               {"C: MAIL FROM:<alice@example.org>"}},
                      AuthCase{"PasswordWithoutUserSkipsAuth",
                               "127.1",
                               "",
                               "s3cret",
                               "",
                               "",
                               {"C: MAIL FROM:<alice@example.org>"}},
                      AuthCase{"RefusedCredentials",
                               "localhost",
                               "alice",
                               "s3cret",
                               "535 5.7.8 authentication failed",
                               "smtp: AUTH refused: 535 5.7.8 authentication failed",
                               {"C: AUTH PLAIN AGFsaWNlAHMzY3JldA==",
                                "S: 535 5.7.8 authentication failed"}}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(SmtpTest, ServerWithoutAuthGetsNoCredentials) {
  FakeSmtpServer server(Script{});
  auto s = settingsFor(server);
  s.user = "alice";
  s.password = "s3cret";
  auto sent = mail::SendMail(s, kFrom, kTo, kMessage);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "smtp: server does not offer AUTH");
  EXPECT_THAT(
      server.transcript(),
      ElementsAreArray(Lines{"S: 220 fake.test ESMTP", "C: EHLO localhost", "S: 250 fake.test"}));
}

// Each script spoils one step. wantLastLine is the refusal itself, which shows that the client
// sent nothing after it, and wantAccepted tells whether the server had taken the message by then.
struct RefusalCase {
  const char* name;
  Script script;
  const char* wantError;
  const char* wantLastLine;
  bool wantAccepted;
};

class SmtpRefusalTest : public SmtpTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SmtpRefusalTest, StopsAtTheFirstRefusal) {
  const auto& c = GetParam();
  FakeSmtpServer server(c.script);
  bool accepted = false;
  const mail::DeliveryStats before = mail::Deliveries();
  // The callback reports that the server took the message, which the returned result alone cannot
  // tell: in the Quit case the call returns an error although the message was delivered.
  auto sent = mail::SendMail(settingsFor(server), kFrom, kTo, kMessage, [&] { accepted = true; });
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), c.wantError);
  EXPECT_EQ(accepted, c.wantAccepted);
  // A message the server took counts as sent, even when the goodbye went wrong.
  const mail::DeliveryStats after = mail::Deliveries();
  EXPECT_EQ(after.sent - before.sent, c.wantAccepted ? 1u : 0u);
  // Exactly one counter moves in each case. For Quit, sent grows by 1 and failed by 0; for the
  // other cases it is the other way round.
  EXPECT_EQ(after.failed - before.failed, c.wantAccepted ? 0u : 1u);
  const Lines t = server.transcript();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), c.wantLastLine);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpRefusalTest,
    ::testing::Values(RefusalCase{"Greeting", Script{.greeting = "554 5.3.2 go away"},
                                  "smtp: greeting refused: 554 5.3.2 go away",
                                  "S: 554 5.3.2 go away", false},
                      RefusalCase{"Recipient", Script{.rcptReply = "550 5.1.1 no such user"},
                                  "smtp: RCPT TO refused: 550 5.1.1 no such user",
                                  "S: 550 5.1.1 no such user", false},
                      RefusalCase{"MessageData", Script{.dataEndReply = "554 5.6.0 rejected"},
                                  "smtp: message data refused: 554 5.6.0 rejected",
                                  "S: 554 5.6.0 rejected", false},
                      // The message was accepted before QUIT failed; the error still comes back.
                      RefusalCase{"Quit", Script{.quitReply = "500 5.5.1 no"},
                                  "smtp: QUIT refused: 500 5.5.1 no", "S: 500 5.5.1 no", true}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(SmtpTest, SilentServerHitsTheDeadline) {
  FakeSmtpServer server(Script{.silent = true});
  auto s = settingsFor(server);
  // Shorter than the fixture's five seconds, to keep the test quick; the bounds below are set
  // around this value.
  s.timeout = std::chrono::seconds(1);
  // A steady clock, so that a change of the system time during the wait cannot upset the
  // measurement.
  const auto start = std::chrono::steady_clock::now();
  auto sent = mail::SendMail(s, kFrom, kTo, kMessage);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "smtp: timed out waiting for the reply to greeting");
  // The lower bound shows that the client really waited, with 100 ms to spare for timer precision.
  // The upper one leaves room for a busy machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  // The client may not speak before it has seen the greeting, so not even EHLO is recorded.
  EXPECT_TRUE(server.transcript().empty());
}

TEST_F(SmtpTest, ServerThatStopsAnsweringMidwayHitsTheDeadline) {
  // The server answers up to EHLO and falls silent at MAIL. The error must name that step and not
  // the greeting, and the command must be the last line recorded.
  FakeSmtpServer server(Script{.silentOn = "MAIL"});
  auto s = settingsFor(server);
  s.timeout = std::chrono::seconds(1);
  auto sent = mail::SendMail(s, kFrom, kTo, kMessage);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "smtp: timed out waiting for the reply to MAIL FROM");
  EXPECT_EQ(server.transcript().back(), "C: MAIL FROM:<alice@example.org>");
}

TEST_F(SmtpTest, ConnectionRefusedIsReported) {
  int port = 0;
  {
    // The server lives only in this block. Its end gives up the port, so the number kept is one on
    // which a connection is refused, provided nothing else starts listening there in the meantime.
    FakeSmtpServer gone(Script{});
    port = gone.port();
  }
  // Filled in by hand because settingsFor needs a running server. No CA file is needed, as the
  // attempt ends before any TLS.
  mail::SmtpSettings s;
  s.host = "127.0.0.1";
  s.port = port;
  s.timeout = std::chrono::seconds(2);
  auto sent = mail::SendMail(s, kFrom, kTo, kMessage);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(),
            "smtp: connecting to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST_F(SmtpTest, UnsafeAddressesNeverReachTheServer) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    const char* want;
  };
  const Case cases[] = {
      {"RecipientWithCrLf", kFrom, "bob@example.net>\r\nRCPT TO:<eve@evil.test",
       "smtp: invalid recipient address"},
      {"RecipientWithSpace", kFrom, "bob smith@example.net", "smtp: invalid recipient address"},
      {"SenderWithAngleBracket", "alice>@example.org", kTo, "smtp: invalid sender address"},
      {"SenderWithLineFeed", "alice@example.org\nX", kTo, "smtp: invalid sender address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so that connected() speaks of this case alone.
    FakeSmtpServer server(Script{});
    auto sent = mail::SendMail(settingsFor(server), c.from, c.to, kMessage);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), c.want);
    // The addresses must be checked before the connection is opened, not just before the command
    // that carries them.
    EXPECT_FALSE(server.connected());
  }
}

TEST_F(SmtpTest, SendInvitationLogsOnceAcceptedAndNeverThePassword) {
  FakeSmtpServer server(Script{.extensions = {"AUTH PLAIN"}});
  mail::InvitationSettings s;
  s.emailDomain = "example.org";
  s.publicURL = "https://cal.example.org/";
  s.smtp = settingsFor(server);
  // The SMTP user serves as the envelope sender and as the address in From, while the inviter's
  // name "alice" stays as the display name.
  s.smtp.user = "mailer@example.org";
  s.smtp.password = "s3cret";
  // The calendar text cannot be parsed, and the invitation must go out all the same. The last
  // value is the key that the Message-ID is built from.
  mail::Invitation inv{"alice",          "bob@example.net",
                       "Lunch",          "/alice/calendars/work/1.ics",
                       "not a calendar", "7.1700000000000000"};
  ::testing::internal::CaptureStderr();
  auto sent = mail::SendInvitation(s, inv);
  // The capture is ended before the first assertion. A failed ASSERT returns at once and would
  // otherwise leave stderr captured for the tests that follow.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_THAT(log, HasSubstr("[email] Successfully sent iMIP invitation to bob@example.net\n"));
  EXPECT_THAT(log, Not(HasSubstr("s3cret")));
  const Lines t = server.transcript();
  EXPECT_THAT(t, ::testing::Contains("C: MAIL FROM:<mailer@example.org>"));
  EXPECT_THAT(t, ::testing::Contains("C: From: alice <mailer@example.org>"));
  EXPECT_THAT(t, ::testing::Contains("C: To: bob@example.net"));
  EXPECT_THAT(t, ::testing::Contains("C: Message-ID: <7.1700000000000000@example.org>"));
}

TEST_F(SmtpTest, FailedInvitationLogsNothing) {
  FakeSmtpServer server(Script{.rcptReply = "550 5.1.1 no such user"});
  mail::InvitationSettings s;
  s.emailDomain = "example.org";
  s.smtp = settingsFor(server);
  mail::Invitation inv{"alice", "bob@example.net", "Lunch", "/alice/calendars/work/1.ics", "", ""};
  ::testing::internal::CaptureStderr();
  auto sent = mail::SendInvitation(s, inv);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "smtp: RCPT TO refused: 550 5.1.1 no such user");
  // Nothing at all may be written, not even a failure line: the returned error is the only report,
  // and it is up to the caller to use it.
  EXPECT_EQ(log, "");
}

}  // namespace
