/*
 * Lets an invited attendee answer an invitation from a link. GET checks the request and shows a
 * one-button form carrying a token; POST repeats the same checks, verifies that token and queues
 * the answer for the organizer's copies. The token is an HMAC over user, path, attendee and
 * status, so the server stores nothing between the two requests. The helpers parse the form, find
 * the events that list the attendee and build the pages.
 */
#include "backend/respond.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <optional>
#include <set>

#include "backend/db.hpp"
#include "backend/scheduling_rules.hpp"
#include "backend/task_pool.hpp"
#include "core/path.hpp"
#include "core/url.hpp"
#include "http/response.hpp"
#include "ical/ical.hpp"

namespace backend {

namespace {

constexpr std::string_view kSelectObject =
    "SELECT data FROM calendar_objects WHERE calendar_id = $1 AND path = $2";
constexpr std::string_view kSelectOwnerName =
    "SELECT u.name FROM users u JOIN calendars c ON c.owner_id = u.id WHERE c.id = $1";

constexpr std::string_view kAccepted = "ACCEPTED";
constexpr std::string_view kDeclined = "DECLINED";

// Anything but ACCEPTED reads as a decline, so the status has to be checked beforehand, as
// ServeRespond does.
std::string_view answerWord(std::string_view status) {
  return status == kAccepted ? "accept" : "decline";
}

// The process's token key, made on first use; none when the system has no randomness to give,
// and then every form is refused.
const std::optional<std::array<unsigned char, 32>>& tokenKey() {
  // A static local is initialised once, even with concurrent first calls, and a failed attempt is
  // kept as well. Tokens do not survive a restart, because the next process draws another key.
  static const std::optional<std::array<unsigned char, 32>> key =
      []() -> std::optional<std::array<unsigned char, 32>> {
    std::array<unsigned char, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return std::nullopt;
    return k;
  }();
  return key;
}

// HMAC-SHA256 of `data` in hex; "" without a key.
std::string hexDigest(const std::string& data) {
  const auto& key = tokenKey();
  if (!key) return {};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &len) == nullptr) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xAF becomes "af", and the 32-byte MAC 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

std::string tokenInput(std::string_view user, std::string_view path, std::string_view attendee,
                       std::string_view status) {
  // ServeRespond compares the attendee without regard to ASCII case, so the token must not depend
  // on it either.
  const std::string lowerAttendee = LowerAscii(attendee);
  std::string data(user);
  for (std::string_view part : {path, std::string_view(lowerAttendee), status}) {
    // The separator keeps neighbouring fields apart: without it "ab" + "c" and "a" + "bc" would
    // give the same token. It is appended as a char, since an empty C string would add nothing.
    data += '\0';
    data += part;
  }
  return data;
}

void writePage(http::ResponseWriter& w, int status, const std::string& html) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  // The form page contains a token, so no cache may keep it.
  w.header().set("Cache-Control", "no-store");
  // The page holds one button that changes data: it must not be framed by another site.
  w.header().set("X-Frame-Options", "DENY");
  // form-action does not fall back to default-src and has to be named for the form to be confined
  // to this site.
  w.header().set("Content-Security-Policy",
                 "default-src 'none'; form-action 'self'; "
                 "frame-ancestors 'none'");
  w.writeHeader(status);
  w.write(html);
}

void writeFailure(http::ResponseWriter& w, const core::Error& e) {
  if (const core::StatusError* s = e.status()) {
    http::WriteError(w, s->status, s->message);
  } else {
    http::WriteError(w, 500, e.text());
  }
}

std::string pageHead(std::string_view title) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
         HtmlEscape(title) + "</title></head>\n<body>\n";
}

}  // namespace

// Both kinds of quote are replaced, so the result fits quoted attribute values as well as text.
// One pass over the input means that the "&" of an inserted entity is not escaped again.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> ParseForm(std::string_view text) {
  std::map<std::string, std::string> out;
  auto decode = [](std::string_view part) {
    std::string plus(part);
    for (char& c : plus) {
      // Must come before percent-decoding, so that an encoded plus survives: "a%2Bb+c" becomes
      // "a+b c".
      if (c == '+') c = ' ';
    }
    return core::PercentDecode(plus);
  };
  while (!text.empty()) {
    const auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // npos + 1 wraps to 0, so without this case the last pair would be parsed forever.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = decode(pair.substr(0, eq));
    // Only the first "=" splits: "a=b=c" gives the value "b=c", and a bare "a" gives an empty
    // value.
    auto value = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    // The first of several equal names wins; a pair that does not decode is dropped alone.
    out.try_emplace(std::move(*name), std::move(*value));
  }
  return out;
}

// `attendeeEmail` must already have the form that NormalizeAddress returns. An event is listed
// once however often it names the attendee, but a recurring event's master and overrides each add
// an entry with the same UID.
std::vector<InvitedEvent> EventsListing(const ical::Component& cal,
                                        const std::string& attendeeEmail) {
  std::vector<InvitedEvent> out;
  for (const ical::ComponentPtr& child : cal.children) {
    if (!child || child->name != "VEVENT") continue;
    auto list = child->props.find("ATTENDEE");
    if (list == child->props.end()) continue;
    for (const ical::Property& a : list->second) {
      if (NormalizeAddress(a.value) == attendeeEmail) {
        out.push_back({child->value("UID"), child->value("SUMMARY")});
        break;
      }
    }
  }
  return out;
}

std::string RespondToken(std::string_view user, std::string_view path, std::string_view attendee,
                         std::string_view status) {
  return hexDigest(tokenInput(user, path, attendee, status));
}

