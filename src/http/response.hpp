#pragma once

#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace http {

// The three operations every handler writes its answer through. The server's own writer buffers
// the whole answer; the rewriting layer supplies a capturing one that shares the header map.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header map of the answer (the same object on every call).
  virtual Headers& header() = 0;
  // Sets the status; a later call overwrites an earlier one. Without a call the status is 200.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes.
  virtual void write(std::string_view bytes) = 0;
};

// The server's writer: everything is kept until the handler returns.
class BufferedResponse final : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void writeHeader(int status) override { status_ = status; }
  void write(std::string_view bytes) override { body_.append(bytes); }

  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  std::string& body() { return body_; }
  const Headers& headers() const { return headers_; }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

// The standard reason phrase of an HTTP status code ("Forbidden" for 403), "" when unknown.
std::string_view ReasonPhrase(int status);

// The plain error answer: status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", and `text` followed by a line feed as the body.
void WriteError(ResponseWriter& w, int status, std::string_view text);

// A redirect with Location `url` and a short HTML body, as browsers expect.
void Redirect(ResponseWriter& w, const std::string& url, int status);

}  // namespace http
