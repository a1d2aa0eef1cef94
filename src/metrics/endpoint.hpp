#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/result.hpp"
#include "http/server.hpp"
#include "metrics/exporter.hpp"

namespace metrics {

// The metrics address: an HTTP server of its own that answers ServeMetrics, on a thread of its
// own. It asks for no credentials, so it belongs on the loopback or a private network.
class Endpoint {
 public:
  // Listens on `address` ("host:port" as server.bind_address) and starts serving; the error of
  // http::Server::listen when it cannot listen. An error that ends serving later is logged as
  // "metrics server failed: <error>"; the rest of the server goes on.
  static core::Result<std::unique_ptr<Endpoint>> Start(const std::string& address,
                                                       const Exporter& exporter);
  ~Endpoint();  // stops serving and joins the thread

  std::uint16_t port() const { return server_.port(); }

 private:
  Endpoint(const std::string& address, const Exporter& exporter);

  http::Server server_;
  std::thread thread_;
};

}  // namespace metrics
