#include <crypt.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access/access.hpp"
#include "backend/db.hpp"
#include "core/logger.hpp"
#include "store/config_copy.hpp"
#include "store/startup_lock.hpp"

extern char** environ;

namespace backend {

namespace {

constexpr int kBcryptCost = 10;
constexpr std::size_t kBcryptMaxPassword = 72;

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  auto last = s.find_last_not_of(kSpace);
  return std::string(s.substr(first, last - first + 1));
}

// Why runCommand gave up: the command did not finish in time.
constexpr const char* kTimedOut = "timed out";

// Runs `command` through "sh -c" with the server's environment and working directory, in a
// process group of its own, and returns its standard output; fails when it cannot start, exits
// other than with status 0, or has not finished within `timeout` (then its whole group is
// killed, also when it closed its output and kept running).
core::Result<std::string> runCommand(const std::string& command, std::chrono::seconds timeout) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return core::plainError(std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "sh", &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned != 0) {
    close(fds[0]);
    return core::plainError(std::strerror(spawned));
  }

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  const auto left = [deadline] {
    return std::max<std::int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
  };

  std::string out;
  bool expired = false;
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      expired = true;
      break;
    }
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);

  // The output is complete; the command still has until the deadline to exit.
  int status = 0;
  for (;;) {
    const pid_t done = expired ? 0 : waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return core::plainError(std::strerror(errno));
    if (expired || left() == 0) {
      kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return core::plainError(kTimedOut);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return core::plainError(core::Sprintf("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return core::plainError(core::Sprintf("signal: %s", strsignal(WTERMSIG(status))));
  }
  return out;
}

// bcrypt at kBcryptCost with a fresh salt. libxcrypt would silently hash only the first 72
// bytes (and stop at a NUL byte), so such passwords are refused instead.
core::Result<std::string> bcryptHash(const std::string& password) {
  if (password.size() > kBcryptMaxPassword) {
    return core::plainError("bcrypt: password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string::npos) {
    return core::plainError("bcrypt: password contains a NUL byte");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return core::plainError(core::Sprintf("bcrypt: %s", std::strerror(errno)));
  }
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
  if (hash == nullptr || hash[0] == '*') {
    return core::plainError(core::Sprintf("bcrypt: %s", std::strerror(errno)));
  }
  return std::string(hash);
}

// The stored form of `u`'s password: a bcrypt hash as given, or one of the plain password or
// of what password_cmd prints (within `timeout`).
core::Result<std::string> storedPassword(const config::User& u, std::chrono::seconds timeout) {
  std::string password = u.Password;
  if (!u.PasswordCmd.empty()) {
    auto out = runCommand(u.PasswordCmd, timeout);
    if (!out && out.error().text() == kTimedOut) {
      return core::plainError(
          core::Sprintf("password command for %s timed out after %d s", u.Name, timeout.count()));
    }
    if (!out) {
      return core::plainError(
          core::Sprintf("failed to run password command for %s: %v", u.Name, out.error()));
    }
    password = trimSpace(*out);
    if (password.empty())
      return core::plainError(core::Sprintf("password command for %s printed no password", u.Name));
  }
  // Anybody would log in with an empty password.
  if (password.empty()) return core::plainError(core::Sprintf("user %s has no password", u.Name));
  if (password.size() >= 2 && password.starts_with("$2")) return password;
  return bcryptHash(password);
}

}  // namespace

core::Result<void> CheckConfiguration(const config::Config& cfg) {
  if (auto pool = pg::Pool::Create(cfg.Database.URL, 1); !pool)
    return core::fail(std::move(pool).error().wrap("failed to connect to postgres"));
  for (const config::User& u : cfg.Users) {
    auto password = storedPassword(u, std::chrono::seconds(cfg.Server.PasswordCmdTimeoutSeconds));
    if (!password) return core::fail(std::move(password).error());
  }
  if (auto dir = acl::Directory::Build(cfg); !dir) return core::fail(std::move(dir).error());
  return core::ok();
}

core::Result<std::shared_ptr<const DBBackend::Configured>> DBBackend::syncConfig(
    const config::Config& cfg) const {
  store::ConfigurationCopy copy;
  for (const config::User& u : cfg.Users) {
    auto password = storedPassword(u, std::chrono::seconds(cfg.Server.PasswordCmdTimeoutSeconds));
    if (!password) return core::fail(std::move(password).error());
    copy.users.push_back({u.Name, std::move(*password), u.Groups});
  }
  // Aggregates live only in the directory; one that takes a calendar's path stops the start.
  auto dir = acl::Directory::Build(cfg);
  if (!dir) return core::fail(std::move(dir).error());

  const auto accessOf = [](const std::vector<config::Access>& entries) {
    std::vector<store::AccessRecord> out;
    out.reserve(entries.size());
    for (const config::Access& a : entries) out.push_back({a.User, a.Group, a.Groups, a.Mode});
    return out;
  };
  const std::string base = cfg.Server.BasePath();
  for (const config::Calendar& c : cfg.Calendars) {
    copy.calendars.push_back({c.Owner, acl::Directory::CalendarPath(base, c.Owner, c.ID), c.ID,
                              c.Color, accessOf(c.Access)});
  }
  // Every user's home holds the scheduling inbox and outbox, stored like calendars and granted
  // to nobody.
  for (const config::User& u : cfg.Users) {
    for (std::string_view box : {config::kInboxId, config::kOutboxId}) {
      copy.calendars.push_back(
          {u.Name, acl::Directory::CalendarPath(base, u.Name, box), std::string(box), "", {}});
    }
  }
  for (const config::AddressBook& ab : cfg.AddressBooks) {
    copy.addressBooks.push_back({ab.Owner, acl::Directory::AddressBookPath(base, ab.Owner, ab.ID),
                                 ab.ID, "", accessOf(ab.Access)});
  }
  auto next = std::make_shared<Configured>();
  next->directory = std::move(*dir);
  auto dummies = auth::DummyHashes::Prepare(copy.users);
  if (!dummies) return core::fail(std::move(dummies).error());
  next->dummyHashes = std::move(*dummies);
  if (auto r = store::CopyConfiguration(*pool, copy); !r) return core::fail(std::move(r).error());
  return std::shared_ptr<const Configured>(std::move(next));
}

core::Result<void> DBBackend::Reload(const std::string& path) {
  std::lock_guard lock(reloading_);
  auto done = reload(path);
  if (done) {
    reloaded_.fetch_add(1, std::memory_order_relaxed);
    core::LogLine("configuration reloaded");
  } else {
    reloadFailed_.fetch_add(1, std::memory_order_relaxed);
    core::Logf("configuration reload failed: %v", done.error());
  }
  return done;
}

core::Result<void> DBBackend::reload(const std::string& path) {
  auto next = config::Load(path);
  if (!next) return core::fail(std::move(next).error().wrap("failed to load config"));
  for (const std::string& w : next->Warnings) core::Logf("WARNING: %s", w);
  if (next->Server != settings_.Server || next->Database != settings_.Database ||
      next->SMTP != settings_.SMTP || next->Sync != settings_.Sync) {
    core::LogLine(
        "WARNING: the server, database, smtp and sync settings take effect at the next start");
  }
  // Paths and passwords are made as at the start.
  next->Server = settings_.Server;
  next->Database = settings_.Database;
  next->SMTP = settings_.SMTP;
  next->Sync = settings_.Sync;
  // Taking turns with other instances' start-ups and reloads, as a start-up does.
  auto lockPool = pg::Pool::Create(settings_.Database.URL, 1, deadlines_);
  if (!lockPool)
    return core::fail(std::move(lockPool).error().wrap("failed to connect to postgres"));
  auto turn = store::LockStartup(**lockPool);
  if (!turn) return core::fail(std::move(turn).error());
  auto configured = syncConfig(*next);
  if (!configured) return core::fail(std::move(configured).error());
  configured_.store(std::move(*configured));
  return core::ok();
}

}  // namespace backend
