// The clean job against scripted message streams: admission, status, the
// counts, credits and events of a run, its end and the administrator retry.

#include "shell/commands/clean_job.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine/dir_size.hpp"
#include "tests/support/disk.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/temp_home.hpp"

namespace cmd = quorsel::shell::commands;
namespace deletion = quorsel::core::deletion;
namespace msg = quorsel::core::deletion::msg;
using cmd::CleanItemReq;
using cmd::CleanReport;
using cmd::ResultClass;
using quorsel::test::entry_exists;
using quorsel::test::write_file;
using EventJson = nlohmann::json;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(ClassifyDeleteLog, FirstCharacterAfterWhiteSpaceDecides) {
  struct Case {
    std::string line;
    bool ok;
    ResultClass want;
  };
  const std::vector<Case> cases = {
      {"✗ anything", true, ResultClass::Removed},
      {"", true, ResultClass::Removed},
      {"⛔ 已拦截: /a", false, ResultClass::Intercepted},
      {"✗ 删除失败", false, ResultClass::Failed},
      {"⚠️ 管理员权限删除后仍存在", false, ResultClass::Skipped},  // U+26A0 then a variation selector
      {"⚠ bare", false, ResultClass::Skipped},
      {"⏭️ 跳过 [x]", false, ResultClass::Skipped},
      {"\u3000⛔ ideographic space first", false, ResultClass::Intercepted},
      {" \t\n\u00a0\u2003⏭ mixed white space", false, ResultClass::Skipped},
      {"✓ says removed but is not ok", false, ResultClass::Failed},
      {"↗ handed on", false, ResultClass::Failed},
      {"x⛔ not first", false, ResultClass::Failed},
      {"", false, ResultClass::Failed},
      {" \u3000 ", false, ResultClass::Failed},
      {"\xff⛔ invalid UTF-8 first", false, ResultClass::Failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmd::classify_delete_log(c.line, c.ok), c.want) << c.line << " ok=" << c.ok;
  }
}

TEST(AccumulateDeletedBytes, CreditsItemsOnceAndGroupsByShare) {
  CleanReport report;
  cmd::ItemLedger ledger{{"/single", {50, true}}, {"/kept", {70, false}}, {"/group", {100, false}},
                         {"/trash-group", {300, true}}};
  cmd::MemberIndex members{{"/g1", "/group"}, {"/g2", "/group"}, {"/g3", "/group"}, {"/t1", "/trash-group"},
                           {"/orphan", "/no-tally"}};
  cmd::BatchTallies tallies{{"/group", {100, 3, 0, 0, false}}, {"/trash-group", {300, 3, 0, 0, true}}};
  cmd::CreditedPaths credited;
  std::vector<std::pair<uint64_t, uint64_t>> steps;  // (deleted_bytes, trashed_bytes) after each result
  auto credit = [&](const std::string& p, bool ok) {
    cmd::accumulate_deleted_bytes(report, ledger, members, tallies, credited, p, ok);
    steps.emplace_back(report.deleted_bytes, report.trashed_bytes);
  };
  credit("/single", true);       // +50, to the Trash
  credit("/single", true);       // credited before: nothing
  credit("/kept", false);        // a failure credits nothing
  credit("/g1", true);           // 33
  credit("/g2", true);           // 33
  credit("/g3", true);           // 34
  credit("/g1", true);           // a fourth report: nothing
  credit("/t1", true);           // 100 of 300, to the Trash
  credit("/orphan", true);       // its group has no tally
  credit("/elsewhere", true);    // unknown
  const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {50, 50}, {50, 50}, {50, 50}, {83, 50}, {116, 50}, {150, 50}, {150, 50}, {250, 150}, {250, 150}, {250, 150}};
  EXPECT_EQ(steps, want);
  EXPECT_EQ(tallies["/group"].done, 3u);
  EXPECT_EQ(tallies["/group"].accounted, 100u);

  // Sums saturate; a group of no members counts as one.
  CleanReport big;
  cmd::ItemLedger huge{{"/a", {kMax - 1, true}}, {"/b", {kMax - 1, true}}};
  cmd::MemberIndex lone{{"/m", "/empty"}};
  cmd::BatchTallies empty_group{{"/empty", {kMax, 0, 0, 0, false}}};
  for (const char* p : {"/a", "/b", "/m"}) cmd::accumulate_deleted_bytes(big, huge, lone, empty_group, credited, p, true);
  EXPECT_EQ(big.deleted_bytes, kMax);
  EXPECT_EQ(big.trashed_bytes, kMax);
  EXPECT_EQ(empty_group["/empty"].accounted, kMax);
}

