/*
 * Drives app::Router with stub targets and checks where a request ends up, what it looks like on
 * arrival and what the router answers by itself. A Fixture builds the router from a public URL and
 * a set of stubs; each stub notes its name and the request's details in the shared Recorder, and
 * the password check counts its calls. Tests build a request with req(), send it through run(),
 * then compare the buffered response and the record. Tests that need the request's own fields
 * afterwards call the router directly. The record is not cleared between requests, so a check that
 * nothing was reached needs a fresh Fixture.
 */
#include "app/router.hpp"

#include <gtest/gtest.h>

#include "http/response.hpp"

namespace {

// Records which target a request reached and with which principal.
struct Recorder {
  // Stays empty until a stub runs, which is how the tests see that the router answered by itself.
  std::string target;
  // Without a value when the target was reached without a login, as the health probes are.
  std::optional<std::string> principal;
  std::string host, scheme, destination, route;
};

// The stubs capture this, so a Fixture has to stay where it was built; a moved one would leave
// them writing to the old object.
struct Fixture {
  config::Config cfg;
  Recorder rec;
  int verifications = 0;  // calls of verifyUser (each one a bcrypt comparison in production)
  std::unique_ptr<app::Router> router;

  explicit Fixture(std::string publicUrl = "") {
    // Has to be set before the router is built below, which gets both the configuration and the
    // URL parsed from it.
    cfg.Server.PublicURL = std::move(publicUrl);
    app::RouteTargets t;
    // Gives the three outcomes the router has to tell apart: an error for the user "broken", true
    // for three known pairs, and false for the rest. The count goes up first, so failed checks are
    // counted too.
    t.verifyUser = [this](const core::Context&, const std::string& u,
                          const std::string& p) -> core::Result<bool> {
      ++verifications;
      if (u == "broken") return core::plainError("database down");
      return (u == "bob" && p == "secret") || (u == "s" && p == "pw") ||
             (u == "alice" && p == "pw");
    };
    // Makes a stub that records the request as the target sees it, after the router's rewriting.
    // It keeps only the name pointer, which is fine for the string literals passed here.
    auto mark = [this](const char* name) {
      return [this, name](http::ResponseWriter& w, http::Request& r) {
        rec.target = name;
        rec.principal = r.ctx.principal;
        rec.host = r.host;
        rec.scheme = r.scheme;
        rec.destination = r.headers.get("Destination");
        rec.route = r.route;
        // Imitates a DAV backend that announces its own features, so that the header tests can see
        // how the router's "addressbook" is combined with them. The header has to be added before
        // writeHeader.
        if (std::string(name) == "caldav" && r.method == "OPTIONS")
          w.header().add("DAV", "1, 3, calendar-access");
        w.writeHeader(200);
      };
    };
    t.publicFeed = mark("feed");
    t.respond = mark("respond");
    t.health = mark("health");
    t.account = mark("account");
    t.caldav = mark("caldav");
    t.carddav = mark("carddav");
    // This stub and the discovery one take the context as a separate argument and write no
    // response; the tables still expect status 200 for them.
    t.injectColor = [this](http::Request& r, const core::Context& ctx, const http::Handler&,
                           http::ResponseWriter&) {
      rec.target = "injectColor";
      rec.principal = ctx.principal;
      rec.host = r.host;
    };
    t.discovery = [this](http::Request&, const core::Context& ctx, const http::Handler&,
                         http::ResponseWriter&) {
      rec.target = "discovery";
      rec.principal = ctx.principal;
    };
    router = std::make_unique<app::Router>(cfg, core::ParseUrl(cfg.Server.PublicURL), std::move(t));
  }

  // Takes the request by value, so what the router sets on it, such as route or verifiedUser, is
  // lost to the caller.
  http::BufferedResponse run(http::Request r) {
    http::BufferedResponse w;
    router->routeRequest(w, r);
    return w;
  }
};

constexpr const char* kBob = "Basic Ym9iOnNlY3JldA==";   // bob:secret
constexpr const char* kBobWrong = "Basic Ym9iOndyb25n";  // bob:wrong
constexpr const char* kS = "Basic czpwdw==";             // s:pw
constexpr const char* kBroken = "Basic YnJva2VuOng=";    // broken:x

// Requests are logged in as bob unless told otherwise; a null auth leaves the Authorization header
// out altogether.
http::Request req(std::string method, std::string path, const char* auth = kBob) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  // Copied from r.path because the parameter has already been moved from.
  r.target = r.path;
  r.host = "cal.example:8080";
  if (auth) r.headers.set("Authorization", auth);
  return r;
}

