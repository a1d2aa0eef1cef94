#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/access_log.hpp"
#include "app/idle_trim.hpp"
#include "app/reload_signal.hpp"
#include "app/router.hpp"
#include "app/stop_signals.hpp"
#include "backend/db.hpp"
#include "config/config.hpp"
#include "core/logger.hpp"
#include "core/url.hpp"
#include "dav/caldav.hpp"
#include "dav/carddav.hpp"
#include "http/limits.hpp"
#include "http/server.hpp"
#include "metrics/endpoint.hpp"
#include "metrics/exporter.hpp"
#include "pg/read_pool.hpp"
#include "rewrite/rewrite.hpp"
#include "setup/configuration.hpp"
#include "web/account.hpp"
#include "web/feed.hpp"
#include "web/health.hpp"
#include "web/respond.hpp"

namespace {

constexpr const char* kDefaultConfigPath = "config.yaml";
// Descriptors kept back from client connections besides the database pool's: the listener,
// the configuration and time zone files, password commands, the mail connection.
constexpr int kReservedDescriptors = 64;
// How long a stop waits for the requests in progress.
constexpr std::chrono::seconds kStopGrace{10};
// How long the server is quiet after answers before their memory goes back to the system.
constexpr std::chrono::milliseconds kTrimAfterQuiet{1000};

// What the command line asks for: "--version" alone, "--check -c PATH" exactly, or serving.
enum class Mode { Serve, Version, Check };

Mode modeOf(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") return Mode::Version;
  if (argc == 4 && std::string(argv[1]) == "--check" && std::string(argv[2]) == "-c")
    return Mode::Check;
  return Mode::Serve;
}

// "-c PATH" is taken only when it is the whole command line (or follows "--check").
std::string configPath(int argc, char** argv, Mode mode) {
  if (mode == Mode::Check) return argv[3];
  if (argc == 3 && std::string(argv[1]) == "-c") return argv[2];
  return kDefaultConfigPath;
}

// Ends without running static destructors: the outbox workers the backend started may still be
// in libpq and its libraries, whose state those destructors would tear down under them.
[[noreturn]] void die(const std::string& message) {
  core::LogLine(message);
  std::fflush(stdout);
  std::_Exit(1);
}

// Answers build long buffers (a listing's pages, a feed's pieces) on many threads at once.
// Under the allocator's adaptive threshold such a buffer comes from its thread's heap once the
// first one was freed, and the heap keeps that memory after the burst; with a fixed threshold
// each is mapped from the system and given back as soon as it is freed.
void mapLongBuffers() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

// Gives the memory that reading and copying a configuration took back to the system.
void giveBackMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// From here on only the settings of `cfg` are read: its lists live on in the backend's
// directory.
void releaseStartupMemory(config::Config& cfg) {
  cfg.Users = {};
  cfg.Calendars = {};
  cfg.AddressBooks = {};
  cfg.Aggregates = {};
  giveBackMemory();
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away mid-answer must not end the process, nor a SIGHUP before the server
  // takes it to reload.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);

  const Mode mode = modeOf(argc, argv);
  if (mode == Mode::Version) {
    std::printf("velmorin %s\n", VELMORIN_VERSION);
    return 0;
  }

  const std::string path = configPath(argc, argv, mode);
  auto cfg = config::Load(path);
  if (!cfg) die(core::Sprintf("failed to load config: %v", cfg.error()));
  if (mode == Mode::Check) {
    // Warnings are listed and leave the exit status 0.
    for (const std::string& w : cfg->Warnings) std::printf("WARNING: %s\n", w.c_str());
    if (auto checked = setup::CheckConfiguration(*cfg); !checked)
      die(core::Sprintf("failed to initialize database backend: %v", checked.error()));
    std::printf("configuration OK\n");
    return 0;
  }
  for (const std::string& w : cfg->Warnings) core::Logf("WARNING: %s", w);
  core::SetLogLevel(cfg->Server.LogLevel);
  mapLongBuffers();

  auto be = backend::NewDBBackend(core::Context::Background(), *cfg);
  if (!be) die(core::Sprintf("failed to initialize database backend: %v", be.error()));
  backend::DBBackend& db = **be;
  releaseStartupMemory(*cfg);

  const std::string base = cfg->Server.BasePath();
  const dav::ObjectLimits limits{cfg->Server.MaxObjectProperties, cfg->Server.MaxObjectComponents};
  dav::CalDAVHandler caldav(db, base, &db, limits);
  dav::CardDAVHandler carddav(db, base, limits);
  const web::PublicFeed feed(db, cfg->Feeds.MaxAgeSeconds, VELMORIN_VERSION);
  const web::HealthHandler health(db);
  const web::RespondHandler respond(
      db, web::RespondSettings{base, cfg->Server.EmailDomain, cfg->Server.PublicURL});
  const web::AccountHandler account(db, web::AccountSettings{base, cfg->Server.EmailDomain});

  // With database.read_url, reads go to a standby where it has what they must see: feeds, and
  // the reads of a user whose writes it has replayed; a write tells the read pool how far the
  // primary's WAL went.
  pg::ReadPool* reads = db.Reads();
  const auto readRouted = [reads, &db](http::Handler h) -> http::Handler {
    if (reads == nullptr) return h;
    return [reads, &db, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
      const std::string who = r.verifiedUser.value_or("");
      if (r.method == "GET" || r.method == "HEAD" || r.method == "PROPFIND" ||
          r.method == "REPORT" || r.method == "OPTIONS") {
        const pg::ReadScope scope(reads, who);
        h(w, r);
        return;
      }
      reads->writing(who);
      h(w, r);
      reads->wrote(who, db.WalPosition());
    };
  };

  app::RouteTargets targets;
  targets.verifyUser = [&db](const core::Context& ctx, const std::string& u, const std::string& p) {
    return db.VerifyUser(ctx, u, p);
  };
  targets.publicFeed =
      readRouted([&feed](http::ResponseWriter& w, http::Request& r) { feed.serve(w, r); });
  targets.respond = [&respond](http::ResponseWriter& w, http::Request& r) { respond.serve(w, r); };
  targets.health = [&health](http::ResponseWriter& w, http::Request& r) { health.serve(w, r); };
  targets.account = [&account](http::ResponseWriter& w, http::Request& r) { account.serve(w, r); };
  targets.caldav =
      readRouted([&caldav](http::ResponseWriter& w, http::Request& r) { caldav.serve(w, r); });
  targets.carddav =
      readRouted([&carddav](http::ResponseWriter& w, http::Request& r) { carddav.serve(w, r); });
  targets.injectColor = [&db](http::Request& r, const core::Context& ctx, const http::Handler& h,
                              http::ResponseWriter& w) { rewrite::InjectColor(r, ctx, h, w, db); };
  targets.discovery = [&db](http::Request& r, const core::Context& ctx, const http::Handler& h,
                            http::ResponseWriter& w) {
    rewrite::HandleDiscoveryPropfind(r, ctx, h, w, db);
  };

  app::Router router(*cfg, core::ParseUrl(cfg->Server.PublicURL), std::move(targets));

  http::ServerOptions opts;
  opts.bindAddress = cfg->Server.BindAddress;
  opts.maxRequestBytes = cfg->Server.MaxRequestBytes;
  opts.maxBufferedBytes = cfg->Server.MaxBufferedBytes;
  const http::ConnectionLimits connectionLimits = http::DeriveConnectionLimits(
      cfg->Server.MaxConnections, cfg->Server.MaxConnectionsPerAddress, http::DescriptorLimit(),
      kReservedDescriptors + cfg->Database.MaxConnections);
  opts.maxConnections = connectionLimits.total;
  opts.maxConnectionsPerAddress = connectionLimits.perAddress;
  opts.idleTimeout = std::chrono::seconds(cfg->Server.IdleTimeoutSeconds);
  opts.minBodyRate = static_cast<std::uint64_t>(cfg->Server.MinBodyRate);
  opts.workerThreads = std::max(16, cfg->Database.MaxConnections);
  // Bodies of requests that the router would refuse are never read.
  opts.headCheck = [&router](http::ResponseWriter& w, http::Request& r) {
    return router.checkHead(w, r);
  };
  std::unique_ptr<metrics::Exporter> exporter;
  std::unique_ptr<metrics::Endpoint> metricsEndpoint;
  if (!cfg->Server.MetricsAddress.empty()) {
    exporter = std::make_unique<metrics::Exporter>([&db] { return db.ReadStats(); });
    auto started = metrics::Endpoint::Start(cfg->Server.MetricsAddress, *exporter);
    if (!started) die(core::Sprintf("metrics server failed: %v", started.error()));
    metricsEndpoint = std::move(*started);
  }
  const bool accessLog = cfg->Server.AccessLog;
  // A second without answers after a burst gives what the burst freed back to the system.
  app::IdleTrim idleTrim(kTrimAfterQuiet);
  opts.onAnswered = [accessLog, e = exporter.get(), &idleTrim](const http::Answered& a) {
    idleTrim.answered();
    if (accessLog) app::LogAccess(a);
    if (e) e->Observe(a);
  };
  http::Server server(
      opts, [&router](http::ResponseWriter& w, http::Request& r) { router.routeRequest(w, r); });

  std::printf("Starting CalDAV/CardDAV server on %s...\n", cfg->Server.BindAddress.c_str());
  std::fflush(stdout);

  // SIGTERM or SIGINT stops in order; a second one while that is under way ends at once.
  app::StopSignals signals([](const std::string& name) {
    die(core::Sprintf("received %s again: exiting at once", name));
  });
  // SIGHUP (systemctl reload) reads the configuration file again.
  auto reloads = std::make_unique<app::ReloadSignal>([&db, &path] {
    (void)db.Reload(path);
    giveBackMemory();
  });
  if (auto listening = server.listen(); !listening)
    die(core::Sprintf("server failed: %v", listening.error()));
  std::thread serving([&server] {
    auto served = server.run();
    if (!served) die(core::Sprintf("server failed: %v", served.error()));
  });

  const std::string received = signals.wait();
  core::Logf("received %s: stopping; no new connections, up to %d s for the requests in progress",
             received, kStopGrace.count());
  const std::size_t unfinished = server.shutdown(kStopGrace);
  serving.join();
  // Their handlers may still use the backend.
  if (unfinished > 0) die(core::Sprintf("stopped with %d requests unfinished", unfinished));
  // Scrapes read the backend: they end first.
  metricsEndpoint.reset();
  // A reload under way ends first.
  reloads.reset();
  // The outbox workers finish the job at hand and take no new one (the outbox keeps the rest for
  // the next start); then the pool closes.
  be->reset();
  core::LogLine("stopped");
  return 0;
}