// Events as the page receives them, with the job's status seen at each one.
class Recorder final : public cmd::EventSink {
 public:
  struct Event {
    std::string name;
    std::string text;
    EventJson payload;
    cmd::CleanJobStatus status;  // clean_status() when the event was sent
    bool in_flight = false;
  };
  void send(std::string_view name, std::string payload) noexcept override {
    std::lock_guard lock(mu_);
    events_.push_back(Event{std::string(name), payload, EventJson::parse(payload), cmd::clean_status(),
                            cmd::CLEAN_IN_FLIGHT.load()});
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> named(const std::string& name) {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// What the scripted services send and what they were given.
struct Script {
  std::vector<deletion::DeleteMessage> first;  // the deletion run's stream; then it closes
  std::vector<deletion::DeleteMessage> admin;  // the administrator route's stream
  bool admin_refused = false;
  bool keep_sudo = true;
  std::vector<uint64_t> available = {1000, 1500};  // bytes free: at the start, at the end
  std::function<void()> throw_at_start;
  bool measure = false;  // what is left is measured on disk; otherwise it cannot be told

  std::vector<std::vector<deletion::DeleteMessage>> later;  // the streams of the runs that follow, in turn

  std::vector<deletion::DeleteItem> handed;                 // to the first run
  std::vector<std::vector<deletion::DeleteItem>> handed_later;  // to each run that follows
  bool official = false;
  std::vector<deletion::AdminPath> admin_handed;
  int admin_calls = 0;
  size_t disk_reads = 0;
};

void send_all(const std::vector<deletion::DeleteMessage>& msgs, std::optional<deletion::DeleteReceiver>& slot) {
  auto [tx, rx] = quorsel::core::base::channel::unbounded<deletion::DeleteMessage>();
  for (const auto& m : msgs) tx.send(m);
  slot.emplace(std::move(rx));
}

cmd::CleanServices scripted(Script& s) {
  return cmd::CleanServices{
      [&s, runs = std::make_shared<int>(0)](std::vector<deletion::DeleteItem> items, bool,
                                            std::optional<deletion::DeleteReceiver>& slot, bool official, cmd::StopFlag) {
        if (s.throw_at_start) s.throw_at_start();
        s.official = official;
        if ((*runs)++ == 0) {  // the job's first run
          s.handed = std::move(items);
          s.handed_later.clear();
          send_all(s.first, slot);
          return;
        }
        const size_t k = s.handed_later.size();
        s.handed_later.push_back(std::move(items));
        // A run the test did not script closes at once: the job is interrupted.
        send_all(k < s.later.size() ? s.later[k] : std::vector<deletion::DeleteMessage>{}, slot);
      },
      [&s](std::vector<deletion::AdminPath> paths, bool, std::optional<deletion::DeleteReceiver>& slot, cmd::StopFlag) {
        ++s.admin_calls;
        s.admin_handed = std::move(paths);
        send_all(s.admin, slot);
        return std::make_shared<std::atomic<bool>>(s.admin_refused);
      },
      [&s] {
        quorsel::core::base::config::AppConfig c;
        c.settings_keep_sudo = s.keep_sudo;
        return c;
      },
      [&s] {
        const uint64_t v = s.available[std::min(s.disk_reads++, s.available.size() - 1)];
        return std::make_pair(uint64_t{4000}, v);
      },
      // The job runs on the caller's thread: the answer comes after its end.
      [](std::function<void()> job) -> std::optional<std::string> {
        job();
        return std::nullopt;
      },
      [&s](const std::string& p) { return s.measure ? cmd::measure_left(p) : std::nullopt; },
  };
}

CleanItemReq single(std::string p, uint64_t size, bool trash = false) {
  return CleanItemReq{std::move(p), "缓存", {}, size, "Safe", trash};
}

CleanItemReq group(std::string p, std::vector<std::string> members, uint64_t size, bool trash = false) {
  return CleanItemReq{std::move(p), "重复文件", std::move(members), size, "Safe", trash};
}

msg::Item ok_item(const std::string& p) { return msg::Item{"✓ 已删除 " + p, p, "缓存", true}; }
msg::Item bad_item(const std::string& line, const std::string& p) { return msg::Item{line, p, "缓存", false}; }

class CleanJob : public ::testing::Test {
 protected:
  void SetUp() override { write_file(cache_file(), "{}"); }

  std::string cache_file() const { return home.sub(".quorsel/cache/dir_sizes.json"); }

  cmd::CleanAck run(std::vector<CleanItemReq> items, bool lang_en = false) {
    auto ack = cmd::clean_execute_with(std::move(items), lang_en, cmd::AppHandle(sink), scripted(script));
    EXPECT_TRUE(ack.ok()) << ack.error();
    EXPECT_FALSE(cmd::CLEAN_IN_FLIGHT.load());
    return ack.ok() ? *ack : cmd::CleanAck{};
  }

  EventJson finished() {
    auto f = sink->named("clean-finished");
    EXPECT_EQ(f.size(), 1u);
    return f.empty() ? EventJson() : f.back().payload;
  }

  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (const auto& e : sink->named("clean-log")) out.push_back(e.payload["line"]);
    return out;
  }

  quorsel::test::TempHome home;
  std::shared_ptr<Recorder> sink = std::make_shared<Recorder>();
  Script script;
};

TEST_F(CleanJob, ReportsEveryPathResultAndEndsWithTheReport) {
  script.first = {
      msg::Log{"🗑 正在删除: /c/a"},
      ok_item("/c/a"),
      ok_item("/c/m1"),
      bad_item("⚠️ 管理员权限删除后仍存在 — x", "/c/m2"),
      msg::Skipped{"⏭️ 已跳过: /c/m3 - 已清理", "/c/m3", "重复文件"},
      bad_item("⛔ 已拦截: /c/b - 拒绝", "/c/b"),
      msg::Recorded{"1700000000", 1, 2},
      msg::Finished{},
  };
  const auto ack = run({single("/c/a", 10, true), group("/c/keep", {"/c/m1", "/c/m2", "/c/m3"}, 99), single("/c/b", 20)});
  EXPECT_EQ(ack.total_paths, 6u);
  const std::string pid_part = std::to_string(::getpid()) + "-";
  ASSERT_TRUE(ack.job_id.starts_with(pid_part)) << ack.job_id;
  EXPECT_GT(std::stoull(ack.job_id.substr(pid_part.size())), 0u);

  // The items went to the engine as given; a clean never hands a bundle to an uninstaller.
  ASSERT_EQ(script.handed.size(), 3u);
  EXPECT_FALSE(script.official);
  EXPECT_EQ(script.handed[1].path, "/c/keep");
  EXPECT_EQ(script.handed[1].category, "重复文件");
  EXPECT_EQ(script.handed[1].members, (std::vector<std::string>{"/c/m1", "/c/m2", "/c/m3"}));
  EXPECT_EQ(script.handed[1].size, 99u);
  EXPECT_FALSE(script.handed[1].use_trash);
  EXPECT_TRUE(script.handed[0].use_trash);

  std::vector<std::string> texts;
  for (const auto& e : sink->events()) texts.push_back(e.name + " " + e.text);
  auto progress = [](int done, double pct, int del, int icp, int sk, const std::string& p, bool ok) {
    return fmt::format(R"(clean-progress {{"deleted":{},"done":{},"failed":0,"intercepted":{},"ok":{},"path":"{}",)"
                       R"("pct":{:.1f},"skipped":{},"total":6}})",
                       del, done, icp, ok ? "true" : "false", p, pct, sk);
  };
  const std::vector<std::string> want = {
      R"(clean-log {"info":true,"line":"🗑 正在删除: /c/a","ok":false,"path":""})",
      R"(clean-log {"line":"✓ 已删除 /c/a","ok":true,"path":"/c/a"})",
      progress(1, 17, 1, 0, 0, "/c/a", true),
      R"(clean-log {"line":"✓ 已删除 /c/m1","ok":true,"path":"/c/m1"})",
      progress(2, 33, 2, 0, 0, "/c/m1", true),
      R"(clean-log {"line":"⚠️ 管理员权限删除后仍存在 — x","ok":false,"path":"/c/m2"})",
      progress(3, 50, 2, 0, 1, "/c/m2", false),
      progress(4, 67, 2, 0, 2, "", true),  // already gone: no log line
      R"(clean-log {"line":"⛔ 已拦截: /c/b - 拒绝","ok":false,"path":"/c/b"})",
      progress(5, 83, 2, 1, 2, "/c/b", false),
  };
  ASSERT_EQ(texts.size(), want.size() + 1);
  for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(texts[k], want[k]) << k;

  const auto events = sink->events();
  const auto& end = events.back();
  EXPECT_EQ(end.name, "clean-finished");
  EXPECT_EQ(end.payload["job_id"], ack.job_id);
  EXPECT_EQ(end.payload["freed_bytes"], 500u);
  EXPECT_TRUE(end.payload["elapsed_ms"].is_number_unsigned());
  EXPECT_FALSE(end.payload.contains("error"));
  EXPECT_EQ(end.payload["report"].dump(),
            R"({"backup_id":"1700000000","cancelled":false,"deleted":2,"deleted_bytes":43,"failed":0,)"
            R"("intercepted":1,"need_password":0,"restorable":1,"skipped":2,"total":2,"trashed_bytes":10})");
  EXPECT_EQ(end.text.substr(0, end.text.find("\"report\"")), R"({"elapsed_ms":)" + end.payload["elapsed_ms"].dump() +
                                                                  R"(,"freed_bytes":500,"job_id":")" + ack.job_id + "\",");

  // While it ran the status followed each step; it was closed before the
  // finished event, and the flag stayed up until after it.
  for (size_t k = 0; k + 1 < events.size(); ++k) {
    EXPECT_TRUE(events[k].status.running) << k;
    EXPECT_LE(events[k].status.done, events[k].status.total) << k;
    EXPECT_TRUE(events[k].in_flight) << k;
  }
  // Each event sees the status as the progress step before it left it.
  EXPECT_EQ(events[3].status.path, "/c/a");
  EXPECT_EQ(events[3].status.done, 1u);
  EXPECT_EQ(events[8].status.path, "");
  EXPECT_EQ(events[8].status.done, 4u);
  EXPECT_EQ(end.status, (cmd::CleanJobStatus{false, ack.job_id, 6, 6, end.status.started_ms, ""}));
  EXPECT_GT(end.status.started_ms, 0u);
  EXPECT_TRUE(end.in_flight);
  EXPECT_EQ(cmd::clean_status(), end.status);
  // A job that ends with its report empties the size cache.
  EXPECT_FALSE(entry_exists(cache_file()));
}

TEST_F(CleanJob, ProgressPercentagesRoundHalfAwayAndStopAtTheTotal) {
  struct Case {
    size_t items;
    size_t results;
    std::vector<std::string> pcts;
  };
  const std::vector<Case> cases = {
      {8, 1, {"13.0"}},
      {3, 3, {"33.0", "67.0", "100.0"}},
      {1, 3, {"100.0", "100.0", "100.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    sink = std::make_shared<Recorder>();
    std::vector<CleanItemReq> items;
    for (size_t k = 0; k < c.items; ++k) items.push_back(single("/p" + std::to_string(k), 1));
    script.first.clear();
    for (size_t k = 0; k < c.results; ++k) script.first.push_back(ok_item("/p" + std::to_string(k)));
    script.first.push_back(msg::Finished{});
    run(items);
    std::vector<std::string> pcts;
    std::vector<uint64_t> dones;
    for (const auto& e : sink->named("clean-progress")) {
      const size_t at = e.text.find("\"pct\":") + 6;
      pcts.push_back(e.text.substr(at, e.text.find(',', at) - at));
      dones.push_back(e.payload["done"]);
    }
    EXPECT_EQ(pcts, c.pcts);
    EXPECT_LE(dones.back(), c.items);
    EXPECT_EQ(finished()["report"]["deleted"], c.results);
  }
}

// Each path counts once, by how it ended: four the retry removed are
// removed, not also failed; the fifth failed twice and counts once.
TEST_F(CleanJob, AdministratorRetryCountsItsPathsByTheirLastOutcomeWithoutBytes) {
  std::vector<deletion::AdminPath> five;
  std::vector<CleanItemReq> items;
  for (int k = 0; k < 5; ++k) {
    const std::string p = "/busy/" + std::to_string(k);
    five.emplace_back(p, "缓存");
    items.push_back(single(p, 100));
    script.first.push_back(bad_item("✗ 删除失败", p));
    script.admin.push_back(k == 4 ? bad_item("✗ " + p + "（提权后仍未删除）", p) : ok_item(p));
  }
  script.first.push_back(msg::Log{"🔐 5 项需要管理员权限"});
  script.first.push_back(msg::NeedsAdmin{five});
  script.admin.insert(script.admin.begin(), msg::Log{"正在请求管理员授权（系统密码面板）…"});
  script.admin.push_back(msg::Finished{});
  run(items);

  EXPECT_EQ(script.admin_handed, five);
  const auto progress = sink->named("clean-progress");
  ASSERT_EQ(progress.size(), 11u);
  // The hand-over moves the counter by five at once.
  EXPECT_EQ(progress[5].payload["done"], 5u);
  EXPECT_EQ(progress[5].payload["path"], "");
  EXPECT_EQ(progress[4].payload["done"], 5u);  // five failures already reached the total
  const auto report = finished()["report"];
  EXPECT_EQ(report["need_password"], 5u);
  EXPECT_EQ(report["failed"], 1u);
  EXPECT_EQ(report["deleted"], 4u);
  EXPECT_EQ(progress.back().payload["failed"], 1u);
  EXPECT_EQ(progress.back().payload["deleted"], 4u);
  EXPECT_EQ(report["deleted_bytes"], 0u);
  EXPECT_EQ(log_lines()[5], "🔐 5 项需要管理员权限");
  EXPECT_EQ(log_lines()[6], "正在请求管理员授权（系统密码面板）…");
}

TEST_F(CleanJob, AdministratorRightsSwitchedOffEndWithAnError) {
  script.keep_sudo = false;
  script.first = {bad_item("✗ x", "/busy/a"), bad_item("✗ y", "/busy/b"),
                  msg::NeedsAdmin{{{"/busy/a", "缓存"}, {"/busy/b", "缓存"}}}};
  run({single("/busy/a", 1), single("/busy/b", 2)});
  EXPECT_EQ(script.admin_calls, 0);
  const auto logs = sink->named("clean-log");
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[2].text, R"({"line":"✗ /busy/a（需要管理员权限，已在设置中关闭提权授权）","ok":false,"path":"/busy/a"})");
  EXPECT_EQ(logs[3].payload["line"], "✗ /busy/b（需要管理员权限，已在设置中关闭提权授权）");
  EXPECT_EQ(sink->named("clean-progress").size(), 3u);  // none for the switched-off lines
  const auto end = finished();
  EXPECT_EQ(end["error"], "有项目需要管理员权限，但设置中已关闭提权授权，这些项目未删除");
  // The job ran to its end: its counts come with the error.
  EXPECT_EQ(end["report"]["failed"], 2u);
  EXPECT_EQ(end["report"]["need_password"], 2u);
  // Nothing went: the size cache stays.
  EXPECT_TRUE(entry_exists(cache_file()));
}

// How the job ends when a stream breaks off, the route is refused or a step
// throws; the flag is always down afterwards.
TEST_F(CleanJob, EndsWithAnErrorWhenAStreamBreaksOrTheRightsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Script&)> setup;
    std::string error;
    bool cache_emptied;
    bool ran_to_end = false;  // the report comes with the error
  };
  const deletion::AdminPath busy{"/busy/a", "缓存"};
  const std::vector<Case> cases = {
      {"engine stream closes early after a removal",
       [](Script& s) { s.first = {ok_item("/c/a")}; },
       "删除任务意外中断，部分项目可能未处理", true},
      {"engine stream closes early, nothing removed",
       [](Script& s) { s.first = {bad_item("✗ x", "/c/a")}; },
       "删除任务意外中断，部分项目可能未处理", false},
      {"administrator stream closes without its end",
       [&](Script& s) {
         s.first = {msg::NeedsAdmin{{busy}}};
         s.admin = {ok_item("/busy/a")};
       },
       "删除任务意外中断，部分项目可能未处理", true},
      {"administrator prompt cancelled",
       [&](Script& s) {
         s.first = {msg::NeedsAdmin{{busy}}};
         s.admin = {bad_item("✗ /busy/a（已取消管理员授权，未删除）", "/busy/a"), msg::Finished{}};
         s.admin_refused = true;
       },
       "已取消管理员授权，需要权限的项目未删除", false, true},
      {"a step throws",
       [](Script& s) { s.throw_at_start = [] { throw std::runtime_error("scripted failure"); }; },
       "删除任务意外中断，部分项目可能未处理", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(cache_file(), "{}");
    sink = std::make_shared<Recorder>();
    script = Script{};
    c.setup(script);
    const auto ack = run({single("/c/a", 10)});
    const auto end = finished();
    EXPECT_EQ(end["error"], c.error);
    EXPECT_EQ(end["job_id"], ack.job_id);
    EXPECT_EQ(end.contains("report"), c.ran_to_end);
    EXPECT_EQ(entry_exists(cache_file()), !c.cache_emptied);
    const auto status = cmd::clean_status();
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.done, status.total);
  }
}

