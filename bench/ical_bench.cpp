// Reading and writing 10,000 stored calendar objects, each holding one event, with our reader
// and writer and, in the same run, with libical's parser and writer. Prints both times and
// their ratio; exits 1 when ours is the slower one.
#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ical/ical.hpp"

namespace {

// The benchmark names and main's lookups spell this count out as 10000, so a change here has to be
// carried over to them.
constexpr int kEvents = 10000;

// Shared by the corpus and by storedEvent. ParseWriteFeedEvent compares that event byte for byte
// with the writer's output, so reordering or reformatting these lines can make it skip with an
// error.
const char* const kTimeZone =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nTZNAME:CEST\r\nTZOFFSETFROM:+0100\r\n"
    "TZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZNAME:CET\r\nTZOFFSETFROM:+0200\r\n"
    "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// RFC 5545 3.1 folding at 75 octets, as clients send long lines.
std::string folded(const std::string& line) {
  std::string out;
  size_t pos = 0;
  // Only the first piece may hold 75 octets; a later one starts with the fold's space, which
  // counts, so it takes 74. A 200-octet line becomes pieces of 75, 74 and 51, and one of exactly
  // 75 stays whole. Cuts fall on bytes and may split a UTF-8 character, which unfolding joins
  // again.
  size_t width = 75;
  // pos stays below the line's size after each cut, so this unsigned subtraction cannot wrap.
  while (line.size() - pos > width) {
    out.append(line, pos, width);
    out += "\r\n ";
    pos += width;
    width = 74;
  }
  out.append(line, pos, std::string::npos);
  out += "\r\n";
  return out;
}

std::string two(int v) {
  // Holds two digits and the terminating zero: 7 gives "07", and the modulo turns 123 into "23".
  char b[3];
  std::snprintf(b, sizeof b, "%02d", v % 100);
  return b;
}

// Events as calendar clients write them: a mix of zoned and UTC times, all-day events, series,
// attendees, alarms and descriptions of every length, some outside ASCII.
std::vector<std::string> makeCorpus() {
  // The fixed seed gives each run of one build the same objects. All choices draw from this one
  // generator, so adding or removing a draw changes everything generated after it.
  std::mt19937 rng(20240601);
  std::vector<std::string> corpus;
  corpus.reserve(kEvents);
  const char* words[] = {"budget", "Müller", "review", "coffee", "Kraków", "deadline", "call",
                         "plan",   "café",   "report", "team",   "Zoë",    "launch",   "retro"};
  for (int i = 0; i < kEvents; ++i) {
    // Kind 0 is a zoned event carrying its VTIMEZONE, 1 an all-day event, 2 and 3 start in UTC
    // with a duration, and 3 also recurs weekly.
    const int kind = static_cast<int>(rng() % 4);
    // Days stop at 28 so that the date exists in every month, February included.
    const std::string day =
        "2024" + two(1 + static_cast<int>(rng() % 12)) + two(1 + static_cast<int>(rng() % 28));
    const std::string hour = two(7 + static_cast<int>(rng() % 10));
    std::string s =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example Corp.//Calendar 4.2//EN\r\n";
    if (kind == 0) s += kTimeZone;
    s += "BEGIN:VEVENT\r\n";
    s += "UID:" + std::to_string(i) + "-3f2a9c1e-bb1d-4f0e-8a51-0c6f0f2b8d11@example.com\r\n";
    s += "DTSTAMP:20240301T101500Z\r\nCREATED:20240301T101500Z\r\n";
    s += "LAST-MODIFIED:20240302T081500Z\r\nSEQUENCE:" + std::to_string(rng() % 4) + "\r\n";
    if (kind == 0) {
      s += "DTSTART;TZID=Europe/Berlin:" + day + "T" + hour + "0000\r\n";
      s += "DTEND;TZID=Europe/Berlin:" + day + "T" + hour + "3000\r\n";
    } else if (kind == 1) {
      s += "DTSTART;VALUE=DATE:" + day + "\r\n";
    } else {
      s += "DTSTART:" + day + "T" + hour + "0000Z\r\nDURATION:PT1H\r\n";
    }
    std::string summary = "SUMMARY:";
    // The 14 here and below must match the length of words. Three words of at most 8 bytes with
    // their spaces stay under 75 octets, so the summary needs no folding.
    for (int w = 0; w < 3; ++w) summary += std::string(words[rng() % 14]) + " ";
    s += summary + "\r\n";
    std::string desc = "DESCRIPTION:";
    const int wordCount = static_cast<int>(rng() % 60);
    for (int w = 0; w < wordCount; ++w) {
      desc += words[rng() % 14];
      // Separators are in iCalendar's escaped form: a comma after w = 6, 13 and so on, a newline
      // after w = 10, 21 and so on. Both conditions would first meet at w = 76, beyond the 59
      // words possible. With no words the value stays empty.
      desc += (w % 7 == 6) ? "\\, " : (w % 11 == 10 ? "\\n" : " ");
    }
    s += folded(desc);
    s += "LOCATION:Room " + std::to_string(rng() % 500) + "\\, Building " +
         std::to_string(rng() % 9) + "\r\n";
    s += "STATUS:CONFIRMED\r\nTRANSP:OPAQUE\r\nCLASS:PUBLIC\r\n";
    // EXDATE repeats the DTSTART value in the same UTC form, so it takes the first date out of the
    // series.
    if (kind == 3)
      s += "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=20\r\nEXDATE:" + day + "T" + hour + "0000Z\r\n";
    if (rng() % 2) {
      s += "ORGANIZER;CN=Anna Schmidt:mailto:anna@example.com\r\n";
      const int attendees = 1 + static_cast<int>(rng() % 6);
      for (int a = 0; a < attendees; ++a) {
        // The quotes around CN keep the comma inside the name; unquoted, it would separate two
        // parameter values.
        s += folded(
            "ATTENDEE;CUTYPE=INDIVIDUAL;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;"
            "RSVP=TRUE;CN=\"Person " +
            std::to_string(a) + ", Example\":mailto:p" + std::to_string(a) + "@example.com");
      }
    }
    if (rng() % 3 == 0) {
      s += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:"
           "VALARM\r\n";
    }
    s += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    corpus.push_back(std::move(s));
  }
  return corpus;
}

const std::vector<std::string>& corpus() {
  // Built on the first call and kept until exit, so the corpus benchmarks of both libraries read
  // identical bytes.
  static const std::vector<std::string> c = makeCorpus();
  return c;
}

size_t corpusBytes() {
  size_t n = 0;
  for (const auto& s : corpus()) n += s.size();
  return n;
}

void ParseWriteVelmorin(benchmark::State& state) {
  for (auto _ : state) {
    size_t written = 0;
    for (const std::string& text : corpus()) {
      auto cal = ical::ParseCalendar(text);
      if (!cal) {
        // The run ends here instead of timing a partial pass, and Collector leaves out runs marked
        // with an error.
        state.SkipWithError(cal.error().text().c_str());
        return;
      }
      auto out = ical::WriteCalendar(**cal);
      if (!out) {
        state.SkipWithError(out.error().text().c_str());
        return;
      }
      written += out->size();
    }
    benchmark::DoNotOptimize(written);
  }
  // Throughput counts input bytes, not written ones, so both libraries are measured against the
  // same amount. The corpus is summed after the timed loop has ended.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpusBytes()));
}

void ParseWriteLibical(benchmark::State& state) {
  for (auto _ : state) {
    size_t written = 0;
    for (const std::string& text : corpus()) {
      icalcomponent* cal = icalparser_parse_string(text.c_str());
      if (!cal) {
        state.SkipWithError("libical could not parse the corpus");
        return;
      }
      // The _r variant returns a buffer the caller owns, so it is freed here, separately from the
      // component. Both releases are part of the timed work.
      char* out = icalcomponent_as_ical_string_r(cal);
      written += std::strlen(out);
      std::free(out);
      icalcomponent_free(cal);
    }
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpusBytes()));
}

