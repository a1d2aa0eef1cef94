// The colour rewriter over a Depth 1 PROPFIND answer of one calendar with many objects, next to
// a plain copy of the same bytes (what the frame costs without any rewriting). The per-block cost
// at 1,000 and 10,000 objects shows whether the rewriting stays linear. The "Listing" pair is the
// common large answer: a collection listing its members in small blocks, none of which gets a
// colour, written by the handler in pieces of 64 KB as the DAV layer streams it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../tests/unit/rewrite/fake_backend.hpp"
#include "http/response.hpp"
#include "rewrite/rewrite.hpp"

namespace {

constexpr const char* kCollection = "/alice/calendars/work/";

// What the CalDAV handler answers: the collection with its colour properties reported missing,
// then one block per object.
std::string depth1Body(int objects) {
  std::string b =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n"
      "<D:response><D:href>/alice/calendars/work/</D:href><D:propstat><D:prop><D:resourcetype>"
      "<D:collection/><cal:calendar xmlns:cal=\"urn:ietf:params:xml:ns:caldav\"/></D:resourcetype>"
      "<D:displayname>work</D:displayname></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
      "</D:propstat><D:propstat><D:prop><A:calendar-color xmlns:A=\"http://apple.com/ns/ical/\"/>"
      "<S:getctag xmlns:S=\"http://calendarserver.org/ns/\"/></D:prop>"
      "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>\n";
  for (int i = 0; i < objects; ++i) {
    std::string id = std::to_string(1000000 + i);
    b += "<D:response><D:href>/alice/calendars/work/event-" + id +
         ".ics</D:href><D:propstat><D:prop><D:getetag>\"" + id +
         "a1b2c3d4e5f60718293a4b5c6d7e8f\"</D:getetag><D:getcontenttype>text/calendar; "
         "charset=utf-8</D:getcontenttype></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
         "</D:propstat><D:propstat><D:prop><A:calendar-color "
         "xmlns:A=\"http://apple.com/ns/ical/\"/></D:prop><D:status>HTTP/1.1 404 Not Found"
         "</D:status></D:propstat></D:response>\n";
  }
  return b + "</D:multistatus>\n";
}

constexpr std::size_t kPieceBytes = 64 * 1024;

// A collection of members answered with their etags only: one short block per member.
std::string listingBody(int members) {
  std::string b = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
  for (int i = 0; i < members; ++i) {
    std::string id = std::to_string(1000000 + i);
    b += "<D:response><D:href>/alice/calendars/work/event-" + id +
         ".ics</D:href><D:propstat><D:prop><D:getetag>\"" + id +
         "a1b2c3d4\"</D:getetag></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
         "</D:response>\n";
  }
  return b + "</D:multistatus>\n";
}

struct Fixture {
  std::string body;
  http::Handler handler;
  rewrite::testing::FakeBackend be;

  // The body in one write, or in pieces of `piece` bytes.
  Fixture(std::string answer, std::size_t piece) : body(std::move(answer)) {
    handler = [this, piece](http::ResponseWriter& w, http::Request&) {
      w.writeHeader(207);
      w.header().set("Content-Type", "application/xml; charset=\"utf-8\"");
      const std::string_view all = body;
      for (std::size_t i = 0; i < all.size(); i += piece) w.write(all.substr(i, piece));
    };
    be.color = [](const core::Context&, const std::string& href) {
      return href == kCollection ? std::string("#FF8800") : std::string();
    };
  }
};

void setCounters(benchmark::State& state, std::size_t bytes, int blocks) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["blocks"] = blocks;
  state.counters["time_per_block"] = benchmark::Counter(
      blocks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void runInjectColor(benchmark::State& state, Fixture& f, int blocks) {
  const core::Context ctx = core::Context{}.withPrincipal("/alice/");
  for (auto _ : state) {
    http::Request r;
    http::BufferedResponse w;
    rewrite::InjectColor(r, ctx, f.handler, w, f.be);
    benchmark::DoNotOptimize(w.body().data());
  }
  setCounters(state, f.body.size(), blocks);
}

// The same handler captured and copied out, with no pattern run over it.
void runPlainCopy(benchmark::State& state, Fixture& f, int blocks) {
  for (auto _ : state) {
    http::Request r;
    http::BufferedResponse capture;
    f.handler(capture, r);
    http::BufferedResponse w;
    w.header().set("Content-Length", std::to_string(capture.body().size()));
    w.writeHeader(capture.status());
    w.write(capture.body());
    benchmark::DoNotOptimize(w.body().data());
  }
  setCounters(state, f.body.size(), blocks);
}

void BM_InjectColor(benchmark::State& state) {
  const int objects = static_cast<int>(state.range(0));
  Fixture f(depth1Body(objects), std::string::npos);
  runInjectColor(state, f, objects + 1);
}

void BM_PlainCopy(benchmark::State& state) {
  const int objects = static_cast<int>(state.range(0));
  Fixture f(depth1Body(objects), std::string::npos);
  runPlainCopy(state, f, objects + 1);
}

void BM_InjectColorListing(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  Fixture f(listingBody(members), kPieceBytes);
  runInjectColor(state, f, members);
}

void BM_PlainCopyListing(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  Fixture f(listingBody(members), kPieceBytes);
  runPlainCopy(state, f, members);
}

BENCHMARK(BM_InjectColor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCopy)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InjectColorListing)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCopyListing)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Prints, after the usual table, the rewrite/copy ratio per size and the per-block cost of the
// rewrite at each size.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(isatty(fileno(stdout)) != 0 ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto blocks = run.counters.find("blocks");
      if (blocks == run.counters.end()) continue;
      // BM_InjectColor<case> pairs with BM_PlainCopy<case>; no case is the Depth 1 answer.
      const std::string& fn = run.run_name.function_name;
      const bool rewrite = fn.starts_with(kRewritePrefix);
      std::string label = fn.substr(rewrite ? kRewritePrefix.size() : kCopyPrefix.size());
      if (label.empty()) label = "Depth1";
      label += " objects=" + run.run_name.args;
      Result& res = results_[label];
      double ns = run.GetAdjustedCPUTime() * 1e3;  // the benchmarks report microseconds
      if (rewrite) {
        res.rewriteNs = ns;
      } else {
        res.copyNs = ns;
      }
      res.blocks = blocks->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nsummary (CPU time, steadier than wall time on a busy machine):\n");
    for (const auto& [label, res] : results_) {
      if (res.rewriteNs <= 0 || res.copyNs <= 0) continue;
      std::printf(
          "  %-22s rewrite %10.1f us  copy %8.1f us  ratio %6.1f  "
          "rewrite per block %7.1f ns\n",
          label.c_str(), res.rewriteNs / 1e3, res.copyNs / 1e3, res.rewriteNs / res.copyNs,
          res.rewriteNs / res.blocks);
    }
  }

 private:
  static constexpr std::string_view kRewritePrefix = "BM_InjectColor";
  static constexpr std::string_view kCopyPrefix = "BM_PlainCopy";

  struct Result {
    double rewriteNs = 0;
    double copyNs = 0;
    double blocks = 1;
  };
  std::map<std::string, Result> results_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
