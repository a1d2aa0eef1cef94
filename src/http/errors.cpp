#include "http/errors.hpp"

#include <string>
#include <string_view>

#include "core/logger.hpp"
#include "core/url.hpp"
#include "http/html.hpp"

namespace http {

namespace {

constexpr std::string_view kInternalError = "Internal Server Error";
// A 503 is a passing state (a database that is busy, frozen, full or failing over): clients
// are told to come back after about as long as a failover takes.
constexpr std::string_view kUnavailableRetrySeconds = "2";

// The prefixes bound on the error element; they are those of the multistatus answers.
constexpr std::string_view kErrorOpen =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\" "
    "xmlns:cal=\"urn:ietf:params:xml:ns:caldav\" xmlns:crd=\"urn:ietf:params:xml:ns:carddav\">";

// Returns the prefixed element name and fills `declaration` only for a namespace that kErrorOpen
// does not bind: "foo" in "urn:example" becomes "x:foo", with xmlns:x="urn:example" to declare it.
std::string conditionTag(const core::Condition& c, std::string& declaration) {
  if (c.ns == "DAV:") return "D:" + c.name;
  if (c.ns == "urn:ietf:params:xml:ns:caldav") return "cal:" + c.name;
  if (c.ns == "urn:ietf:params:xml:ns:carddav") return "crd:" + c.name;
  declaration = " xmlns:x=\"" + HtmlEscape(c.ns) + "\"";
  return "x:" + c.name;
}

}  // namespace

void WriteErrorAnswer(ResponseWriter& w, const core::Error& err) {
  const core::StatusError* s = err.status();
  if (!s) {
    WriteError(w, 500, kInternalError);
    return;
  }
  if (s->status == 503) w.header().set("Retry-After", std::string(kUnavailableRetrySeconds));
  WriteError(w, s->status,
             core::Sprintf("%d %s: %s", s->status, ReasonPhrase(s->status), s->message));
}

void WriteDavErrorAnswer(ResponseWriter& w, const core::Error& err) {
  const core::StatusError* s = err.status();
  if (!s || s->condition.name.empty()) {
    WriteErrorAnswer(w, err);
    return;
  }
  if (s->status == 503) w.header().set("Retry-After", std::string(kUnavailableRetrySeconds));
  std::string declaration;
  const std::string tag = conditionTag(s->condition, declaration);
  std::string body(kErrorOpen);
  body += "<" + tag + declaration;
  if (s->condition.href.empty()) {
    body += "/>";
  } else {
    body +=
        "><D:href>" + HtmlEscape(core::EscapePath(s->condition.href)) + "</D:href></" + tag + ">";
  }
  if (!s->message.empty())
    body += "<D:responsedescription>" + HtmlEscape(s->message) + "</D:responsedescription>";
  body += "</D:error>\n";
  w.header().set("Content-Type", "application/xml; charset=utf-8");
  w.writeHeader(s->status);
  w.write(body);
}

}  // namespace http
