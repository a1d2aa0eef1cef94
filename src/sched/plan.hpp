#pragma once

// Who gets what when an organizer or an attendee stores or deletes their copy of an event
// (RFC 6638 3.2 implicit scheduling): pure decisions over the copy as it was and as it is now,
// turned into outbox jobs. Configured users get deliveries into their calendars and inboxes,
// everybody else mail.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ical/component.hpp"
#include "store/outbox.hpp"

namespace sched {

// What a store needs to know of the world.
struct Scheduling {
  std::string userName;     // who stores
  std::string userAddress;  // their address, normalised
  std::string objectPath;   // where
  bool mailLocalAttendees = true;
  // The configured user who has that (normalised) address, nullopt for anybody else.
  std::function<std::optional<std::string>(const std::string& address)> localUser;
  std::string dtstamp;  // now, yyyymmddThhmmssZ, for the messages made here
};

enum class Sent { Request, Cancel };

// One attendee the organizer's store reaches.
struct Recipient {
  std::string address;                   // normalised
  std::optional<std::string> localUser;  // the configured user with that address
  Sent what = Sent::Request;
};

// The attendees an organizer's store of `after` reaches, given what was stored before
// (nullptr for a new object): everybody the server schedules (SCHEDULE-AGENT absent or SERVER)
// when anything attendees see changed (every one a CANCEL when the event is now cancelled),
// those with SCHEDULE-FORCE-SEND=REQUEST always, and a CANCEL to each attendee no longer listed.
// The organizer is never among them. Empty when the user does not organize the event
// (ORGANIZER is another address) or the object is not stored under their own name.
std::vector<Recipient> OrganizerRecipients(const Scheduling& s, const ical::Component* before,
                                           const ical::Component& after);

// The cancellations of an organizer's DELETE of `before`: a CANCEL to every attendee the server
// schedules, unless the event was cancelled already.
std::vector<Recipient> DeleteRecipients(const Scheduling& s, const ical::Component& before);

// Sets SCHEDULE-STATUS on the organizer's ATTENDEE entries that the store reaches (RFC 6638
// 3.2.9): 1.2 delivered to a configured user, 1.1 sent by mail, 3.7 for an address that cannot
// be mailed. Returns whether anything changed.
bool MarkScheduleStatus(ical::Component& organizerCopy, const std::vector<Recipient>& recipients);

// The jobs of the recipients: per configured user a delivery of the REQUEST or CANCEL into
// their calendar and inbox; per outside attendee of a CANCEL the CANCEL mail. The invitation
// mails (`invitations`, as PlanScheduling plans them from the stored text `storedText`) go to
// the recipients of a REQUEST only, and to configured users only while mailLocalAttendees.
std::vector<store::OutboxJob> OrganizerJobs(const Scheduling& s,
                                            const std::vector<Recipient>& recipients,
                                            const ical::Component& organizerCopy,
                                            const std::string& storedText);

// An attendee's answer: their copy as it was and is now (`after` nullptr for a DELETE, which
// declines). The REPLY goes into a configured organizer's inbox, or by mail to any other
// organizer, when the attendee's PARTSTAT changed (a new copy answers unless it still says
// NEEDS-ACTION); nothing else the attendee changes (their alarms, say) sends anything. The
// write-back of the answer into the organizer's copies is PlanScheduling's; these jobs come
// beside it. `status` tells the answer ("" when none is sent).
struct AttendeeAnswer {
  std::vector<store::OutboxJob> jobs;
  std::string status;
  std::string organizer;  // normalised
  std::string uid;
};
AttendeeAnswer AnswerJobs(const Scheduling& s, const ical::Component* before,
                          const ical::Component* after);

// Whether any event of the calendar names an organizer or an attendee.
bool Schedules(const ical::Component& cal);

// The organizer of the calendar's first event, normalised; "" when it has none.
std::string OrganizerOf(const ical::Component& cal);

}  // namespace sched
