/*
 * Joins the scheduling service to this backend's calendars. startScheduling builds the service and
 * hands it an adapter, through which the service stores deliveries and reads busy times. The other
 * methods pass their calls on to the service and repack what it returns in the types of the dav
 * layer. They use the service directly, so startScheduling has to run before them.
 */
#include "backend/db.hpp"
#include "ical/ical.hpp"
#include "store/etag.hpp"
#include "view/freebusy.hpp"

namespace backend {

// Deliveries store into any user's calendar, opened as the server's own.
class DBBackend::Calendars final : public sched::Calendars {
 public:
  explicit Calendars(const DBBackend& b) : b_(b) {}

  core::Result<store::PutResult> put(const std::string& parent, const std::string& path,
                                     const ical::Component& cal, const store::WriteConditions& when,
                                     bool withUid, const std::vector<store::OutboxJob>& jobs,
                                     store::ScheduleTag tag) const override {
    auto opened = b_.openCalendar("", parent, view::Need::Answer);
    if (!opened) return core::fail(std::move(opened).error());
    // openCalendar returns a variant, so the kind is checked before anything is written.
    if (!std::holds_alternative<view::CalendarView>(*opened)) {
      return core::plainError("deliveries go into calendars only");
    }
    // The entity tag is computed from the very text that is stored, so the two always belong
    // together.
    auto text = ical::WriteCalendar(cal);
    if (!text) return core::fail(std::move(text).error());
    return b_.writer().put(*opened, path, cal, *text, store::EntityTag(*text), when, jobs, withUid,
                           tag);
  }

  core::Result<std::vector<ical::BusyPeriod>> busyTime(
      const core::Context& ctx, const std::string& userName, const std::vector<std::string>& paths,
      const ical::TimeRange& range) const override {
    // Reads as userName instead of the principal in ctx: with prefix "/dav" and user "ann" the
    // principal becomes "/dav/ann/".
    const core::Context as = ctx.withPrincipal(b_.prefix + "/" + userName + "/");
    std::vector<view::Item> listed;
    view::Listing listing;
    listing.bounds.range = range;
    for (const std::string& path : paths) {
      // Items of all paths gather in one list, so the periods are worked out across calendars; one
      // failing path fails the whole answer.
      auto some = b_.eachCalendarItem(
          as, path, listing, [&](view::Item&& item) { listed.push_back(std::move(item)); });
      if (!some) return core::fail(std::move(some).error());
    }
    return view::BusyPeriodsOf(listed, range, userName);
  }

 private:
  // Not owned: the backend must outlive the service that holds this adapter.
  const DBBackend& b_;
};

void DBBackend::startScheduling(const config::Config& cfg) {
  // The directory is passed as a function, so the service can ask for the present one; a pointer
  // taken here would miss later reloads.
  scheduling_ = std::make_unique<sched::Service>(
      pool, [this] { return directory(); }, std::make_unique<Calendars>(*this),
      sched::Service::Settings{prefix, cfg.Server.EmailDomain, cfg.Server.PublicURL, cfg.SMTP});
}

core::Result<std::vector<dav::CalendarBackend::ScheduleAnswer>> DBBackend::ScheduleRequest(
    const core::Context& ctx, const std::string& path, const ical::Component& request) const {
  auto answers = scheduling_->scheduleRequest(ctx, getUsername(ctx), path, request);
  if (!answers) return core::fail(std::move(answers).error());
  std::vector<ScheduleAnswer> out;
  for (sched::BusyAnswer& a : *answers)
    out.push_back({std::move(a.recipient), std::move(a.requestStatus), std::move(a.calendar)});
  return out;
}

core::Result<std::vector<dav::PrincipalEntry>> DBBackend::ListPrincipals(
    const core::Context&) const {
  std::vector<dav::PrincipalEntry> out;
  for (sched::Principal& p : scheduling_->principals())
    out.push_back({std::move(p.path), std::move(p.name), std::move(p.addresses)});
  return out;
}

core::Result<void> DBBackend::removeExpiredMessages(int keepDays) const {
  return scheduling_->removeExpiredMessages(keepDays);
}

}  // namespace backend
