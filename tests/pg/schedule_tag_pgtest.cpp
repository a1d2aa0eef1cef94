// The schedule tag of a calendar object (RFC 6638 3.2.10) at store level: only a store that asks
// renews it, every other store keeps it, and If-Schedule-Tag-Match is judged by the write
// statement itself, beside If-Match and If-None-Match.

#include <string>
#include <vector>

#include "pg_fixture.hpp"
#include "store/object_table.hpp"

namespace {

// SetUp finds this calendar by the path /alice/calendars/work/, and kPath lies below it, so the
// owner and id here must change together with both.
constexpr const char* kConfig = R"(
users:
  - {name: alice, password: "$2b$10$aaaaaaaaaaaaaaaaaaaaaa"}
calendars:
  - {id: work, owner: alice}
)";

constexpr const char* kPath = "/alice/calendars/work/e.ics";

// Only SUMMARY depends on n: two numbers give different bodies for the same UID, as an edit of one
// event would.
std::string Event(int n) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:e\r\n"
         "DTSTAMP:20240101T000000Z\r\nDTSTART:20300101T100000Z\r\nSUMMARY:v" +
         std::to_string(n) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Builds a condition that is present and lists exact tags. The tags carry their own double quotes,
// and a caller that wants the wildcard sets the any flag itself.
core::TagCondition Tags(std::vector<std::string> tags) {
  core::TagCondition c;
  c.present = true;
  c.tags = std::move(tags);
  return c;
}

class ScheduleTagTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before a backend is built on top of it.
    if (IsSkipped() || HasFatalFailure()) return;
    auto b = NewBackend(kConfig);
    ASSERT_TRUE(b) << b.error().text();
    backend_ = std::move(*b);
    id_ = Rows("SELECT id FROM calendars WHERE path = '/alice/calendars/work/'").at(0).int64(0);
  }

  const store::ObjectTable& table() const { return store::ObjectTable::CalendarObjects(); }

  // The entity tag comes from n, so n = 3 stores "t3" with its quotes, and a new number always
  // means a new entity tag. The index uid is the path rather than the UID in the body, which gives
  // objects at different paths different uids.
  core::Result<store::PutResult> put(const std::string& path, int n,
                                     const store::WriteConditions& when, store::ScheduleTag tag) {
    store::ObjectIndex index;
    index.uid = path;
    index.components = "VEVENT";
    return table().put(*pool_, id_, path, Event(n), "\"t" + std::to_string(n) + "\"", index, true,
                       when, {}, tag);
  }

  // The stored row at kPath: its tag and schedule tag, or nothing.
  std::vector<store::ObjectRow> row() {
    auto rows = table().get(*pool_, id_, kPath);
    EXPECT_TRUE(rows) << rows.error().text();
    // A failed read is recorded as a test failure and yields an empty list, so callers that use
    // at(0) throw instead of reading a missing row.
    return rows ? *rows : std::vector<store::ObjectRow>{};
  }

  std::unique_ptr<backend::DBBackend> backend_;
  std::int64_t id_ = 0;
};

// "{now}" stands for the object's schedule tag before the step, "{first}" for the one the first
// delivery gave it, "{etag}" for its entity tag before the step.
struct Step {
  const char* name;
  const char* ifScheduleTag;  // "" absent
  const char* ifMatch;        // "" absent
  bool ifNoneMatchAny;
  store::ScheduleTag tag;
  store::PutOutcome want;
  // Measured against the tag before the step. Before the first step that is the empty string, so
  // gaining a tag counts as renewed.
  bool renewed;  // the schedule tag differs afterwards
};

TEST_F(ScheduleTagTest, OnlyADeliveryRenewsTheTagAndAStaleTagIsRefused) {
  using store::PutOutcome;
  using store::ScheduleTag;
  // The steps share one object and depend on their order. Step k stores entity tag "tk": after the
  // fourth step it is "t4", the three refused steps leave it so, and NextDelivery therefore
  // matches "t4" and stores "t8". Its renewal is also what makes {first} stale for the step after
  // it.
  const Step steps[] = {
      {"FirstDelivery", "", "", true, ScheduleTag::Renew, PutOutcome::Created, true},
      {"OwnStoreKeepsIt", "", "", false, ScheduleTag::Keep, PutOutcome::Replaced, false},
      {"OwnStoreWithTheTag", "{now}", "", false, ScheduleTag::Keep, PutOutcome::Replaced, false},
      {"WithTheTagAndTheEtag", "{now}", "{etag}", false, ScheduleTag::Keep, PutOutcome::Replaced,
       false},
      {"WrongTag", "\"other\"", "", false, ScheduleTag::Keep, PutOutcome::ConditionFailed, false},
      {"TagRightEtagWrong", "{now}", "\"old\"", false, ScheduleTag::Keep,
       PutOutcome::ConditionFailed, false},
      {"TagAndIfNoneMatchAny", "{now}", "", true, ScheduleTag::Keep, PutOutcome::ConditionFailed,
       false},
      {"NextDelivery", "", "{etag}", false, ScheduleTag::Renew, PutOutcome::Replaced, true},
      {"TagOfTheFirstDelivery", "{first}", "", false, ScheduleTag::Keep,
       PutOutcome::ConditionFailed, false},
      {"AnyTagOfAnExistingObject", "*", "", false, ScheduleTag::Keep, PutOutcome::Replaced, false},
  };
  std::string first;
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::vector<store::ObjectRow> before = row();
    const std::string now = before.empty() ? "" : before[0].scheduleTag;
    const std::string etag = before.empty() ? "" : before[0].etag;
    // Placeholders are resolved at each step from the row just read; any other text, such as a
    // literal tag or "*", passes through unchanged.
    const auto fill = [&](std::string text) {
      if (text == "{now}") return now;
      if (text == "{first}") return first;
      if (text == "{etag}") return etag;
      return text;
    };
    store::WriteConditions when;
    if (*s.ifScheduleTag != '\0') {
      when.ifScheduleTagMatch = Tags({fill(s.ifScheduleTag)});
      when.ifScheduleTagMatch.any = std::string(s.ifScheduleTag) == "*";
    }
    if (*s.ifMatch != '\0') when.ifMatch = Tags({fill(s.ifMatch)});
    // Present and any together form If-None-Match: *, which refuses an existing object; both false
    // means no such condition.
    when.ifNoneMatch.present = when.ifNoneMatch.any = s.ifNoneMatchAny;
    // n grows for refused steps too, so a refused body would bring an entity tag the row does not
    // have, and the comparison below would notice it. The this-> is needed because the local
    // variable hides the method within its own initializer.
    auto put = this->put(kPath, ++n, when, s.tag);
    ASSERT_TRUE(put) << put.error().text();
    EXPECT_EQ(put->outcome, s.want);
    const std::vector<store::ObjectRow> after = row();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_FALSE(after[0].scheduleTag.empty());
    EXPECT_EQ(after[0].scheduleTag != now, s.renewed) << now << " -> " << after[0].scheduleTag;
    if (s.want == PutOutcome::ConditionFailed) {
      EXPECT_EQ(after[0].etag, etag) << "a refused store changed the object";
    } else {
      EXPECT_EQ(put->scheduleTag, after[0].scheduleTag) << "the answer tells the stored tag";
    }
    // Set once, after the first delivery, and never overwritten by later tags.
    if (first.empty()) first = after[0].scheduleTag;
  }
}

