/*
 * Turns YAML text into a Config with defaults filled in and values checked, or into an error.
 * LoadFromString fixes the order: the text becomes a tree of nodes, Decoder walks it with the key
 * table of each record, setDefaults fills what is still empty or zero, and checkConfig judges the
 * result. The tables choose a Decoder overload by the type of the field, and a nested record leads
 * to its own table in turn. Decoding problems travel as DecodeError up to LoadFromString, which
 * returns them as a Result, while unknown keys only add to Config::Warnings.
 */
#include "config/config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <utility>

#include "config/yaml_tree.hpp"
#include "core/logger.hpp"
#include "core/url.hpp"

namespace config {

namespace {

// config.hpp quotes this text as an error of Load, so the two have to change together.
constexpr const char* kInvalidDefaultClass = "Invaldi Config, default_class";
constexpr const char* kDefaultDatabaseURL =
    "postgres://velmorin@localhost:5432/velmorin?sslmode=disable";

// Most values the aliases of one configuration may repeat: a small file that names one long
// list many times would otherwise decode into gigabytes. The file's own values are not
// bounded, since they take memory in proportion to the file.
constexpr std::uint64_t kMaxRepeatedValues = 1000000;

// First path segments the server answers itself; a user of that name could not reach their
// principal.
constexpr std::string_view kReservedNames[] = {"public", "healthz", "readyz", "respond",
                                               ".well-known"};

// Decoding follows the usual rules for typed YAML: an absent or null value leaves the field
// empty, and a value of the wrong kind is an error. A key given twice in one mapping is an error
// too (YAML forbids it). A key that names no field is ignored, and reported as a warning with
// the known key nearest to it.
struct DecodeError {
  // The complete message, line number included; LoadFromString passes it on as it is.
  std::string text;
};

// A value reached through an alias reports the line of the anchored node, because the alias shares
// that node and leaves none of its own in the tree.
std::string where(const YamlNode& n) { return "line " + std::to_string(n.line) + ": "; }

// Decoder leaves the target untouched for such a node, so an initial value like AccessLog = true
// survives a null access_log.
bool isNull(const YamlNode& n) { return n.kind == YamlNode::Kind::Null; }

// Declared ahead because Key::decode takes a Decoder&, while Decoder itself needs Key and keysOf.
class Decoder;

// One known key of a mapping, and how its value goes into the record.
template <class T>
struct Key {
  // Only a view, so the text must live as long as the table; the tables below pass string
  // literals.
  std::string_view name;
  // Hides the type of the field, so that keys of strings, numbers and nested records fit into one
  // vector.
  std::function<void(Decoder&, const YamlNode&, T&)> decode;
};

template <class T>
using Keys = std::vector<Key<T>>;

// The known keys of each record, specialised below: the one place where keys are named.
template <class T>
const Keys<T>& keysOf();

// Keeps vectors out of Record: a vector is a class too, but it is decoded from a sequence and has
// no key table.
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// A record of keys, decoded from a mapping.
template <class T>
concept Record = std::is_class_v<T> && !std::is_same_v<T, std::string> && !IsList<T>::value;

// The number of single-character edits that turn `a` into `b`.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // One row of the edit distance table is enough: after pass i, row[j] is the distance between the
  // first i characters of `a` and the first j of `b`. For "usr" and "user" the row starts as 0 1 2
  // 3 4, becomes 1 0 1 2 3 after "u", 2 1 0 1 2 after "us" and 3 2 1 1 1 after "usr", so the
  // result is 1, the missing "e".
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The cell up and to the left. It is kept apart because row[j - 1] already holds this pass's
    // value when column j needs the previous one; `above` saves the old row[j] for the next column
    // in the same way.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

class Decoder {
 public:
  // Keeps a reference, so the vector has to outlive the decoder.
  explicit Decoder(std::vector<std::string>& warnings) : warnings_(warnings) {}

  // Takes a scalar by its text, so an unquoted 123 becomes "123".
  void value(const YamlNode& n, std::string& out, std::string_view key) {
    if (isNull(n)) return;
    if (n.kind != YamlNode::Kind::Scalar)
      throw DecodeError{where(n) + "cannot decode " + std::string(key) + " into a string"};
    out = n.scalar;
  }

