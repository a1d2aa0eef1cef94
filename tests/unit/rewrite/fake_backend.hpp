/*
 * Lets a test answer the rewriters' lookups without a real backend: each override forwards to a
 * std::function field that the test may replace. A lookup left alone yields an empty string, so a
 * test sets just the answers it depends on. The handler factory supplies the other input of a
 * rewriter, the wrapped handler.
 */
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "core/context.hpp"
#include "core/result.hpp"
#include "http/handler.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "rewrite/rewrite.hpp"

namespace rewrite::testing {

// The lookups of the rewriters, answered by lambdas.
class FakeBackend final : public Lookup {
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
};

// A handler that answers with a fixed status (0: none set) and body.
inline http::Handler fixedHandler(int status, std::string body) {
  // The closure owns the body and only reads it, so one handler can be called repeatedly. With
  // status 0 writeHeader is not called at all, which leaves the status to the writer.
  return [status, body = std::move(body)](http::ResponseWriter& w, http::Request&) {
    if (status != 0) w.writeHeader(status);
    w.write(body);
  };
}

}  // namespace rewrite::testing
