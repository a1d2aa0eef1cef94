#pragma once

#include <functional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace http {

// A plain HTTP handler: the router, the protocol handlers and the rewriters all have this shape.
using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace http
