#include "web/respond.hpp"

#include <set>

#include "core/ascii.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"
#include "http/errors.hpp"
#include "http/html.hpp"
#include "http/response.hpp"
#include "ical/ical.hpp"
#include "sched/rules.hpp"
#include "web/page.hpp"

namespace web {

namespace {

constexpr std::string_view kAccepted = "ACCEPTED";
constexpr std::string_view kDeclined = "DECLINED";

std::string_view answerWord(std::string_view status) {
  return status == kAccepted ? "accept" : "decline";
}

// "scheme://host[:port]" as browsers send it in Origin: lower case, default ports left out.
std::string originOf(std::string_view scheme, std::string_view host) {
  std::string origin = core::LowerAscii(scheme) + "://" + core::LowerAscii(host);
  if (origin.ends_with(":443") && origin.starts_with("https://")) origin.resize(origin.size() - 4);
  if (origin.ends_with(":80") && origin.starts_with("http://")) origin.resize(origin.size() - 3);
  return origin;
}

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; form-action 'self'; frame-ancestors 'none'";

// What the database said stays in the log; the browser gets the status alone.
void writeFailure(http::ResponseWriter& w, const core::Error& e) {
  if (!e.status()) core::Logf("[respond] failed: %v", e);
  http::WriteErrorAnswer(w, e);
}

}  // namespace

std::map<std::string, std::string> ParseForm(std::string_view text) {
  std::map<std::string, std::string> out;
  auto decode = [](std::string_view part) {
    std::string plus(part);
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    return core::PercentDecode(plus);
  };
  while (!text.empty()) {
    const auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = decode(pair.substr(0, eq));
    auto value = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    out.try_emplace(std::move(*name), std::move(*value));
  }
  return out;
}

std::vector<InvitedEvent> EventsListing(const ical::Component& cal,
                                        const std::string& attendeeEmail) {
  std::vector<InvitedEvent> out;
  for (const ical::ComponentPtr& child : cal.children) {
    if (!child || child->name != "VEVENT") continue;
    auto list = child->props.find("ATTENDEE");
    if (list == child->props.end()) continue;
    for (const ical::Property& a : list->second) {
      if (sched::NormalizeAddress(a.value) == attendeeEmail) {
        const ical::Property* start = child->prop("DTSTART");
        out.push_back({child->value("UID"), child->value("SUMMARY"),
                       sched::NormalizeAddress(child->value("ORGANIZER")), a.param("PARTSTAT"),
                       child->value("STATUS"), start ? *start : ical::Property{}});
        break;
      }
    }
  }
  return out;
}

namespace {

// Whether `origin` (lower case) is this site's: that of `publicURL` or of the request's `host`.
bool isOwnOrigin(std::string_view origin, std::string_view publicURL, std::string_view host) {
  if (auto url = core::ParseUrl(publicURL); url && url->hasAuthority && !url->host.empty()) {
    if (origin == originOf(url->scheme, url->host)) return true;
  }
  return !host.empty() && (origin == originOf("https", host) || origin == originOf("http", host));
}

}  // namespace

bool IsCrossSiteRequest(const http::Headers& headers, std::string_view publicURL,
                        std::string_view host) {
  // Fetch Metadata: sent by current browsers with every request.
  const bool fetchMetadata = headers.has("Sec-Fetch-Site");
  if (fetchMetadata) {
    const std::string site = core::LowerAscii(headers.get("Sec-Fetch-Site"));
    if (site != "same-origin" && site != "none") return true;
  }
  if (headers.has("Origin")) {
    // RFC 6454 7: an opaque origin arrives as "null" and matches no origin of ours.
    return !isOwnOrigin(core::LowerAscii(headers.get("Origin")), publicURL, host);
  }
  if (fetchMetadata) return false;
  // Without either, only a Referer from this site tells that the form was ours (the pages ask
  // for it with Referrer-Policy "same-origin").
  const auto referer = core::ParseUrl(headers.get("Referer"));
  if (!referer || !referer->hasAuthority || referer->host.empty()) return true;
  return !isOwnOrigin(originOf(referer->scheme, referer->host), publicURL, host);
}

std::string RespondPage(std::string_view summary, std::string_view path, std::string_view attendee,
                        std::string_view status) {
  const std::string title = ical::UnescapeText(summary);
  std::string html = PageHead("Invitation");
  html += "<h1>" + http::HtmlEscape(title.empty() ? "(no title)" : title) + "</h1>\n";
  html += "<p>Do you want to " + std::string(answerWord(status)) + " this invitation as " +
          http::HtmlEscape(attendee) + "?</p>\n";
  // An empty action posts back to this very URL.
  html += "<form method=\"post\" action=\"\">\n";
  for (auto [name, value] :
       {std::pair{"path", path}, std::pair{"attendee", attendee}, std::pair{"status", status}}) {
    html += "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" +
            http::HtmlEscape(value) + "\">\n";
  }
  html += "<button type=\"submit\">" + std::string(status == kAccepted ? "Accept" : "Decline") +
          "</button>\n";
  html += "</form>\n</body></html>\n";
  return html;
}

std::string RespondDonePage(std::string_view summary, std::string_view status) {
  const std::string title = ical::UnescapeText(summary);
  std::string html = PageHead("Invitation");
  html += "<h1>" + http::HtmlEscape(title.empty() ? "(no title)" : title) + "</h1>\n";
  html += "<p>Your answer (" + http::HtmlEscape(status) + ") is passed on to the organizer.</p>\n";
  html += "</body></html>\n";
  return html;
}

RespondHandler::RespondHandler(const AnswerSink& sink, RespondSettings settings)
    : sink_(sink), settings_(std::move(settings)) {}

void RespondHandler::serve(http::ResponseWriter& w, http::Request& r) const {
  const bool post = r.method == "POST";
  if (!post && r.method != "GET") {
    w.header().set("Allow", "GET, POST");
    http::WriteError(w, 405, "method not allowed");
    return;
  }

  if (post && IsCrossSiteRequest(r.headers, settings_.publicURL, r.host)) {
    http::WriteError(w, 403, "cross-site request refused");
    return;
  }

  // The link carries the answer in its query; a posted form may carry it in its body instead.
  std::map<std::string, std::string> params = ParseForm(r.rawQuery);
  if (post && core::LowerAscii(r.headers.get("Content-Type"))
                  .starts_with("application/x-www-form-urlencoded")) {
    for (auto& [name, value] : ParseForm(r.body)) params[name] = std::move(value);
  }
  const std::string& path = params["path"];
  const std::string& attendee = params["attendee"];
  const std::string& status = params["status"];
  if (status != kAccepted && status != kDeclined) {
    http::WriteError(w, 400, "status must be ACCEPTED or DECLINED");
    return;
  }
  if (path.empty()) {
    http::WriteError(w, 400, "missing path");
    return;
  }
  // The decoded query may hold any bytes; no stored path holds a NUL or malformed UTF-8, and
  // the database would refuse them as statement parameters.
  if (!core::IsUtf8Text(path)) {
    http::WriteError(w, 404, "calendar object not found");
    return;
  }

  const std::string user =
      r.ctx.principal ? core::PrincipalName(*r.ctx.principal, settings_.basePath) : "";
  const std::string userAddress = sched::UserAddress(user, settings_.emailDomain);
  if (user.empty() || core::LowerAscii(attendee) != userAddress) {
    http::WriteError(w, 403, "not the invited attendee");
    return;
  }
  // An invited attendee usually holds no grant on the organizer's calendar: being the
  // authenticated attendee and being listed in the stored event is what entitles the answer.
  // The object is read as stored, since the privacy filter would hide the attendee list from
  // everybody but the owner; the attendee got the whole event with the invitation anyway.
  auto stored = sink_.StoredEvent(path);
  if (!stored) {
    writeFailure(w, stored.error());
    return;
  }
  if (!*stored) {
    http::WriteError(w, 404, "calendar object not found");
    return;
  }
  auto cal = ical::ParseCalendar((*stored)->text);
  if (!cal) {
    writeFailure(w, cal.error());
    return;
  }
  // The link points into the organizer's calendar: its owner is the organizer whose copies get
  // the answer. An event that does not list the user, or that its calendar's owner does not
  // organize, is answered like a missing one: the answer tells nothing of what is stored.
  const std::string ownerAddress = sched::UserAddress((*stored)->ownerName, settings_.emailDomain);
  std::vector<InvitedEvent> events =
      *cal ? EventsListing(**cal, userAddress) : std::vector<InvitedEvent>{};
  std::erase_if(events, [&](const InvitedEvent& e) { return e.organizer != ownerAddress; });
  if (events.empty()) {
    http::WriteError(w, 404, "calendar object not found");
    return;
  }

  if (!post) {
    WritePage(w, 200, RespondPage(events.front().summary, path, attendee, status),
              kContentSecurityPolicy);
    return;
  }

  std::set<std::string> uids;
  for (const InvitedEvent& e : events) {
    if (e.uid.empty() || !uids.insert(e.uid).second) continue;
    if (auto recorded = sink_.RecordAnswer(ownerAddress, userAddress, e.uid, status); !recorded) {
      writeFailure(w, recorded.error());
      return;
    }
  }
  WritePage(w, 200, RespondDonePage(events.front().summary, status), kContentSecurityPolicy);
}

}  // namespace web
