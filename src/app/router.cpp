#include "app/router.hpp"

#include "core/ascii.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "http/accept.hpp"
#include "http/errors.hpp"
#include "http/response.hpp"

namespace app {

namespace {

constexpr const char* kRealmChallenge = "Basic realm=\"CalDAV Server\"";
constexpr const char* kFeedMethods = "GET, HEAD, OPTIONS";
constexpr std::string_view kHealthz = "/healthz";
constexpr std::string_view kReadyz = "/readyz";

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) {
  return s.find(p) != std::string_view::npos;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding (RFC 4648 4), as Basic credentials use it.
std::optional<std::string> decodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + static_cast<std::size_t>(k)];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned n =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// The cleaned form of a request path, keeping one trailing "/" when the original had one.
std::string canonicalPath(const std::string& path) {
  std::string clean = core::CleanPath(path);
  if (clean == ".") clean = "/";
  if (clean != "/" && endsWith(path, "/")) clean += '/';
  return clean;
}

// The route label of a request path below the base path (`rest` starts with "/").
std::string routeOf(std::string_view rest) {
  if (startsWith(rest, "/public/")) return "feed";
  if (rest == kHealthz || rest == kReadyz) return "health";
  if (startsWith(rest, "/.well-known/")) return "well-known";
  if (rest == "/respond") return "respond";
  if (contains(rest, "/calendars/")) return "caldav";
  if (contains(rest, "/addressbooks/")) return "carddav";
  // The root and the principals: one segment at most.
  std::string_view inner = rest.substr(1);
  if (endsWith(inner, "/")) inner.remove_suffix(1);
  if (!contains(inner, "/")) return "principal";
  return "other";
}

}  // namespace

