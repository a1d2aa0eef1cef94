#include "config/config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "core/logger.hpp"
#include "core/url.hpp"

namespace config {

namespace {

constexpr const char* kInvalidDefaultClass = "Invaldi Config, default_class";
constexpr const char* kDefaultDatabaseURL =
    "postgres://velmorin@localhost:5432/velmorin?sslmode=disable";

// Most list items and mapping keys one configuration is decoded from. An alias counts each
// time it is used: a small file that names one long list many times would otherwise decode
// into gigabytes.
constexpr std::size_t kMaxDecodedNodes = 100000;

// First path segments the server answers itself; a user of that name could not reach their
// principal.
constexpr std::string_view kReservedNames[] = {"public", "healthz", "readyz", "respond",
                                               ".well-known"};

// Decoding follows the usual rules for typed YAML: unknown keys are ignored, an absent or null
// value leaves the field empty, and a value of the wrong kind is an error. A key given twice in
// one mapping is an error too (YAML forbids it, and the parser would silently keep the first).
struct DecodeError {
  std::string text;
};

std::string where(const YAML::Node& n) {
  auto m = n.Mark();
  if (m.is_null()) return "";
  return "line " + std::to_string(m.line + 1) + ": ";
}

// Counts the nodes decoded so far against kMaxDecodedNodes.
class Budget {
 public:
  void take(const YAML::Node& n, std::size_t count) {
    if (count > left_) {
      throw DecodeError{where(n) + "the configuration is too large: more than " +
                        std::to_string(kMaxDecodedNodes) +
                        " list items and keys (aliases count each time they are used)"};
    }
    left_ -= count;
  }

 private:
  std::size_t left_ = kMaxDecodedNodes;
};

void decode(const YAML::Node& n, std::string& out, const char* key) {
  if (!n || n.IsNull()) return;
  if (!n.IsScalar())
    throw DecodeError{where(n) + "cannot decode " + std::string(key) + " into a string"};
  out = n.Scalar();
}

template <class Int>
void decodeInt(const YAML::Node& n, Int& out, const char* key) {
  if (!n || n.IsNull()) return;
  if (n.IsScalar()) {
    const std::string& s = n.Scalar();
    try {
      std::size_t used = 0;
      long long v = std::stoll(s, &used, 0);
      if (used == s.size() && v >= static_cast<long long>(std::numeric_limits<Int>::min()) &&
          v <= static_cast<long long>(std::numeric_limits<Int>::max())) {
        out = static_cast<Int>(v);
        return;
      }
    } catch (const std::exception&) {
    }
  }
  throw DecodeError{where(n) + "cannot decode " + std::string(key) + " into an integer"};
}

void decodeBool(const YAML::Node& n, bool& out, const char* key) {
  if (!n || n.IsNull()) return;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, out))
    throw DecodeError{where(n) + "cannot decode " + std::string(key) + " into a boolean"};
}

void decodeLogLevel(const YAML::Node& n, core::LogLevel& out) {
  std::string name;
  decode(n, name, "log_level");
  if (name.empty()) return;
  if (name == "info") {
    out = core::LogLevel::Info;
  } else if (name == "warn") {
    out = core::LogLevel::Warn;
  } else {
    throw DecodeError{where(n) + "invalid server.log_level \"" + name + "\" (info or warn)"};
  }
}

void decode(const YAML::Node& n, std::vector<std::string>& out, const char* key, Budget& budget) {
  if (!n || n.IsNull()) return;
  if (!n.IsSequence())
    throw DecodeError{where(n) + "cannot decode " + std::string(key) + " into a list of strings"};
  budget.take(n, n.size());
  for (const auto& item : n) {
    std::string s;
    decode(item, s, key);
    out.push_back(std::move(s));
  }
}

// A mapping whose keys are all different; its keys count against the budget.
void requireMap(const YAML::Node& n, const char* key, Budget& budget) {
  if (!n.IsMap())
    throw DecodeError{where(n) + "cannot decode " + std::string(key) + " into a mapping"};
  budget.take(n, n.size());
  std::set<std::string> seen;
  for (const auto& kv : n) {
    if (kv.first.IsScalar() && !seen.insert(kv.first.Scalar()).second) {
      throw DecodeError{where(kv.first) + "duplicate key \"" + kv.first.Scalar() + "\" in " + key};
    }
  }
}

template <class T, class F>
void decodeList(const YAML::Node& n, std::vector<T>& out, const char* key, Budget& budget, F each) {
  if (!n || n.IsNull()) return;
  if (!n.IsSequence())
    throw DecodeError{where(n) + "cannot decode " + std::string(key) + " into a list"};
  budget.take(n, n.size());
  for (const auto& item : n) {
    T v;
    if (!item.IsNull()) {
      requireMap(item, key, budget);
      each(item, v);
    }
    out.push_back(std::move(v));
  }
}

