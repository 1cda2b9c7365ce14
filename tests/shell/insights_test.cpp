/*
 * Checks the history, forecast and schedule commands with times passed in as values, so no result
 * depends on the real clock. FakeDisk supplies a fixed disk size and a fresh home, which also
 * holds the settings file that the schedule tests write and read back. The next run is tested
 * first as a pure calculation, then through the worker loop on a simulated clock, where each run
 * is stored and becomes the start of the next count. The last test repeats parts of this through
 * the command-line program, which shares the same home.
 */
#include "shell/commands/insights.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "core/base/config.hpp"
#include "pro/automation/schedule.hpp"
#include "pro/history/instant.hpp"
#include "shell/commands/schedule_worker.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace cmd = quorsel::shell::commands;
namespace pro = quorsel::pro;
using quorsel::core::base::config::AppConfig;
using quorsel::test::TempDir;
using quorsel::test::write_file;
using std::chrono::hours;
using std::chrono::minutes;

namespace {

// The text must be a valid time, as the result is used without a check.
pro::Instant at(const char* text) { return *pro::parse_rfc3339(text); }

// A fake df on PATH: 500,000,000,000 bytes in all, 200,000,000,000 available.
struct FakeDisk {
  TempDir dir;
  FakeDisk() {
    // The sizes are in blocks of 1024 bytes: 488,281,250 blocks are 500 GB and 195,312,500 are 200
    // GB. The used column says 1, so the 300 GB expected in the tests can come just from total
    // minus available.
    write_file(dir.sub("df.txt"),
               "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/x 488281250 1 195312500 60% /\n");
    setenv("FAKE_DF_OUTPUT", dir.sub("df.txt").c_str(), 1);
    // The folder with the fakes comes first, so its df is found before the one of the system.
    setenv("PATH", QUORSEL_FAKES_BIN ":/usr/bin:/bin", 1);
    quorsel::test::set_home(dir.sub("home"));
  }
};
constexpr uint64_t kUsed = 300'000'000'000;

TEST(InsightCommands, AnswerFromTheTwoSnapshotHistory) {
  FakeDisk disk;
  // With no recorded history the store holds two snapshots, one day before the given time and at
  // that time, both with the same usage. That is why the growth below is 0.
  const auto history = cmd::real_history_store(at("2024-03-10T10:00:00Z"));
  ASSERT_EQ(history.snapshots().size(), 2u);
  EXPECT_EQ(history.snapshots()[0].used_bytes, kUsed);

  const auto h = cmd::build_pro_history(history);
  ASSERT_EQ(h["items"].size(), 2u);
  EXPECT_EQ(h["items"][0].dump(), R"({"label":"磁盘占用观测","at":"2024-03-09T10:00:00+00:00","freed_bytes":0})");
  EXPECT_EQ(h["items"][1]["at"], "2024-03-10T10:00:00+00:00");

  const auto f = cmd::build_pro_forecast(history);
  ASSERT_EQ(f["points"].size(), 7u);
  // The first point is the day after the last snapshot. The texts are compared whole, which fixes
  // the order of the fields as well.
  EXPECT_EQ(f["points"][0].dump(), R"({"label":"2024-03-11","value":300000000000})");
  EXPECT_EQ(f["points"][6]["label"], "2024-03-17");
  EXPECT_EQ(f["summary"], "基于 2 个真实快照，日增长 0 字节/天，未来 7 天预测区间 300000000000..300000000000 字节");

  // An empty history is no error: the command answers with no points and puts the reason into the
  // summary.
  const auto empty = cmd::build_pro_forecast({});
  EXPECT_EQ(empty.dump(), R"({"points":[],"summary":"数据不足，暂不预测：not enough snapshots: need at least 2, got 0"})");

  // The topic is repeated with its blanks, untrimmed.
  EXPECT_EQ(cmd::pro_ai_explain({"  磁盘空间趋势 "})["text"],
            "[  磁盘空间趋势 ] 本期洞察：磁盘占用上升趋势；2 个样本参与预测。 过去 1.0 天磁盘占用保持稳定（净变化 0）。 "
            "建议：当前最大分类为「disk-used」（300.0 GB），适合作为下一步清理重点。");

  const auto rules = cmd::build_premium_rules();
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(rules.value()["rules"][2].dump(), R"({"id":"browser-site-data","title":"浏览器站点数据（需二次确认）","enabled":false})");
}

TEST(InsightCommands, IntelligenceRanksTheFirstEightRegularFilesListed) {
  TempDir tmp;
  // Twenty files and one folder compete for eight places. Which files are listed first depends on
  // the file system, so the checks below cover the order of the scores and the start of the names,
  // not particular files.
  for (int k = 0; k < 20; ++k) write_file(tmp.sub("f" + std::to_string(k)), std::string(static_cast<size_t>(k) * 10, 'x'));
  ASSERT_EQ(::mkdir(tmp.sub("sub").c_str(), 0700), 0);
  setenv("TMPDIR", tmp.path().c_str(), 1);
  const auto out = cmd::build_pro_intelligence();
  ASSERT_EQ(out["items"].size(), 8u);
  // Starts above any expected score so that the first item passes. Equal scores are allowed.
  double previous = 1e18;
  for (const auto& item : out["items"]) {
    EXPECT_LE(item["score"].get<double>(), previous);
    previous = item["score"].get<double>();
    EXPECT_EQ(item["label"].get<std::string>().rfind(tmp.path() + "/f", 0), 0u);
  }
  TempDir empty;
  setenv("TMPDIR", empty.path().c_str(), 1);
  EXPECT_EQ(cmd::build_pro_intelligence().dump(), R"({"items":[]})");
}

// A last run of 0 stands for a schedule that has not run yet.
AppConfig schedule(bool on, uint32_t days, uint64_t last = 0) {
  AppConfig c;
  c.schedule_enabled = on;
  c.schedule_interval_days = days;
  c.schedule_last_run = last;
  return c;
}

std::string due(const AppConfig& c, const char* now) {
  const auto d = cmd::scheduled_due(c, at(now));
  return d ? pro::to_rfc3339(*d) : "none";
}

TEST(ScheduledDue, CountsFromTheLastRunWhileThatLiesAhead) {
  const uint64_t last = 1'704'078'000;  // 2024-01-01T03:00:00Z
  EXPECT_EQ(due(schedule(false, 7, last), "2024-01-02T00:00:00Z"), "none");
  // Without a last run the count starts from now. At 10:00 the 03:00 of that day is over, so the
  // run falls 7 days later, on the 9th; at 02:00 it is still ahead and is taken the same day.
  EXPECT_EQ(due(schedule(true, 7), "2024-01-02T10:00:00Z"), "2024-01-09T03:00:00+00:00");
  EXPECT_EQ(due(schedule(true, 7), "2024-01-02T02:00:00Z"), "2024-01-02T03:00:00+00:00");
  // An interval of 0 counts as one day, so the next run is on the 3rd.
  EXPECT_EQ(due(schedule(true, 0), "2024-01-02T10:00:00Z"), "2024-01-03T03:00:00+00:00");
  // A run a day ago: the next is six days ahead, also before 03:00.
  EXPECT_EQ(due(schedule(true, 7, last), "2024-01-02T01:00:00Z"), "2024-01-08T03:00:00+00:00");
  // The last run's next run has passed (missed runs are not made up).
  EXPECT_EQ(due(schedule(true, 7, last), "2024-01-20T01:00:00Z"), "2024-01-20T03:00:00+00:00");
  // A last run after now, or one that cannot be a date, is ignored.
  EXPECT_EQ(due(schedule(true, 7, last), "2023-12-31T01:00:00Z"), "2023-12-31T03:00:00+00:00");
  // The largest stored value is no usable date, and the result equals that of a schedule that has
  // not run.
  EXPECT_EQ(due(schedule(true, 7, UINT64_MAX), "2024-01-02T10:00:00Z"), "2024-01-09T03:00:00+00:00");
}

TEST(InsightCommands, AutomationStatusNamesTheDueRun) {
  FakeDisk disk;
  EXPECT_EQ(cmd::build_pro_automation_status(schedule(false, 7), at("2024-01-02T10:00:00Z")).dump(),
            R"({"enabled":false,"next_run_at":null,"last_run_at":null,"dry_run":true})");
  // The last run plus seven days lies in November, long past, so the next run is counted from now.
  // The status says dry_run in both states of the switch.
  EXPECT_EQ(cmd::build_pro_automation_status(schedule(true, 7, 1'700'000'000), at("2024-01-02T10:00:00Z")).dump(),
            R"({"enabled":true,"next_run_at":"2024-01-09T03:00:00+00:00","last_run_at":"2023-11-14T22:13:20+00:00","dry_run":true})");
  EXPECT_EQ(cmd::build_pro_automation_status(schedule(true, 7, UINT64_MAX), at("2024-01-02T02:00:00Z"))["last_run_at"],
            nullptr);
}

// The worker on a simulated clock that moves only by its sleeps.
struct SimulatedWorker {
  pro::Instant now;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<pro::Instant> ticks;
  std::function<void()> during_sleep;

  void run_until(pro::Instant end) {
    const cmd::ScheduleWorkerClock clock{[this] { return now; },
                                         [this](std::chrono::nanoseconds d) {
                                           // The hook runs after the length is noted but before
                                           // the clock moves, so a settings change made in it
                                           // falls inside the sleep.
                                           sleeps.push_back(d);
                                           if (during_sleep) during_sleep();
                                           now += d;
                                         }};
    // The loop runs on this thread and ends once the simulated time has reached end, so no real
    // waiting takes place.
    cmd::run_schedule_loop(clock, [this, end] { return now >= end; }, [this](pro::Instant t) { ticks.push_back(t); });
  }
};

TEST(ScheduleWorker, SleepsHourlyWhileOffAndNeverWrites) {
  FakeDisk disk;
  SimulatedWorker w{at("2024-01-01T00:00:00Z")};
  w.run_until(at("2024-01-01T05:00:00Z"));
  EXPECT_EQ(w.sleeps, std::vector<std::chrono::nanoseconds>(5, hours(1)));
  EXPECT_TRUE(w.ticks.empty());
  // While the schedule is off the loop must leave no settings file behind, not even one with
  // defaults.
  EXPECT_FALSE(quorsel::test::entry_exists(disk.dir.sub("home/.quorsel/config/config.json")));
}

TEST(ScheduleWorker, TicksEveryIntervalAndRecordsOnlyTheLastRun) {
  FakeDisk disk;
  quorsel::core::base::config::update_config([](AppConfig& c) {
    c.schedule_enabled = true;
    c.schedule_interval_days = 7;
    // Set to true so the end of the test can show that storing the last run keeps the other
    // settings.
    c.lang_en = true;
    return true;
  });
  SimulatedWorker w{at("2024-01-01T04:00:00Z")};
  w.run_until(at("2024-01-31T04:00:00Z"));
  std::vector<std::string> ticks;
  for (const auto& t : w.ticks) ticks.push_back(pro::to_rfc3339(t));
  // Never run before: the first 03:00 ahead; then every seven days.
  EXPECT_EQ(ticks, (std::vector<std::string>{"2024-01-02T03:00:00+00:00", "2024-01-09T03:00:00+00:00",
                                             "2024-01-16T03:00:00+00:00", "2024-01-23T03:00:00+00:00",
                                             "2024-01-30T03:00:00+00:00"}));
  const auto config = quorsel::core::base::config::load_config();
  EXPECT_EQ(config.schedule_last_run, 1'706'583'600u);  // 2024-01-30T03:00:00Z
  EXPECT_TRUE(config.lang_en);
}

TEST(ScheduleWorker, SwitchedOffDuringTheLastSleepDoesNotTick) {
  FakeDisk disk;
  quorsel::core::base::config::update_config([](AppConfig& c) {
    c.schedule_enabled = true;
    return true;
  });
  SimulatedWorker w{at("2024-01-01T02:40:00Z")};
  // Switches the schedule off while the worker sleeps towards a run. The worker must not act on
  // the settings it read before the sleep.
  w.during_sleep = [] {
    quorsel::core::base::config::update_config([](AppConfig& c) {
      c.schedule_enabled = false;
      return true;
    });
  };
  w.run_until(at("2024-01-01T03:00:00Z"));
  ASSERT_EQ(w.sleeps.size(), 1u);
  // The sleep ends exactly at 03:00, 20 minutes ahead, and is not stretched to the hour used while
  // the schedule is off.
  EXPECT_EQ(w.sleeps[0], minutes(20));
  EXPECT_TRUE(w.ticks.empty());
  EXPECT_EQ(quorsel::core::base::config::load_config().schedule_last_run, 0u);
}

TEST(ScheduleWorker, TheLongestIntervalAndALargerStoredOneKeepTheScheduleGoing) {
  // The longest interval the settings accept, and larger ones a settings
  // file may still hold: the status answers and the worker ticks once, then
  // waits for a run held at the end of the representable range.
  constexpr const char* kEnd = "2262-04-11T23:47:16.854775807+00:00";
  // The first interval comes to 3,650 days. From 2026-12-18 about 85,946 days remain until kEnd,
  // the last moment a signed 64-bit count of nanoseconds since 1970 can hold, so 86,298 days
  // overshoot it and are cut to that end.
  const struct {
    uint32_t days;
    const char* next_from_17th;  // after 03:00 on the 17th, never run
    const char* next;            // after the run on the 18th
  } cases[] = {
      {pro::automation::kMaxIntervalDays, "2036-12-14T03:00:00+00:00", "2036-12-15T03:00:00+00:00"},
      {86'298, kEnd, kEnd},
      {UINT32_MAX, kEnd, kEnd},
  };
  for (const auto& c : cases) {
    // A new home for each case, so the last run stored by the previous one does not carry over.
    FakeDisk disk;
    EXPECT_EQ(cmd::build_pro_automation_status(schedule(true, c.days), at("2026-12-17T04:00:00Z"))["next_run_at"],
              c.next_from_17th)
        << c.days;
    quorsel::core::base::config::update_config([&](AppConfig& config) {
      config.schedule_enabled = true;
      config.schedule_interval_days = c.days;
      return true;
    });
    SimulatedWorker w{at("2026-12-18T00:00:00Z")};
    w.run_until(at("2026-12-21T00:00:00Z"));
    ASSERT_EQ(w.ticks.size(), 1u) << c.days;
    EXPECT_EQ(pro::to_rfc3339(w.ticks[0]), "2026-12-18T03:00:00+00:00");
    const auto config = quorsel::core::base::config::load_config();
    EXPECT_EQ(config.schedule_last_run, 1'797'562'800u);  // 2026-12-18T03:00:00Z
    // Uses the settings the worker has just stored, so the count starts at the run on the 18th,
    // one day later than in the first check.
    EXPECT_EQ(cmd::build_pro_automation_status(config, at("2026-12-21T00:00:00Z"))["next_run_at"], c.next) << c.days;
  }
}

TEST(InsightCli, ReadsHistoriesAndSchedulesFromStandardInput) {
  FakeDisk disk;
  const auto sh = [](const std::string& script) {
    return quorsel::test::run_program({"/bin/sh", "-c", script});
  };
  const std::string cli = QUORSEL_CLI;
  const std::string two = R"('[{"taken_at":"2024-01-01T00:00:00Z","used_bytes":100},{"taken_at":"2024-01-02T00:00:00Z","used_bytes":200,"categories":{"a":5}}]')";
  // Usage grows from 100 to 200 in one day, so the next two days give 300 and 400. The points fit
  // the line exactly, the error is 0, and the band has no width.
  auto r = sh("echo " + two + " | " + cli + " insight forecast --days 2");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"points":[{"value":300,"at":"2024-01-03T00:00:00+00:00"},{"value":400,"at":"2024-01-04T00:00:00+00:00"}],"samples":2,"span_days":1.0,"slope_bytes_per_day":100.0,"rmse_bytes":0.0,"band_low":400,"band_high":400})"
            "\n");
  // A window of 3600 seconds reaches back one hour from the last snapshot, which leaves out the
  // one taken a day earlier.
  r = sh("echo " + two + " | " + cli + " insight trend --window 3600");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "not enough snapshots: 1\n");
  r = sh(R"(echo '[{"taken_at":"2024-01-02T00:00:00Z","used_bytes":1},{"taken_at":"2024-01-01T00:00:00Z","used_bytes":1}]' | )" +
         cli + " insight trend");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "snapshot time 2024-01-01 00:00:00 UTC earlier than last 2024-01-02 00:00:00 UTC\n");
  // Weekday 0 is Monday here: 2024-01-01 was one, and half a second after 03:00 its run has
  // passed, so the answer is the Monday after.
  r = sh(R"(echo '{"enabled":true,"schedule":{"weekly":{"weekday":0,"time":"03:00:00"}}}' | )" + cli +
         " insight next-run --after 2024-01-01T03:00:00.5Z");
  EXPECT_EQ(r.out, "\"2024-01-08T03:00:00+00:00\"\n");
  // Given directly, an interval of 0 days is an error, whereas the settings value 0 is taken as
  // one day.
  r = sh(R"(echo '{"enabled":true,"schedule":{"every_days":{"days":0,"time":"03:00:00"}}}' | )" + cli +
         " insight next-run --after 2024-01-01T03:00:00Z");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "ZeroInterval\n");

  quorsel::core::base::config::update_config([](AppConfig& c) {
    c.schedule_enabled = true;
    c.schedule_interval_days = 14;
    return true;
  });
  r = sh(cli + " schedule-run --from 2024-01-01T04:00:00Z --until 2024-02-15T00:00:00Z 2>/dev/null");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "2024-01-02T03:00:00+00:00\n2024-01-16T03:00:00+00:00\n2024-01-30T03:00:00+00:00\n"
            "2024-02-13T03:00:00+00:00\n");
  // A separate process finds the run of 13 February stored by the one before and adds 14 days.
  // Without that record the answer would be 03:00 on the 14th.
  r = sh(cli + " insight due --now 2024-02-14T01:00:00Z");
  EXPECT_EQ(r.out, "\"2024-02-27T03:00:00+00:00\"\n");
}

}  // namespace
