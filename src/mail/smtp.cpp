// The SMTP client (RFC 5321) behind SendMail: one blocking conversation per call, driven
// through Asio's asynchronous operations so that every step runs under a deadline.
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <set>
#include <vector>

#include "core/logger.hpp"
#include "mail/email.hpp"

namespace mail {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using core::Result;

// RFC 5321 4.1.1.1: the client names itself; we use the loopback host's reserved name so the
// machine's own name never leaks into mail headers.
constexpr std::string_view kGreetingName = "localhost";
// A reply longer than this is no SMTP server we want to talk to.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

std::atomic<std::uint64_t> sentCount{0};
std::atomic<std::uint64_t> failedCount{0};

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // text after the code and its separator

  // "<code> <first line> <second line> ...", made safe for an error text.
  std::string describe() const {
    std::string out = std::to_string(code);
    for (const auto& l : lines) {
      out += ' ';
      out += l;
    }
    return core::EscapeForLog(out);
  }
};

// The extension keywords of an EHLO reply (RFC 5321 4.1.1.1), upper case.
std::set<std::string> parseExtensions(const Reply& r) {
  std::set<std::string> ext;
  for (std::size_t i = 1; i < r.lines.size(); ++i) {
    std::string word = r.lines[i].substr(0, r.lines[i].find(' '));
    for (char& c : word) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    ext.insert(std::move(word));
  }
  return ext;
}

// RFC 5321 4.5.2 transparency: a line starting with "." gets another, every line ends in CR LF,
// and the data ends with a line holding a single ".".
std::string dataBlock(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 16 + 8);
  bool lineStart = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (lineStart && c == '.') out += '.';
    if (c == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    out += c;
    lineStart = c == '\n';
  }
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

