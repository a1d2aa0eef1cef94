/*
 * Builds the account page of the signed-in user and answers requests for it. AccountHandler::serve
 * turns away requests without a user and limits how many renders each user has running; render
 * then collects calendars, address books and invitation candidates from the source, keeps the
 * candidates that still wait for an answer and hands the filled AccountView to AccountPage.
 * AccountPage only joins strings, and its helpers escape names, addresses and links as they put
 * them in. The Content-Security-Policy is computed once, at construction, from the same style
 * sheet the page is given.
 */
#include "web/account.hpp"

#include <openssl/evp.h>

#include <array>

#include "core/ascii.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "core/url.hpp"
#include "http/errors.hpp"
#include "http/html.hpp"
#include "ical/ical.hpp"
#include "mail/email.hpp"
#include "sched/rules.hpp"
#include "web/page.hpp"
#include "web/respond.hpp"

namespace web {

namespace {

// The policy allows these exact bytes by their hash, so the page must carry them unchanged, and
// style attributes on elements do not take effect.
constexpr std::string_view kStyle =
    "body{margin:0;background:#f3f4f6;color:#1f2430;font:15px/1.5 system-ui,sans-serif}"
    "main{max-width:50rem;margin:0 auto;padding:1.5rem 1rem 3rem}"
    "h1{font-size:1.6rem;margin:0}"
    "h2{font-size:1.1rem;margin:2rem 0 .5rem}"
    ".lead,.hint,.empty,.meta,dt,.tag{color:#5b6272}"
    ".lead,.hint,.meta{margin:.25rem 0}"
    "ul{list-style:none;margin:0;padding:0}"
    ".card,li{background:#fff;border:1px solid #dde1e8;border-radius:8px;padding:.75rem 1rem;"
    "margin:.5rem 0}"
    ".title{display:flex;flex-wrap:wrap;align-items:center;gap:.5rem;font-weight:600}"
    ".tag{font-size:.8rem;font-weight:400;background:#eef0f4;border-radius:1rem;"
    "padding:0 .6rem}"
    ".swatch{flex:none;width:14px;height:14px}"
    "span.swatch{box-sizing:border-box;border:1px dashed #b8bec9;border-radius:3px}"
    "dl{display:grid;grid-template-columns:8rem 1fr;gap:.2rem 1rem;margin:.5rem 0 0}"
    "dd{margin:0;min-width:0}"
    "code{font:13px ui-monospace,monospace;word-break:break-all}"
    "a{color:#1a5fb4}"
    ".answer{margin:.5rem 0 0}"
    ".answer a{display:inline-block;margin-right:.5rem;padding:.15rem .9rem;border-radius:6px;"
    "border:1px solid;text-decoration:none}"
    "a.accept{background:#26a269;border-color:#26a269;color:#fff}"
    "a.decline{color:#c01c28}";

std::string escaped(std::string_view text) { return http::HtmlEscape(text); }

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool allDigits(std::string_view s) {
  // Also true for an empty string, so callers settle the length first.
  return s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The "sha256-..." source of a Content-Security-Policy (CSP Level 3, 2.3.1) that allows the
// inline style sheet `text`.
core::Result<std::string> hashSource(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return core::plainError("SHA-256 digest failed");
  }
  // Base64 takes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL that its
  // return value does not count. For the 32 bytes of SHA-256 that is 4 * 11 + 1 = 45 allocated and
  // 44 written; the resize drops the NUL.
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                      digest.data(), static_cast<int>(length));
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

// The page allows nothing but its own style sheet; without it (the digest failed) it is shown
// unstyled rather than with a weaker policy.
std::string contentSecurityPolicy() {
  std::string policy = "default-src 'none'; ";
  if (auto source = hashSource(kStyle)) {
    policy += "style-src " + *source + "; ";
  } else {
    core::Logf("[account] style sheet not allowed: %v", source.error());
  }
  // These two directives do not fall back to default-src, so they have to be named.
  policy += "form-action 'self'; frame-ancestors 'none'";
  return policy;
}

std::string swatch(const std::string& color) {
  // Anything but a hex colour gets the dashed, empty swatch.
  if (!IsHexColor(color)) return "<span class=\"swatch\"></span>";
  // The colour is an SVG fill attribute because the policy would block an inline style.
  return "<svg class=\"swatch\" width=\"14\" height=\"14\" viewBox=\"0 0 14 14\" "
         "aria-hidden=\"true\"><rect width=\"14\" height=\"14\" rx=\"3\" fill=\"" +
         escaped(color) + "\"/></svg>";
}

std::string accessText(const AccountCollection& c) {
  if (c.owned) return "owner";
  return "shared by " + c.ownerName + (c.writable ? ", read-write" : ", read-only");
}

std::string displayName(const AccountCollection& c) {
  return c.name.empty() ? core::LastSegment(c.path) : c.name;
}

std::string code(std::string_view cls, std::string_view text) {
  return "<code class=\"" + std::string(cls) + "\">" + escaped(text) + "</code>";
}

// itemClass, urlClass and urlLabel go into the markup unescaped, so pass only constants from the
// code; what comes from the collection is escaped here.
std::string collectionItem(const AccountView& view, const AccountCollection& c,
                           std::string_view itemClass, std::string_view urlClass,
                           std::string_view urlLabel) {
  std::string html = "<li class=\"" + std::string(itemClass) + "\"><div class=\"title\">";
  if (itemClass == "calendar") html += swatch(c.color);
  html += "<span class=\"name\">" + escaped(displayName(c)) + "</span>";
  html += "<span class=\"tag access\">" + escaped(accessText(c)) + "</span>";
  if (c.aggregate) html += "<span class=\"tag\">combined calendars</span>";
  html += "</div>\n<dl><dt>" + std::string(urlLabel) + "</dt><dd>" +
          code(urlClass, view.siteURL + core::EscapePath(c.path)) + "</dd>";
  if (!c.feedPath.empty()) {
    const std::string feed = view.siteURL + core::EscapePath(c.feedPath);
    html += "<dt>Public feed</dt><dd><a class=\"feed-url\" href=\"" + escaped(feed) + "\">" +
            escaped(feed) + "</a></dd>";
  }
  html += "</dl></li>\n";
  return html;
}

std::string invitationItem(const AccountView& view, const PendingInvitation& inv) {
  // The summary still has its iCalendar escapes ("Lunch\, Bob" becomes "Lunch, Bob"). They are
  // undone before the test for an empty title and before HTML escaping.
  const std::string summary = ical::UnescapeText(inv.summary);
  const std::string start = StartText(inv.start);
  const std::string respondBase = view.siteURL + view.basePath;
  std::string html = "<li class=\"invitation\"><div class=\"title\"><span class=\"summary\">" +
                     escaped(summary.empty() ? "(no title)" : summary) + "</span></div>\n";
  html += "<p class=\"meta\">";
  // StartText gives "" for an empty start value, and the separator is then left out with it.
  if (!start.empty()) html += "<span class=\"start\">" + escaped(start) + "</span> &middot; ";
  html += "from <span class=\"organizer\">" + escaped(inv.organizer) + "</span></p>\n";
  html += "<p class=\"answer\">";
  // Each triple is the CSS class, the label and the participation status that the link carries.
  for (auto [cls, label, status] : {std::array<const char*, 3>{"accept", "Accept", "ACCEPTED"},
                                    std::array<const char*, 3>{"decline", "Decline", "DECLINED"}}) {
    html += "<a class=\"" + std::string(cls) + "\" href=\"" +
            escaped(mail::RespondLink(respondBase, inv.path, view.address, status)) + "\">" +
            label + "</a>";
  }
  html += "</p></li>\n";
  return html;
}

// A definition of the set-up list.
std::string setupEntry(std::string_view label, std::string_view id, std::string_view value) {
  return "<dt>" + std::string(label) + "</dt><dd><code id=\"" + std::string(id) + "\">" +
         escaped(value) + "</code></dd>\n";
}

}  // namespace

bool IsHexColor(std::string_view value) {
  // The lengths of "#rgb", "#rrggbb" and "#rrggbbaa"; the four-digit "#rgba" is refused. Checking
  // the size first also keeps front() off an empty string.
  if (value.size() != 4 && value.size() != 7 && value.size() != 9) return false;
  if (value.front() != '#') return false;
  for (char c : value.substr(1)) {
    if (!isHex(c)) return false;
  }
  return true;
}

std::string StartText(const ical::Property& start) {
  const std::string_view v = start.value;
  // A date without a time: "20240305" becomes "2024-03-05". Only digits are checked, not ranges,
  // so "20241399" would read "2024-13-99".
  if (v.size() == 8 && allDigits(v)) {
    return std::string(v.substr(0, 4)) + "-" + std::string(v.substr(4, 2)) + "-" +
           std::string(v.substr(6, 2));
  }
  // A time is 15 characters, such as "20240305T143000", or 16 with a final "Z".
  const bool utc = v.size() == 16 && v.back() == 'Z';
  // The length test must stay first: it ends the condition before v[8] and the substrings are
  // reached on a shorter value. What fits no known form is returned as it is stored.
  if ((v.size() != 15 && !utc) || v[8] != 'T' || !allDigits(v.substr(0, 8)) ||
      !allDigits(v.substr(9, 6))) {
    return start.value;
  }
  std::string text = std::string(v.substr(0, 4)) + "-" + std::string(v.substr(4, 2)) + "-" +
                     std::string(v.substr(6, 2)) + " " + std::string(v.substr(9, 2)) + ":" +
                     std::string(v.substr(11, 2));
  // Seconds appear only when they are not zero: "20240305T143000Z" gives "2024-03-05 14:30 UTC",
  // while "143015" gives "14:30:15".
  if (v.substr(13, 2) != "00") text += ":" + std::string(v.substr(13, 2));
  if (utc) {
    text += " UTC";
  } else if (const std::string tzid = start.param("TZID"); !tzid.empty()) {
    // A local time without a TZID is shown with no zone at all.
    text += " (" + tzid + ")";
  }
  return text;
}

std::optional<PendingInvitation> WaitingInvitation(const ical::Component& cal,
                                                   const InvitationCandidate& candidate,
                                                   const std::string& userAddress,
                                                   std::string_view emailDomain) {
  // An event counts only when its organizer is the owner of the calendar it is stored in, so a
  // copy of the invitation in somebody else's calendar is passed over.
  const std::string ownerAddress = sched::UserAddress(candidate.ownerName, emailDomain);
  for (InvitedEvent& e : EventsListing(cal, userAddress)) {
    // The organizer is compared exactly as listed, with no change of case here; only the status
    // and the participation status are lowered first.
    if (e.organizer != ownerAddress || core::LowerAscii(e.status) == "cancelled") continue;
    const std::string partStat = core::LowerAscii(e.partStat);
    // A missing participation status means the same as "needs-action" in iCalendar, so it still
    // waits.
    if (!partStat.empty() && partStat != "needs-action") continue;
    // The first waiting event ends the search, so one stored object adds at most one entry to the
    // page, whatever number of events it holds.
    return PendingInvitation{candidate.path, candidate.ownerName, std::move(e.summary),
                             std::move(e.start)};
  }
  return std::nullopt;
}

std::string AccountPage(const AccountView& view) {
  // With base path "/dav" and user "ann" this is "/dav/ann/"; it is escaped where the URL is
  // built.
  const std::string principal = view.basePath + "/" + view.userName + "/";
  std::string html = PageHead("Account of " + view.userName, kStyle);
  html += "<main>\n<h1>Your calendar account</h1>\n";
  html += "<p class=\"lead\">Signed in as <strong>" + escaped(view.userName) + "</strong> (" +
          escaped(view.address) + ")</p>\n";

  html += "<section id=\"setup\">\n<h2>Set up an app</h2>\n";
  html +=
      "<p class=\"hint\">Calendar and contacts apps need the account URL (or only the "
      "server's address), your user name and your password.</p>\n";
  html += "<div class=\"card\"><dl>\n";
  html += setupEntry("Account URL", "account-url", view.siteURL + core::EscapePath(principal));
  html += setupEntry("User name", "user-name", view.userName);
  // Well-known addresses sit at the root of the host, so the base path is not part of them.
  html += setupEntry("CalDAV", "well-known-caldav", view.siteURL + "/.well-known/caldav");
  html += setupEntry("CardDAV", "well-known-carddav", view.siteURL + "/.well-known/carddav");
  html += "</dl></div>\n</section>\n";

  html += "<section id=\"invitations\">\n<h2>Invitations</h2>\n";
  if (view.invitations.empty()) {
    html += "<p class=\"empty\">No invitation waits for your answer.</p>\n";
  } else {
    html += "<ul>\n";
    for (const PendingInvitation& inv : view.invitations) html += invitationItem(view, inv);
    html += "</ul>\n";
  }
  // Stands outside the else because the look-up can reach its limit even when none of the events
  // it returned waits for an answer.
  if (view.moreInvitations) {
    html += "<p class=\"hint\">More may wait: only the first " + std::to_string(kMaxInvitations) +
            " events that name you were looked at.</p>\n";
  }
  html += "</section>\n";

  html += "<section id=\"calendars\">\n<h2>Calendars</h2>\n";
  if (view.calendars.empty()) {
    html += "<p class=\"empty\">You have no calendars.</p>\n";
  } else {
    html += "<ul>\n";
    for (const AccountCollection& c : view.calendars) {
      html += collectionItem(view, c, "calendar", "caldav-url", "CalDAV URL");
    }
    html += "</ul>\n";
  }
  html += "</section>\n";

  html += "<section id=\"address-books\">\n<h2>Address books</h2>\n";
  if (view.addressBooks.empty()) {
    html += "<p class=\"empty\">You have no address books.</p>\n";
  } else {
    html += "<ul>\n";
    for (const AccountCollection& c : view.addressBooks) {
      html += collectionItem(view, c, "address-book", "carddav-url", "CardDAV URL");
    }
    html += "</ul>\n";
  }
  html += "</section>\n</main>\n</body></html>\n";
  return html;
}

AccountHandler::AccountHandler(const AccountSource& source, AccountSettings settings)
    : source_(source),
      settings_(std::move(settings)),
      contentSecurityPolicy_(contentSecurityPolicy()) {}

void AccountHandler::serve(http::ResponseWriter& w, http::Request& r) const {
  // A request without a principal gives an empty name and is refused just below.
  const std::string user =
      r.ctx.principal ? core::PrincipalName(*r.ctx.principal, settings_.basePath) : "";
  if (user.empty()) {
    http::WriteError(w, 403, "not signed in");
    return;
  }
  {
    // The lock covers only the counting and is released before the render starts, so a slow page
    // does not hold up other users.
    std::lock_guard<std::mutex> lock(mu_);
    // The first render of a user creates the entry at 0. A refused request leaves the count as it
    // was, since only renders that go on to run are counted.
    int& running = rendering_[user];
    if (running >= kMaxRendersPerUser) {
      http::WriteErrorAnswer(
          w, core::Error(core::StatusError{503, "your account page is already being prepared"}));
      return;
    }
    ++running;
  }
  // Lowers the count when serve is left, also by an exception; otherwise a failed render would use
  // up one of the user's places for good. Erasing at zero keeps the map to users with a render
  // running. It refers to user, which is declared earlier and so outlives it.
  struct Release {
    const AccountHandler& h;
    const std::string& user;
    ~Release() {
      std::lock_guard<std::mutex> lock(h.mu_);
      if (--h.rendering_[user] == 0) h.rendering_.erase(user);
    }
  } release{*this, user};
  render(w, r, user);
}

void AccountHandler::render(http::ResponseWriter& w, http::Request& r,
                            const std::string& user) const {
  const auto fail = [&w](const core::Error& e) {
    // Errors with a status are answers meant for the client; only the others are logged.
    if (!e.status()) core::Logf("[account] failed: %v", e);
    http::WriteErrorAnswer(w, e);
  };

  AccountView view;
  view.userName = user;
  view.address = sched::UserAddress(user, settings_.emailDomain);
  view.siteURL = (r.scheme.empty() ? "http" : r.scheme) + "://" + r.host;
  view.basePath = settings_.basePath;

  auto calendars = source_.AccountCalendars(user);
  // Nothing has been written to the response yet, here or at the two checks below, so the error
  // can still be the whole answer.
  if (!calendars) return fail(calendars.error());
  view.calendars = std::move(*calendars);
  auto books = source_.AccountAddressBooks(user);
  if (!books) return fail(books.error());
  view.addressBooks = std::move(*books);
  auto candidates = source_.InvitationCandidates(user, view.address, kMaxInvitations);
  if (!candidates) return fail(candidates.error());
  // A full batch means there may be more, not that there are: exactly kMaxInvitations matching
  // events set the flag too.
  view.moreInvitations = static_cast<std::int64_t>(candidates->size()) >= kMaxInvitations;
  for (const InvitationCandidate& c : *candidates) {
    // Stored text always reads; one that does not cannot be answered either.
    auto cal = ical::ParseCalendar(c.text);
    // Skips a candidate both when parsing fails and when it yields no calendar, so one bad object
    // does not cost the user the page.
    if (!cal || !*cal) continue;
    if (auto pending = WaitingInvitation(**cal, c, view.address, settings_.emailDomain)) {
      view.invitations.push_back(std::move(*pending));
    }
  }

  WritePage(w, 200, AccountPage(view), contentSecurityPolicy_);
}

}  // namespace web
