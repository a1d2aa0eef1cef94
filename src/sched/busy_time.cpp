/*
 * Answers a free-busy request made to a scheduling outbox with one BusyAnswer per ATTENDEE. The
 * checks go from the outbox path over METHOD and ORGANIZER to the time range, and the first that
 * fails ends the call before any calendar is read. Then each attendee is looked up in one
 * directory, and the busy times of their opaque calendars become a reply.
 */
#include <chrono>

#include "core/logger.hpp"
#include "core/path.hpp"
#include "ical/names.hpp"
#include "ical/time.hpp"
#include "sched/itip.hpp"
#include "sched/rules.hpp"
#include "sched/service.hpp"

namespace sched {

namespace {

constexpr std::string_view kNsCalDav = "urn:ietf:params:xml:ns:caldav";
constexpr std::string_view kSuccess = "2.0;Success";
constexpr std::string_view kUnknownUser = "3.7;Invalid calendar user";

// RFC 6638 3.2.4.1: a message that is no busy-time request.
tl::unexpected<core::Error> notARequest(std::string message) {
  return core::conditionError(403, {std::string(kNsCalDav), "valid-scheduling-message", ""},
                              std::move(message));
}

}  // namespace

core::Result<std::vector<BusyAnswer>> Service::scheduleRequest(
    const core::Context& ctx, const std::string& userName, const std::string& path,
    const ical::Component& request) const {
  core::LogOperation("[user: %s] ScheduleRequest %s", core::EscapeForLog(userName),
                     core::EscapeForLog(path));
  if (userName.empty() || core::WithTrailingSlash(path) != box(userName, config::kOutboxId)) {
    return core::statusError(403, "only the owner's scheduling outbox takes requests");
  }
  // Points into `request`, so it is good for this call only. With several VFREEBUSY children the
  // last one counts.
  const ical::Component* fb = nullptr;
  for (const ical::ComponentPtr& c : request.children) {
    if (c && c->name == "VFREEBUSY") fb = c.get();
  }
  if (!ical::EqualsIgnoreCase(request.value("METHOD"), "REQUEST") || fb == nullptr)
    return notARequest("only a VFREEBUSY REQUEST can be sent");
  const std::string me = addressOf(userName);
  if (NormalizeAddress(fb->value("ORGANIZER")) != me)
    return core::statusError(403, "the ORGANIZER must be the outbox's owner");
  ical::TimeRange range;
  if (const ical::Property* start = fb->prop("DTSTART")) range.start = ical::PropertyTime(*start);
  if (const ical::Property* end = fb->prop("DTEND")) range.end = ical::PropertyTime(*end);
  // The null tests come first because the comparison dereferences both ends. An empty range is
  // refused too: 10:00 to 10:00 fails, 10:00 to 10:01 passes.
  if (!range.start || !range.end || *range.end <= *range.start)
    return notARequest("the request needs a DTSTART before its DTEND");

  // `who` in the loop points into this directory, so it is held until the loop is done.
  const auto dir = directory_();
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::vector<BusyAnswer> out;
  auto list = fb->props.find("ATTENDEE");
  if (list == fb->props.end()) return out;
  for (const ical::Property& attendee : list->second) {
    BusyAnswer answer;
    answer.recipient = attendee.value;
    const acl::Attendee* who = dir->userByAddress(NormalizeAddress(attendee.value));
    // An unknown address gets a status of its own and no calendar, so the other attendees are
    // still answered.
    if (who == nullptr) {
      answer.requestStatus = kUnknownUser;
      out.push_back(std::move(answer));
      continue;
    }
    const std::string home = acl::Directory::CalendarHome(settings_.basePath, who->name);
    std::vector<std::string> opaque;
    for (const std::string& calendar : dir->calendarPaths()) {
      if (calendar.starts_with(home) && !dir->isTransparent(calendar)) opaque.push_back(calendar);
    }
    auto busy = calendars_->busyTime(ctx, who->name, opaque, range);
    // A failed read ends the whole request, and the answers gathered so far are dropped.
    if (!busy) return core::fail(std::move(busy).error());
    answer.requestStatus = kSuccess;
    answer.calendar =
        FreeBusyReply(*busy, range, now, fb->value("UID"), "mailto:" + me, attendee.value);
    out.push_back(std::move(answer));
  }
  return out;
}

}  // namespace sched