void decodeAccess(const YAML::Node& n, std::vector<Access>& out, Budget& budget) {
  decodeList(n, out, "access", budget, [](const YAML::Node& a, Access& v) {
    decode(a["user"], v.User, "user");
    decode(a["group"], v.Group, "group");
    decode(a["groups"], v.Groups, "groups");
    decode(a["mode"], v.Mode, "mode");
    decode(a["ics"], v.ICS, "ics");
  });
}

Config decodeConfig(const YAML::Node& root) {
  Config c;
  Budget budget;
  requireMap(root, "the configuration", budget);
  if (auto s = root["server"]; s && !s.IsNull()) {
    requireMap(s, "server", budget);
    decode(s["bind_address"], c.Server.BindAddress, "bind_address");
    decode(s["public_url"], c.Server.PublicURL, "public_url");
    decode(s["email_domain"], c.Server.EmailDomain, "email_domain");
    decode(s["redaction_text"], c.Server.Redaction, "redaction_text");
    decode(s["default_class"], c.Server.DefaultClass, "default_class");
    decodeInt(s["max_request_bytes"], c.Server.MaxRequestBytes, "max_request_bytes");
    decodeInt(s["max_buffered_bytes"], c.Server.MaxBufferedBytes, "max_buffered_bytes");
    decodeInt(s["max_connections"], c.Server.MaxConnections, "max_connections");
    decodeInt(s["max_connections_per_address"], c.Server.MaxConnectionsPerAddress,
              "max_connections_per_address");
    decodeInt(s["idle_timeout_seconds"], c.Server.IdleTimeoutSeconds, "idle_timeout_seconds");
    decodeInt(s["min_body_rate"], c.Server.MinBodyRate, "min_body_rate");
    decodeInt(s["max_object_properties"], c.Server.MaxObjectProperties, "max_object_properties");
    decodeInt(s["max_object_components"], c.Server.MaxObjectComponents, "max_object_components");
    decodeInt(s["password_cmd_timeout_seconds"], c.Server.PasswordCmdTimeoutSeconds,
              "password_cmd_timeout_seconds");
    decodeInt(s["auth_cache_seconds"], c.Server.AuthCacheSeconds, "auth_cache_seconds");
    decodeLogLevel(s["log_level"], c.Server.LogLevel);
    decodeBool(s["access_log"], c.Server.AccessLog, "access_log");
    decode(s["metrics_address"], c.Server.MetricsAddress, "metrics_address");
  }
  if (auto d = root["database"]; d && !d.IsNull()) {
    requireMap(d, "database", budget);
    decode(d["url"], c.Database.URL, "url");
    decodeInt(d["max_connections"], c.Database.MaxConnections, "max_connections");
    decodeInt(d["pool_wait_seconds"], c.Database.PoolWaitSeconds, "pool_wait_seconds");
    decodeInt(d["connect_timeout_seconds"], c.Database.ConnectTimeoutSeconds,
              "connect_timeout_seconds");
    decodeInt(d["statement_timeout_seconds"], c.Database.StatementTimeoutSeconds,
              "statement_timeout_seconds");
    decodeInt(d["result_timeout_seconds"], c.Database.ResultTimeoutSeconds,
              "result_timeout_seconds");
  }
  if (auto m = root["smtp"]; m && !m.IsNull()) {
    requireMap(m, "smtp", budget);
    decode(m["host"], c.SMTP.Host, "host");
    decodeInt(m["port"], c.SMTP.Port, "port");
    decode(m["user"], c.SMTP.User, "user");
    decode(m["password"], c.SMTP.Password, "password");
    decodeInt(m["max_mails_per_hour"], c.SMTP.MaxMailsPerHour, "max_mails_per_hour");
    decodeBool(m["mail_local_attendees"], c.SMTP.MailLocalAttendees, "mail_local_attendees");
  }
  if (auto y = root["sync"]; y && !y.IsNull()) {
    requireMap(y, "sync", budget);
    decodeInt(y["keep_days"], c.Sync.KeepDays, "keep_days");
  }
  decodeList(root["users"], c.Users, "users", budget, [&budget](const YAML::Node& n, User& u) {
    decode(n["name"], u.Name, "name");
    decode(n["password"], u.Password, "password");
    decode(n["password_cmd"], u.PasswordCmd, "password_cmd");
    decode(n["groups"], u.Groups, "groups", budget);
    decode(n["email"], u.Email, "email");
    decode(n["default_calendar"], u.DefaultCalendar, "default_calendar");
  });
  decodeList(root["calendars"], c.Calendars, "calendars", budget,
             [&budget](const YAML::Node& n, Calendar& v) {
               decode(n["id"], v.ID, "id");
               decode(n["owner"], v.Owner, "owner");
               decode(n["color"], v.Color, "color");
               decodeAccess(n["access"], v.Access, budget);
               decodeBool(n["transparent"], v.Transparent, "transparent");
             });
  decodeList(root["address_books"], c.AddressBooks, "address_books", budget,
             [&budget](const YAML::Node& n, AddressBook& v) {
               decode(n["id"], v.ID, "id");
               decode(n["owner"], v.Owner, "owner");
               decodeAccess(n["access"], v.Access, budget);
             });
  decodeList(root["aggregates"], c.Aggregates, "aggregates", budget,
             [&budget](const YAML::Node& n, Aggregate& v) {
               decode(n["id"], v.ID, "id");
               decode(n["owner"], v.Owner, "owner");
               decode(n["color"], v.Color, "color");
               decode(n["sources"], v.Sources, "sources", budget);
               decodeAccess(n["access"], v.Access, budget);
             });
  return c;
}

