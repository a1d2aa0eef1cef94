#include "backend/db.hpp"
#include "ical/ical.hpp"
#include "store/etag.hpp"
#include "view/object_index.hpp"

namespace backend {

// Deliveries store into any user's calendar, opened as the server's own.
class DBBackend::Calendars final : public sched::Calendars {
 public:
  explicit Calendars(const DBBackend& b) : b_(b) {}

  core::Result<store::PutResult> put(const std::string& parent, const std::string& path,
                                     const ical::Component& cal, const store::WriteConditions& when,
                                     bool withUid) const override {
    auto opened = b_.openCalendar("", parent, view::Need::Answer);
    if (!opened) return core::fail(std::move(opened).error());
    const auto* target = std::get_if<view::CalendarView>(&*opened);
    if (target == nullptr) return core::plainError("deliveries go into calendars only");
    auto text = ical::WriteCalendar(cal);
    if (!text) return core::fail(std::move(text).error());
    store::ObjectIndex index = view::CalendarObjectIndex(cal);
    if (!withUid) index.uid.clear();
    const bool readerSees = b_.privacy.shown(index.readerClass);
    return store::ObjectTable::CalendarObjects().put(
        *b_.pool, target->id, path, *text, store::EntityTag(*text), index, readerSees, when);
  }

 private:
  const DBBackend& b_;
};

void DBBackend::startScheduling(const config::Config& cfg) {
  scheduling_ = std::make_unique<sched::Service>(
      pool, [this] { return directory(); }, std::make_unique<Calendars>(*this),
      sched::Service::Settings{prefix, cfg.Server.EmailDomain, cfg.Server.PublicURL, cfg.SMTP});
}

core::Result<void> DBBackend::removeExpiredMessages(int keepDays) const {
  return scheduling_->removeExpiredMessages(keepDays);
}

}  // namespace backend
