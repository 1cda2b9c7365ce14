// The segmented application-cache scan with fake segments, a fake clock and
// a runner that records each segment's limit.

#include "shell/commands/app_cache_segments.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cmd = quorsel::shell::commands;
using namespace std::chrono_literals;
using quorsel::domain::Recommend;
using quorsel::domain::ScanItem;
using std::chrono::nanoseconds;

namespace {

// The order matters: the fixture builds its table from this list, and tests expect segments to
// run, and to be skipped, in this order.
const std::vector<std::string> kIds = {"named_app_caches",   "container_caches", "im_containers", "group_containers",
                                       "app_support_caches", "system_caches",    "logs",          "browser_caches"};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SegmentCap, CountsOnlyPlainPositiveNumbers) {
  // One leading plus and leading zeros are accepted; spaces, a minus sign, zero and trailing
  // characters are not. The largest 64-bit number parses but exceeds what nanoseconds can hold, so
  // it saturates, while one more no longer parses at all.
  const std::vector<std::pair<std::string, std::optional<nanoseconds>>> cases = {
      {"500", 500ms},
      {"+500", 500ms},
      {"0500", 500ms},
      {"18446744073709551615", nanoseconds::max()},  // saturated: the budget limits instead
      {" 500", std::nullopt},
      {"500 ", std::nullopt},
      {"-5", std::nullopt},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"abc", std::nullopt},
      {"5e3", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"100000000000000000000", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cmd::parse_segment_cap(text), want) << "'" << text << "'";

  unsetenv("QUORSEL_TEST_SEG_CAP_MS");
  // Unset and unusable values both fall back to 45 s; only a value that parses replaces it.
  EXPECT_EQ(cmd::segment_cap_from_env(), 45s);
  setenv("QUORSEL_TEST_SEG_CAP_MS", "-5", 1);
  EXPECT_EQ(cmd::segment_cap_from_env(), 45s);
  setenv("QUORSEL_TEST_SEG_CAP_MS", "+250", 1);
  EXPECT_EQ(cmd::segment_cap_from_env(), 250ms);
}

