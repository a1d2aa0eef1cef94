#pragma once

// The outbox jobs of the scheduling work, one record per kind, and the one place where each is
// turned into the stored row (store::OutboxJob: a lane, a kind and five texts) and back. The
// rows keep the layout that earlier versions stored, so that jobs queued before an upgrade are
// still worked off.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "store/outbox.hpp"

namespace sched {

// Write-back lane, kind "": an attendee's answer, into the organizer's copies.
struct AnswerJob {
  std::string organizer;  // the organizer's address
  std::string attendee;   // the attendee's address
  std::string uid;
  std::string status;  // the PARTSTAT
  bool operator==(const AnswerJob&) const = default;
};

// Write-back lane, kind "deliver": an iTIP message into a configured user's calendar and inbox.
struct DeliveryJob {
  std::string user;     // the configured user's name
  std::string method;   // REQUEST, CANCEL or REPLY
  std::string uid;      // the event's UID
  std::string message;  // the iTIP message, written
  std::string sender;   // the address it comes from
  bool operator==(const DeliveryJob&) const = default;
};

// Mail lane, kind "": the invitation mail of an organizer's store.
struct InvitationJob {
  std::string sender;      // the organizer's user name
  std::string recipient;   // the attendee's address, without mailto:
  std::string summary;     // raw SUMMARY value, "" when absent
  std::string objectPath;  // where the event was stored
  std::string storedText;  // the event as stored
  bool operator==(const InvitationJob&) const = default;
};

// Mail lane, kind "reply" or "cancel": an iMIP REPLY to an organizer or CANCEL to an attendee
// outside the server.
struct SchedulingMailJob {
  std::string method;     // "REPLY" or "CANCEL"
  std::string sender;     // the user name of who answers or cancels
  std::string recipient;  // a plain address
  std::string summary;    // raw SUMMARY value, "" when absent
  std::string status;     // a REPLY's PARTSTAT, "" for a CANCEL
  std::string message;    // the iTIP message, written
  bool operator==(const SchedulingMailJob&) const = default;
};

using OutboxWork = std::variant<AnswerJob, DeliveryJob, InvitationJob, SchedulingMailJob>;

// The row that stores the job (its key "": the outbox names it once stored).
store::OutboxJob ToRow(const OutboxWork& work);

// What a worker logs of a row FromRow does not know (its lane's name, its kind), before it drops
// it as done.
inline constexpr std::string_view kUnknownJob = "[scheduling] Dropped a %s job of unknown kind %s";

// The job a stored row holds; nullopt for a kind this version does not know.
std::optional<OutboxWork> FromRow(const store::OutboxJob& row);

}  // namespace sched
