/*
 * Decides who must hear of a stored or deleted event and builds the outbox jobs that tell them. On
 * the organizer's side, OrganizerRecipients or DeleteRecipients yields a list that OrganizerJobs
 * turns into jobs and MarkScheduleStatus records in the organizer's copy. On the attendee's side,
 * AnswerJobs both decides and builds. Nothing is kept between calls: the caller's Scheduling
 * carries the context, and addresses are compared as normalised strings.
 */
#include "sched/plan.hpp"

#include <algorithm>

#include "ical/ical.hpp"
#include "mail/email.hpp"
#include "sched/itip.hpp"
#include "sched/jobs.hpp"
#include "sched/rules.hpp"

namespace sched {

namespace {

constexpr std::string_view kNeedsAction = "NEEDS-ACTION";
constexpr std::string_view kDeclined = "DECLINED";

// The result points into `cal` and is valid only as long as that calendar keeps the event; null
// when it has none.
const ical::Component* firstEvent(const ical::Component& cal) {
  for (const ical::ComponentPtr& c : cal.children) {
    if (c && c->name == "VEVENT") return c.get();
  }
  return nullptr;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Whether the object is the user's own as organizer: ORGANIZER is their address (or absent, as
// for the invitation mails) and it is stored under their own name.
bool organizes(const Scheduling& s, const ical::Component& cal) {
  const std::string organizer = OrganizerOf(cal);
  if (!organizer.empty() && organizer != s.userAddress) return false;
  // The slashes make the name match a whole path segment: for user ann, /cal/ann/x.ics matches and
  // /cal/anna/x.ics does not.
  return s.objectPath.find("/" + s.userName + "/") != std::string::npos;
}

// The lookup runs before the address is moved into the result. An unset localUser is tested first,
// because calling an empty std::function throws; everybody then counts as an outside address.
Recipient recipient(const Scheduling& s, std::string address, Sent what) {
  std::optional<std::string> local = s.localUser ? s.localUser(address) : std::nullopt;
  return Recipient{std::move(address), std::move(local), what};
}

// A calendar that cannot be written becomes "", which AnswerJobs takes as having no answer to
// send.
std::string written(const ical::Component& cal) {
  auto text = ical::WriteCalendar(cal);
  return text ? std::move(*text) : std::string();
}

store::OutboxJob delivery(const std::string& user, std::string_view method, const std::string& uid,
                          std::string text, const std::string& sender) {
  return ToRow(DeliveryJob{user, std::string(method), uid, std::move(text), sender});
}

}  // namespace

bool Schedules(const ical::Component& cal) {
  for (const ical::ComponentPtr& c : cal.children) {
    if (c && c->name == "VEVENT" && (c->prop("ORGANIZER") || c->prop("ATTENDEE"))) return true;
  }
  return false;
}

std::string OrganizerOf(const ical::Component& cal) {
  const ical::Component* event = firstEvent(cal);
  return event ? NormalizeAddress(event->value("ORGANIZER")) : std::string();
}

std::vector<Recipient> OrganizerRecipients(const Scheduling& s, const ical::Component* before,
                                           const ical::Component& after) {
  std::vector<Recipient> out;
  if (!organizes(s, after)) return out;
  const bool changed = before == nullptr || SeenByAttendees(*before) != SeenByAttendees(after);
  // Chosen once for the whole event, so a forced send on a cancelled event also goes out as a
  // CANCEL.
  const Sent what = Cancelled(after) ? Sent::Cancel : Sent::Request;
  const std::vector<std::string> now = AttendeesOf(after);
  for (const std::string& address : now) {
    if (address == s.userAddress || !ServerSchedules(after, address)) continue;
    if (changed || ForcedRequest(after, address)) out.push_back(recipient(s, address, what));
  }
  if (before == nullptr) return out;
  for (const std::string& address : AttendeesOf(*before)) {
    // Removed attendees are looked up in `before`, the only copy that still has their
    // SCHEDULE-AGENT. If the list goes from a, b to b, c, then b and c get the REQUEST and a gets
    // a CANCEL. Somebody still listed is skipped here even if the server no longer schedules them.
    if (address == s.userAddress || contains(now, address) || !ServerSchedules(*before, address))
      continue;
    out.push_back(recipient(s, address, Sent::Cancel));
  }
  return out;
}

std::vector<Recipient> DeleteRecipients(const Scheduling& s, const ical::Component& before) {
  std::vector<Recipient> out;
  if (!organizes(s, before) || Cancelled(before)) return out;
  for (const std::string& address : AttendeesOf(before)) {
    if (address == s.userAddress || !ServerSchedules(before, address)) continue;
    out.push_back(recipient(s, address, Sent::Cancel));
  }
  return out;
}

// Changes the copy in place. SeenByAttendees ignores the SCHEDULE- parameters, so a status set
// here does not make a later store look like a change to attendees.
bool MarkScheduleStatus(ical::Component& organizerCopy, const std::vector<Recipient>& recipients) {
  bool changed = false;
  for (const ical::ComponentPtr& c : organizerCopy.children) {
    if (!c || c->name != "VEVENT") continue;
    auto list = c->props.find("ATTENDEE");
    if (list == c->props.end()) continue;
    for (ical::Property& a : list->second) {
      const std::string address = NormalizeAddress(a.value);
      auto r = std::find_if(recipients.begin(), recipients.end(),
                            [&](const Recipient& x) { return x.address == address; });
      // Attendees this store does not reach keep whatever status they had.
      if (r == recipients.end()) continue;
      // Follows from the route chosen for the recipient, not from the outcome of a delivery. The
      // configured user is tested first, so they get 1.2 whatever their address looks like.
      const std::string status = r->localUser                                      ? "1.2"
                                 : mail::IsPlainAddress(RecipientAddress(a.value)) ? "1.1"
                                                                                   : "3.7";
      if (a.param("SCHEDULE-STATUS") == status) continue;
      a.setParam("SCHEDULE-STATUS", status);
      changed = true;
    }
  }
  return changed;
}

std::vector<store::OutboxJob> OrganizerJobs(const Scheduling& s,
                                            const std::vector<Recipient>& recipients,
                                            const ical::Component& organizerCopy,
                                            const std::string& storedText) {
  std::vector<store::OutboxJob> jobs;
  if (recipients.empty()) return jobs;
  const ical::Component* event = firstEvent(organizerCopy);
  const std::string uid = event ? event->value("UID") : std::string();
  const std::string summary = event ? event->value("SUMMARY") : std::string();
  // One REQUEST text serves all recipients, whereas each CANCEL below is written anew because it
  // names only its own attendee.
  const std::string request = written(*Request(organizerCopy));

  std::vector<std::string> mailed;  // recipients of a REQUEST who get the invitation mail
  for (const Recipient& r : recipients) {
    if (r.what == Sent::Request) {
      if (r.localUser)
        jobs.push_back(delivery(*r.localUser, "REQUEST", uid, request, s.userAddress));
      // Not an alternative to the delivery above: while mailLocalAttendees is set, a configured
      // user gets both.
      if (!r.localUser || s.mailLocalAttendees) mailed.push_back(r.address);
      continue;
    }
    // The list must hold the address, since Cancel takes an empty list to mean every attendee.
    const std::string cancel = written(*Cancel(organizerCopy, {r.address}));
    if (r.localUser) {
      jobs.push_back(delivery(*r.localUser, "CANCEL", uid, cancel, s.userAddress));
    } else if (mail::IsPlainAddress(r.address)) {
      jobs.push_back(
          ToRow(SchedulingMailJob{"CANCEL", s.userName, r.address, summary, "", cancel}));
    }
  }

  if (mailed.empty()) return jobs;
  // PlanScheduling works from the event and knows nothing of `recipients`, so its invitations are
  // filtered by `mailed`. That list holds normalised addresses, hence the normalising before the
  // comparison.
  for (PlannedInvitation& inv :
       PlanScheduling(s.userName, s.userAddress, s.objectPath, organizerCopy).invitations) {
    if (!contains(mailed, NormalizeAddress(inv.recipientEmail))) continue;
    jobs.push_back(ToRow(InvitationJob{s.userName, std::move(inv.recipientEmail),
                                       std::move(inv.summary), s.objectPath, storedText}));
  }
  return jobs;
}

AttendeeAnswer AnswerJobs(const Scheduling& s, const ical::Component* before,
                          const ical::Component* after) {
  AttendeeAnswer out;
  const ical::Component* now = after ? after : before;
  if (now == nullptr) return out;
  const std::string organizer = OrganizerOf(*now);
  if (organizer.empty() || organizer == s.userAddress) return out;
  // Deleting the copy counts as declining, whatever it said before. The status is then never
  // empty, so a deleted copy that does not list the user is stopped further down, when Reply
  // returns nullopt.
  std::string status = after ? StatusOf(*after, s.userAddress) : std::string(kDeclined);
  if (status.empty()) return out;  // not invited
  if (after == nullptr && Cancelled(*before)) return out;
  if (after != nullptr) {
    // A new copy is compared with NEEDS-ACTION: one that arrives as ACCEPTED is answered, one
    // still at NEEDS-ACTION is not.
    const std::string was = before ? StatusOf(*before, s.userAddress) : std::string(kNeedsAction);
    if (was == status) return out;
  }
  // Cannot be null here: the organizer was read from this same first event and was not empty.
  const ical::Component* event = firstEvent(*now);
  out.uid = event->value("UID");
  out.organizer = organizer;
  if (out.uid.empty()) return out;
  auto reply = Reply(*now, s.userAddress, status, s.dtstamp);
  if (!reply) return out;
  std::string text = written(**reply);
  if (text.empty()) return out;
  // Set only once the reply has been written. The earlier returns may leave uid and organizer
  // filled in, so an empty status is what tells the caller that there is no answer.
  out.status = status;
  // A deleted copy answers like any other store would have: into the organizer's copies.
  if (after == nullptr) {
    out.jobs.push_back(ToRow(AnswerJob{organizer, s.userAddress, out.uid, status}));
  }
  // The text is moved in just one of the two branches. An organizer who is neither a configured
  // user nor at a plain address gets no REPLY, yet the status is still reported.
  if (auto local = s.localUser ? s.localUser(organizer) : std::nullopt) {
    out.jobs.push_back(delivery(*local, "REPLY", out.uid, std::move(text), s.userAddress));
  } else if (mail::IsPlainAddress(organizer)) {
    out.jobs.push_back(ToRow(SchedulingMailJob{"REPLY", s.userName, organizer,
                                               event->value("SUMMARY"), status, std::move(text)}));
  }
  return out;
}

}  // namespace sched