TEST_F(ScheduleTagTest, TheConditionNeedsAnObjectWithATag) {
  // The third member is the schedule tag condition; the two before it stay absent, so only the
  // schedule tag can cause a refusal.
  const store::WriteConditions when{{}, {}, Tags({"\"1\""})};
  // No object at the path, then one that no delivery wrote.
  auto missing = put(kPath, 1, when, store::ScheduleTag::Keep);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_EQ(missing->outcome, store::PutOutcome::ConditionFailed);
  EXPECT_TRUE(row().empty());
  // Keep on a new path creates the object with an empty schedule tag, which the next two calls
  // then fail to match.
  ASSERT_TRUE(put(kPath, 2, {}, store::ScheduleTag::Keep));
  EXPECT_EQ(row().at(0).scheduleTag, "");
  auto untagged = put(kPath, 3, when, store::ScheduleTag::Keep);
  ASSERT_TRUE(untagged) << untagged.error().text();
  EXPECT_EQ(untagged->outcome, store::PutOutcome::ConditionFailed);
  auto removed = table().remove(*pool_, id_, kPath, when);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, store::RemoveOutcome::ConditionFailed);
}

TEST_F(ScheduleTagTest, ADeleteNamingAStaleTagIsRefused) {
  ASSERT_TRUE(put(kPath, 1, {}, store::ScheduleTag::Renew));
  const std::string first = row().at(0).scheduleTag;
  ASSERT_TRUE(put(kPath, 2, {}, store::ScheduleTag::Renew));
  const std::string second = row().at(0).scheduleTag;
  ASSERT_NE(first, second);
  struct Case {
    const char* name;
    std::string tag;
    store::RemoveOutcome want;
  };
  // The order matters: Stale must leave the object in place for Current to remove, and Gone then
  // repeats the tag that just worked, showing that a missing object fails the condition.
  const Case cases[] = {
      {"Stale", first, store::RemoveOutcome::ConditionFailed},
      {"Current", second, store::RemoveOutcome::Removed},
      {"Gone", second, store::RemoveOutcome::ConditionFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto removed = table().remove(*pool_, id_, kPath, {{}, {}, Tags({c.tag})});
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, c.want);
  }
}

TEST_F(ScheduleTagTest, ListingsAndMultigetsCarryTheTag) {
  ASSERT_TRUE(put(kPath, 1, {}, store::ScheduleTag::Renew));
  // The page is checked by position, which relies on e.ics being listed before plain.ics.
  ASSERT_TRUE(put("/alice/calendars/work/plain.ics", 2, {}, store::ScheduleTag::Keep));
  const std::string tag = row().at(0).scheduleTag;
  // The tag has to come back with every one of these fetch kinds, and the untagged object must
  // yield an empty string.
  for (store::Fetch fetch : {store::Fetch::Data, store::Fetch::Index, store::Fetch::Tags}) {
    auto page = table().listPage(*pool_, id_, fetch, {}, "", 10);
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ((*page)[0].scheduleTag, tag);
    EXPECT_EQ((*page)[1].scheduleTag, "");
  }
  auto many = table().getMany(*pool_, id_, {kPath}, store::Fetch::Index);
  ASSERT_TRUE(many) << many.error().text();
  ASSERT_EQ(many->size(), 1u);
  EXPECT_EQ((*many)[0].scheduleTag, tag);
  std::vector<std::string> streamed;
  ASSERT_TRUE(table().eachText(*pool_, id_, {},
                               [&](store::ObjectRow& r) { streamed.push_back(r.scheduleTag); }));
  // Compared without regard to order, so this test does not tie eachText to a sequence.
  EXPECT_THAT(streamed, ::testing::UnorderedElementsAre(tag, ""));
}

}  // namespace
