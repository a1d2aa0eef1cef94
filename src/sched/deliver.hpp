#pragma once

// A delivery to a configured user (RFC 6638 3.2, 4.1): the scheduling message goes into their
// inbox, and a REQUEST or CANCEL also into their copy of the event, which keeps what is theirs.

#include <optional>
#include <string>

#include "core/result.hpp"
#include "ical/component.hpp"

namespace sched {

// A file name for the copy of event `uid`: the UID where it is made of plain characters, else
// its digest.
std::string CopyFileName(const std::string& uid);

// The attendee's stored copy of an event.
struct HeldCopy {
  std::string path;
  std::string etag;
  ical::ComponentPtr data;
};

// What a delivery needs of the store. Each store answers false when the object changed since it
// was read (compare-and-swap on `ifMatch`; "" for an object that must not exist yet).
class Mailbox {
 public:
  virtual ~Mailbox() = default;
  // The user's copy of the event `uid` outside their inbox, nullopt when they have none.
  virtual core::Result<std::optional<HeldCopy>> copyOf(const std::string& user,
                                                       const std::string& uid) const = 0;
  // Where a new copy goes: the path of an object in the user's default calendar, "" when they
  // own no calendar.
  virtual std::string newCopyPath(const std::string& user, const std::string& uid) const = 0;
  // Stores the copy, giving it a new schedule tag (the organizer changed it).
  virtual core::Result<bool> storeCopy(const std::string& path, const ical::Component& cal,
                                       const std::string& ifMatch) const = 0;
  // Puts the message into the user's inbox under `name` (the same name at every try).
  virtual core::Result<void> storeMessage(const std::string& user, const std::string& name,
                                          const ical::Component& message) const = 0;
};

// Does the delivery job: `method` REQUEST, CANCEL or REPLY for `user` (a configured user, by
// `address`, normalised), the event `uid`, the message `text`. The inbox message is named by
// `name`. Returns false when it is to be tried again (the store failed); a message that does
// not read is dropped (logged).
bool Deliver(const Mailbox& box, const std::string& user, const std::string& address,
             const std::string& method, const std::string& uid, const std::string& text,
             const std::string& name);

}  // namespace sched