TEST_F(CleanJob, CancelledRunsAndManifestlessRunsReportSo) {
  script.first = {msg::Cancelled{}};
  script.available = {1500, 1000};  // less free space at the end
  run({single("/c/a", 10)});
  const auto end = finished();
  EXPECT_EQ(end["freed_bytes"], 0u);
  EXPECT_EQ(end["report"]["cancelled"], true);
  EXPECT_TRUE(end["report"]["backup_id"].is_null());
  EXPECT_EQ(end["report"]["restorable"], 0u);
  EXPECT_EQ(end["report"]["total"], 0u);
}

TEST_F(CleanJob, AdmitsOneJobAtATime) {
  // A job that has not run yet: the thread start is held.
  std::function<void()> held;
  auto services = scripted(script);
  services.start_thread = [&held](std::function<void()> job) -> std::optional<std::string> {
    held = std::move(job);
    return std::nullopt;
  };
  script.first = {ok_item("/c/a"), msg::Finished{}};
  EXPECT_EQ(cmd::clean_status(), cmd::CleanJobStatus{});

  const auto first = cmd::clean_execute_with({single("/c/a", 1), group("/g", {"1", "2", "3", "4"}, 4)}, false,
                                             cmd::AppHandle(sink), services);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->total_paths, 6u);
  EXPECT_TRUE(cmd::CLEAN_IN_FLIGHT.load());
  const auto running = cmd::clean_status();
  EXPECT_EQ(running, (cmd::CleanJobStatus{true, first->job_id, 0, 6, running.started_ms, ""}));

  for (const auto& items : {std::vector<CleanItemReq>{single("/c/b", 1)}, std::vector<CleanItemReq>{}}) {
    const auto second = cmd::clean_execute_with(items, false, cmd::AppHandle(sink), scripted(script));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "已有清理任务正在后台执行，请等本次完成后再试");
  }
  EXPECT_EQ(cmd::clean_status(), running);

  held();
  EXPECT_FALSE(cmd::CLEAN_IN_FLIGHT.load());
  EXPECT_EQ(cmd::clean_status(), (cmd::CleanJobStatus{false, first->job_id, 6, 6, running.started_ms, ""}));

  // No items: an answer, no job, the status untouched, the next request free.
  const auto none = cmd::clean_execute_with({}, false, cmd::AppHandle(sink), scripted(script));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->total_paths, 0u);
  EXPECT_FALSE(cmd::CLEAN_IN_FLIGHT.load());
  EXPECT_EQ(cmd::clean_status().job_id, first->job_id);
  EXPECT_EQ(sink->named("clean-finished").size(), 1u);
}