void setDefaults(Config& c) {
  if (c.Server.BindAddress.empty()) c.Server.BindAddress = ":8080";
  if (c.Server.Redaction.empty()) c.Server.Redaction = "Busy";
  if (c.Server.DefaultClass.empty()) c.Server.DefaultClass = "CONFIDENTIAL";
  if (c.Server.EmailDomain.empty()) c.Server.EmailDomain = "localhost";
  if (c.Server.MaxRequestBytes == 0) c.Server.MaxRequestBytes = kDefaultMaxRequestBytes;
  if (c.Server.MaxBufferedBytes == 0)
    c.Server.MaxBufferedBytes = kDefaultBufferedRequests * c.Server.MaxRequestBytes;
  if (c.Server.IdleTimeoutSeconds == 0) c.Server.IdleTimeoutSeconds = kDefaultIdleTimeoutSeconds;
  if (c.Server.MinBodyRate == 0) c.Server.MinBodyRate = kDefaultMinBodyRate;
  if (c.Server.MaxObjectProperties == 0) c.Server.MaxObjectProperties = kDefaultMaxObjectProperties;
  if (c.Server.MaxObjectComponents == 0) c.Server.MaxObjectComponents = kDefaultMaxObjectComponents;
  if (c.Server.PasswordCmdTimeoutSeconds == 0)
    c.Server.PasswordCmdTimeoutSeconds = kDefaultPasswordCmdTimeoutSeconds;
  if (c.Database.URL.empty()) c.Database.URL = kDefaultDatabaseURL;
  if (c.Database.PoolWaitSeconds == 0) c.Database.PoolWaitSeconds = kDefaultPoolWaitSeconds;
  if (c.Database.ConnectTimeoutSeconds == 0)
    c.Database.ConnectTimeoutSeconds = kDefaultConnectTimeoutSeconds;
  if (c.Database.StatementTimeoutSeconds == 0)
    c.Database.StatementTimeoutSeconds = kDefaultStatementTimeoutSeconds;
  if (c.Database.ResultTimeoutSeconds == 0)
    c.Database.ResultTimeoutSeconds = kDefaultResultTimeoutSeconds;
  if (c.Database.MaxConnections == 0) c.Database.MaxConnections = kDefaultMaxConnections;
  if (c.SMTP.Host.empty()) c.SMTP.Host = "localhost";
  if (c.SMTP.Port == 0) c.SMTP.Port = 25;
  if (c.SMTP.MaxMailsPerHour == 0) c.SMTP.MaxMailsPerHour = kDefaultMaxMailsPerHour;
  if (c.Sync.KeepDays == 0) c.Sync.KeepDays = kDefaultSyncKeepDays;
}

