// The database's share of three calendar answers: the statements a server needs at the least to
// list a calendar's entity tags, to read 500 of its objects and to read all of its objects,
// each fetched completely through velmorin_pg on one connection and timed in this process.
//
//   pg_floor <database-url> <calendar-path> <paths-file>
//
// <paths-file> holds the object paths of the multiget, one a line, as stored. Then reads the
// name of one statement a line from stdin (depth1, multiget or feed), runs it once and answers
// "<name> <microseconds> <rows> <bytes>" on stdout; bench/floor_bench.py drives it, so that its
// rounds interleave with the server's requests.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "pg/pg.hpp"

namespace {

constexpr std::string_view kDepth1 =
    "SELECT path, etag FROM calendar_objects WHERE calendar_id = $1";
constexpr std::string_view kMultiget =
    "SELECT path, data, etag FROM calendar_objects WHERE calendar_id = $1 AND path = ANY($2)";
constexpr std::string_view kFeed = "SELECT data FROM calendar_objects WHERE calendar_id = $1";

int failWith(std::string_view what, const core::Error& e) {
  std::cerr << "pg_floor: " << what << ": " << e.text() << '\n';
  return 1;
}

std::size_t bytesOf(const pg::QueryResult& r) {
  std::size_t n = 0;
  for (const auto& row : r.rows) {
    for (const auto& col : row.cols) n += col ? col->size() : 0;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: pg_floor <database-url> <calendar-path> <paths-file>\n";
    return 2;
  }
  std::ifstream in(argv[3]);
  if (!in) {
    std::cerr << "pg_floor: cannot read " << argv[3] << '\n';
    return 1;
  }
  std::vector<std::string> paths;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) paths.push_back(line);
  }

  auto pool = pg::Pool::Create(argv[1], 1);
  if (!pool) return failWith("database url", pool.error());
  auto lease = (*pool)->acquire();
  if (!lease) return failWith("connect", lease.error());
  auto calendar = lease->queryRow("SELECT id FROM calendars WHERE path = $1", {argv[2]});
  if (!calendar) return failWith(std::string("calendar ") + argv[2], calendar.error());
  const std::int64_t id = calendar->int64(0);
  const std::string array = pg::TextArray(paths);

  for (std::string name; std::getline(std::cin, name);) {
    const auto t0 = std::chrono::steady_clock::now();
    core::Result<pg::QueryResult> r = core::plainError("unknown statement " + name);
    if (name == "depth1") {
      r = lease->query(kDepth1, {id});
    } else if (name == "multiget") {
      r = lease->query(kMultiget, {id, array});
    } else if (name == "feed") {
      r = lease->query(kFeed, {id});
    }
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    if (!r) return failWith(name, r.error());
    std::cout << name << ' '
              << std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() << ' '
              << r->rows.size() << ' ' << bytesOf(*r) << std::endl;
  }
  return 0;
}