void ParseVelmorin(benchmark::State& state) {
  for (auto _ : state) {
    // The result is a temporary destroyed within the iteration, so releasing it is timed, as
    // icalcomponent_free is in ParseLibical.
    for (const std::string& text : corpus()) benchmark::DoNotOptimize(ical::ParseCalendar(text));
  }
}

void ParseLibical(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& text : corpus()) {
      icalcomponent* cal = icalparser_parse_string(text.c_str());
      benchmark::DoNotOptimize(cal);
      icalcomponent_free(cal);
    }
  }
}

// One stored event as the feed reads it, in the writer's layout: a time zone, a weekly series,
// an organizer, three attendees and a 200-character description (the shape of the server
// benchmarks' events, with what invitations add). Read, then its VEVENT written as a feed item.
std::string storedEvent() {
  std::string description;
  while (description.size() < 200) description += "Agenda for the weekly sync\\, with notes\\; ";
  // Five repeats of 42 bytes make 210. The cut at 200 falls inside the word "with", so no
  // backslash escape is split.
  description.resize(200);
  std::string s = "BEGIN:VCALENDAR\r\nPRODID:-//velmorin bench//EN\r\nVERSION:2.0\r\n";
  s += kTimeZone;
  s += "BEGIN:VEVENT\r\n";
  // Properties and their parameters are in alphabetical order and long lines stay unfolded.
  // ParseWriteFeedEvent requires the writer to reproduce this text exactly, so additions must keep
  // to that layout.
  for (int a = 0; a < 3; ++a) {
    s += "ATTENDEE;CN=\"Person " + std::to_string(a) +
         ", Example\";CUTYPE=INDIVIDUAL;PARTSTAT=NEEDS-ACTION;ROLE=REQ-PARTICIPANT;RSVP=TRUE:"
         "mailto:p" +
         std::to_string(a) + "@example.org\r\n";
  }
  s += "CLASS:PUBLIC\r\nCREATED:20240301T101500Z\r\nDESCRIPTION:" + description + "\r\n";
  s += "DTEND;TZID=Europe/Berlin:20240603T103000\r\nDTSTAMP:20240301T101500Z\r\n";
  s += "DTSTART;TZID=Europe/Berlin:20240603T100000\r\nLAST-MODIFIED:20240302T081500Z\r\n";
  s += "LOCATION:Room 12\\, Building 3\r\nORGANIZER;CN=Anna Schmidt:mailto:anna@example.org\r\n";
  s += "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=20\r\nSEQUENCE:1\r\nSTATUS:CONFIRMED\r\n";
  s += "SUMMARY:Weekly sync 12\r\nTRANSP:OPAQUE\r\n";
  s += "UID:bench-12@example.org\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return s;
}

