// Each kind of outbox job into the stored row and back, and the rows as earlier versions stored
// them: their layout is what jobs queued before an upgrade are read by.

#include "sched/jobs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAreArray;
using Lane = store::OutboxLane;

struct RowCase {
  const char* name;
  sched::OutboxWork work;
  Lane lane;
  std::string kind;
  std::vector<std::string> args;
};

class JobRowTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(JobRowTest, StoresTheEarlierLayoutAndReadsItBack) {
  const RowCase& c = GetParam();
  const store::OutboxJob row = sched::ToRow(c.work);
  EXPECT_EQ(row.lane, c.lane);
  EXPECT_EQ(row.kind, c.kind);
  EXPECT_THAT(row.args, ElementsAreArray(c.args));
  EXPECT_EQ(row.key, "");
  const auto back = sched::FromRow(row);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c.work);
}

INSTANTIATE_TEST_SUITE_P(
    Lanes, JobRowTest,
    ::testing::Values(
        RowCase{"AnswerWriteBack",
                sched::AnswerJob{"alice@example.org", "bob@example.org", "u1", "ACCEPTED"},
                Lane::WriteBack,
                "",
                {"alice@example.org", "bob@example.org", "u1", "ACCEPTED"}},
        RowCase{
            "Delivery",
            sched::DeliveryJob{"bob", "REQUEST", "u1", "BEGIN:VCALENDAR...", "alice@example.org"},
            Lane::WriteBack,
            "deliver",
            {"bob", "REQUEST", "u1", "BEGIN:VCALENDAR...", "alice@example.org"}},
        RowCase{"Invitation",
                sched::InvitationJob{"alice", "olga@elsewhere.example", "Planning",
                                     "/alice/calendars/work/u1.ics", "BEGIN:VCALENDAR..."},
                Lane::Mail,
                "",
                {"alice", "olga@elsewhere.example", "Planning", "/alice/calendars/work/u1.ics",
                 "BEGIN:VCALENDAR..."}},
        RowCase{"ReplyMail",
                sched::SchedulingMailJob{"REPLY", "bob", "olga@elsewhere.example", "Planning",
                                         "DECLINED", "BEGIN:VCALENDAR..."},
                Lane::Mail,
                "reply",
                {"bob", "olga@elsewhere.example", "Planning", "DECLINED", "BEGIN:VCALENDAR..."}},
        RowCase{"CancelMail",
                sched::SchedulingMailJob{"CANCEL", "alice", "olga@elsewhere.example", "", "",
                                         "BEGIN:VCALENDAR..."},
                Lane::Mail,
                "cancel",
                {"alice", "olga@elsewhere.example", "", "", "BEGIN:VCALENDAR..."}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Rows as the outbox hands them out: five texts whatever the kind, empty ones included; a kind
// this version does not know is no job.
TEST(StoredJobRowTest, ReadsWhatTheOutboxHandsOut) {
  const auto answer =
      sched::FromRow({Lane::WriteBack,
                      {"alice@example.org", "bob@example.org", "u1", "TENTATIVE", ""},
                      "7.1",
                      ""});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, sched::OutboxWork(sched::AnswerJob{"alice@example.org", "bob@example.org",
                                                        "u1", "TENTATIVE"}));
  // A row with fewer texts than its kind has reads the missing ones as empty.
  const auto shortRow = sched::FromRow({Lane::Mail, {"alice", "olga@elsewhere.example"}, "", ""});
  ASSERT_TRUE(shortRow.has_value());
  EXPECT_EQ(*shortRow,
            sched::OutboxWork(sched::InvitationJob{"alice", "olga@elsewhere.example", "", "", ""}));
  EXPECT_FALSE(sched::FromRow({Lane::WriteBack, {"x"}, "", "reply"}).has_value());
  EXPECT_FALSE(sched::FromRow({Lane::Mail, {"x"}, "", "deliver"}).has_value());
}

}  // namespace
