#pragma once

// A scripted SMTP server on 127.0.0.1 for the client tests. It takes connections one after the
// other, answers each from its Script, and records each whole dialogue: "C: <line>" for what the
// client sent (message data lines included, exactly as they came in between CR LF), "S: <line>" for
// its own replies, and "-- TLS --" where the TLS handshake completed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "unit/mail/test_pki.hpp"

// GCC 12 with the sanitizers reports Asio's coroutine frames, which bring their own operator
// new and delete, as mismatched allocations; a false positive in the library's frames.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mailtest {

struct Script {
  bool implicitTls = false;  // TLS from the first byte
  bool silent = false;       // accepts the connection and never says a word
  std::string silentOn{};    // a command verb that gets no reply, ever
  std::string greeting = "220 fake.test ESMTP";
  bool refuseEhlo = false;
  std::vector<std::string> extensions{};  // offered in the EHLO reply before TLS
  std::optional<std::vector<std::string>> extensionsAfterTls{};  // default: the same minus STARTTLS
  std::string starttlsReply = "220 2.0.0 ready to start TLS";
  std::string authReply = "235 2.7.0 authenticated";
  std::string rcptReply = "250 2.1.5 ok";
  std::string dataEndReply = "250 2.0.0 queued";
  std::string quitReply = "221 2.0.0 bye";
};

