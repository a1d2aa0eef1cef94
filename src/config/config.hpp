#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.hpp"
#include "core/result.hpp"

namespace config {

inline constexpr std::int64_t kDefaultMaxRequestBytes = 10485760;
inline constexpr int kDefaultMaxConnections = 16;
inline constexpr int kDefaultSyncKeepDays = 90;
// Bodies buffered at once, in units of max_request_bytes.
inline constexpr std::int64_t kDefaultBufferedRequests = 4;
inline constexpr int kDefaultIdleTimeoutSeconds = 15;
inline constexpr std::int64_t kDefaultMinBodyRate = 1024;
// Stored text parsed at once for reading, in units of max_request_bytes.
inline constexpr std::int64_t kDefaultParsedRequests = 4;
inline constexpr std::int64_t kDefaultMaxObjectProperties = 50000;
inline constexpr std::int64_t kDefaultMaxObjectComponents = 5000;
inline constexpr int kDefaultPasswordCmdTimeoutSeconds = 30;
inline constexpr int kDefaultPoolWaitSeconds = 10;
inline constexpr int kDefaultConnectTimeoutSeconds = 10;
inline constexpr int kDefaultStatementTimeoutSeconds = 25;
inline constexpr int kDefaultResultTimeoutSeconds = 30;
inline constexpr int kDefaultMaxMailsPerHour = 100;
inline constexpr int kDefaultFeedMaxAgeSeconds = 300;
inline constexpr int kDefaultMaxStandbyLagMs = 1000;

struct ServerConfig {
  std::string BindAddress;           // bind_address, default ":8080"
  std::string PublicURL;             // public_url, no default
  std::string EmailDomain;           // email_domain, default "localhost"
  std::string Redaction;             // redaction_text, default "Busy"
  std::string DefaultClass;          // default_class, default "CONFIDENTIAL"
  std::int64_t MaxRequestBytes = 0;  // max_request_bytes, default 10485760
  // max_buffered_bytes: request bodies held in memory at once, default 4 x max_request_bytes.
  std::int64_t MaxBufferedBytes = 0;
  // max_connections / max_connections_per_address: open client connections; 0 (the default)
  // derives them from the process's descriptor limit.
  int MaxConnections = 0;
  int MaxConnectionsPerAddress = 0;
  int IdleTimeoutSeconds = 0;  // idle_timeout_seconds: an idle keep-alive connection, default 15
  // min_body_rate: bytes a second a request body must keep coming at, default 1024.
  std::int64_t MinBodyRate = 0;
  // max_parse_bytes: stored text parsed at once to answer reads, over all requests, default
  // 4 x max_request_bytes.
  std::int64_t MaxParseBytes = 0;
  // max_object_properties / max_object_components: what one stored object may hold, default
  // 50000 and 5000.
  std::int64_t MaxObjectProperties = 0;
  std::int64_t MaxObjectComponents = 0;
  int PasswordCmdTimeoutSeconds = 0;  // password_cmd_timeout_seconds, default 30
  // auth_cache_seconds: how long a password that matched is remembered; 0 (the default)
  // compares with bcrypt on every request.
  int AuthCacheSeconds = 0;
  // log_level: "info" (the default) logs every line, "warn" leaves out the per-operation lines.
  core::LogLevel LogLevel = core::LogLevel::Info;
  bool AccessLog = true;  // access_log: one line per answered request, default true
  // metrics_address: where GET /metrics answers, "host:port" like bind_address; "" (the
  // default) serves no metrics.
  std::string MetricsAddress;

  // The path of public_url without one trailing "/"; "" when there is none or it does not parse.
  std::string BasePath() const;

  bool operator==(const ServerConfig&) const = default;
};

struct DatabaseConfig {
  std::string URL;                  // url
  int MaxConnections = 0;           // max_connections, default 16
  int PoolWaitSeconds = 0;          // pool_wait_seconds: waiting for a free connection, default 10
  int ConnectTimeoutSeconds = 0;    // connect_timeout_seconds, default 10
  int StatementTimeoutSeconds = 0;  // statement_timeout_seconds, default 25
  int ResultTimeoutSeconds = 0;     // result_timeout_seconds: waiting for an answer, default 30

  bool operator==(const DatabaseConfig&) const = default;
  std::string ReadURL;      // read_url: standbys that serve reads, "" for none
  int MaxStandbyLagMs = 0;  // max_standby_lag_ms: a standby further behind is skipped, 1000
};

struct SMTPConfig {
  std::string Host;  // host, default "localhost"
  int Port = 0;      // port, default 25
  std::string User;
  std::string Password;
  // max_mails_per_hour, default 100: invitations one user may queue per clock hour, and the
  // most of theirs waiting in the outbox at once; beyond it stores succeed without the mail.
  int MaxMailsPerHour = 0;
  // mail_local_attendees: whether configured users who are invited get the invitation mail
  // beside the delivery into their calendar, default true.
  bool MailLocalAttendees = true;

  bool operator==(const SMTPConfig&) const = default;
};

struct SyncConfig {
  int KeepDays = 0;  // keep_days, default 90: how long removals are remembered for sync tokens

  bool operator==(const SyncConfig&) const = default;
};

struct FeedsConfig {
  int MaxAgeSeconds = 0;  // max_age_seconds, default 300: how long caches may keep a public feed
};

struct User {
  std::string Name;
  std::string Password;
  std::string PasswordCmd;
  std::vector<std::string> Groups;
  // email: the user's address for scheduling, default "<name>@<email_domain>".
  std::string Email;
  // default_calendar: the id of the user's calendar that invitations are delivered into,
  // default the first calendar the user owns.
  std::string DefaultCalendar;
};

struct Access {
  std::string User;
  std::string Group;
  std::string Groups;  // one more group name, not a list
  std::string Mode;
  std::string ICS;
};

struct Calendar {
  std::string ID;
  std::string Owner;
  std::string Color;
  std::vector<config::Access> Access;
  // transparent: the calendar's items are not busy time (schedule-calendar-transp), default
  // false (opaque).
  bool Transparent = false;
};

struct AddressBook {
  std::string ID;
  std::string Owner;
  std::vector<config::Access> Access;
};

struct Aggregate {
  std::string ID;
  std::string Owner;
  std::string Color;
  std::vector<std::string> Sources;
  std::vector<config::Access> Access;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  SMTPConfig SMTP;
  SyncConfig Sync;
  FeedsConfig Feeds;
  std::vector<config::User> Users;
  std::vector<config::Calendar> Calendars;
  std::vector<config::AddressBook> AddressBooks;
  std::vector<config::Aggregate> Aggregates;
  // What Load noticed but read past, in the order of the file: every key that names no field
  // ("unknown key `addressbooks` at line 12; did you mean `address_books`?").
  std::vector<std::string> Warnings;
};

// Calendar ids that name the scheduling collections of every home.
inline constexpr std::string_view kInboxId = "inbox";
inline constexpr std::string_view kOutboxId = "outbox";

// The user's scheduling address: `email` when set, else "<name>@<email_domain>"; lower case.
std::string UserEmail(const Config& c, const User& u);

// Reads the first YAML document of the file at `path`, applies the defaults and checks
// default_class; unknown keys go into Warnings. Errors: the open error ("open <path>: <reason>"), a
// decoding error, or "Invaldi Config, default_class".
core::Result<Config> Load(const std::string& path);

// The same, from YAML text already in memory.
core::Result<Config> LoadFromString(const std::string& yaml);

}  // namespace config