std::optional<std::pair<std::string, std::string>> ParseBasicAuth(const std::string& header) {
  constexpr std::string_view kPrefix = "basic ";
  if (header.size() < kPrefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return std::nullopt;
  }
  auto decoded = decodeBase64(std::string_view(header).substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

Router::Router(const config::Config& cfg, std::optional<core::Url> publicURL, RouteTargets targets)
    : base_(cfg.Server.BasePath()), publicURL_(std::move(publicURL)), t_(std::move(targets)) {}

bool Router::checkHead(http::ResponseWriter& w, http::Request& r) const {
  if (startsWith(r.path, base_ + "/")) {
    r.route = routeOf(std::string_view(r.path).substr(base_.size()));
  } else {
    r.route = startsWith(r.path, "/.well-known/") ? "well-known" : "other";
  }
  if (publicURL_ && !publicURL_->host.empty()) {
    r.host = publicURL_->host;
    // Only a scheme a link can use; anything else a proxy (or a client past it) sends is
    // ignored, as it would end up in Location fields.
    std::string proto = core::LowerAscii(r.headers.get("X-Forwarded-Proto"));
    r.scheme = proto == "http" || proto == "https" ? proto : publicURL_->scheme;
    std::string dest = r.headers.get("Destination");
    if (!dest.empty()) {
      if (auto u = core::ParseUrl(dest)) {
        u->scheme = r.scheme;
        u->host = publicURL_->host;
        u->hasAuthority = true;
        r.headers.set("Destination", u->toString());
      }
    }
  }

  // No resource name holds a NUL; the store could not tell such a path from a shorter one.
  if (r.path.find('\0') != std::string::npos) {
    http::WriteError(w, 400, "Bad Request");
    return false;
  }

  // Dot segments and doubled slashes would let two spellings name one resource (and reach
  // around the prefix tests below), so only the canonical spelling is served.
  if (!core::IsCanonicalPath(r.path)) {
    std::string target = core::EscapePath(canonicalPath(r.path));
    if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
    http::Redirect(w, target, 301);
    return false;
  }

  // Public feeds are read-only and need no login.
  if (startsWith(r.path, base_ + "/public/")) {
    if (r.method == "GET" || r.method == "HEAD") return true;
    w.header().set("Allow", kFeedMethods);
    if (r.method == "OPTIONS") {
      w.writeHeader(200);
      return false;
    }
    http::WriteError(w, 405, "Method Not Allowed");
    return false;
  }

  // Load balancers and service managers probe without credentials.
  if (r.route == "health") return true;

  auto creds = ParseBasicAuth(r.headers.get("Authorization"));
  if (!creds) {
    w.header().set("WWW-Authenticate", kRealmChallenge);
    http::WriteError(w, 401, "Unauthorized");
    return false;
  }
  const auto& [user, password] = *creds;
  // Verified by an earlier call on this request, with these very credentials.
  if (r.verifiedUser == user) return true;

  auto verified = t_.verifyUser(r.ctx, user, password);
  if (!verified) {
    core::Logf("auth error for %s: %v", core::EscapeForLog(user), verified.error());
    http::WriteErrorAnswer(w, verified.error());
    return false;
  }
  if (!*verified) {
    core::Logf("auth failed for %s", core::EscapeForLog(user));
    http::WriteError(w, 401, "Unauthorized");
    return false;
  }
  r.verifiedUser = user;
  return true;
}

void Router::routeRequest(http::ResponseWriter& w, http::Request& r) const {
  if (!checkHead(w, r)) return;

  const std::string& base = base_;

  if (startsWith(r.path, base + "/public/")) {
    t_.publicFeed(w, r);
    return;
  }

  if (r.route == "health") {
    t_.health(w, r);
    return;
  }

  const std::string scheme = r.scheme.empty() ? "http" : r.scheme;
  const std::string& user = *r.verifiedUser;

  core::LogOperation("[user: %s] %s %s", core::EscapeForLog(user), core::EscapeForLog(r.method),
                     core::EscapeForLog(r.path));

  const std::string principal = base + core::Sprintf("/%s/", user);
  const std::string principalNoSlash = principal.substr(0, principal.size() - 1);
  core::Context ctx = r.ctx.withPrincipal(principal);

  const std::string& p = r.path;
  if (p == "/.well-known/carddav" || p == base + "/.well-known/carddav" || p == principal ||
      p == principalNoSlash || contains(p, "/addressbooks/")) {
    w.header().add("DAV", "addressbook");
  }

  if (p == "/.well-known/caldav" || p == base + "/.well-known/caldav" ||
      p == "/.well-known/carddav" || p == base + "/.well-known/carddav") {
    http::Redirect(w, core::Sprintf("%s://%s%s", scheme, r.host, principal), 301);
    return;
  }

  if (p == base + "/respond") {
    r.ctx = ctx;
    t_.respond(w, r);
    return;
  }

  if (contains(p, "/calendars/")) {
    if (r.method == "PROPFIND") {
      t_.injectColor(r, ctx, t_.caldav, w);
      return;
    }
    r.ctx = ctx;
    t_.caldav(w, r);
    return;
  }

  if (contains(p, "/addressbooks/")) {
    r.ctx = ctx;
    t_.carddav(w, r);
    return;
  }

  // The server root is where many clients start their discovery (current-user-principal), so
  // it is answered like the principal.
  const bool root = p == base + "/" || (!base.empty() && p == base);
  if (root || endsWith(p, user + "/") || endsWith(p, user)) {
    // A browser asks for HTML by name; DAV clients never do, and keep their answers.
    if ((root || p == principal || p == principalNoSlash) &&
        (r.method == "GET" || r.method == "HEAD") && http::NamesMediaType(r.headers, "text/html")) {
      r.route = "account";
      r.ctx = ctx;
      t_.account(w, r);
      return;
    }
    if (r.method == "PROPFIND") {
      t_.discovery(r, ctx, t_.caldav, w);
      return;
    }
    r.ctx = ctx;
    t_.caldav(w, r);
    if (r.method == "OPTIONS") {
      auto dav = w.header().values("DAV");
      if (!dav.empty() && !dav.front().empty() && !contains(dav.front(), "addressbook")) {
        w.header().set("DAV", dav.front() + ", addressbook");
      }
    }
    return;
  }

  http::WriteError(w, 404, "404 page not found");
}

}  // namespace app
