#pragma once

#include <string>

#include "dav/backend.hpp"
#include "dav/limits.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace dav {

// The CalDAV protocol handler (RFC 4918, 4791, 5397, 6764) over a CalendarBackend. Paths are
// classified by their number of segments after `basePath`: 0 root, 1 principal, 2 home set,
// 3 collection, 4 object. The request's ctx carries the principal. With `books`, a Depth 1
// PROPFIND of the principal lists the address book home beside the calendar home. A PUT body
// past `limits` is refused (403 valid-calendar-object-resource).
class CalDAVHandler {
 public:
  CalDAVHandler(const CalendarBackend& backend, std::string basePath,
                const AddressBookBackend* books = nullptr, ObjectLimits limits = {});
  void serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  const CalendarBackend& be_;
  std::string basePath_;
  const AddressBookBackend* books_;
  ObjectLimits limits_;
};

}  // namespace dav
