/*
 * Builds and compares the iCalendar objects of scheduling: the requests, cancellations and replies
 * that are sent, and the copies that attendees keep. The public functions leave the calendars they
 * are given unchanged and return new ones, mostly by way of deepCopy. Events of two calendars are
 * paired by recurrenceKey. Attendees are matched by NormalizeAddress on the stored side only, so
 * an address to be matched must be passed in normalised.
 */
#include "sched/itip.hpp"

#include <algorithm>
#include <utility>

#include "ical/names.hpp"
#include "ical/time.hpp"
#include "sched/rules.hpp"

namespace sched {

namespace {

constexpr std::string_view kNeedsAction = "NEEDS-ACTION";
constexpr std::string_view kCancelled = "CANCELLED";

// What the time and recurrence of one event consist of.
constexpr std::string_view kTimeProps[] = {"DTSTART", "DTEND", "DURATION", "DUE",
                                           "RRULE",   "RDATE", "EXDATE"};
// What a REPLY carries of the attendee's copy besides their own entry (RFC 5546 3.2.3).
constexpr std::string_view kReplyProps[] = {"UID",   "RECURRENCE-ID", "SEQUENCE", "DTSTART",
                                            "DTEND", "DURATION",      "SUMMARY",  "ORGANIZER"};

// Null children are tolerated here, so a loop that asks isEvent first may dereference the child.
bool isEvent(const ical::ComponentPtr& c) { return c && c->name == "VEVENT"; }

// An event's place in its recurrence set: "" for the master, else its RECURRENCE-ID as a UTC
// time (as written when it does not read), so that two ways of writing one instant agree.
std::string recurrenceKey(const ical::Component& event) {
  const ical::Property* rid = event.prop("RECURRENCE-ID");
  if (rid == nullptr) return {};
  if (auto t = ical::PropertyTime(*rid)) return ical::FormatUtc(*t);
  return rid->value;
}

const ical::Component* eventAt(const ical::Component& cal, std::string_view key) {
  for (const ical::ComponentPtr& c : cal.children) {
    // An empty key finds the master, the event without a RECURRENCE-ID.
    if (isEvent(c) && recurrenceKey(*c) == key) return c.get();
  }
  return nullptr;
}

// A copy that may be changed without touching `c` or anything inside it.
ical::ComponentPtr deepCopy(const ical::Component& c) {
  auto out = std::make_shared<ical::Component>();
  out->name = c.name;
  out->props = c.props;
  // Children are held by shared pointer, so copying the list alone would let later changes reach
  // `c`. Null children are left out.
  for (const ical::ComponentPtr& child : c.children) {
    if (child) out->children.push_back(deepCopy(*child));
  }
  return out;
}

void dropAlarms(ical::Component& event) {
  std::erase_if(event.children,
                [](const ical::ComponentPtr& c) { return !c || c->name == "VALARM"; });
}

bool isScheduleParam(const std::string& name) { return name.starts_with("SCHEDULE-"); }

// Appends the parameters as ";NAME=a,b" without the SCHEDULE- ones. For an attendee PARTSTAT and
// RSVP go too, so that one person's answer does not look like a change of the event: CN=Ann with
// PARTSTAT=ACCEPTED becomes ";CN=Ann".
void writeParams(const ical::ParamMap& params, std::string& out, bool attendee) {
  for (const auto& [name, values] : params) {
    if (isScheduleParam(name)) continue;
    if (attendee && (name == "PARTSTAT" || name == "RSVP")) continue;
    out += ';';
    out += name;
    out += '=';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      out += values[i];
    }
  }
}

// One line per property an attendee sees; the attendees by address, in a fixed order.
std::string seenOfEvent(const ical::Component& event) {
  std::string out = "EVENT " + recurrenceKey(event) + "\n";
  for (const auto& [name, list] : event.props) {
    // Bookkeeping values such as DTSTAMP can differ between two saves of an event that is
    // otherwise the same, so they must not count as a visible change.
    if (name == "DTSTAMP" || name == "LAST-MODIFIED" || name == "CREATED" || name.starts_with("X-"))
      continue;
    std::vector<std::string> lines;
    for (const ical::Property& p : list) {
      const bool attendee = name == "ATTENDEE";
      std::string line = name;
      writeParams(p.params, line, attendee);
      line += ':';
      line += attendee ? NormalizeAddress(p.value) : p.value;
      lines.push_back(std::move(line));
    }
    if (name == "ATTENDEE") std::sort(lines.begin(), lines.end());
    for (std::string& l : lines) {
      out += l;
      out += '\n';
    }
  }
  return out;
}

// Compares values and parameters as written and in order; a missing property equals an empty list.
// One instant written in UTC on one side and with a TZID on the other counts as different.
bool sameProps(const ical::Component& a, const ical::Component& b, std::string_view name) {
  static const ical::PropertyList kNone;
  auto ia = a.props.find(std::string(name));
  auto ib = b.props.find(std::string(name));
  const ical::PropertyList& la = ia == a.props.end() ? kNone : ia->second;
  const ical::PropertyList& lb = ib == b.props.end() ? kNone : ib->second;
  if (la.size() != lb.size()) return false;
  for (std::size_t i = 0; i < la.size(); ++i) {
    if (la[i].value != lb[i].value || la[i].params != lb[i].params) return false;
  }
  return true;
}

// The attendee's entries of an event.
std::vector<ical::Property*> entriesOf(ical::Component& event, std::string_view attendee) {
  // The pointers lead into the event's own list and go stale once entries are added to it or
  // removed.
  std::vector<ical::Property*> out;
  auto it = event.props.find("ATTENDEE");
  if (it == event.props.end()) return out;
  for (ical::Property& p : it->second) {
    if (NormalizeAddress(p.value) == attendee) out.push_back(&p);
  }
  return out;
}

// Whether `test` holds for any entry of the attendee in any event of the calendar.
template <typename Test>
bool anyEntry(const ical::Component& cal, std::string_view attendee, const Test& test) {
  for (const ical::ComponentPtr& c : cal.children) {
    if (!isEvent(c)) continue;
    auto it = c->props.find("ATTENDEE");
    if (it == c->props.end()) continue;
    for (const ical::Property& p : it->second) {
      if (NormalizeAddress(p.value) == attendee && test(p)) return true;
    }
  }
  return false;
}

// The attendee's first entry of an event, or nullptr.
const ical::Property* entryIn(const ical::Component& event, std::string_view attendee) {
  auto it = event.props.find("ATTENDEE");
  if (it == event.props.end()) return nullptr;
  for (const ical::Property& p : it->second) {
    if (NormalizeAddress(p.value) == attendee) return &p;
  }
  return nullptr;
}

std::string statusIn(const ical::Property& entry) {
  std::string status = entry.param("PARTSTAT");
  // An entry without PARTSTAT stands at NEEDS-ACTION, the default of iCalendar.
  return status.empty() ? std::string(kNeedsAction) : status;
}

void setStatus(ical::Component& event, std::string_view attendee, const std::string& status) {
  for (ical::Property* p : entriesOf(event, attendee)) {
    p->setParam("PARTSTAT", status);
    p->params.erase("RSVP");
  }
}

// A calendar head for a new message: VERSION, PRODID and METHOD, and the zones of `from`.
ical::ComponentPtr messageOf(const ical::Component& from, const std::string& method) {
  auto cal = std::make_shared<ical::Component>();
  cal->name = "VCALENDAR";
  for (const auto& [name, list] : from.props) {
    if (name != "METHOD") cal->props[name] = list;
  }
  if (!cal->prop("VERSION")) cal->set("VERSION", "2.0");
  if (!cal->prop("PRODID")) cal->set("PRODID", "-//velmorin//scheduling//EN");
  cal->set("METHOD", method);
  for (const ical::ComponentPtr& c : from.children) {
    // The zones are shared with `from` and not copied, so they must not be edited through the
    // message.
    if (c && c->name == "VTIMEZONE") cal->children.push_back(c);
  }
  return cal;
}

}  // namespace