TEST_F(CleanJob, AJobThreadThatCannotStartLeavesNothingBehind) {
  script.first = {ok_item("/c/a"), msg::Finished{}};
  run({single("/c/a", 1)});
  const auto before = cmd::clean_status();
  auto services = scripted(script);
  services.start_thread = [](std::function<void()>) -> std::optional<std::string> {
    return std::string("Resource temporarily unavailable");
  };
  const auto r = cmd::clean_execute_with({single("/c/b", 1)}, false, cmd::AppHandle(sink), services);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "清理任务启动失败: Resource temporarily unavailable");
  EXPECT_FALSE(cmd::CLEAN_IN_FLIGHT.load());
  EXPECT_EQ(cmd::clean_status(), before);
}

// A data folder and the cache folder inside it, both chosen: the job takes
// the outer one alone, counts its paths and its bytes once, and never hands
// the inner one (or a group member inside it) to the engine: once the outer
// one is removed, each gets a line saying it went with it.
TEST_F(CleanJob, ItemsInsideOthersAreCountedAndRemovedOnce) {
  script.first = {ok_item("/h/data"), ok_item("/o/y.bin"), ok_item("/h/other"), msg::Finished{}};
  const auto ack = run({single("/h/data/Caches", 60), single("/h/data", 100), single("/h/data/", 100),
                        group("/h/keep.bin", {"/h/data/x.bin", "/o/y.bin"}, 40), single("/h/other", 5)});
  EXPECT_EQ(ack.total_paths, 4u);
  ASSERT_EQ(script.handed.size(), 3u);
  EXPECT_EQ(script.handed[0].path, "/h/data");
  EXPECT_EQ(script.handed[1].members, std::vector<std::string>{"/o/y.bin"});
  EXPECT_EQ(script.handed[1].size, 20u);
  EXPECT_EQ(script.handed[2].path, "/h/other");
  EXPECT_TRUE(script.handed_later.empty());
  const auto report = finished()["report"];
  EXPECT_EQ(report["deleted"], 3u);
  EXPECT_EQ(report["deleted_bytes"], 125u);
  const auto log = log_lines();
  for (const std::string inner : {"/h/data/Caches", "/h/data/x.bin"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), "✓ 已随所在的 /h/data 一并处理：" + inner), log.end())
        << ::testing::PrintToString(log);
  }
}

