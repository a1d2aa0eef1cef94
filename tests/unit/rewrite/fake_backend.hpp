#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/result.hpp"
#include "dav/backend.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace rewrite::testing {

// The few backend operations the rewriters call, answered by lambdas; everything else fails.
class FakeBackend final : public dav::CalendarBackend, public dav::AddressBookBackend {
 public:
  using ColorFn = std::function<std::string(const core::Context&, const std::string&)>;
  using HomeFn = std::function<core::Result<std::string>(const core::Context&)>;

  ColorFn color = [](const core::Context&, const std::string&) { return std::string(); };
  HomeFn calendarHome = [](const core::Context&) { return core::Result<std::string>(""); };
  HomeFn addressBookHome = [](const core::Context&) { return core::Result<std::string>(""); };

  std::string GetColor(const core::Context& ctx, const std::string& href) const override {
    return color(ctx, href);
  }
  core::Result<std::string> CalendarHomeSetPath(const core::Context& ctx) const override {
    return calendarHome(ctx);
  }
  core::Result<std::string> AddressBookHomeSetPath(const core::Context& ctx) const override {
    return addressBookHome(ctx);
  }

  core::Result<std::string> CurrentUserPrincipal(const core::Context&) const override {
    return unused();
  }
  core::Result<std::vector<dav::CalendarCollection>> ListCalendars(
      const core::Context&) const override {
    return unused();
  }
  core::Result<dav::CalendarCollection> GetCalendar(const core::Context&,
                                                    const std::string&) const override {
    return unused();
  }
  core::Result<void> CreateCalendar(const core::Context&,
                                    const dav::CalendarCollection&) const override {
    return unused();
  }
  core::Result<std::vector<dav::CalendarResource>> ListCalendarObjects(
      const core::Context&, const std::string&, const dav::DataRequest&) const override {
    return unused();
  }
  core::Result<dav::CalendarResource> GetCalendarObject(const core::Context&, const std::string&,
                                                        const dav::DataRequest&) const override {
    return unused();
  }
  core::Result<std::vector<dav::CalendarResource>> QueryCalendarObjects(
      const core::Context&, const std::string&, const dav::CalendarQuery&) const override {
    return unused();
  }
  core::Result<dav::CalendarResource> PutCalendarObject(const core::Context&, const std::string&,
                                                        const ical::ComponentPtr&,
                                                        const dav::Preconditions&) const override {
    return unused();
  }
  core::Result<void> DeleteCalendarObject(const core::Context&, const std::string&,
                                          const dav::Preconditions&) const override {
    return unused();
  }
  core::Result<std::vector<dav::AddressBookCollection>> ListAddressBooks(
      const core::Context&) const override {
    return unused();
  }
  core::Result<dav::AddressBookCollection> GetAddressBook(const core::Context&,
                                                          const std::string&) const override {
    return unused();
  }
  core::Result<void> CreateAddressBook(const core::Context&,
                                       const dav::AddressBookCollection&) const override {
    return unused();
  }
  core::Result<void> DeleteAddressBook(const core::Context&, const std::string&) const override {
    return unused();
  }
  core::Result<std::vector<dav::ContactResource>> ListAddressObjects(
      const core::Context&, const std::string&, const dav::DataRequest&) const override {
    return unused();
  }
  core::Result<dav::ContactResource> GetAddressObject(const core::Context&, const std::string&,
                                                      const dav::DataRequest&) const override {
    return unused();
  }
  core::Result<std::vector<dav::ContactResource>> QueryAddressObjects(
      const core::Context&, const std::string&, const dav::AddressBookQuery&) const override {
    return unused();
  }
  core::Result<dav::ContactResource> PutAddressObject(const core::Context&, const std::string&,
                                                      const ical::ComponentPtr&,
                                                      const dav::Preconditions&) const override {
    return unused();
  }
  core::Result<void> DeleteAddressObject(const core::Context&, const std::string&,
                                         const dav::Preconditions&) const override {
    return unused();
  }

 private:
  static tl::unexpected<core::Error> unused() {
    return core::plainError("not used by the rewriters");
  }
};

// A handler that answers with a fixed status (0: none set) and body.
inline http::Handler fixedHandler(int status, std::string body) {
  return [status, body = std::move(body)](http::ResponseWriter& w, http::Request&) {
    if (status != 0) w.writeHeader(status);
    w.write(body);
  };
}

}  // namespace rewrite::testing