// Gives a text by which two versions of a calendar can be compared for changes that matter to
// attendees. The events are sorted, so their order in the calendar makes no difference.
std::string SeenByAttendees(const ical::Component& cal) {
  std::vector<std::string> events;
  for (const ical::ComponentPtr& c : cal.children) {
    if (isEvent(c)) events.push_back(seenOfEvent(*c));
  }
  std::sort(events.begin(), events.end());
  std::string out;
  for (const std::string& e : events) out += e;
  return out;
}

// Compares one event, picked by its recurrenceKey ("" for the master). An event missing on either
// side counts as changed.
bool TimeChanged(const ical::Component& before, const ical::Component& after,
                 std::string_view recurrenceId) {
  const ical::Component* a = eventAt(before, recurrenceId);
  const ical::Component* b = eventAt(after, recurrenceId);
  if (a == nullptr || b == nullptr) return true;
  for (std::string_view name : kTimeProps) {
    if (!sameProps(*a, *b, name)) return true;
  }
  return false;
}

// Each address appears once, normalised, in the order in which the events first name it. Entries
// that normalise to nothing are skipped.
std::vector<std::string> AttendeesOf(const ical::Component& cal) {
  std::vector<std::string> out;
  for (const ical::ComponentPtr& c : cal.children) {
    if (!isEvent(c)) continue;
    auto it = c->props.find("ATTENDEE");
    if (it == c->props.end()) continue;
    for (const ical::Property& p : it->second) {
      std::string address = NormalizeAddress(p.value);
      if (!address.empty() && std::find(out.begin(), out.end(), address) == out.end())
        out.push_back(std::move(address));
    }
  }
  return out;
}