bool ValidRespondToken(std::string_view token, std::string_view user, std::string_view path,
                       std::string_view attendee, std::string_view status) {
  const std::string want = RespondToken(user, path, attendee, status);
  // Without a key the expected token is "", which an empty submitted token would equal, hence the
  // first test. The lengths must agree before CRYPTO_memcmp, which reads want.size() bytes from
  // both sides in a time that does not depend on their content.
  return !want.empty() && token.size() == want.size() &&
         CRYPTO_memcmp(token.data(), want.data(), want.size()) == 0;
}

std::string RespondPage(std::string_view summary, std::string_view attendee,
                        std::string_view status, std::string_view token) {
  // The calendar escapes are undone first and the HTML ones applied last: the stored "Tea\, cake"
  // is shown as "Tea, cake".
  const std::string title = ical::UnescapeText(summary);
  std::string html = pageHead("Invitation");
  html += "<h1>" + HtmlEscape(title.empty() ? "(no title)" : title) + "</h1>\n";
  html += "<p>Do you want to " + std::string(answerWord(status)) + " this invitation as " +
          HtmlEscape(attendee) + "?</p>\n";
  // An empty action posts back to this very URL, query included.
  html += "<form method=\"post\" action=\"\">\n";
  html += "<input type=\"hidden\" name=\"token\" value=\"" + HtmlEscape(token) + "\">\n";
  html += "<button type=\"submit\">" + std::string(status == kAccepted ? "Accept" : "Decline") +
          "</button>\n";
  html += "</form>\n</body></html>\n";
  return html;
}

std::string RespondDonePage(std::string_view summary, std::string_view status) {
  const std::string title = ical::UnescapeText(summary);
  std::string html = pageHead("Invitation");
  html += "<h1>" + HtmlEscape(title.empty() ? "(no title)" : title) + "</h1>\n";
  // Worded as passing on, because the update is only queued when this page is written.
  html += "<p>Your answer (" + HtmlEscape(status) + ") is passed on to the organizer.</p>\n";
  html += "</body></html>\n";
  return html;
}

void DBBackend::ServeRespond(http::ResponseWriter& w, http::Request& r) const {
  const bool post = r.method == "POST";
  if (!post && r.method != "GET") {
    w.header().set("Allow", "GET, POST");
    http::WriteError(w, 405, "method not allowed");
    return;
  }

  std::map<std::string, std::string> params = ParseForm(r.rawQuery);
  // Both methods take these from the query; the POST body supplies only the token. A missing name
  // yields "", and the references stay valid because inserting into a std::map moves no elements.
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

  const std::string user = getUsername(r.ctx);
  const std::string userAddress = UserAddress(user, emailDomain);
  // Only the attendee is lower-cased here, so a match needs userAddress to be in lower case. A
  // request without a user is refused whatever address it names.
  if (user.empty() || LowerAscii(attendee) != userAddress) {
    http::WriteError(w, 403, "not the invited attendee");
    return;
  }
  if (post) {
    const auto form = ParseForm(r.body);
    auto token = form.find("token");
    // The token is recomputed from this request's own values, so one issued for ACCEPTED does not
    // pass for DECLINED, nor for another path.
    if (token == form.end() || !ValidRespondToken(token->second, user, path, attendee, status)) {
      http::WriteError(w, 403, "invalid form token");
      return;
    }
  }

  // The read right comes from the store's own access check. The object itself is read as
  // stored: the privacy filter would hide the attendee list from everybody but the owner, and an
  // attendee who is listed got the whole event with the invitation anyway.
  auto grant = checkAccess(r.ctx, core::ParentPath(path), "read");
  if (!grant) {
    writeFailure(w, grant.error());
    return;
  }
  auto rows = pool->query(kSelectObject, {grant->id, path});
  if (!rows) {
    writeFailure(w, rows.error());
    return;
  }
  if (rows->rows.empty()) {
    http::WriteError(w, 404, "calendar object not found");
    return;
  }
  auto cal = ical::ParseCalendar(rows->rows.front().text(0));
  if (!cal) {
    writeFailure(w, cal.error());
    return;
  }
  // A parse that yields no component counts as listing nobody and ends in the 403 below.
  const std::vector<InvitedEvent> events =
      *cal ? EventsListing(**cal, userAddress) : std::vector<InvitedEvent>{};
  if (events.empty()) {
    http::WriteError(w, 403, "attendee not listed in the event");
    return;
  }

  if (!post) {
    writePage(w, 200,
              RespondPage(events.front().summary, attendee, status,
                          RespondToken(user, path, attendee, status)));
    return;
  }

  // The link points into the organizer's calendar: its owner is the organizer whose copies get
  // the answer.
  auto owner = pool->queryRow(kSelectOwnerName, {grant->id});
  if (!owner) {
    writeFailure(w, owner.error());
    return;
  }
  const std::string ownerAddress = UserAddress(owner->text(0), emailDomain);

  std::set<std::string> uids;
  for (const InvitedEvent& e : events) {
    // One task per UID is enough, since propagateStatusToOrganizer updates every VEVENT with that
    // UID: a master and two overrides make three events but one task.
    if (e.uid.empty() || !uids.insert(e.uid).second) continue;
    // The strings are captured by copy because the task may run after this request is gone. The
    // backend is captured as a pointer and must outlive the queued tasks.
    background_->post([this, ownerAddress, userAddress, uid = e.uid, status] {
      propagateStatusToOrganizer(ownerAddress, userAddress, uid, status);
    });
  }
  writePage(w, 200, RespondDonePage(events.front().summary, status));
}

}  // namespace backend
