/*
 * Checks the code that turns disk history into advice and plans: ranking of cleanup candidates,
 * explanation sentences, premium rules read from JSON, schedule times, and the dashboard that
 * combines history with upcoming runs. Expected sentences are compared whole, so their wording,
 * punctuation and rounding are part of what is fixed here. Schedule results are first reduced to
 * text, which lets one table cover a run, no run and an error. The current time is passed in as an
 * argument, so the expected dates stay the same on any day.
 */
#include <gtest/gtest.h>

#include "pro/ai/explain.hpp"
#include "pro/automation/schedule.hpp"
#include "pro/intelligence/rank.hpp"
#include "pro/policy/premium_rules.hpp"
#include "pro/ui/dashboard.hpp"

namespace pro = quorsel::pro;
using std::chrono::hours;
using std::chrono::seconds;

namespace {

// For literals known to parse only: a failed parse would be dereferenced.
pro::Instant at(const char* text) { return *pro::parse_rfc3339(text); }

TEST(RankCandidates, DividesBySizeOfRiskAndBreaksTiesByRisk) {
  namespace in = pro::intelligence;
  // The expected scores imply a divisor of 2 at risk 0 (10,000,000,000 / 2 = 5e9, and 2 / 2 = 1)
  // and of 1,000,000,000 at risk 3 (10,000,000,000 / 1,000,000,000 = 10). That is how "/c", as
  // large as "/d", ends up only just ahead of the 22-byte "/e".
  const auto ranked = in::rank_candidates({{"/a", "x", 4, 1}, {"/b", "x", 2, 0}, {"/c", "x", 10'000'000'000, 3},
                                           {"/d", "x", 10'000'000'000, 0}, {"/e", "x", 22, 2}});
  std::vector<std::string> order;
  for (const auto& r : ranked) order.push_back(r.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/d", "/c", "/e", "/b", "/a"}));
  EXPECT_DOUBLE_EQ(ranked[0].score, 5e9);
  EXPECT_DOUBLE_EQ(ranked[1].score, 10.0);
  EXPECT_DOUBLE_EQ(ranked[3].score, 1.0);
  EXPECT_TRUE(in::rank_candidates({}).empty());
}

TEST(Explain, FollowsTheTrendForecastAndCategoryRules) {
  namespace ai = pro::ai;
  pro::history::TrendSummary stable;
  stable.span_days = 1.0;
  pro::forecast::Forecast flat;
  flat.samples = 2;
  flat.span_days = 1.0;
  // A falling slope is not shown as negative growth: the sentence expected below says 0.0 GB a
  // day.
  flat.slope_bytes_per_day = -5e9;
  for (int k = 0; k < 7; ++k) flat.points.push_back({250'000'000'000, {}});

  ai::ExplanationInput input;
  input.categories = {{"disk-used", 250'000'000'000}};
  // The input keeps pointers to the trend and forecast, so both must outlive the calls, and a
  // later edit to the pointed-to object shows in the next explanation.
  input.trend = &stable;
  input.forecast = &flat;
  auto e = ai::explain(input);
  EXPECT_EQ(e.trend_text, "过去 1.0 天磁盘占用保持稳定（净变化 0）。");
  // With a net change of 0 the trend sentence says stable, while the summary groups zero with
  // rising.
  EXPECT_EQ(e.summary, "本期洞察：磁盘占用上升趋势；2 个样本参与预测。");
  EXPECT_EQ(e.forecast_text, "基于 2 个样本（跨度 1.0 天，日增长 0.0 GB）预测 7 天后占用达到 250.0 GB（±0.0 GB）。");
  EXPECT_EQ(e.advice, "建议：当前最大分类为「disk-used」（250.0 GB），适合作为下一步清理重点。");

  pro::history::TrendSummary growing;
  growing.span_days = 2.25;
  growing.net_change_bytes = 3'250'000'000;
  growing.top_category_changes = {{"caches", 1'500'000'000}};
  input.trend = &growing;
  input.forecast = nullptr;
  // Zero freed bytes counts as no earlier cleanup: the advice expected below has no sentence about
  // it.
  input.last_freed_bytes = 0;
  e = ai::explain(input);
  // 2.25 is an exact tie: the even digit.
  EXPECT_EQ(e.trend_text, "过去 2.2 天磁盘占用净增 3.2 GB，主要增长来自 caches（+1.5 GB）。");
  EXPECT_EQ(e.advice,
            "建议：优先检查「caches」分类的缓存与构建产物。；当前最大分类为「disk-used」（250.0 GB），适合作为下一步清理重点。");
  // Growth with no category to blame falls back to a placeholder name and +0. Only the pointed-to
  // object changes here; the input is reused as it is.
  growing.top_category_changes.clear();
  EXPECT_EQ(ai::explain(input).trend_text, "过去 2.2 天磁盘占用净增 3.2 GB，主要增长来自 未知分类（+0）。");

  pro::history::TrendSummary falling;
  falling.span_days = 3.0;
  // The smallest int64 has no positive counterpart, so plain negation would overflow. The
  // magnitude 2^63 has to be formed another way to print as 9223372036.9 GB.
  falling.net_change_bytes = INT64_MIN;
  input.trend = &falling;
  input.categories.clear();
  input.last_freed_bytes = 1'200'000'000;
  e = ai::explain(input);
  EXPECT_EQ(e.trend_text, "过去 3.0 天磁盘占用净减少 9223372036.9 GB，清理/删除正在生效。");
  EXPECT_EQ(e.summary, "本期洞察：磁盘占用下降趋势。");
  EXPECT_EQ(e.advice, "建议：上次清理释放了 1.2 GB，可继续复用相同的安全策略。");

  // With both pointers null and no categories, each text falls back to a fixed sentence instead of
  // being empty.
  e = ai::explain({});
  EXPECT_EQ(e.trend_text, "暂无足够的趋势数据。");
  EXPECT_EQ(e.forecast_text, "尚未生成预测。");
  EXPECT_EQ(e.summary, "数据不足，暂未形成洞察。");
  EXPECT_EQ(e.advice, "建议：保持当前清理策略；建议定期生成历史快照以支持趋势预测。");
}

TEST(PremiumRules, BuiltInSetAndStrictReading) {
  namespace policy = pro::policy;
  // The length of the built-in text is pinned, so an edit to the rules that changes it must update
  // this number too.
  EXPECT_EQ(policy::BUNDLED_PREMIUM_RULES.size(), 1048u);
  const auto rules = policy::bundled_premium_rules();
  ASSERT_TRUE(rules.ok());
  ASSERT_EQ(rules.value().size(), 3u);
  EXPECT_EQ(rules.value()[0].id, "xcode-derived-data");
  EXPECT_EQ(rules.value()[1].categories, (std::vector<std::string>{"dev-cache", "app-cache"}));
  EXPECT_FALSE(rules.value()[2].enabled);
  EXPECT_FALSE(rules.value()[2].safe_only);

  // Only id, title and enabled are needed. The unknown key "x" is ignored, safe_only defaults to
  // true when left out, and categories defaults to empty.
  const auto minimal = policy::parse_premium_rules(R"([{"id":"a","title":"t","enabled":true,"x":1}])");
  ASSERT_TRUE(minimal.ok());
  EXPECT_TRUE(minimal.value()[0].safe_only);
  EXPECT_TRUE(minimal.value()[0].categories.empty());
  ASSERT_TRUE(policy::parse_premium_rules(" [ ]\r\n\t").ok());

  // In order: enabled missing, a repeated key, text after the array, a number as id, a number
  // among the categories, an object in place of the array, a cut-off array, and empty input.
  for (const char* bad : {R"([{"id":"a","title":"t"}])", R"([{"id":"a","id":"b","title":"t","enabled":true}])",
                          R"([{"id":"a","title":"t","enabled":true}] x)", R"([{"id":1,"title":"t","enabled":true}])",
                          R"([{"id":"a","title":"t","enabled":true,"categories":[1]}])", R"({})", "[", ""}) {
    const auto r = policy::parse_premium_rules(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // A match at position 0 makes this a prefix test; the rest of the message is left open.
    EXPECT_EQ(r.error().text().rfind("serialization error: ", 0), 0u) << r.error().text();
  }
}

pro::automation::ScheduleTask task(pro::automation::ScheduleKind kind, bool enabled = true) {
  return {"t", "title", "rules", kind, true, enabled};
}

// Any error is reported as "ZeroInterval", whatever its kind, and a successful result without a
// time becomes "none".
std::string next(const pro::automation::ScheduleTask& t, const char* after) {
  const auto r = pro::automation::next_run_after(t, at(after));
  if (!r.ok()) return "ZeroInterval";
  return r.value() ? pro::to_rfc3339(*r.value()) : "none";
}

TEST(NextRunAfter, EachScheduleAtItsBoundaries) {
  using namespace pro::automation;
  const TimeOfDay three = hours(3);
  // A run must fall strictly after the given time: Daily at 03:00 asked at 03:00 exactly gives the
  // next day. EveryDays{3} still runs today if the hour lies ahead, otherwise three days from
  // today (1 January 04:00 gives 4 January). Weekly counts days from Monday as 0, so 6 is Sunday.
  // A disabled task gives "none" before its interval is looked at, even when that is 0.
  const struct {
    ScheduleTask task;
    const char* after;
    const char* want;
  } cases[] = {
      {task(Daily{three}, false), "2024-01-01T00:00:00Z", "none"},
      {task(Once{at("2024-01-01T03:00:00Z")}), "2024-01-01T03:00:00Z", "none"},
      {task(Once{at("2024-01-01T03:00:00Z")}), "2024-01-01T02:59:59.999Z", "2024-01-01T03:00:00+00:00"},
      {task(Daily{three}), "2024-01-01T02:59:59Z", "2024-01-01T03:00:00+00:00"},
      {task(Daily{three}), "2024-01-01T03:00:00Z", "2024-01-02T03:00:00+00:00"},
      {task(Daily{three + std::chrono::milliseconds(250)}), "2024-01-01T03:00:00.1Z", "2024-01-01T03:00:00.250+00:00"},
      // 2024-01-01 is a Monday.
      {task(Weekly{0, three}), "2024-01-01T03:00:00.5Z", "2024-01-08T03:00:00+00:00"},
      {task(Weekly{0, three}), "2024-01-01T02:00:00Z", "2024-01-01T03:00:00+00:00"},
      {task(Weekly{6, three}), "2024-01-01T04:00:00Z", "2024-01-07T03:00:00+00:00"},
      {task(EveryDays{3, three}), "2024-01-01T02:00:00Z", "2024-01-01T03:00:00+00:00"},
      {task(EveryDays{3, three}), "2024-01-01T04:00:00Z", "2024-01-04T03:00:00+00:00"},
      {task(EveryDays{3, three}), "2024-01-01T03:00:00Z", "2024-01-04T03:00:00+00:00"},
      {task(EveryDays{0, three}), "2024-01-01T04:00:00Z", "ZeroInterval"},
      {task(EveryDays{0, three}, false), "2024-01-01T04:00:00Z", "none"},
      {task(EveryDays{kMaxIntervalDays, three}), "2026-12-17T04:00:00Z", "2036-12-14T03:00:00+00:00"},
      // A run beyond the last instant that can be written is held there,
      // never an error: the interval the old settings stored, and every time
      // near the end of the range.
      {task(EveryDays{86'298, three}), "2026-12-17T04:00:00Z", "2262-04-11T23:47:16.854775807+00:00"},
      {task(EveryDays{UINT32_MAX, three}), "2026-12-17T04:00:00Z", "2262-04-11T23:47:16.854775807+00:00"},
      {task(EveryDays{1, three}), "2262-04-11T04:00:00Z", "2262-04-11T23:47:16.854775807+00:00"},
      {task(Daily{three}), "2262-04-11T04:00:00Z", "2262-04-11T23:47:16.854775807+00:00"},
      {task(Weekly{4, three}), "2262-04-11T04:00:00Z", "2262-04-11T23:47:16.854775807+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(next(c.task, c.after), c.want) << c.after;
}

TEST(Dashboard, ListsAtMostFiveRunsOfEnabledTasks) {
  using namespace pro::automation;
  const pro::Instant now = at("2024-01-01T04:00:00Z");
  std::vector<ScheduleTask> tasks{task(Daily{hours(3)}, false)};
  // Six enabled tasks, at 05:00 to 10:00, follow the disabled one. The list stops at five, so the
  // 10:00 run is dropped, while the counts still cover all seven tasks.
  for (int k = 0; k < 6; ++k) tasks.push_back(task(Daily{hours(5 + k)}));
  tasks[1].id = "first";
  pro::history::HistoryStore history;
  ASSERT_TRUE(history.record({7, {}, now}).ok());
  const auto d = pro::ui::build_dashboard(history, std::nullopt, tasks, now);
  ASSERT_EQ(d.next_runs.size(), 5u);
  EXPECT_EQ(d.next_runs[0].task_id, "first");
  EXPECT_EQ(d.next_runs[0].at, "2024-01-01T05:00:00+00:00");
  EXPECT_EQ(d.next_runs[4].at, "2024-01-01T09:00:00+00:00");
  EXPECT_EQ(d.task_count, 7u);
  EXPECT_EQ(d.enabled_task_count, 6u);
  EXPECT_EQ(d.latest_used_bytes, 7u);
  EXPECT_EQ(d.snapshot_count, 1u);
  // One snapshot is too few for a trend, so the field stays empty and the dashboard is still
  // built.
  EXPECT_FALSE(d.trend);

  const auto off = pro::ui::build_dashboard({}, std::nullopt, {tasks[0]}, now);
  EXPECT_TRUE(off.next_runs.empty());
  EXPECT_EQ(off.task_count, 1u);
  EXPECT_EQ(off.enabled_task_count, 0u);
  // An empty history leaves the latest usage unset, which keeps "no data" apart from a disk that
  // uses 0 bytes.
  EXPECT_FALSE(off.latest_used_bytes);
}

}  // namespace
