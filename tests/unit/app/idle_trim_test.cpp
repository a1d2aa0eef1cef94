#include "app/idle_trim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using std::chrono::milliseconds;

// Once for each quiet spell that follows answers: never while idle from the start, nor while
// answers keep coming, nor twice in one spell.
TEST(IdleTrimTest, QuietSpellsBeginAtTheFirstLookWithoutNewAnswers) {
  app::QuietSpells spells;
  const struct {
    std::uint64_t answers;
    bool trim;
  } looks[] = {{0, false}, {0, false}, {3, false},  {9, false}, {9, true},
               {9, false}, {9, false}, {10, false}, {10, true}, {10, false}};
  for (const auto& l : looks) EXPECT_EQ(spells.look(l.answers), l.trim) << l.answers;
}

TEST(IdleTrimTest, TrimsOnItsThreadAfterAnswers) {
  std::atomic<int> trims{0};
  {
    app::IdleTrim trim(milliseconds(10), [&] { ++trims; });
    trim.answered();
    for (int i = 0; i < 500 && trims.load() == 0; ++i)
      std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(trims.load(), 1);
  }
  EXPECT_EQ(trims.load(), 1);
}

}  // namespace
