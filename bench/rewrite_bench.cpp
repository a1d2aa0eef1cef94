// The colour rewriter over a Depth 1 PROPFIND answer of one calendar with many objects, next to
// a plain copy of the same bytes (what the frame costs without any rewriting). The per-block cost
// at 1,000 and 10,000 objects shows whether the rewriting stays linear.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>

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

struct Fixture {
  std::string body;
  http::Handler handler;
  rewrite::testing::FakeBackend be;

  explicit Fixture(int objects) : body(depth1Body(objects)) {
    handler = [this](http::ResponseWriter& w, http::Request&) {
      w.writeHeader(207);
      w.header().set("Content-Type", "application/xml; charset=\"utf-8\"");
      w.write(body);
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

void BM_InjectColor(benchmark::State& state) {
  const int objects = static_cast<int>(state.range(0));
  Fixture f(objects);
  const core::Context ctx = core::Context{}.withPrincipal("/alice/");
  for (auto _ : state) {
    http::Request r;
    http::BufferedResponse w;
    rewrite::InjectColor(r, ctx, f.handler, w, f.be);
    benchmark::DoNotOptimize(w.body().data());
  }
  setCounters(state, f.body.size(), objects + 1);
}

// The same handler captured and copied out, with no pattern run over it.
void BM_PlainCopy(benchmark::State& state) {
  const int objects = static_cast<int>(state.range(0));
  Fixture f(objects);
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
  setCounters(state, f.body.size(), objects + 1);
}

BENCHMARK(BM_InjectColor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainCopy)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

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
      Result& res = results_[run.run_name.args];
      double ns = run.GetAdjustedCPUTime() * 1e3;  // the benchmarks report microseconds
      if (run.run_name.function_name == "BM_InjectColor") {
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
    for (const auto& [args, res] : results_) {
      if (res.rewriteNs <= 0 || res.copyNs <= 0) continue;
      std::printf(
          "  objects=%-6s rewrite %10.1f us  copy %8.1f us  ratio %6.1f  "
          "rewrite per block %7.1f ns\n",
          args.c_str(), res.rewriteNs / 1e3, res.copyNs / 1e3, res.rewriteNs / res.copyNs,
          res.rewriteNs / res.blocks);
    }
  }

 private:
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