// One entry with an agent other than SERVER, such as CLIENT or NONE, makes this false for the
// whole calendar. A missing parameter means SERVER, and an address that no event lists gives true.
bool ServerSchedules(const ical::Component& cal, std::string_view attendee) {
  return !anyEntry(cal, attendee, [](const ical::Property& p) {
    const std::string agent = ical::UpperName(p.param("SCHEDULE-AGENT"));
    return !agent.empty() && agent != "SERVER";
  });
}

bool ForcedRequest(const ical::Component& cal, std::string_view attendee) {
  return anyEntry(cal, attendee, [](const ical::Property& p) {
    return ical::EqualsIgnoreCase(p.param("SCHEDULE-FORCE-SEND"), "REQUEST");
  });
}

// True only if every event is cancelled: a confirmed master with one cancelled occurrence gives
// false. `any` keeps a calendar without events from counting as cancelled.
bool Cancelled(const ical::Component& cal) {
  bool any = false;
  for (const ical::ComponentPtr& c : cal.children) {
    if (!isEvent(c)) continue;
    if (!ical::EqualsIgnoreCase(c->value("STATUS"), kCancelled)) return false;
    any = true;
  }
  return any;
}

// Takes out what concerns only the organizer's side: the alarms, the delivery status and the
// force-send mark. The parameters are erased from every property, not just ATTENDEE.
// SCHEDULE-AGENT stays.
ical::ComponentPtr Request(const ical::Component& organizerCopy) {
  ical::ComponentPtr cal = deepCopy(organizerCopy);
  cal->set("METHOD", "REQUEST");
  for (const ical::ComponentPtr& c : cal->children) {
    if (!isEvent(c)) continue;
    dropAlarms(*c);
    for (auto& [name, list] : c->props) {
      for (ical::Property& p : list) {
        p.params.erase("SCHEDULE-STATUS");
        p.params.erase("SCHEDULE-FORCE-SEND");
      }
    }
  }
  return cal;
}

// An empty `attendees` means everyone. Otherwise only the listed ones stay in the message: with A,
// B and C invited and {B} given, it names B alone. The addresses must be normalised.
ical::ComponentPtr Cancel(const ical::Component& organizerCopy,
                          const std::vector<std::string>& attendees) {
  ical::ComponentPtr cal = Request(organizerCopy);
  cal->set("METHOD", "CANCEL");
  for (const ical::ComponentPtr& c : cal->children) {
    if (!isEvent(c)) continue;
    c->set("STATUS", std::string(kCancelled));
    if (attendees.empty()) continue;
    auto it = c->props.find("ATTENDEE");
    if (it == c->props.end()) continue;
    std::erase_if(it->second, [&](const ical::Property& p) {
      return std::find(attendees.begin(), attendees.end(), NormalizeAddress(p.value)) ==
             attendees.end();
    });
  }
  return cal;
}

// Writes one VEVENT for each event that lists the attendee, or returns nullopt when none does. The
// answer sent is `status`, whatever PARTSTAT the copy holds.
std::optional<ical::ComponentPtr> Reply(const ical::Component& attendeeCopy,
                                        std::string_view attendee, std::string_view status,
                                        const std::string& dtstamp) {
  ical::ComponentPtr cal = messageOf(attendeeCopy, "REPLY");
  bool any = false;
  for (const ical::ComponentPtr& c : attendeeCopy.children) {
    if (!isEvent(c)) continue;
    const ical::Property* own = entryIn(*c, attendee);
    if (own == nullptr) continue;
    auto reply = std::make_shared<ical::Component>();
    reply->name = "VEVENT";
    for (std::string_view name : kReplyProps) {
      auto it = c->props.find(std::string(name));
      if (it != c->props.end()) reply->props[it->first] = it->second;
    }
    ical::Property entry = *own;
    entry.params.erase("RSVP");
    // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
    for (auto it = entry.params.begin(); it != entry.params.end();) {
      it = isScheduleParam(it->first) ? entry.params.erase(it) : std::next(it);
    }
    entry.setParam("PARTSTAT", std::string(status));
    reply->add(std::move(entry));
    reply->set("DTSTAMP", dtstamp);
    cal->children.push_back(std::move(reply));
    any = true;
  }
  if (!any) return std::nullopt;
  return cal;
}