TEST(DurationText, WritesTheLargestUnitReached) {
  // Seconds are the largest unit, so 150 s is not written in minutes. Fractions lose their
  // trailing zeros but no precision: 12500 ms becomes "12.5s", and 1 s plus 1 ns keeps all nine
  // digits.
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {45s, "45s"},     {150s, "150s"},           {12500ms, "12.5s"},      {600ms, "600ms"},
      {500ms, "500ms"}, {1500us, "1.5ms"},        {1500ns, "1.5µs"},       {999ns, "999ns"},
      {0ns, "0ns"},     {1000001us, "1.000001s"}, {nanoseconds(1), "1ns"}, {1s + 1ns, "1.000000001s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(cmd::duration_text(d), text) << d.count();
}

// Eight segments, each of which moves the fake clock on by its cost.
class Segments : public ::testing::Test {
 protected:
  Segments() {
    for (const auto& id : kIds) {
      table.push_back({id, [this, id] {
                         ran.push_back(id);
                         // Indexing a map creates missing entries, so a segment with no cost set
                         // takes no time and one with nothing found returns an empty list.
                         now += cost[id];
                         return found[id];
                       }});
    }
    limits.cap = 45s;
    limits.now = [this] { return now; };
    // Runs the segment on the spot instead of on a thread. The segment has just put its id last in
    // `ran`, which is how the overrun check knows which one it was; an empty optional tells the
    // caller that the segment did not finish in time.
    limits.run = [this](nanoseconds limit,
                        std::function<std::vector<ScanItem>()> segment) -> std::optional<std::vector<ScanItem>> {
      given.push_back(limit);
      auto items = segment();
      if (overrun.contains(ran.back())) return std::nullopt;
      return items;
    };
    limits.deletable = [](std::string_view) { return std::make_pair(true, std::string()); };
  }

  static ScanItem item(std::string path, uint64_t size) {
    ScanItem i;
    i.path = std::move(path);
    i.size_bytes = size;
    i.recommend = Recommend::Advanced;
    return i;
  }

  // Each call replaces the log, but `ran`, `given` and the clock carry over, so tests that run
  // more than once clear what they compare. No filter means every segment.
  cmd::ScanOutcome run(std::optional<std::vector<std::string>> filter = std::nullopt) {
    testing::internal::CaptureStderr();
    auto out = cmd::run_segments(table, filter, limits);
    log = testing::internal::GetCapturedStderr();
    return out;
  }

  std::vector<cmd::Segment> table;
  cmd::SegmentLimits limits;
  std::chrono::steady_clock::time_point now{};
  std::map<std::string, nanoseconds> cost;
  std::map<std::string, std::vector<ScanItem>> found;
  std::set<std::string> overrun;
  std::vector<std::string> ran;
  std::vector<nanoseconds> given;
  std::string log;
};

TEST_F(Segments, SpentBudgetSkipsTheRestInOrder) {
  // Three segments at 50 s use up the 150 s budget exactly. Before each one 150, 100 and 50 s are
  // left, all above the cap, so each is given 45 s. The remaining five are skipped with one log
  // line each.
  cost["named_app_caches"] = 50s;
  cost["container_caches"] = 50s;
  cost["im_containers"] = 50s;
  // This segment moved the clock past its 45 s limit, yet its item is kept: the runner's answer
  // decides whether a segment overran, not the clock.
  found["container_caches"] = {item("/c", 1)};
  const auto out = run();
  EXPECT_EQ(ran, (std::vector<std::string>{"named_app_caches", "container_caches", "im_containers"}));
  EXPECT_EQ(given, (std::vector<nanoseconds>{45s, 45s, 45s}));
  EXPECT_EQ(out.partial_segments, std::vector<std::string>(kIds.begin() + 3, kIds.end()));
  EXPECT_TRUE(out.partial);
  ASSERT_EQ(out.items.size(), 1u);
  EXPECT_EQ(count(log, "[scan] app_cache 分段总预算 150s 已耗尽，"), 5u);
  EXPECT_NE(log.find("已耗尽，browser_caches 本轮跳过；已完成分段照常返回。"), std::string::npos);
}

TEST_F(Segments, LimitIsTheCapOrWhatIsLeftOfTheBudget) {
  // Leaves 150 - 149.4 = 0.6 s of the budget, less than the cap, so the second segment's limit is
  // 600 ms, and the log reports that limit rather than 45 s.
  cost["named_app_caches"] = 149400ms;
  overrun = {"container_caches"};
  const auto out = run(std::vector<std::string>{"named_app_caches", "container_caches"});
  EXPECT_EQ(given, (std::vector<nanoseconds>{45s, 600ms}));
  EXPECT_EQ(out.partial_segments, std::vector<std::string>{"container_caches"});
  EXPECT_NE(log.find("[scan] app_cache 分段 container_caches 超过 600ms 未完成，本轮只跳过该段，其它分段结果保留。"),
            std::string::npos);

  // A cap too large for the clock leaves the budget to set the limit.
  given.clear();
  limits.cap = *cmd::parse_segment_cap("18446744073709551615");
  // The clock still stands where the first run left it, so a full 150 s shows that the budget is
  // counted from the start of each run.
  run(std::vector<std::string>{"logs"});
  EXPECT_EQ(given, std::vector<nanoseconds>{150s});
}

TEST_F(Segments, FilterAdmitsExactIdsOnce) {
  struct Case {
    std::vector<std::string> filter;
    std::vector<std::string> ran;
  };
  // Ids must match exactly, without case folding or trimming; unknown ones are ignored without a
  // log line. The table decides the order, not the filter, and an empty filter runs nothing,
  // unlike an absent one.
  const std::vector<Case> cases = {
      {{"logs", "logs"}, {"logs"}},
      {{"LOGS"}, {}},
      {{"nope", "logs "}, {}},
      {{}, {}},
      {{"browser_caches", "named_app_caches"}, {"named_app_caches", "browser_caches"}},
  };
  for (const auto& c : cases) {
    ran.clear();
    const auto out = run(c.filter);
    EXPECT_EQ(ran, c.ran);
    EXPECT_FALSE(out.partial);
    EXPECT_TRUE(out.partial_segments.empty());
    EXPECT_TRUE(log.empty()) << log;
  }
  ran.clear();
  run();
  EXPECT_EQ(ran, kIds);
}

TEST_F(Segments, EarlierSegmentKeepsARepeatedPathAndTheRestIsSortedAndChecked) {
  // Were the later record of /same kept, its size of 900 would put it first. With the earlier size
  // of 5 the order by falling size is 100, 50, 5, 1.
  found["named_app_caches"] = {item("/same", 5), item("/small", 1)};
  found["logs"] = {item("/same", 900), item("/big", 100)};
  found["browser_caches"] = {item("/usr/bin", 50)};  // a critical path: not deletable
  limits.deletable = cmd::default_deletable_test();
  const auto out = run();
  ASSERT_EQ(out.items.size(), 4u);
  EXPECT_EQ(out.items[0].path, "/big");
  EXPECT_EQ(out.items[1].path, "/usr/bin");
  EXPECT_FALSE(out.items[1].deletable);
  EXPECT_EQ(out.items[2].path, "/same");
  EXPECT_EQ(out.items[2].size_bytes, 5u);
  EXPECT_EQ(out.items[3].path, "/small");
}

TEST(SegmentThreads, OverrunAndFailureCostOnlyTheirSegment) {
  // The hung segment is held until the run has returned, and the others have
  // a cap that a loaded machine meets: the run must not wait for the hung one.
  auto release = std::make_shared<std::promise<void>>();
  // A shared future can be copied, which the segment's lambda needs to be stored in a
  // std::function.
  std::shared_future<void> released = release->get_future().share();
  const std::vector<cmd::Segment> table = {
      {"named_app_caches", []() -> std::vector<ScanItem> { throw std::runtime_error("segment fault"); }},
      {"logs",
       [released] {
         released.wait();
         return std::vector<ScanItem>{};
       }},
      {"browser_caches",
       [] {
         ScanItem i;
         i.path = "/b";
         i.recommend = Recommend::Advanced;
         return std::vector<ScanItem>{i};
       }},
  };
  cmd::SegmentLimits limits;
  // 2000 ms, which the log lines checked below write as "2s".
  limits.cap = *cmd::parse_segment_cap("2000");
  testing::internal::CaptureStderr();
  const auto out = cmd::run_segments(table, std::nullopt, limits);
  // Released before any assertion, so the held segment can finish even when a check fails.
  release->set_value();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.partial_segments, (std::vector<std::string>{"named_app_caches", "logs"}));
  ASSERT_EQ(out.items.size(), 1u);
  EXPECT_EQ(out.items[0].path, "/b");
  EXPECT_NE(log.find("分段 named_app_caches 超过 2s 未完成"), std::string::npos) << log;
  EXPECT_NE(log.find("分段 logs 超过 2s 未完成"), std::string::npos) << log;
}

}  // namespace
