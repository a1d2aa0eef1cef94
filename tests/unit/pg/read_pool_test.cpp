#include "pg/read_pool.hpp"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(ParseLsn, ReadsBothHalvesInHex) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0/0", 0},
      {"0/3000060", 0x3000060},
      {"16/B374D848", (std::uint64_t{0x16} << 32) | 0xB374D848},
      {"FFFFFFFF/FFFFFFFF", UINT64_MAX},
      {"", std::nullopt},
      {"3000060", std::nullopt},
      {"/1", std::nullopt},
      {"1/", std::nullopt},
      {"1/G", std::nullopt},
      {"1/2/3", std::nullopt},
      {"100000000/0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pg::ParseLsn(c.text), c.want);
  }
}

// A standby serves a read only when it answers, keeps up within the bound and has replayed what
// the reader wrote; a server that is no standby (promoted) has everything.
TEST(ServesReads, NeedsAnAnswerLittleLagAndTheReadersLastWrite) {
  const milliseconds bound{1000};
  struct Case {
    const char* name;
    pg::StandbyState state;
    std::uint64_t needed;
    bool want;
  };
  const Case cases[] = {
      {"LevelAndReplayed", {true, true, 500, 0}, 500, true},
      {"StrangerNeedsNothing", {true, true, 500, 0}, 0, true},
      {"NotReplayedYet", {true, true, 499, 0}, 500, false},
      {"LagAtTheBound", {true, true, 500, 1000}, 0, true},
      {"LagBeyondTheBound", {true, true, 500, 1001}, 0, false},
      {"LagUnknown", {true, true, 500, std::nullopt}, 0, false},
      {"DoesNotAnswer", {false, true, 500, 0}, 0, false},
      {"Promoted", {true, false, 0, std::nullopt}, 900, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pg::ServesReads(c.state, c.needed, bound), c.want);
  }
}

// A standby that cannot be reached serves nobody, and reads in its scope go to the primary.
TEST(ReadScope, ChoosesTheStandbyOnlyWhereItServes) {
  auto reads = pg::ReadPool::Create("postgres://velmorin@127.0.0.1:1/velmorin?sslmode=disable", 1,
                                    {}, milliseconds(1000));
  ASSERT_TRUE(reads) << reads.error().text();
  EXPECT_EQ(pg::ReadScope::Standby(), nullptr);
  {
    const pg::ReadScope scope(reads->get(), "alice");
    EXPECT_EQ(pg::ReadScope::Standby(), nullptr);
  }
  {
    const pg::ReadScope none(nullptr, "");
    EXPECT_EQ(pg::ReadScope::Standby(), nullptr);
  }
  EXPECT_EQ((*reads)->servedReads(), 0u);
  EXPECT_EQ((*reads)->declinedReads(), 1u);
}

}  // namespace