core::Result<void> checkConfig(const Config& c) {
  const std::string& dc = c.Server.DefaultClass;
  if (dc != "PUBLIC" && dc != "PRIVATE" && dc != "CONFIDENTIAL")
    return core::plainError(kInvalidDefaultClass);
  if (c.Server.MaxRequestBytes < 0) return core::plainError("invalid server.max_request_bytes");
  if (c.Database.MaxConnections < 0) return core::plainError("invalid database.max_connections");
  const std::pair<std::int64_t, const char*> positive[] = {
      {c.Server.MaxBufferedBytes, "server.max_buffered_bytes"},
      {c.Server.MaxConnections, "server.max_connections"},
      {c.Server.MaxConnectionsPerAddress, "server.max_connections_per_address"},
      {c.Server.IdleTimeoutSeconds, "server.idle_timeout_seconds"},
      {c.Server.MinBodyRate, "server.min_body_rate"},
      {c.Server.MaxObjectProperties, "server.max_object_properties"},
      {c.Server.MaxObjectComponents, "server.max_object_components"},
      {c.Server.PasswordCmdTimeoutSeconds, "server.password_cmd_timeout_seconds"},
      {c.Server.AuthCacheSeconds, "server.auth_cache_seconds"},
      {c.Database.PoolWaitSeconds, "database.pool_wait_seconds"},
      {c.Database.ConnectTimeoutSeconds, "database.connect_timeout_seconds"},
      {c.Database.StatementTimeoutSeconds, "database.statement_timeout_seconds"},
      {c.Database.ResultTimeoutSeconds, "database.result_timeout_seconds"},
      {c.SMTP.MaxMailsPerHour, "smtp.max_mails_per_hour"},
  };
  for (const auto& [value, key] : positive) {
    if (value < 0) return core::plainError(std::string("invalid ") + key);
  }
  if (c.Sync.KeepDays < 0) return core::plainError("invalid sync.keep_days");
  // A user's name is the first segment of their paths.
  for (std::size_t i = 0; i < c.Users.size(); ++i) {
    const std::string& name = c.Users[i].Name;
    if (name.empty()) return core::plainError(core::Sprintf("user %d has no name", i + 1));
    if (name.find('/') != std::string::npos) {
      return core::plainError(core::Sprintf("user name \"%s\" must not contain \"/\"", name));
    }
    if (std::find(std::begin(kReservedNames), std::end(kReservedNames), name) !=
        std::end(kReservedNames)) {
      return core::plainError(
          core::Sprintf("user name \"%s\" is reserved for a path of the server", name));
    }
    const std::string& email = c.Users[i].Email;
    const auto at = email.find('@');
    if (!email.empty() && (at == 0 || at == std::string::npos || at + 1 == email.size())) {
      return core::plainError(
          core::Sprintf("user %s: email \"%s\" is not an address", name, email));
    }
    const std::string& wanted = c.Users[i].DefaultCalendar;
    if (!wanted.empty() &&
        std::none_of(c.Calendars.begin(), c.Calendars.end(),
                     [&](const Calendar& cal) { return cal.Owner == name && cal.ID == wanted; })) {
      return core::plainError(core::Sprintf(
          "user %s: default_calendar \"%s\" is none of their calendars", name, wanted));
    }
  }
  // Every home holds the scheduling inbox and outbox under these ids.
  const auto reserved = [](const std::string& id) { return id == kInboxId || id == kOutboxId; };
  for (const Calendar& cal : c.Calendars) {
    if (reserved(cal.ID)) {
      return core::plainError(
          core::Sprintf("calendar id \"%s\" of %s is reserved for scheduling", cal.ID, cal.Owner));
    }
  }
  for (const Aggregate& agg : c.Aggregates) {
    if (reserved(agg.ID)) {
      return core::plainError(
          core::Sprintf("aggregate id \"%s\" of %s is reserved for scheduling", agg.ID, agg.Owner));
    }
  }
  return core::ok();
}

}  // namespace

core::Result<Config> LoadFromString(const std::string& yaml) {
  YAML::Node root;
  try {
    // Load reads the first document only; later documents are never looked at.
    root = YAML::Load(yaml);
  } catch (const YAML::Exception& e) {
    return core::plainError(e.what());
  }
  if (!root || root.IsNull())
    return core::plainError("EOF: the configuration file holds no document");
  if (!root.IsMap()) return core::plainError("the configuration file is not a mapping");
  Config c;
  try {
    c = decodeConfig(root);
  } catch (const DecodeError& e) {
    return core::plainError(e.text);
  } catch (const YAML::Exception& e) {
    return core::plainError(e.what());
  }
  setDefaults(c);
  if (auto ok = checkConfig(c); !ok) return core::fail(std::move(ok).error());
  return c;
}

core::Result<Config> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return core::plainError("open " + path + ": " + reason);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return LoadFromString(text.str());
}

std::string UserEmail(const Config& c, const User& u) {
  std::string address = u.Email.empty() ? u.Name + "@" + c.Server.EmailDomain : u.Email;
  for (char& ch : address) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return address;
}

std::string ServerConfig::BasePath() const {
  auto u = core::ParseUrl(PublicURL);
  if (!u) return "";
  std::string p = u->path;
  if (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace config
