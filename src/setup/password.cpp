#include "setup/password.hpp"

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
#include <memory>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace setup {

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

}  // namespace

core::Result<std::string> StoredPassword(const config::User& u, std::chrono::seconds timeout) {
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

}  // namespace setup