struct RouteCase {
  const char* name;
  const char* method;
  const char* path;
  const char* auth;
  int status;
  const char* target;  // "" when no target is reached
};

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

// Each case gets its own Fixture without a public URL, so the paths have no base path in front.
TEST_P(RouteTest, ReachesTarget) {
  const auto& c = GetParam();
  Fixture f;
  auto w = f.run(req(c.method, c.path, c.auth));
  EXPECT_EQ(w.status(), c.status) << w.body();
  EXPECT_EQ(f.rec.target, c.target);
}

// The rows also fix the order of the decisions. Paths that are not canonical are redirected before
// any login, which is why DotSegments gets 301 and not 401 without credentials. Feeds and probes
// come before the login as well, while an unknown path gives 404 only once the user is known. A
// path holding both tree names counts as a calendar, and one that merely ends in the user's name,
// as /status does for the user s, still goes to caldav. The last argument turns the row's name
// into the test's name, so names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Decisions, RouteTest,
    ::testing::Values(
        RouteCase{"FeedWithoutCredentials", "GET", "/public/bob/work.ics", nullptr, 200, "feed"},
        RouteCase{"FeedWithWrongCredentials", "GET", "/public/x", kBobWrong, 200, "feed"},
        RouteCase{"FeedHead", "HEAD", "/public/bob/work.ics", nullptr, 200, "feed"},
        // Feeds are read-only: every other method is answered without reaching them.
        RouteCase{"FeedOptions", "OPTIONS", "/public/bob/work.ics", nullptr, 200, ""},
        RouteCase{"FeedPut", "PUT", "/public/bob/work.ics", nullptr, 405, ""},
        RouteCase{"FeedDelete", "DELETE", "/public/x", kBobWrong, 405, ""},
        RouteCase{"FeedPropfind", "PROPFIND", "/public/bob/work.ics", kBob, 405, ""},
        RouteCase{"NoCredentials", "GET", "/bob/", nullptr, 401, ""},
        RouteCase{"MalformedBasic", "GET", "/bob/", "Basic !!!", 401, ""},
        RouteCase{"NotBasic", "GET", "/bob/", "Bearer abc", 401, ""},
        RouteCase{"WrongPassword", "GET", "/bob/", kBobWrong, 401, ""},
        RouteCase{"VerifierError", "GET", "/bob/", kBroken, 500, ""},
        RouteCase{"PropfindCalendar", "PROPFIND", "/bob/calendars/work/", kBob, 200, "injectColor"},
        RouteCase{"PutCalendar", "PUT", "/bob/calendars/work/e.ics", kBob, 200, "caldav"},
        RouteCase{"OtherUsersCalendar", "GET", "/alice/calendars/x/", kBob, 200, "caldav"},
        RouteCase{"BothTreesIsCalendar", "GET", "/bob/calendars/addressbooks/", kBob, 200,
                  "caldav"},
        RouteCase{"PropfindAddressBook", "PROPFIND", "/bob/addressbooks/contacts/", kBob, 200,
                  "carddav"},
        RouteCase{"PropfindPrincipal", "PROPFIND", "/bob/", kBob, 200, "discovery"},
        RouteCase{"PropfindPrincipalNoSlash", "PROPFIND", "/bob", kBob, 200, "discovery"},
        RouteCase{"GetPrincipal", "GET", "/bob/", kBob, 200, "caldav"},
        RouteCase{"SuffixMatchesUserS", "GET", "/status", kS, 200, "caldav"},
        RouteCase{"Unmatched", "GET", "/elsewhere", kBob, 404, ""},
        RouteCase{"RootDiscovery", "PROPFIND", "/", kBob, 200, "discovery"},
        RouteCase{"RootOptions", "OPTIONS", "/", kBob, 200, "caldav"},
        RouteCase{"WellKnownWithSlash", "GET", "/.well-known/caldav/", kBob, 404, ""},
        RouteCase{"WellKnownCaldav", "PROPFIND", "/.well-known/caldav", kBob, 301, ""},
        RouteCase{"WellKnownCarddav", "PROPFIND", "/.well-known/carddav", kBob, 301, ""},
        RouteCase{"Respond", "GET", "/respond", kBob, 200, "respond"},
        // Probes carry no credentials, and wrong ones do not stop them.
        RouteCase{"Healthz", "GET", "/healthz", nullptr, 200, "health"},
        RouteCase{"ReadyzWithWrongCredentials", "HEAD", "/readyz", kBobWrong, 200, "health"},
        RouteCase{"ReadyzPost", "POST", "/readyz", nullptr, 200, "health"},
        RouteCase{"HealthzBelowIsNotHealth", "GET", "/healthz/x", nullptr, 401, ""},
        RouteCase{"ReadyzWithSlashIsNotHealth", "GET", "/readyz/", nullptr, 401, ""},
        RouteCase{"DotSegments", "GET", "/bob/calendars/../x", nullptr, 301, ""},
        RouteCase{"DoubleSlash", "GET", "//public/bob/w.ics", nullptr, 301, ""}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Only a browser that asks for HTML by name, opening the root or its own principal, gets the
// account page; every DAV request there keeps its answer.
TEST(Router, BrowsersGetTheAccountPage) {
  // Names text/html and also carries a wildcard; the AnyType row shows that the wildcard alone
  // does not bring up the page.
  constexpr const char* kBrowser = "text/html,application/xhtml+xml,*/*;q=0.8";
  struct Case {
    const char* name;
    const char* publicUrl;
    const char* method;
    const char* path;
    const char* accept;
    const char* target;
  };
  // With /dav as the base path, both /dav and /dav/ count as the root. HtmlRefused names text/html
  // but with q=0, which rules it out even though the wildcard follows.
  const Case cases[] = {
      {"Root", "", "GET", "/", kBrowser, "account"},
      {"Principal", "", "GET", "/bob/", kBrowser, "account"},
      {"PrincipalNoSlash", "", "HEAD", "/bob", kBrowser, "account"},
      {"BasePathRoot", "https://h.example/dav/", "GET", "/dav/", kBrowser, "account"},
      {"BasePathRootNoSlash", "https://h.example/dav/", "GET", "/dav", kBrowser, "account"},
      {"BasePathPrincipal", "https://h.example/dav/", "GET", "/dav/bob/", kBrowser, "account"},
      {"NoAccept", "", "GET", "/bob/", nullptr, "caldav"},
      {"AnyType", "", "GET", "/", "*/*", "caldav"},
      {"HtmlRefused", "", "GET", "/", "text/html;q=0, */*", "caldav"},
      {"Propfind", "", "PROPFIND", "/", kBrowser, "discovery"},
      {"Options", "", "OPTIONS", "/bob/", kBrowser, "caldav"},
      {"Report", "", "REPORT", "/bob/", kBrowser, "caldav"},
      {"Post", "", "POST", "/", kBrowser, "caldav"},
      {"OtherPathEndingInTheName", "", "GET", "/x/bob/", kBrowser, "caldav"},
      {"Calendar", "", "GET", "/bob/calendars/work/", kBrowser, "caldav"},
      {"AddressBook", "", "GET", "/bob/addressbooks/c/", kBrowser, "carddav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.publicUrl);
    auto r = req(c.method, c.path);
    if (c.accept) r.headers.set("Accept", c.accept);
    auto w = f.run(r);
    EXPECT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(f.rec.target, c.target);
    if (f.rec.target == "account") {
      // BasePath() has no trailing slash: it is empty without a public URL and "/dav" for the
      // example host, giving "/bob/" and "/dav/bob/".
      EXPECT_EQ(f.rec.principal, f.cfg.Server.BasePath() + "/bob/");
      EXPECT_EQ(f.rec.route, "account");
    } else {
      EXPECT_NE(f.rec.route, "account");
    }
  }
}

TEST(Router, RefusesNulInPath) {
  Fixture f;
  // The explicit length carries the string past the NUL, where a plain C string would stop after
  // 22 characters. The 25 are those 22, the NUL, the x and the literal's closing NUL.
  auto w = f.run(req("GET", std::string("/bob/calendars/w/a.ics\0x", 25)));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(f.rec.target, "");
}

TEST(Router, ChallengeOnlyWithoutCredentials) {
  Fixture f;
  auto none = f.run(req("GET", "/bob/", nullptr));
  EXPECT_EQ(none.headers().get("WWW-Authenticate"), "Basic realm=\"CalDAV Server\"");
  EXPECT_EQ(none.body(), "Unauthorized\n");
  EXPECT_EQ(none.headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(none.headers().get("X-Content-Type-Options"), "nosniff");
  // Wrong credentials get the same status as missing ones but no challenge header.
  auto wrong = f.run(req("GET", "/bob/", kBobWrong));
  EXPECT_EQ(wrong.status(), 401);
  EXPECT_FALSE(wrong.headers().has("WWW-Authenticate"));
  EXPECT_EQ(f.run(req("GET", "/nowhere")).body(), "404 page not found\n");
}

TEST(Router, PrincipalContextCarriesBasePath) {
  Fixture plain;
  plain.run(req("GET", "/bob/calendars/w/e.ics"));
  EXPECT_EQ(plain.rec.principal, "/bob/");
  Fixture based("https://h.example/dav/");
  // The principal keeps the base path, so it can be compared with the request path as the client
  // sent it.
  based.run(req("PROPFIND", "/dav/bob/"));
  EXPECT_EQ(based.rec.target, "discovery");
  EXPECT_EQ(based.rec.principal, "/dav/bob/");
}

// Below a base path the probes live there too; the bare paths are no exception to the login.
TEST(Router, HealthPathsFollowTheBasePath) {
  Fixture based("https://h.example/dav/");
  EXPECT_EQ(based.run(req("GET", "/dav/readyz", nullptr)).status(), 200);
  EXPECT_EQ(based.rec.target, "health");
  EXPECT_EQ(based.rec.principal, std::nullopt);
  // A second Fixture, because the first record already says "health" and would hide whether this
  // request reached a target.
  Fixture other("https://h.example/dav/");
  EXPECT_EQ(other.run(req("GET", "/healthz", nullptr)).status(), 401);
  EXPECT_EQ(other.rec.target, "");
}

struct RedirectCase {
  const char* name;
  const char* publicUrl;
  const char* path;
  // An empty string means the header is not sent.
  const char* forwardedProto;
  const char* location;
};

class RedirectTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectTest, WellKnownGoesToPrincipal) {
  const auto& c = GetParam();
  Fixture f(c.publicUrl);
  auto r = req("GET", c.path);
  if (*c.forwardedProto) r.headers.set("X-Forwarded-Proto", c.forwardedProto);
  auto w = f.run(r);
  EXPECT_EQ(w.status(), 301);
  EXPECT_EQ(w.headers().get("Location"), c.location);
}

// Without a public URL the link is built from the request's own host with http, and the forwarded
// scheme is ignored. With one, its host is used and a forwarded http or https, in any letter case,
// replaces its scheme. The base path goes in front of the principal whether or not public_url ends
// in a slash, and the well-known path is recognised both below the base path and at the root.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectTest,
    ::testing::Values(
        RedirectCase{"NoPublicUrl", "", "/.well-known/caldav", "", "http://cal.example:8080/bob/"},
        RedirectCase{"NoPublicUrlIgnoresProto", "", "/.well-known/caldav", "https",
                     "http://cal.example:8080/bob/"},
        RedirectCase{"PublicHttps", "https://dav.example.org", "/.well-known/caldav", "",
                     "https://dav.example.org/bob/"},
        RedirectCase{"ForwardedHttp", "https://dav.example.org", "/.well-known/caldav", "http",
                     "http://dav.example.org/bob/"},
        RedirectCase{"ForwardedUpperCase", "http://dav.example.org", "/.well-known/caldav", "HTTPS",
                     "https://dav.example.org/bob/"},
        // Only a scheme a link can use is taken; anything else is ignored.
        RedirectCase{"ForwardedOtherScheme", "https://dav.example.org", "/.well-known/caldav",
                     "javascript", "https://dav.example.org/bob/"},
        RedirectCase{"ForwardedUrl", "https://dav.example.org", "/.well-known/caldav",
                     "http://evil.example/x", "https://dav.example.org/bob/"},
        RedirectCase{"BasePathForm", "https://h.example/dav/", "/dav/.well-known/caldav", "",
                     "https://h.example/dav/bob/"},
        RedirectCase{"RootFormUnderBasePath", "https://h.example/dav", "/.well-known/carddav", "",
                     "https://h.example/dav/bob/"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Cleaning drops the "." segment and the doubled slash but keeps the trailing slash, and the query
// is put back after the cleaned path.
TEST(Router, CanonicalRedirectKeepsQuery) {
  Fixture f;
  auto r = req("GET", "/bob/./calendars//w/");
  r.rawQuery = "a=1";
  auto w = f.run(r);
  EXPECT_EQ(w.status(), 301);
  EXPECT_EQ(w.headers().get("Location"), "/bob/calendars/w/?a=1");
}

TEST(Router, ProxyRewritesHostSchemeAndDestination) {
  Fixture f("https://dav.example.org/");
  auto r = req("PUT", "/bob/calendars/w/e.ics");
  // Only scheme and host are replaced, and the path stays. A target that compares Destination with
  // the public host would otherwise see the proxy's internal address.
  r.headers.set("Destination", "http://internal:8080/bob/calendars/w/f.ics");
  f.run(r);
  EXPECT_EQ(f.rec.host, "dav.example.org");
  EXPECT_EQ(f.rec.scheme, "https");
  EXPECT_EQ(f.rec.destination, "https://dav.example.org/bob/calendars/w/f.ics");

  // With no public URL there is nothing to rewrite to, so host and Destination arrive as they were
  // sent.
  Fixture none;
  auto r2 = req("PUT", "/bob/calendars/w/e.ics");
  r2.headers.set("Destination", "http://internal:8080/x");
  none.run(r2);
  EXPECT_EQ(none.rec.host, "cal.example:8080");
  EXPECT_EQ(none.rec.destination, "http://internal:8080/x");
}

TEST(Router, AddressBookDavHeader) {
  Fixture f;
  auto principalOptions = f.run(req("OPTIONS", "/bob/"));
  // The router's own value comes first and already names addressbook, so it stays apart.
  EXPECT_EQ(principalOptions.headers().values("DAV"),
            (std::vector<std::string>{"addressbook", "1, 3, calendar-access"}));
  // This path is not bob's principal, so the backend's value comes first and "addressbook" is
  // appended to it instead of standing as a second value.
  auto other = f.run(req("OPTIONS", "/x/bob"));
  EXPECT_EQ(other.headers().values("DAV"),
            (std::vector<std::string>{"1, 3, calendar-access, addressbook"}));
  // The stub adds no DAV header on GET, so what is seen here comes from the router: present in the
  // address book tree, absent in the calendar tree.
  auto book = f.run(req("GET", "/bob/addressbooks/c/"));
  EXPECT_EQ(book.headers().values("DAV"), (std::vector<std::string>{"addressbook"}));
  auto cal = f.run(req("GET", "/bob/calendars/c/"));
  EXPECT_FALSE(cal.headers().has("DAV"));
}

TEST(Router, FeedMethodsAreAllowedByName) {
  Fixture f;
  // The Allow header comes with both answers, the 200 to OPTIONS and the 405 to PUT.
  for (const char* method : {"OPTIONS", "PUT"}) {
    SCOPED_TRACE(method);
    auto w = f.run(req(method, "/public/bob/work.ics", nullptr));
    EXPECT_EQ(w.headers().get("Allow"), "GET, HEAD, OPTIONS");
  }
  EXPECT_EQ(f.run(req("PUT", "/public/bob/work.ics", nullptr)).body(), "Method Not Allowed\n");
}

// The head check decides what routeRequest would decide before authenticating, without the
// body; credentials it verified are not verified again.
TEST(Router, CheckHeadDecidesWithoutTheBodyAndVerifiesOnce) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* auth;
    bool passes;
    int status;  // of the answer when it does not pass
    int verifications;
  };
  // The count of 0 for the feed, probe and redirect rows follows from their being settled before
  // the login. VerifierError counts 1, since a check that fails has still been made.
  const Case cases[] = {
      {"NoCredentials", "PUT", "/bob/calendars/w/e.ics", nullptr, false, 401, 0},
      {"WrongPassword", "PUT", "/bob/calendars/w/e.ics", kBobWrong, false, 401, 1},
      {"VerifierError", "PUT", "/bob/calendars/w/e.ics", kBroken, false, 500, 1},
      {"Verified", "PUT", "/bob/calendars/w/e.ics", kBob, true, 0, 1},
      {"Feed", "GET", "/public/bob/w.ics", nullptr, true, 0, 0},
      {"FeedWrite", "PUT", "/public/bob/w.ics", nullptr, false, 405, 0},
      {"Health", "POST", "/readyz", nullptr, true, 0, 0},
      {"NotCanonical", "PUT", "/bob//calendars/w/e.ics", nullptr, false, 301, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    http::Request r = req(tc.method, tc.path, tc.auth);
    http::BufferedResponse early;
    // On false, the answer is already in early and the request goes no further.
    EXPECT_EQ(f.router->checkHead(early, r), tc.passes);
    if (!tc.passes) {
      EXPECT_EQ(early.status(), tc.status);
      continue;
    }
    // A path that needs no login passes with verifiedUser unset. The row that passes with
    // credentials uses bob's, hence the fixed name.
    EXPECT_EQ(r.verifiedUser, tc.auth ? std::optional<std::string>("bob") : std::nullopt);
    http::BufferedResponse w;
    // Has to be the same request object, because verifiedUser on it is what spares the second
    // check: for the Verified row the count is still 1 after both calls.
    f.router->routeRequest(w, r);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(f.verifications, tc.verifications);
  }
  {
    SCOPED_TRACE("NoChallengeLost");
    Fixture f;
    http::Request r = req("PUT", "/bob/calendars/w/e.ics", nullptr);
    http::BufferedResponse early;
    f.router->checkHead(early, r);
    EXPECT_EQ(early.headers().get("WWW-Authenticate"), "Basic realm=\"CalDAV Server\"");
  }
  {
    // A verified user stands only for the credentials of that user.
    SCOPED_TRACE("OtherUserIsVerified");
    Fixture f;
    http::Request r = req("GET", "/bob/", kBobWrong);
    // The credentials name bob while the mark names alice, so the mark must not count: the
    // verifier runs once and refuses.
    r.verifiedUser = "alice";
    http::BufferedResponse w;
    f.router->routeRequest(w, r);
    EXPECT_EQ(w.status(), 401);
    EXPECT_EQ(f.verifications, 1);
  }
}

TEST(Router, BasicAuthParsing) {
  EXPECT_EQ(app::ParseBasicAuth("Basic Ym9iOnNlY3JldA=="),
            std::make_pair(std::string("bob"), std::string("secret")));
  // The scheme is matched without regard to case, and the split is at the first colon, so a
  // password may contain colons itself.
  EXPECT_EQ(app::ParseBasicAuth("basic Ym9iOmE6Yg=="),  // bob:a:b
            std::make_pair(std::string("bob"), std::string("a:b")));
  EXPECT_EQ(app::ParseBasicAuth("Basic Ym9i"), std::nullopt);  // no colon
  EXPECT_EQ(app::ParseBasicAuth("Basic"), std::nullopt);
  // Padding in the middle of the text makes the whole header invalid; nothing is decoded from the
  // part before it.
  EXPECT_EQ(app::ParseBasicAuth("Basic Ym9iOn=NlY3JldA=="), std::nullopt);
}

}  // namespace

// The label the access log and the metrics carry, also for requests that are refused.
TEST(Router, LabelsTheRoute) {
  const std::pair<const char*, const char*> cases[] = {
      {"/public/bob/work.ics", "feed"},
      {"/.well-known/caldav", "well-known"},
      {"/respond", "respond"},
      {"/healthz", "health"},
      {"/readyz", "health"},
      {"/bob/calendars/work/e.ics", "caldav"},
      {"/bob/addressbooks/c/", "carddav"},
      {"/", "principal"},
      {"/bob/", "principal"},
      {"/bob", "principal"},
      {"/elsewhere/deeper", "other"},
  };
  // Each path runs with and without a login and must get the same label, so the label cannot
  // depend on who the user is: "/bob" is "principal" even when the answer is 401.
  for (const auto& [path, route] : cases) {
    SCOPED_TRACE(path);
    // The cast gives both list elements the same type, without which the loop's list could not be
    // deduced.
    for (const char* auth : {kBob, static_cast<const char*>(nullptr)}) {
      Fixture f;
      // Kept in a variable and passed to the router directly, since run() would set the route on a
      // copy.
      http::Request r = req("GET", path, auth);
      http::BufferedResponse w;
      f.router->routeRequest(w, r);
      EXPECT_EQ(r.route, route);
    }
  }
}