// The first event that lists the attendee decides. "" means that they are not listed, while an
// entry without PARTSTAT gives NEEDS-ACTION.
std::string StatusOf(const ical::Component& cal, std::string_view attendee) {
  for (const ical::ComponentPtr& c : cal.children) {
    if (!isEvent(c)) continue;
    if (const ical::Property* own = entryIn(*c, attendee)) return statusIn(*own);
  }
  return {};
}

// Gives every event that lists the attendee the same status, changed occurrences included.
ical::ComponentPtr WithAnswer(const ical::Component& cal, std::string_view attendee,
                              const std::string& status) {
  ical::ComponentPtr out = deepCopy(cal);
  for (const ical::ComponentPtr& c : out->children) {
    if (isEvent(c)) setStatus(*c, attendee, status);
  }
  return out;
}

ical::ComponentPtr MergeAttendeeCopy(const ical::Component& request,
                                     const ical::Component* existing, std::string_view attendee) {
  // Starts from the request, so the organizer's data wins and an event found only in the old copy
  // is not carried over.
  ical::ComponentPtr cal = deepCopy(request);
  // CalDAV does not allow METHOD in a stored calendar object.
  cal->props.erase("METHOD");
  for (const ical::ComponentPtr& c : cal->children) {
    if (!isEvent(c)) continue;
    const std::string key = recurrenceKey(*c);
    const ical::Component* old = existing ? eventAt(*existing, key) : nullptr;
    std::string status(kNeedsAction);
    // An answer holds only for the time it was given for. ACCEPTED stays when just the SUMMARY
    // changes, but a DTSTART moved from 10:00 to 11:00 sets it back to NEEDS-ACTION.
    if (old != nullptr && !TimeChanged(*existing, request, key)) {
      if (const ical::Property* own = entryIn(*old, attendee)) status = statusIn(*own);
    }
    setStatus(*c, attendee, status);
    if (old == nullptr) continue;
    // Alarms and TRANSP belong to the attendee, so the old copy's replace those of the request. If
    // the old copy had no TRANSP, none is left.
    dropAlarms(*c);
    for (const ical::ComponentPtr& alarm : old->children) {
      if (alarm && alarm->name == "VALARM") c->children.push_back(deepCopy(*alarm));
    }
    c->props.erase("TRANSP");
    if (auto it = old->props.find("TRANSP"); it != old->props.end())
      c->props[it->first] = it->second;
  }
  return cal;
}

// Starts from the attendee's copy, so their alarms and other data stay, and marks the events that
// the message names as cancelled.
ical::ComponentPtr CancelledCopy(const ical::Component& existing, const ical::Component& cancel) {
  ical::ComponentPtr cal = deepCopy(existing);
  cal->props.erase("METHOD");
  const auto mark = [](ical::Component& event, const ical::Component& from) {
    event.set("STATUS", std::string(kCancelled));
    // Without a SEQUENCE in the message the event keeps its own.
    if (const ical::Property* seq = from.prop("SEQUENCE")) event.props["SEQUENCE"] = {*seq};
  };
  for (const ical::ComponentPtr& c : cancel.children) {
    if (!isEvent(c)) continue;
    const std::string key = recurrenceKey(*c);
    bool found = false;
    for (const ical::ComponentPtr& mine : cal->children) {
      if (!isEvent(mine)) continue;
      // Cancelling the master cancels every occurrence the copy holds.
      if (key.empty() || recurrenceKey(*mine) == key) {
        mark(*mine, *c);
        found = true;
      }
    }
    // The copy may hold a weekly series as its master alone. Cancelling one week then finds no
    // event with that key, so the message's event is added as an exception, with the STATUS it
    // carries, and the other weeks stay.
    if (!found) {
      ical::ComponentPtr added = deepCopy(*c);
      cal->children.push_back(std::move(added));
    }
  }
  return cal;
}

// Turns the busy periods into a REPLY that repeats the request's UID, organizer and attendee, so
// that the asker can match it to the request. An empty UID leaves the one of FreeBusyCalendar in
// place.
ical::ComponentPtr FreeBusyReply(const std::vector<ical::BusyPeriod>& periods,
                                 const ical::TimeRange& range, ical::Instant now,
                                 const std::string& uid, const std::string& organizer,
                                 const std::string& attendee) {
  ical::ComponentPtr cal = ical::FreeBusyCalendar(periods, range, now);
  cal->set("METHOD", "REPLY");
  for (const ical::ComponentPtr& c : cal->children) {
    if (!c || c->name != "VFREEBUSY") continue;
    if (!uid.empty()) c->set("UID", uid);
    c->set("ORGANIZER", organizer);
    c->set("ATTENDEE", attendee);
  }
  return cal;
}

}  // namespace sched