class FakeSmtpServer {
 public:
  // `identity` is the certificate the server presents for TLS; without one it cannot do TLS.
  explicit FakeSmtpServer(Script script, const ServerIdentity* identity = nullptr)
      : script_(std::move(script)),
        tls_(boost::asio::ssl::context::tls_server),
        acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    if (identity) {
      tls_.use_certificate_chain(boost::asio::buffer(identity->certPem));
      tls_.use_private_key(boost::asio::buffer(identity->keyPem), boost::asio::ssl::context::pem);
    }
    boost::asio::co_spawn(ioc_, serve(), boost::asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~FakeSmtpServer() {
    ioc_.stop();
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }

  // The recorded dialogue once the client has gone (or after a few seconds, whatever it holds).
  // The dialogue of the first connection.
  std::vector<std::string> transcript() {
    auto all = sessions(1);
    return all.empty() ? std::vector<std::string>{} : all.front();
  }

  // The dialogues of all connections so far, once at least `count` of them have ended (or after
  // a few seconds, whatever there is).
  std::vector<std::vector<std::string>> sessions(std::size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    ended_.wait_for(lock, std::chrono::seconds(10), [&] { return finished_ >= count; });
    return sessions_;
  }

  // Whether a client connected at all.
  bool connected() {
    std::lock_guard<std::mutex> lock(mu_);
    return !sessions_.empty();
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  using Stream = boost::asio::ssl::stream<Socket>;

  void record(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.back().push_back(std::move(line));
  }

  boost::asio::awaitable<std::string> readLine(Stream& s, bool tls) {
    for (;;) {
      auto end = input_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = input_.substr(0, end);
        input_.erase(0, end + 2);
        co_return line;
      }
      char chunk[4096];
      std::size_t n =
          tls ? co_await s.async_read_some(boost::asio::buffer(chunk), boost::asio::use_awaitable)
              : co_await s.next_layer().async_read_some(boost::asio::buffer(chunk),
                                                        boost::asio::use_awaitable);
      input_.append(chunk, n);
    }
  }

  // GCC 12 cannot keep an initializer list alive across co_await, hence the two overloads.
  boost::asio::awaitable<void> send(Stream& s, bool tls, std::string line) {
    std::vector<std::string> reply{std::move(line)};
    co_await send(s, tls, reply);
  }

  boost::asio::awaitable<void> send(Stream& s, bool tls, const std::vector<std::string>& reply) {
    std::string out;
    for (const auto& l : reply) {
      record("S: " + l);
      out += l + "\r\n";
    }
    if (tls) {
      co_await boost::asio::async_write(s, boost::asio::buffer(out), boost::asio::use_awaitable);
    } else {
      co_await boost::asio::async_write(s.next_layer(), boost::asio::buffer(out),
                                        boost::asio::use_awaitable);
    }
  }

  std::vector<std::string> ehloReply(bool tls) const {
    std::vector<std::string> ext = script_.extensions;
    if (tls) {
      if (script_.extensionsAfterTls) {
        ext = *script_.extensionsAfterTls;
      } else {
        std::erase(ext, "STARTTLS");
      }
    }
    std::vector<std::string> reply;
    reply.push_back(std::string(ext.empty() ? "250 " : "250-") + "fake.test");
    for (std::size_t i = 0; i < ext.size(); ++i) {
      reply.push_back((i + 1 == ext.size() ? "250 " : "250-") + ext[i]);
    }
    return reply;
  }

  boost::asio::awaitable<void> serve() {
    for (;;) {
      Socket sock = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      {
        std::lock_guard<std::mutex> lock(mu_);
        sessions_.emplace_back();
      }
      input_.clear();
      try {
        Stream s(std::move(sock), tls_);
        co_await converse(s);
      } catch (const std::exception&) {
        // The client hung up or the handshake failed; the transcript shows how far it got.
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++finished_;
      }
      ended_.notify_all();
    }
  }

  boost::asio::awaitable<void> handshake(Stream& s) {
    try {
      co_await s.async_handshake(boost::asio::ssl::stream_base::server, boost::asio::use_awaitable);
    } catch (const std::exception&) {
      record("-- TLS failed --");
      throw;
    }
    record("-- TLS --");
  }

  boost::asio::awaitable<void> converse(Stream& s) {
    bool tls = false;
    if (script_.implicitTls) {
      co_await handshake(s);
      tls = true;
    }
    if (script_.silent) {
      for (;;) record("C: " + co_await readLine(s, tls));
    }
    co_await send(s, tls, std::string(script_.greeting));
    for (;;) {
      const std::string line = co_await readLine(s, tls);
      record("C: " + line);
      std::string verb = line.substr(0, line.find(' '));
      if (verb == script_.silentOn) {
        for (;;) record("C: " + co_await readLine(s, tls));
      }
      if (verb == "EHLO") {
        if (script_.refuseEhlo) {
          co_await send(s, tls, std::string("502 5.5.2 EHLO not supported"));
        } else {
          const std::vector<std::string> reply = ehloReply(tls);
          co_await send(s, tls, reply);
        }
      } else if (verb == "HELO") {
        co_await send(s, tls, std::string("250 fake.test"));
      } else if (verb == "STARTTLS") {
        co_await send(s, tls, std::string(script_.starttlsReply));
        if (script_.starttlsReply.starts_with("220")) {
          co_await handshake(s);
          tls = true;
        }
      } else if (verb == "AUTH") {
        co_await send(s, tls, std::string(script_.authReply));
      } else if (verb == "MAIL") {
        co_await send(s, tls, std::string("250 2.1.0 ok"));
      } else if (verb == "RCPT") {
        co_await send(s, tls, std::string(script_.rcptReply));
      } else if (verb == "DATA") {
        co_await send(s, tls, std::string("354 end data with <CR><LF>.<CR><LF>"));
        for (;;) {
          const std::string data = co_await readLine(s, tls);
          record("C: " + data);
          if (data == ".") break;
        }
        co_await send(s, tls, std::string(script_.dataEndReply));
      } else if (verb == "QUIT") {
        co_await send(s, tls, std::string(script_.quitReply));
        co_return;
      } else {
        co_await send(s, tls, std::string("500 5.5.1 unknown command"));
      }
    }
  }

  Script script_;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string input_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::vector<std::vector<std::string>> sessions_;
  std::size_t finished_ = 0;
  std::thread thread_;
};

}  // namespace mailtest

#pragma GCC diagnostic pop