// An item inside another that is not removed (refused, skipped, failed, gone
// already, left for administrator rights) is handled on its own, in a run
// that follows, with its own category, size and Trash flag: never dropped,
// counted once. The report counts both runs.
TEST_F(CleanJob, AnItemInsideOneThatIsNotRemovedIsHandledOnItsOwn) {
  struct Case {
    const char* what;
    std::vector<deletion::DeleteMessage> first;  // what becomes of the outer one
    const char* count;                           // the count its last result raises
    bool admin = false;                          // the administrator retry removes it
  };
  const std::string outer = "/h/Downloads", inner = "/h/Downloads/big.iso";
  const msg::Recorded first_manifest{"one", 0, 0};
  const std::vector<Case> cases = {
      {"refused", {bad_item("⛔ 已拦截: " + outer + " - 用户目录", outer), first_manifest, msg::Finished{}}, "intercepted"},
      {"skipped", {bad_item("⚠️ 已跳过: " + outer + " - 应用运行中", outer), first_manifest, msg::Finished{}}, "skipped"},
      {"failed", {bad_item("✗ 未能删除 — 权限不足", outer), first_manifest, msg::Finished{}}, "failed"},
      {"gone", {msg::Skipped{"⏭️ 已跳过: " + outer + " - 已清理", outer, "缓存"}, first_manifest, msg::Finished{}}, "skipped"},
      {"left for rights",
       {bad_item("✗ 未能删除 — 权限不足", outer), first_manifest, msg::NeedsAdmin{{{outer, "缓存"}}}},
       "deleted",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script = Script{};
    sink = std::make_shared<Recorder>();
    script.first = c.first;
    script.later = {{ok_item(inner), msg::Recorded{"two", 1, 1}, msg::Finished{}}};
    script.admin = {ok_item(outer), msg::Finished{}};
    const auto ack = run({single(inner, 40, true), single(outer, 100)});
    EXPECT_EQ(ack.total_paths, 1u);
    ASSERT_EQ(script.handed.size(), 1u);
    EXPECT_EQ(script.handed[0].path, outer);
    ASSERT_EQ(script.handed_later.size(), 1u);
    ASSERT_EQ(script.handed_later[0].size(), 1u);
    const auto& own = script.handed_later[0][0];
    EXPECT_EQ(std::tie(own.path, own.category, own.size, own.use_trash),
              std::make_tuple(inner, std::string("缓存"), uint64_t{40}, true));
    EXPECT_TRUE(own.members.empty());
    EXPECT_EQ(script.admin_calls, c.admin ? 1 : 0);

    const auto report = finished()["report"];
    EXPECT_EQ(report[c.count], c.admin ? 2u : 1u) << report.dump();
    EXPECT_EQ(report["deleted"], c.admin ? 2u : 1u);
    EXPECT_EQ(report["failed"], c.count == std::string("failed") ? 1u : 0u);
    EXPECT_EQ(report["deleted_bytes"], 40u);
    EXPECT_EQ(report["trashed_bytes"], 40u);
    EXPECT_EQ(report["backup_id"], "one");
    EXPECT_EQ(report["restorable"], 1u);
    EXPECT_EQ(report["total"], 1u);
    // The job's total grew by the path it took on.
    EXPECT_EQ(sink->named("clean-progress").back().payload["total"], 2u);
    EXPECT_EQ(cmd::clean_status().total, 2u);
    for (const auto& l : log_lines()) EXPECT_EQ(l.find("一并处理"), std::string::npos) << l;
  }
}

// Deeper items wait for the nearest chosen folder that is removed: below a
// refused folder, its chosen subfolder goes in the next run and what lies in
// that subfolder goes with it; a group's members below the refused folder go
// in that run too, as their group with their share of its size.
TEST_F(CleanJob, DeeperItemsGoWithTheNearestChosenFolderThatIsRemoved) {
  script.first = {bad_item("⛔ 已拦截: /a - 用户目录", "/a"), ok_item("/o/2"), msg::Finished{}};
  script.later = {{ok_item("/a/b"), ok_item("/a/1"), msg::Finished{}}};
  const auto ack = run({single("/a/b/c", 3), single("/a/b", 30), single("/a", 300),
                        group("/k", {"/a/1", "/o/2"}, 40)});
  EXPECT_EQ(ack.total_paths, 3u);
  ASSERT_EQ(script.handed.size(), 2u);
  EXPECT_EQ(script.handed[1].members, std::vector<std::string>{"/o/2"});
  ASSERT_EQ(script.handed_later.size(), 1u);
  const auto& next = script.handed_later[0];
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].path, "/a/b");
  EXPECT_EQ(std::tie(next[1].path, next[1].members, next[1].size),
            std::make_tuple(std::string("/k"), std::vector<std::string>{"/a/1"}, uint64_t{20}));
  const auto report = finished()["report"];
  EXPECT_EQ(report["intercepted"], 1u);
  EXPECT_EQ(report["deleted"], 3u);
  EXPECT_EQ(report["deleted_bytes"], 30u + 40u);
  const auto log = log_lines();
  EXPECT_NE(std::find(log.begin(), log.end(), "✓ 已随所在的 /a/b 一并处理：/a/b/c"), log.end()) << ::testing::PrintToString(log);
  // Three paths went first; three more followed once the folder was refused.
  EXPECT_EQ(sink->named("clean-progress").back().payload["total"], 6u);
}

