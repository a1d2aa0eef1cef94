/*
 * Applies one scheduling message to a user's stored event and then files it in their inbox.
 * Deliver parses the text, lets `updated` work out the new copy and stores it against the etag it
 * read, starting over when the copy changed meanwhile. The inbox message comes last, so a failure
 * there repeats the whole job, this time on the copy that the first run stored.
 */
#include "sched/deliver.hpp"

#include "core/logger.hpp"
#include "ical/ical.hpp"
#include "sched/itip.hpp"
#include "store/etag.hpp"

namespace sched {

std::string CopyFileName(const std::string& uid) {
  bool plain = !uid.empty() && uid.size() <= 200;
  for (char c : uid) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '@';
    plain = plain && ok;
  }
  // front() needs a non-empty string, which `plain` has made sure of. The UID "ev-1" gives
  // "ev-1.ics", while ".ev" and "a/b" take the digest below.
  if (plain && uid.front() != '.') return uid + ".ics";
  std::string tag = store::EntityTag(uid);
  // Cuts off the quotes around the entity tag.
  return tag.substr(1, tag.size() - 2) + ".ics";
}

namespace {

// Each retry follows a store of the copy that happened meanwhile.
constexpr int kMaxAttempts = 5;

constexpr std::string_view kUnreadable = "[scheduling] Dropped a %s for %s that does not read: %v";
constexpr std::string_view kFailed = "[scheduling] Delivery of a %s to %s failed: %v";
constexpr std::string_view kDelivered = "[scheduling] Delivered a %s of %s to %s";

// The copy after the message, nullptr when the message leaves it alone.
ical::ComponentPtr updated(const ical::Component& message, const std::string& method,
                           const std::optional<HeldCopy>& copy, const std::string& address) {
  if (method == "REQUEST")
    return MergeAttendeeCopy(message, copy ? copy->data.get() : nullptr, address);
  if (method == "CANCEL" && copy && copy->data) return CancelledCopy(*copy->data, message);
  return nullptr;
}

}  // namespace

bool Deliver(const Mailbox& box, const std::string& user, const std::string& address,
             const std::string& method, const std::string& uid, const std::string& text,
             const std::string& name) {
  auto message = ical::ParseCalendar(text);
  if (!message || !*message) {
    core::Logf(kUnreadable, core::EscapeForLog(method), core::EscapeForLog(user),
               message ? core::Error::Plain("no calendar") : message.error());
    return true;
  }
  // A REPLY skips the loop and goes to the inbox only.
  for (int attempt = 1; method != "REPLY" && attempt <= kMaxAttempts; ++attempt) {
    auto copy = box.copyOf(user, uid);
    if (!copy) {
      core::Logf(kFailed, core::EscapeForLog(method), core::EscapeForLog(user), copy.error());
      return false;
    }
    ical::ComponentPtr next = updated(**message, method, *copy, address);
    const std::string path = *copy ? (*copy)->path : box.newCopyPath(user, uid);
    // There is nothing to write for a CANCEL of an event the user does not hold, or for a user
    // without a calendar. The message still goes to the inbox.
    if (!next || path.empty()) break;
    auto stored = box.storeCopy(path, *next, *copy ? (*copy)->etag : std::string());
    if (!stored) {
      core::Logf(kFailed, core::EscapeForLog(method), core::EscapeForLog(user), stored.error());
      return false;
    }
    if (*stored) break;
  }
  if (auto put = box.storeMessage(user, name, **message); !put) {
    core::Logf(kFailed, core::EscapeForLog(method), core::EscapeForLog(user), put.error());
    return false;
  }
  core::Logf(kDelivered, core::EscapeForLog(method), core::EscapeForLog(uid),
             core::EscapeForLog(user));
  return true;
}

}  // namespace sched
