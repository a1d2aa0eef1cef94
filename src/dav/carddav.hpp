#pragma once

#include <string>

#include "dav/backend.hpp"
#include "dav/limits.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace dav {

// The CardDAV protocol handler (RFC 4918, 6352) over an AddressBookBackend; paths are
// classified like the CalDAV handler's. A PUT body past `limits` is refused (403
// valid-address-data).
class CardDAVHandler {
 public:
  CardDAVHandler(const AddressBookBackend& backend, std::string basePath, ObjectLimits limits = {});
  void serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  const AddressBookBackend& be_;
  std::string basePath_;
  ObjectLimits limits_;
};

}  // namespace dav
