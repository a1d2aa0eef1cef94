/*
 * Maps status codes to reason phrases and writes two small canned answers, a plain-text error and
 * an HTML redirect, through whichever ResponseWriter the caller passes. Both writers set their
 * header fields and the status before the body, because a streaming writer may send the head
 * during a body write. No state is kept between calls.
 */
#include "http/response.hpp"

namespace http {

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 207:
      return "Multi-Status";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    // The empty result makes the server's reasonFor try Beast's own table next.
    default:
      return "";
  }
}

void WriteError(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  // Text and line feed go out in one write: "Forbidden" becomes a 10-byte body.
  std::string body(text);
  body += '\n';
  w.write(body);
}

void Redirect(ResponseWriter& w, const std::string& url, int status) {
  w.header().set("Location", url);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  // Only the HTML copy is escaped; Location keeps the URL as given. For "/a?x=1&y=2" the link
  // holds "/a?x=1&amp;y=2". Going byte by byte leaves UTF-8 intact, since its multibyte sequences
  // contain no ASCII bytes.
  std::string escaped;
  for (char c : url) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  // The href relies on the quote escaping above to stay one attribute. A status without a phrase
  // gives a link with no text.
  w.write("<a href=\"" + escaped + "\">" + std::string(ReasonPhrase(status)) + "</a>.\n\n");
}

}  // namespace http