// What the job tried and failed to remove is measured again once it is over:
// a folder that lost all but a small file is listed at what is left, one that
// is gone as gone, and so is an item inside the failed folder that the job
// left to it. Refused and removed paths, and what lay in them, are not measured.
TEST_F(CleanJob, WhatFailedIsMeasuredAgainAfterTheJob) {
  script.measure = true;
  const std::string data = home.sub("app/data");
  write_file(data + "/left.bin", std::string(8192, 'x'));
  write_file(data + "/Caches/c.bin", std::string(4096, 'c'));
  const std::string vanished = home.sub("app/vanished");
  const std::string refused = home.sub("app/refused");
  write_file(refused + "/r.bin", std::string(4096, 'r'));
  const std::string gone = home.sub("app/gone");
  script.first = {bad_item("✗ 未删除 — 操作不允许", data), bad_item("⛔ 已拦截: 拒绝", refused),
                  bad_item("✗ 未删除", vanished), ok_item(gone), msg::Finished{}};
  // What lay in the failed and in the refused folder is tried on its own.
  script.later = {{bad_item("✗ 未删除 — 操作不允许", data + "/Caches"), ok_item(refused + "/r.bin"), msg::Finished{}}};
  run({single(data, 105'900'000), single(refused, 10), single(vanished, 7), single(gone, 3),
       single(data + "/Caches", 50'000'000), single(gone + "/inner", 1), single(refused + "/r.bin", 1)});
  EXPECT_EQ(script.handed.size(), 4u);
  ASSERT_EQ(script.handed_later.size(), 1u);
  EXPECT_EQ(script.handed_later[0].size(), 2u);
  const auto left = finished()["remaining"];
  ASSERT_EQ(left.size(), 3u) << left.dump();
  EXPECT_EQ(left[0]["path"], data);
  EXPECT_EQ(left[0]["exists"], true);
  EXPECT_EQ(left[0]["size_bytes"], quorsel::core::engine::dir_size(data));
  EXPECT_GE(left[0]["size_bytes"].get<uint64_t>(), 8192u + 4096u);
  EXPECT_LT(left[0]["size_bytes"].get<uint64_t>(), 1'000'000u);
  EXPECT_EQ(left[1], (EventJson{{"exists", false}, {"path", vanished}, {"size_bytes", 0}}));
  EXPECT_EQ(left[2]["path"], data + "/Caches");
  EXPECT_EQ(left[2]["size_bytes"], quorsel::core::engine::dir_size(data + "/Caches"));
}

