#include "metrics/endpoint.hpp"

#include "core/logger.hpp"
#include "metrics/handler.hpp"

namespace metrics {

namespace {

// A scraper or two and an operator's curl: small limits do. Idle connections give their place
// to new ones and are closed soon, so that connections left open cannot keep a scrape out.
constexpr std::int64_t kMaxRequestBytes = 65536;
constexpr int kMaxConnections = 16;
constexpr std::chrono::seconds kIdleTimeout{5};
constexpr std::chrono::seconds kReadTimeout{10};

http::ServerOptions optionsFor(const std::string& address) {
  http::ServerOptions o;
  o.bindAddress = address;
  o.maxRequestBytes = kMaxRequestBytes;
  o.maxBufferedBytes = kMaxConnections * kMaxRequestBytes;
  o.maxConnections = kMaxConnections;
  o.maxConnectionsPerAddress = kMaxConnections;
  o.reclaimIdle = true;
  o.idleTimeout = kIdleTimeout;
  o.readTimeout = kReadTimeout;
  o.ioThreads = 1;
  o.workerThreads = 2;
  return o;
}

}  // namespace

Endpoint::Endpoint(const std::string& address, const Exporter& exporter)
    : server_(optionsFor(address), [&exporter](http::ResponseWriter& w, http::Request& r) {
        ServeMetrics(w, r, exporter);
      }) {}

core::Result<std::unique_ptr<Endpoint>> Endpoint::Start(const std::string& address,
                                                        const Exporter& exporter) {
  std::unique_ptr<Endpoint> e(new Endpoint(address, exporter));
  if (auto listening = e->server_.listen(); !listening)
    return core::fail(std::move(listening).error());
  // The heap object keeps its address when the unique_ptr moves to the caller, so the thread's
  // pointer stays valid.
  Endpoint* self = e.get();
  e->thread_ = std::thread([self] {
    if (auto served = self->server_.run(); !served)
      core::Logf("metrics server failed: %v", served.error());
  });
  return e;
}

Endpoint::~Endpoint() {
  // Stopping comes first, since join waits for run to return; after a failed listen there is no
  // thread to join.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace metrics
