/*
 * Answers a busy-time request sent to a user's scheduling outbox. The request is checked first:
 * the outbox must be the caller's own, the content a VFREEBUSY REQUEST, the organizer the caller,
 * and the time range not empty. Then each ATTENDEE is looked up, their calendars are read under
 * their own principal, and the items found become one reply. An unknown attendee only gets a
 * status of their own, while a failed read ends the whole request.
 */
#include <chrono>

#include "backend/db.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "dav/names.hpp"
#include "ical/names.hpp"
#include "ical/time.hpp"
#include "sched/itip.hpp"
#include "sched/rules.hpp"
#include "view/freebusy.hpp"

namespace backend {

namespace {

constexpr std::string_view kSuccess = "2.0;Success";
constexpr std::string_view kUnknownUser = "3.7;Invalid calendar user";

// RFC 6638 3.2.4.1: a message that is no busy-time request.
tl::unexpected<core::Error> notARequest(std::string message) {
  return core::conditionError(403, {std::string(dav::kNsCalDav), "valid-scheduling-message", ""},
                              std::move(message));
}

}  // namespace

core::Result<std::vector<dav::CalendarBackend::ScheduleAnswer>> DBBackend::ScheduleRequest(
    const core::Context& ctx, const std::string& path, const ical::Component& request) const {
  const std::string userName = getUsername(ctx);
  core::LogOperation("[user: %s] ScheduleRequest %s", core::EscapeForLog(userName),
                     core::EscapeForLog(path));
  // The trailing slash is added before comparing, so the outbox path is accepted with or without
  // it.
  if (userName.empty() ||
      core::WithTrailingSlash(path) != schedulingBox(userName, config::kOutboxId)) {
    return core::statusError(403, "only the owner's scheduling outbox takes requests");
  }
  const ical::Component* fb = nullptr;
  // With several VFREEBUSY components the last one counts.
  for (const ical::ComponentPtr& c : request.children) {
    if (c && c->name == "VFREEBUSY") fb = c.get();
  }
  if (!ical::EqualsIgnoreCase(request.value("METHOD"), "REQUEST") || fb == nullptr)
    return notARequest("only a VFREEBUSY REQUEST can be sent");
  const std::string me = addressOf(userName);
  // Only the ORGANIZER is normalized here, so addressOf has to give an address already in that
  // form.
  if (sched::NormalizeAddress(fb->value("ORGANIZER")) != me)
    return core::statusError(403, "the ORGANIZER must be the outbox's owner");
  ical::TimeRange range;
  if (const ical::Property* start = fb->prop("DTSTART")) range.start = ical::PropertyTime(*start);
  if (const ical::Property* end = fb->prop("DTEND")) range.end = ical::PropertyTime(*end);
  // An empty span is refused as well: 09:00 to 09:00 fails just as a missing end does.
  if (!range.start || !range.end || *range.end <= *range.start)
    return notARequest("the request needs a DTSTART before its DTEND");

  const auto dir = directory();
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::vector<ScheduleAnswer> out;
  auto list = fb->props.find("ATTENDEE");
  // A request without attendees succeeds with no answers.
  if (list == fb->props.end()) return out;
  for (const ical::Property& attendee : list->second) {
    ScheduleAnswer answer;
    // The address goes back as it was sent; the normalized form serves only the lookup.
    answer.recipient = attendee.value;
    const acl::Attendee* who = dir->userByAddress(sched::NormalizeAddress(attendee.value));
    if (who == nullptr) {
      answer.requestStatus = kUnknownUser;
      out.push_back(std::move(answer));
      continue;
    }
    // Read as the recipient reads their own calendars: whole, every item in its place.
    const core::Context as = ctx.withPrincipal(prefix + "/" + who->name + "/");
    const std::string home = acl::Directory::CalendarHome(prefix, who->name);
    std::vector<view::Item> listed;
    view::Listing listing;
    listing.bounds.range = range;
    for (const std::string& calendar : dir->calendarPaths()) {
      if (!calendar.starts_with(home) || dir->isTransparent(calendar)) continue;
      // Items of all the chosen calendars gather in one list, so the busy periods are worked out
      // over them together.
      auto some = eachCalendarItem(as, calendar, listing,
                                   [&](view::Item&& item) { listed.push_back(std::move(item)); });
      // Giving up here keeps an attendee from being reported free on the strength of a partial
      // read.
      if (!some) return core::fail(std::move(some).error());
    }
    auto busy = view::BusyPeriodsOf(listed, range, who->name);
    if (!busy) return core::fail(std::move(busy).error());
    answer.requestStatus = kSuccess;
    answer.calendar =
        sched::FreeBusyReply(*busy, range, now, fb->value("UID"), "mailto:" + me, attendee.value);
    out.push_back(std::move(answer));
  }
  return out;
}

}  // namespace backend