// A file with two names on disk, chosen as one item (a label and its
// names), and a folder that holds one of them.
class CleanJobSharedFile : public CleanJob {
 protected:
  void SetUp() override {
    CleanJob::SetUp();
    write_file(a, std::string(5000, 'f'));
    write_file(dist + "/other.bin", std::string(3000, 'o'));
    std::filesystem::create_directories(home.sub("o"));
    ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
  }
  const std::string dist = home.sub("dist");
  const std::string a = home.sub("dist/film.iso");
  const std::string b = home.sub("o/film.iso");
  CleanItemReq label(bool trash) const {
    return CleanItemReq{"~/dist/film.iso 等 2 个名称", "磁盘镜像", {a, b}, 5000, "Safe", trash};
  }
};

// One of the two names cannot be removed: the file stayed, so it is a
// part-way failure, counted once as failed, with no bytes, and told with the
// name that stayed. Both names removed: one item, its bytes once.
TEST_F(CleanJobSharedFile, AFileIsRemovedOnlyWhenEveryNameWent) {
  struct Case {
    const char* what;
    bool trash;
    bool second_fails;
  };
  const std::vector<Case> cases = {
      {"to the Trash, one name stays", true, true},
      {"for good, one name stays", false, true},
      {"to the Trash, both go", true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    sink = std::make_shared<Recorder>();
    script = Script{};
    const std::string failed_line = "⚠️ 未能删除：" + b + " — 文件被锁定（immutable 标志）";
    script.first = {ok_item(a), k.second_fails ? bad_item(failed_line, b) : ok_item(b),
                    msg::Log{"⚠️ 已删除 [磁盘镜像] ~/dist/film.iso 等 2 个名称 (成功 1 / 失败 1)"}, msg::Finished{}};
    run({label(k.trash)});
    const auto report = finished()["report"];
    const auto log = log_lines();
    const std::string told = "✗ 未完整删除：此文件的以下名称仍在，其空间未释放：" + b;
    if (k.second_fails) {
      EXPECT_EQ(report["deleted"], 0u) << report.dump();
      EXPECT_EQ(report["failed"], 1u);
      EXPECT_EQ(report["skipped"], 0u);
      EXPECT_EQ(report["deleted_bytes"], 0u);
      EXPECT_EQ(report["trashed_bytes"], 0u);
      EXPECT_NE(std::find(log.begin(), log.end(), told), log.end()) << ::testing::PrintToString(log);
    } else {
      EXPECT_EQ(report["deleted"], 1u) << report.dump();
      EXPECT_EQ(report["failed"], 0u);
      EXPECT_EQ(report["deleted_bytes"], 5000u);
      EXPECT_EQ(report["trashed_bytes"], 5000u);
      EXPECT_EQ(std::find(log.begin(), log.end(), told), log.end()) << ::testing::PrintToString(log);
    }
  }
}

// The folder and the label of a file with a name inside it, in one job: the
// file has a name outside the folder, so the folder's figure (what removing
// it alone frees) leaves it out, and the file counts once when both of its
// names went. When the name outside stays, the file did not leave the disk:
// only the folder's figure counts, and the file is a part-way failure.
TEST_F(CleanJobSharedFile, AFolderAndAFileInsideItCountTheFileOnce) {
  struct Case {
    const char* what;
    bool outside_fails;
    uint64_t deleted, failed, bytes;
  };
  const uint64_t folder = quorsel::core::engine::dir_freed(dist);
  ASSERT_EQ(folder, quorsel::test::allocated_bytes(dist + "/other.bin"));
  const uint64_t film = quorsel::test::allocated_bytes(a);
  const std::vector<Case> cases = {
      {"both go", false, 2, 0, folder + film},
      {"the name outside stays", true, 1, 1, folder},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    sink = std::make_shared<Recorder>();
    script = Script{};
    script.first = {ok_item(dist),
                    k.outside_fails ? bad_item("⚠️ 未能删除：" + b + " — 权限不足", b) : ok_item(b),
                    msg::Finished{}};
    run({single(dist, folder), label(false)});
    // The name inside the folder went with it; the other one went alone, as
    // the whole file's figure.
    ASSERT_EQ(script.handed.size(), 2u);
    EXPECT_EQ(script.handed[1].members, std::vector<std::string>{b});
    EXPECT_EQ(script.handed[1].size, 5000u);
    const auto report = finished()["report"];
    EXPECT_EQ(report["deleted"], k.deleted) << report.dump();
    EXPECT_EQ(report["failed"], k.failed);
    EXPECT_EQ(report["deleted_bytes"], k.bytes);
    const auto log = log_lines();
    EXPECT_NE(std::find(log.begin(), log.end(), "✓ 已随所在的 " + dist + " 一并处理：" + a), log.end())
        << ::testing::PrintToString(log);
  }
}

TEST(CleanPathCount, OnePerItemPlusMembersAtLeastOne) {
  EXPECT_EQ(cmd::clean_path_count({}), 1u);
  EXPECT_EQ(cmd::clean_path_count({single("/a", 1), group("/g", {"1", "2", "3", "4"}, 1)}), 6u);
}

}  // namespace