  // Accepts a scalar only if the whole text is a number that fits the field. Base 0 lets the
  // prefix choose the base: "0x10" gives 16 and "010" gives 8. "10MB" stops after two characters,
  // so `used` is 2 against a size of 4 and the value is refused.
  template <class Int>
  requires std::is_integral_v<Int> &&
      (!std::is_same_v<Int, bool>)void value(const YamlNode& n, Int& out, std::string_view key) {
    if (isNull(n)) return;
    if (n.kind == YamlNode::Kind::Scalar) {
      const std::string& s = n.scalar;
      try {
        std::size_t used = 0;
        long long v = std::stoll(s, &used, 0);
        // The range is compared before the cast, so a number too large for an int field is an
        // error and is not cut down to fit.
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

  void value(const YamlNode& n, bool& out, std::string_view key) {
    if (isNull(n)) return;
    // yaml-cpp decides which words count as a boolean, so yes/no and on/off work beside
    // true/false. It decodes its own node type, hence the temporary Node around the text.
    if (n.kind != YamlNode::Kind::Scalar || !YAML::convert<bool>::decode(YAML::Node(n.scalar), out))
      throw DecodeError{where(n) + "cannot decode " + std::string(key) + " into a boolean"};
  }

  void value(const YamlNode& n, core::LogLevel& out, std::string_view key) {
    std::string name;
    // Goes through the string overload, which rejects lists and mappings. A null leaves `name`
    // empty, and the level then stays as it was.
    value(n, name, key);
    if (name.empty()) return;
    if (name == "info") {
      out = core::LogLevel::Info;
    } else if (name == "warn") {
      out = core::LogLevel::Warn;
    } else {
      throw DecodeError{where(n) + "invalid server.log_level \"" + name + "\" (info or warn)"};
    }
  }

  void value(const YamlNode& n, std::vector<std::string>& out, std::string_view key) {
    if (isNull(n)) return;
    if (n.kind != YamlNode::Kind::Sequence)
      throw DecodeError{where(n) + "cannot decode " + std::string(key) + " into a list of strings"};
    // Each element is created first and then filled in place, so a null item stays in the list as
    // an empty string.
    for (const YamlNode* item : n.children) value(*item, out.emplace_back(), key);
  }

  // A list of records; a null item is an empty record.
  template <Record T>
  void value(const YamlNode& n, std::vector<T>& out, std::string_view key) {
    if (isNull(n)) return;
    if (n.kind != YamlNode::Kind::Sequence)
      throw DecodeError{where(n) + "cannot decode " + std::string(key) + " into a list"};
    out.reserve(n.children.size());
    for (const YamlNode* item : n.children) value(*item, out.emplace_back(), key);
  }

  // A record from a mapping whose keys are all different.
  template <Record T>
  void value(const YamlNode& n, T& out, std::string_view key) {
    // A section written with nothing under it is treated like one that is absent; its fields get
    // their defaults later in setDefaults.
    if (isNull(n)) return;
    if (n.kind != YamlNode::Kind::Map)
      throw DecodeError{where(n) + "cannot decode " + std::string(key) + " into a mapping"};
    const Keys<T>& keys = keysOf<T>();
    // Holds views into the scalars of the tree, which stays alive in LoadFromString for the whole
    // decoding.
    std::set<std::string_view> seen;
    // A mapping keeps its keys and values alternating in `children`, so {a: 1, b: 2} is a, 1, b,
    // 2, with keys at the even indexes.
    for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const YamlNode& k = *n.children[i];
      // A key that is null, a list or a mapping gets the empty name. It matches no table entry, is
      // left out of the duplicate check and ends up as a warning.
      const std::string_view name =
          k.kind == YamlNode::Kind::Scalar ? std::string_view(k.scalar) : std::string_view();
      // Runs before the lookup, so a repeated unknown key is an error as well, not two warnings.
      if (!name.empty() && !seen.insert(name).second) {
        throw DecodeError{where(k) + "duplicate key \"" + k.scalar + "\" in " + std::string(key)};
      }
      auto known = std::find_if(keys.begin(), keys.end(),
                                [name](const Key<T>& c) { return c.name == name; });
      if (known == keys.end()) {
        unknown(k, name, keys);
      } else {
        // Calls back into this decoder through the lambda made by key(), which is how nested
        // records and lists are reached.
        known->decode(*this, *n.children[i + 1], out);
      }
    }
  }

 private:
  // Finds the table entry with the smallest edit distance; on a tie the earlier entry wins,
  // because only a strictly smaller distance replaces it. The key's value is not looked at.
  template <class T>
  void unknown(const YamlNode& k, std::string_view name, const Keys<T>& keys) {
    std::string text = core::Sprintf("unknown key `%s` at line %d", name, k.line);
    const Key<T>* nearest = nullptr;
    std::size_t best = 0;
    for (const Key<T>& c : keys) {
      const std::size_t d = editDistance(name, c.name);
      if (nearest == nullptr || d < best) {
        nearest = &c;
        best = d;
      }
    }
    // A suggestion is made where a few letters are wrong, not for any word at all.
    if (nearest != nullptr && best <= std::max<std::size_t>(1, name.size() / 3))
      text += core::Sprintf("; did you mean `%s`?", nearest->name);
    warnings_.push_back(std::move(text));
  }

  // Config::Warnings of the record being filled. No key table names that field, so decoding a file
  // cannot overwrite it.
  std::vector<std::string>& warnings_;
};

// The key `name` decoded into the member `field` of its record.
template <class T, class M>
Key<T> key(std::string_view name, M T::*field) {
  // M is the type of the field, and it selects the Decoder::value overload at compile time. A
  // field of a new type therefore needs an overload there, or a keysOf table if it is a record.
  return {name,
          [name, field](Decoder& d, const YamlNode& n, T& out) { d.value(n, out.*field, name); }};
}

// T is deduced from the return type in this and the following specialisations. Each table is built
// on the first call and then shared. Records that are nested in others come first, because a
// specialisation has to be declared before the code that uses it; Config, which holds them all, is
// last.
template <>
const Keys<Access>& keysOf() {
  static const Keys<Access> keys = {
      key("user", &Access::User), key("group", &Access::Group), key("groups", &Access::Groups),
      key("mode", &Access::Mode), key("ics", &Access::ICS),
  };
  return keys;
}

template <>
const Keys<User>& keysOf() {
  static const Keys<User> keys = {
      key("name", &User::Name),
      key("password", &User::Password),
      key("password_cmd", &User::PasswordCmd),
      key("groups", &User::Groups),
      key("email", &User::Email),
      key("default_calendar", &User::DefaultCalendar),
  };
  return keys;
}

template <>
const Keys<Calendar>& keysOf() {
  static const Keys<Calendar> keys = {
      key("id", &Calendar::ID),
      key("owner", &Calendar::Owner),
      key("color", &Calendar::Color),
      key("access", &Calendar::Access),
      key("transparent", &Calendar::Transparent),
  };
  return keys;
}

template <>
const Keys<AddressBook>& keysOf() {
  static const Keys<AddressBook> keys = {
      key("id", &AddressBook::ID),
      key("owner", &AddressBook::Owner),
      key("access", &AddressBook::Access),
  };
  return keys;
}

// `sources` is a plain list of strings, while `access` is a list of records that goes through the
// Access table.
template <>
const Keys<Aggregate>& keysOf() {
  static const Keys<Aggregate> keys = {
      key("id", &Aggregate::ID),         key("owner", &Aggregate::Owner),
      key("color", &Aggregate::Color),   key("sources", &Aggregate::Sources),
      key("access", &Aggregate::Access),
  };
  return keys;
}

// A new setting needs an entry here to be read at all; without one its key is reported as unknown.
// If it has a default or a limit, setDefaults and checkConfig need a line too.
template <>
const Keys<ServerConfig>& keysOf() {
  static const Keys<ServerConfig> keys = {
      key("bind_address", &ServerConfig::BindAddress),
      key("public_url", &ServerConfig::PublicURL),
      key("email_domain", &ServerConfig::EmailDomain),
      key("redaction_text", &ServerConfig::Redaction),
      key("default_class", &ServerConfig::DefaultClass),
      key("max_request_bytes", &ServerConfig::MaxRequestBytes),
      key("max_buffered_bytes", &ServerConfig::MaxBufferedBytes),
      key("max_connections", &ServerConfig::MaxConnections),
      key("max_connections_per_address", &ServerConfig::MaxConnectionsPerAddress),
      key("idle_timeout_seconds", &ServerConfig::IdleTimeoutSeconds),
      key("min_body_rate", &ServerConfig::MinBodyRate),
      key("max_parse_bytes", &ServerConfig::MaxParseBytes),
      key("max_object_properties", &ServerConfig::MaxObjectProperties),
      key("max_object_components", &ServerConfig::MaxObjectComponents),
      key("password_cmd_timeout_seconds", &ServerConfig::PasswordCmdTimeoutSeconds),
      key("auth_cache_seconds", &ServerConfig::AuthCacheSeconds),
      key("log_level", &ServerConfig::LogLevel),
      key("access_log", &ServerConfig::AccessLog),
      key("metrics_address", &ServerConfig::MetricsAddress),
  };
  return keys;
}

template <>
const Keys<DatabaseConfig>& keysOf() {
  static const Keys<DatabaseConfig> keys = {
      key("url", &DatabaseConfig::URL),
      key("max_connections", &DatabaseConfig::MaxConnections),
      key("pool_wait_seconds", &DatabaseConfig::PoolWaitSeconds),
      key("connect_timeout_seconds", &DatabaseConfig::ConnectTimeoutSeconds),
      key("statement_timeout_seconds", &DatabaseConfig::StatementTimeoutSeconds),
      key("result_timeout_seconds", &DatabaseConfig::ResultTimeoutSeconds),
      key("read_url", &DatabaseConfig::ReadURL),
      key("max_standby_lag_ms", &DatabaseConfig::MaxStandbyLagMs),
  };
  return keys;
}

template <>
const Keys<SMTPConfig>& keysOf() {
  static const Keys<SMTPConfig> keys = {
      key("host", &SMTPConfig::Host),
      key("port", &SMTPConfig::Port),
      key("user", &SMTPConfig::User),
      key("password", &SMTPConfig::Password),
      key("max_mails_per_hour", &SMTPConfig::MaxMailsPerHour),
      key("mail_local_attendees", &SMTPConfig::MailLocalAttendees),
  };
  return keys;
}

template <>
const Keys<SyncConfig>& keysOf() {
  static const Keys<SyncConfig> keys = {key("keep_days", &SyncConfig::KeepDays)};
  return keys;
}

template <>
const Keys<FeedsConfig>& keysOf() {
  static const Keys<FeedsConfig> keys = {key("max_age_seconds", &FeedsConfig::MaxAgeSeconds)};
  return keys;
}

// The top level of the file: each section is a nested record or a list of records, decoded by the
// tables above.
template <>
const Keys<Config>& keysOf() {
  static const Keys<Config> keys = {
      key("server", &Config::Server),
      key("database", &Config::Database),
      key("smtp", &Config::SMTP),
      key("sync", &Config::Sync),
      key("feeds", &Config::Feeds),
      key("users", &Config::Users),
      key("calendars", &Config::Calendars),
      key("address_books", &Config::AddressBooks),
      key("aggregates", &Config::Aggregates),
  };
  return keys;
}

// Empty or zero stands for "not set", so a 0 written in the file also becomes the default.
// Negative numbers are left for checkConfig to refuse. max_connections,
// max_connections_per_address and auth_cache_seconds of the server are not touched, because 0 has
// a meaning of its own there.
void setDefaults(Config& c) {
  if (c.Server.BindAddress.empty()) c.Server.BindAddress = ":8080";
  if (c.Server.Redaction.empty()) c.Server.Redaction = "Busy";
  if (c.Server.DefaultClass.empty()) c.Server.DefaultClass = "CONFIDENTIAL";
  if (c.Server.EmailDomain.empty()) c.Server.EmailDomain = "localhost";
  // Has to be settled before the two limits derived from it. With max_request_bytes: 1000000 and
  // nothing else, MaxBufferedBytes and MaxParseBytes each become 4 x 1000000 = 4000000; a zero
  // here would make them zero.
  if (c.Server.MaxRequestBytes == 0) c.Server.MaxRequestBytes = kDefaultMaxRequestBytes;
  if (c.Server.MaxBufferedBytes == 0)
    c.Server.MaxBufferedBytes = kDefaultBufferedRequests * c.Server.MaxRequestBytes;
  if (c.Server.IdleTimeoutSeconds == 0) c.Server.IdleTimeoutSeconds = kDefaultIdleTimeoutSeconds;
  if (c.Server.MinBodyRate == 0) c.Server.MinBodyRate = kDefaultMinBodyRate;
  if (c.Server.MaxParseBytes == 0)
    c.Server.MaxParseBytes = kDefaultParsedRequests * c.Server.MaxRequestBytes;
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
  if (c.Feeds.MaxAgeSeconds == 0) c.Feeds.MaxAgeSeconds = kDefaultFeedMaxAgeSeconds;
  if (c.Database.MaxStandbyLagMs == 0) c.Database.MaxStandbyLagMs = kDefaultMaxStandbyLagMs;
}

// Expects the defaults to be in place: an empty default_class would fail the first test. Stops at
// the first problem and reports only that one.
core::Result<void> checkConfig(const Config& c) {
  const std::string& dc = c.Server.DefaultClass;
  if (dc != "PUBLIC" && dc != "PRIVATE" && dc != "CONFIDENTIAL")
    return core::plainError(kInvalidDefaultClass);
  if (c.Server.MaxRequestBytes < 0) return core::plainError("invalid server.max_request_bytes");
  if (c.Database.MaxConnections < 0) return core::plainError("invalid database.max_connections");
  // Zero passes despite the name of the table; only negative values are refused. The int fields
  // widen to 64 bits, so one loop serves both widths.
  const std::pair<std::int64_t, const char*> positive[] = {
      {c.Server.MaxBufferedBytes, "server.max_buffered_bytes"},
      {c.Server.MaxConnections, "server.max_connections"},
      {c.Server.MaxConnectionsPerAddress, "server.max_connections_per_address"},
      {c.Server.IdleTimeoutSeconds, "server.idle_timeout_seconds"},
      {c.Server.MinBodyRate, "server.min_body_rate"},
      {c.Server.MaxParseBytes, "server.max_parse_bytes"},
      {c.Server.MaxObjectProperties, "server.max_object_properties"},
      {c.Server.MaxObjectComponents, "server.max_object_components"},
      {c.Server.PasswordCmdTimeoutSeconds, "server.password_cmd_timeout_seconds"},
      {c.Server.AuthCacheSeconds, "server.auth_cache_seconds"},
      {c.Database.PoolWaitSeconds, "database.pool_wait_seconds"},
      {c.Database.ConnectTimeoutSeconds, "database.connect_timeout_seconds"},
      {c.Database.StatementTimeoutSeconds, "database.statement_timeout_seconds"},
      {c.Database.ResultTimeoutSeconds, "database.result_timeout_seconds"},
      {c.SMTP.MaxMailsPerHour, "smtp.max_mails_per_hour"},
      {c.Feeds.MaxAgeSeconds, "feeds.max_age_seconds"},
      {c.Database.MaxStandbyLagMs, "database.max_standby_lag_ms"},
  };
  for (const auto& [value, key] : positive) {
    if (value < 0) return core::plainError(std::string("invalid ") + key);
  }
  if (c.Sync.KeepDays < 0) return core::plainError("invalid sync.keep_days");
  // A user's name is the first segment of their paths.
  for (std::size_t i = 0; i < c.Users.size(); ++i) {
    const std::string& name = c.Users[i].Name;
    // Counted from 1, since a user without a name can only be identified by position in the list.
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
    // With an address given, there must be text on both sides of the first "@". In "a@" it stands
    // at index 1 and 1 + 1 equals the size, so the address is refused, as are "@b" and "ab".
    if (!email.empty() && (at == 0 || at == std::string::npos || at + 1 == email.size())) {
      return core::plainError(
          core::Sprintf("user %s: email \"%s\" is not an address", name, email));
    }
    const std::string& wanted = c.Users[i].DefaultCalendar;
    // Owner and id must both match: a calendar of the same id that belongs to someone else does
    // not count.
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

// Each step needs the one before it: decoding needs the tree, the defaults must not hide what the
// file sets, and the checks look at the final values.
core::Result<Config> LoadFromString(const std::string& yaml) {
  auto doc = YamlDocument::Read(yaml, kMaxRepeatedValues);
  if (!doc) return core::fail(std::move(doc).error());
  const YamlNode* root = doc->root();
  // A document without content is refused here, but an empty mapping {} goes on and yields a
  // configuration made of defaults.
  if (root == nullptr || isNull(*root))
    return core::plainError("EOF: the configuration file holds no document");
  if (root->kind != YamlNode::Kind::Map)
    return core::plainError("the configuration file is not a mapping");
  Config c;
  try {
    // The decoder appends to c.Warnings while it fills the other fields of the same object.
    Decoder(c.Warnings).value(*root, c, "the configuration");
  } catch (const DecodeError& e) {
    return core::plainError(e.text);
  }
  setDefaults(c);
  if (auto ok = checkConfig(c); !ok) return core::fail(std::move(ok).error());
  return c;
}

core::Result<Config> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, before another library call can change errno.
    int err = errno;
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return core::plainError("open " + path + ": " + reason);
  }
  std::ostringstream text;
  // An empty file gives an empty string, which LoadFromString then reports as holding no document.
  text << in.rdbuf();
  return LoadFromString(text.str());
}

std::string UserEmail(const Config& c, const User& u) {
  std::string address = u.Email.empty() ? u.Name + "@" + c.Server.EmailDomain : u.Email;
  // tolower is defined only for unsigned char values and EOF, so a negative char has to be
  // converted first.
  for (char& ch : address) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return address;
}

std::string ServerConfig::BasePath() const {
  auto u = core::ParseUrl(PublicURL);
  if (!u) return "";
  std::string p = u->path;
  // Takes off a single slash: "/cal/" gives "/cal" and "/" gives "", so a path that starts with
  // "/" can be appended directly.
  if (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace config