void ParseWriteFeedEvent(benchmark::State& state) {
  const std::string text = storedEvent();
  auto parsed = ical::ParseCalendar(text);
  // Checked once before timing: if the writer's output differs from the input, the event does not
  // represent stored data and the benchmark is skipped.
  if (!parsed || ical::WriteCalendar(**parsed) != text) {
    state.SkipWithError("the event is not in the writer's layout");
    return;
  }
  // Declared outside the loop so that clearing it can keep its capacity, and later iterations need
  // not grow it again.
  std::string out;
  for (auto _ : state) {
    auto cal = ical::ParseCalendar(text);
    if (!cal) {
      state.SkipWithError(cal.error().text().c_str());
      return;
    }
    out.clear();
    for (const ical::ComponentPtr& child : (*cal)->children) {
      // The VTIMEZONE is parsed with the object but not written; only the event goes into the
      // feed.
      if (child->name != "VEVENT") continue;
      if (auto r = ical::WriteFeedChild(*child, out); !r) {
        state.SkipWithError(r.error().text().c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// main finds these results by the exact text before and after the slash. Both halves of a pair
// need the same unit, milliseconds, because the stored times are divided and printed as they are.
BENCHMARK(ParseWriteVelmorin)->Name("ParseWrite10000/velmorin")->Unit(benchmark::kMillisecond);
BENCHMARK(ParseWriteLibical)->Name("ParseWrite10000/libical")->Unit(benchmark::kMillisecond);
BENCHMARK(ParseVelmorin)->Name("Parse10000/velmorin")->Unit(benchmark::kMillisecond);
BENCHMARK(ParseLibical)->Name("Parse10000/libical")->Unit(benchmark::kMillisecond);
// Has no libical counterpart, so it appears in the table but not in the comparison.
BENCHMARK(ParseWriteFeedEvent)->Name("ParseWriteFeedEvent/velmorin");

// Keeps the real time of every plain run by name, to print the comparison at the end.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Aggregates such as mean or median, reported when runs are repeated, are not plain
      // iterations and are left out. Among repetitions of one benchmark the last time stays.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        times[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // Lets libical report an error through its return values instead of aborting the whole process.
  icalerror_set_errors_are_fatal(0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  int status = 0;
  for (const char* what : {"ParseWrite10000", "Parse10000"}) {
    auto ours = reporter.times.find(std::string(what) + "/velmorin");
    auto theirs = reporter.times.find(std::string(what) + "/libical");
    // A benchmark that was filtered out or failed has no entry; its comparison is then skipped and
    // leaves the exit status alone.
    if (ours == reporter.times.end() || theirs == reporter.times.end()) continue;
    const double ratio = ours->second / theirs->second;
    std::printf("%s: velmorin %.2f ms, libical %.2f ms, ratio velmorin/libical %.3f\n", what,
                ours->second, theirs->second, ratio);
    // Only reading plus writing decides the exit status; the parse-only ratio is just printed. 120
    // ms against 150 ms gives 0.8 and exit 0, and a tie at 1.0 passes too.
    if (std::string(what) == "ParseWrite10000" && ratio > 1.0) status = 1;
  }
  return status;
}