// RFC 4616: authorization identity (empty), NUL, user, NUL, password, in base64.
std::string plainCredentials(const std::string& user, const std::string& password) {
  std::string raw;
  raw += '\0';
  raw += user;
  raw += '\0';
  raw += password;
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

class Session {
 public:
  explicit Session(const SmtpSettings& smtp)
      : smtp_(smtp), tlsCtx_(ssl::context::tls_client), stream_(ioc_, tlsCtx_) {}

  ~Session() {
    error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  bool encrypted() const { return encrypted_; }

  Result<void> connect() {
    startStep();
    tcp::resolver::results_type endpoints;
    auto resolved = await(
        [&](auto done) {
          resolver_.async_resolve(smtp_.host, std::to_string(smtp_.port),
                                  [&endpoints, done](const error_code& ec, auto results) {
                                    endpoints = std::move(results);
                                    done(ec);
                                  });
        },
        "resolving " + smtp_.host);
    if (!resolved) return resolved;
    return await(
        [&](auto done) {
          asio::async_connect(stream_.next_layer(), endpoints,
                              [done](const error_code& ec, const tcp::endpoint&) { done(ec); });
        },
        core::Sprintf("connecting to %s:%d", smtp_.host, smtp_.port));
  }

  // TLS on the open connection: server name and certificate checked for the configured host.
  Result<void> handshake() {
    error_code ec;
    tlsCtx_.set_default_verify_paths(ec);
    if (ec) return core::plainError("smtp: loading the system trust store: " + ec.message());
    if (!smtp_.caFile.empty()) {
      tlsCtx_.load_verify_file(smtp_.caFile, ec);
      if (ec)
        return core::plainError("smtp: loading CA file " + smtp_.caFile + ": " + ec.message());
    }
    SSL* ssl = stream_.native_handle();
    SSL_set_min_proto_version(ssl, TLS1_2_VERSION);
    // RFC 6066 3: literal IP addresses are not sent as server names; they are still checked
    // against the certificate's IP entries (SSL_set1_host handles both forms).
    if (!isIpLiteral(smtp_.host) && SSL_set_tlsext_host_name(ssl, smtp_.host.c_str()) != 1) {
      return core::plainError("smtp: cannot set the TLS server name");
    }
    if (SSL_set1_host(ssl, smtp_.host.c_str()) != 1) {
      return core::plainError("smtp: cannot set the host name to verify");
    }
    stream_.set_verify_mode(ssl::verify_peer, ec);
    if (ec) return core::plainError("smtp: " + ec.message());

    startStep();
    auto done = await(
        [&](auto finish) {
          stream_.async_handshake(ssl::stream_base::client,
                                  [finish](const error_code& e) { finish(e); });
        },
        "TLS handshake");
    if (!done) return done;
    encrypted_ = true;
    return core::ok();
  }

  // Reads one complete reply, all lines under one deadline.
  Result<Reply> readReply(std::string_view what) {
    startStep();
    Reply reply;
    std::size_t total = 0;
    for (;;) {
      auto line = readLine(what);
      if (!line) return core::fail(std::move(line).error());
      total += line->size();
      if (total > kMaxReplyBytes) return core::plainError("smtp: reply too long");
      const std::string& l = *line;
      const bool wellFormed = l.size() >= 3 && std::isdigit(static_cast<unsigned char>(l[0])) &&
                              std::isdigit(static_cast<unsigned char>(l[1])) &&
                              std::isdigit(static_cast<unsigned char>(l[2])) &&
                              (l.size() == 3 || l[3] == ' ' || l[3] == '-');
      if (!wellFormed) {
        return core::plainError(
            core::Sprintf("smtp: malformed reply to %s: %s", what, core::EscapeForLog(l)));
      }
      const int code = std::stoi(l.substr(0, 3));
      if (!reply.lines.empty() && code != reply.code) {
        return core::plainError(core::Sprintf("smtp: inconsistent reply codes to %s", what));
      }
      reply.code = code;
      reply.lines.push_back(l.size() > 4 ? l.substr(4) : std::string());
      if (l.size() == 3 || l[3] == ' ') return reply;
    }
  }

  // Sends `line` followed by CR LF and reads the reply.
  Result<Reply> command(const std::string& line, std::string_view what) {
    auto sent = writeAll(line + "\r\n", what);
    if (!sent) return core::fail(std::move(sent).error());
    return readReply(what);
  }

  // Like command, but a reply with another code than `want` is an error.
  Result<Reply> expect(const std::string& line, int want, std::string_view what) {
    auto reply = command(line, what);
    if (!reply) return reply;
    if (reply->code != want) {
      return core::plainError(core::Sprintf("smtp: %s refused: %s", what, reply->describe()));
    }
    return reply;
  }

  Result<void> writeAll(const std::string& data, std::string_view what) {
    startStep();
    return await(
        [&](auto done) {
          auto handler = [done](const error_code& ec, std::size_t) { done(ec); };
          if (encrypted_) {
            asio::async_write(stream_, asio::buffer(data), handler);
          } else {
            asio::async_write(stream_.next_layer(), asio::buffer(data), handler);
          }
        },
        std::string("sending ") + std::string(what));
  }

  // RFC 3207 5: nothing the server sent before the handshake may be taken as part of the
  // protected conversation.
  bool hasBufferedInput() const { return !input_.empty(); }

 private:
  void startStep() { deadline_ = std::chrono::steady_clock::now() + smtp_.timeout; }

  Result<std::string> readLine(std::string_view what) {
    for (;;) {
      const auto end = input_.find('\n');
      if (end != std::string::npos) {
        std::string line = input_.substr(0, end);
        input_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (input_.size() > kMaxReplyBytes) return core::plainError("smtp: reply too long");
      char chunk[4096];
      std::size_t got = 0;
      auto read = await(
          [&](auto done) {
            auto handler = [&got, done](const error_code& ec, std::size_t n) {
              got = n;
              done(ec);
            };
            if (encrypted_) {
              stream_.async_read_some(asio::buffer(chunk), handler);
            } else {
              stream_.next_layer().async_read_some(asio::buffer(chunk), handler);
            }
          },
          std::string("waiting for the reply to ") + std::string(what));
      if (!read) return core::fail(std::move(read).error());
      input_.append(chunk, got);
    }
  }

  // Starts an operation and runs it until it completes or the step's deadline passes; at the
  // deadline the connection is closed, which ends the operation.
  template <class Start>
  Result<void> await(Start&& start, const std::string& what) {
    error_code result;
    bool finished = false;
    start([&result, &finished](const error_code& ec) {
      result = ec;
      finished = true;
    });
    ioc_.restart();
    ioc_.run_until(deadline_);
    if (!finished) {
      error_code ignored;
      resolver_.cancel();
      stream_.lowest_layer().close(ignored);
      ioc_.restart();
      ioc_.run();
      return core::plainError("smtp: timed out " + what);
    }
    if (result) return core::plainError("smtp: " + what + ": " + result.message());
    return core::ok();
  }

  const SmtpSettings& smtp_;
  asio::io_context ioc_;
  ssl::context tlsCtx_;
  tcp::resolver resolver_{ioc_};
  ssl::stream<tcp::socket> stream_;
  bool encrypted_ = false;
  std::string input_;
  std::chrono::steady_clock::time_point deadline_;
};

// EHLO, or HELO when the server refuses EHLO (RFC 5321 3.2). Returns the extensions offered.
Result<std::set<std::string>> greet(Session& s, bool allowHelo) {
  const std::string name(kGreetingName);
  auto ehlo = s.command("EHLO " + name, "EHLO");
  if (!ehlo) return core::fail(std::move(ehlo).error());
  if (ehlo->code == 250) return parseExtensions(*ehlo);
  if (!allowHelo) return core::plainError("smtp: EHLO refused: " + ehlo->describe());
  auto helo = s.expect("HELO " + name, 250, "HELO");
  if (!helo) return core::fail(std::move(helo).error());
  return std::set<std::string>{};
}

Result<void> converse(Session& s, const SmtpSettings& smtp, const std::string& from,
                      const std::string& to, const std::string& message,
                      const std::function<void()>& onAccepted) {
  const bool implicitTls = smtp.port == smtp.implicitTlsPort;
  if (auto r = s.connect(); !r) return r;
  if (implicitTls) {
    if (auto r = s.handshake(); !r) return r;
  }
  auto greeting = s.readReply("greeting");
  if (!greeting) return core::fail(std::move(greeting).error());
  if (greeting->code != 220) {
    return core::plainError("smtp: greeting refused: " + greeting->describe());
  }

  auto ext = greet(s, true);
  if (!ext) return core::fail(std::move(ext).error());

  if (!implicitTls && ext->contains("STARTTLS")) {
    // From here on there is no way back to plain text: a refused or failed upgrade ends the call.
    if (auto r = s.expect("STARTTLS", 220, "STARTTLS"); !r) return core::fail(std::move(r).error());
    if (s.hasBufferedInput()) {
      return core::plainError("smtp: server sent data before the TLS handshake");
    }
    if (auto r = s.handshake(); !r) return r;
    ext = greet(s, false);
    if (!ext) return core::fail(std::move(ext).error());
  }

  if (!smtp.user.empty() && !smtp.password.empty()) {
    if (!s.encrypted() && !IsLoopbackHost(smtp.host)) {
      return core::plainError("smtp: refusing to send credentials over an unencrypted connection");
    }
    if (!ext->contains("AUTH")) return core::plainError("smtp: server does not offer AUTH");
    auto auth = s.expect("AUTH PLAIN " + plainCredentials(smtp.user, smtp.password), 235, "AUTH");
    if (!auth) return core::fail(std::move(auth).error());
  }

  std::string mailFrom = "MAIL FROM:<" + from + ">";
  if (ext->contains("8BITMIME")) mailFrom += " BODY=8BITMIME";
  if (ext->contains("SMTPUTF8")) mailFrom += " SMTPUTF8";
  if (auto r = s.expect(mailFrom, 250, "MAIL FROM"); !r) return core::fail(std::move(r).error());

  auto rcpt = s.command("RCPT TO:<" + to + ">", "RCPT TO");
  if (!rcpt) return core::fail(std::move(rcpt).error());
  if (rcpt->code != 250 && rcpt->code != 251) {
    return core::plainError("smtp: RCPT TO refused: " + rcpt->describe());
  }

  if (auto r = s.expect("DATA", 354, "DATA"); !r) return core::fail(std::move(r).error());
  if (auto r = s.writeAll(dataBlock(message), "message data"); !r) return r;
  auto accepted = s.readReply("message data");
  if (!accepted) return core::fail(std::move(accepted).error());
  if (accepted->code != 250) {
    return core::plainError("smtp: message data refused: " + accepted->describe());
  }
  if (onAccepted) onAccepted();

  if (auto r = s.expect("QUIT", 221, "QUIT"); !r) return core::fail(std::move(r).error());
  return core::ok();
}

Result<void> deliver(const SmtpSettings& smtp, const std::string& from, const std::string& to,
                     const std::string& message, const std::function<void()>& onAccepted) {
  if (!IsPlainAddress(to)) return core::plainError("smtp: invalid recipient address");
  if (from.empty() || hasControl(from) || from.find_first_of("<>") != std::string::npos) {
    return core::plainError("smtp: invalid sender address");
  }
  try {
    Session session(smtp);
    return converse(session, smtp, from, to, message, onAccepted);
  } catch (const std::exception& e) {
    // Only resource exhaustion and TLS context setup throw here.
    return core::plainError(std::string("smtp: ") + e.what());
  }
}

}  // namespace

core::Result<void> SendMail(const SmtpSettings& smtp, const std::string& from,
                            const std::string& to, const std::string& message,
                            const std::function<void()>& onAccepted) {
  bool accepted = false;
  auto r = deliver(smtp, from, to, message, [&] {
    accepted = true;
    if (onAccepted) onAccepted();
  });
  (accepted ? sentCount : failedCount).fetch_add(1, std::memory_order_relaxed);
  return r;
}

DeliveryStats Deliveries() {
  return DeliveryStats{sentCount.load(std::memory_order_relaxed),
                       failedCount.load(std::memory_order_relaxed)};
}

}  // namespace mail
