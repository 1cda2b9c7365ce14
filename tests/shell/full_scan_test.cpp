// The full scan's lanes and their shared percentage, with fake lane steps
// that finish in an order the test chooses.

#include "shell/commands/full_scan.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/engine/scanner.hpp"
#include "shell/commands/scan.hpp"
#include "tests/support/scan_events.hpp"

namespace cmd = quorsel::shell::commands;
using quorsel::domain::ScanItem;
using quorsel::test::ScanEvents;

namespace {

const std::string kCaches = "正在扫描：缓存与应用数据 · ";

ScanItem item(std::string path) {
  ScanItem i;
  i.path = std::move(path);
  return i;
}

// Sets partial exactly when segments are named. An outcome that is partial without naming any has
// to be built by hand, as the test with the overrunning scanner does.
cmd::ScanOutcome outcome(std::vector<std::string> paths, std::vector<std::string> segments = {}) {
  cmd::ScanOutcome o;
  for (auto& p : paths) o.items.push_back(item(std::move(p)));
  o.partial = !segments.empty();
  o.partial_segments = std::move(segments);
  return o;
}

std::vector<std::string> paths(const std::vector<ScanItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.path);
  return out;
}

// Each progress label with the percentages it was sent with, in order.
std::map<std::string, std::vector<unsigned>> by_label(ScanEvents& events) {
  std::map<std::string, std::vector<unsigned>> out;
  for (const auto& p : events.progress()) out[p.label].push_back(p.pct);
  return out;
}

// The failure is recorded without leaving the step, so the step still returns an outcome and the
// lanes that wait for its labels can go on.
void fail(const std::string& what) { ADD_FAILURE() << what; }

class FullScan : public ::testing::Test {
 protected:
  // Must stand before app, which is built from it. Both refer to the same recorder, so whatever
  // the scan sends through app can be read here.
  std::shared_ptr<ScanEvents> events = std::make_shared<ScanEvents>();
  cmd::AppHandle app{events};
};

TEST(LaneBase, WeighsTheLanesThatAreDone) {
  // The numbers fit weights of 40 for bit 1, 25 for bit 2, 20 for bit 4 and 15 for bit 8, with 2
  // as the lowest result. For example, 1 | 2 gives 40 + 25 = 65, while 0 and the unknown bit 16
  // both give 2.
  const std::vector<std::pair<uint32_t, unsigned>> cases = {{0, 2},          {2, 25}, {8, 15}, {1 | 2, 65},
                                                            {1 | 2 | 8, 80}, {4, 20}, {16, 2}};
  for (const auto& [done, base] : cases) EXPECT_EQ(cmd::lane_base(done), base) << done;
  EXPECT_EQ(cmd::lane_bit("dup"), 4u);
  // A name that is no lane gets no bit, so it adds nothing to the set of finished lanes.
  EXPECT_EQ(cmd::lane_bit("full"), 0u);
}

TEST_F(FullScan, LargeLaneFirst) {
  // The lanes run at the same time, so each waits for a label of another to force one order:
  // caches start, large ends, caches end, applications end. Without these waits the percentages
  // would differ from run to run.
  const auto step = [&](std::string_view id) -> cmd::ScanOutcome {
    if (id == "large") {
      if (!events->wait_label(kCaches + "开发者缓存（1/3）")) fail("caches lane never started");
      cmd::ScanOutcome o = outcome({"/L"});
      // Fifty files with 5.3 GB in total are left off the list. They travel in an event of their
      // own and do not make the lane partial.
      o.unlisted = {50, 5'300'000'000};
      return o;
    }
    if (id == "dev_cache") {
      if (!events->wait_label("已完成：磁盘大文件")) fail("large lane never ended");
      quorsel::core::engine::progress::report("Docker", 99);
      return outcome({"/D"});
    }
    // This step and the next both name "logs". The merged result of the lane must list it once.
    if (id == "app_cache") return outcome({"/C"}, {"logs", "named_app_caches"});
    if (id == "app_data") return outcome({}, {"logs"});
    if (!events->wait_label("已完成：缓存与应用数据")) fail("caches lane never ended");
    return outcome({"/A"});
  };
  const auto items = cmd::run_full_scan(app, step);
  // The order is fixed by lane, not by finishing time: /L was ready first but still comes after
  // the two items of the caches lane.
  EXPECT_EQ(paths(items), (std::vector<std::string>{"/D", "/C", "/L", "/A"}));

  auto pct = by_label(*events);
  EXPECT_EQ(pct["开始全盘体检"], std::vector<unsigned>{2});
  // The steps of the caches lane add 8, 22 and 34 to the base of the finished lanes. The first is
  // sent with base 2 and gives 10; the large lane then lifts the base to 25, so the others give 47
  // and 59.
  EXPECT_EQ(pct[kCaches + "开发者缓存（1/3）"], std::vector<unsigned>{10});
  EXPECT_EQ(pct["已完成：磁盘大文件"], std::vector<unsigned>{25});
  // A report of 99 inside the first step adds 21 to the base of 25, which stays one below the
  // start of the second step.
  EXPECT_EQ(pct[kCaches + "开发者缓存 · Docker"], std::vector<unsigned>{46});
  EXPECT_EQ(pct[kCaches + "应用缓存（2/3）"], std::vector<unsigned>{47});
  EXPECT_EQ(pct[kCaches + "应用数据与残留（3/3）"], std::vector<unsigned>{59});
  EXPECT_EQ(pct["已完成：缓存与应用数据"], std::vector<unsigned>{65});
  EXPECT_EQ(pct["已完成：已安装应用"], std::vector<unsigned>{80});
  const auto progress = events->progress();
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.back(), (ScanEvents::Progress{"done", "完成", 100}));
  for (const auto& p : progress) {
    // Reports from inside a scanner are relabelled too, so the receiver sees the stage "full"
    // until the very last message.
    if (p.label != "完成") {
      EXPECT_EQ(p.stage, "full") << p.label;
    }
  }

  // Each lane: start with no items, then done with its items.
  std::map<std::string, std::vector<nlohmann::json>> modules;
  for (const auto& m : events->modules()) modules[m.at("scope").get<std::string>()].push_back(m);
  ASSERT_EQ(modules["all"].size(), 2u);
  EXPECT_EQ(modules["all"][0], nlohmann::json::parse(R"({"scope":"all","status":"start","items":[]})"));
  EXPECT_EQ(modules["all"][1]["status"], "done");
  // The caches lane reports under the scope "all" and sends the items of its three steps, /D and
  // /C here, in one message.
  EXPECT_EQ(modules["all"][1]["items"].size(), 2u);
  EXPECT_EQ(modules["all"][1]["partial"], true);
  EXPECT_EQ(modules["all"][1]["partial_segments"], nlohmann::json::parse(R"(["logs","named_app_caches"])"));
  ASSERT_EQ(modules["large"].size(), 2u);
  EXPECT_EQ(modules["large"][1]["items"][0]["path"], "/L");
  // What the large-file finder left out is told once, before its items.
  std::vector<std::string> order;
  for (const auto& e : events->all()) {
    if (e.name == "scan-unlisted") {
      EXPECT_EQ(e.payload, (nlohmann::json{{"bytes", 5'300'000'000}, {"count", 50}, {"scope", "large"}}));
      order.push_back("unlisted");
    } else if (e.name == "scan-module" && e.payload["scope"] == "large" && e.payload["status"] == "done") {
      order.push_back("done");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"unlisted", "done"}));
  EXPECT_EQ(modules["large"][1]["partial"], false);
  EXPECT_EQ(modules["large"][1]["partial_segments"], nlohmann::json::array());
  EXPECT_EQ(modules["apps"].size(), 2u);
}

// Finishing a lane sends its base, even when a running lane has already shown more. Here the
// caches lane stands at 36 when the applications lane ends and sends 15; after that come 55 and
// 80.
TEST_F(FullScan, ApplicationsLaneFirstMayGoDown) {
  const auto step = [&](std::string_view id) -> cmd::ScanOutcome {
    if (id == "dev_cache") {
      quorsel::core::engine::progress::report("Node 缓存", 5);
      quorsel::core::engine::progress::report("Rust 编译产物", 99);
      return {};
    }
    if (id == "app_cache") return {};
    if (id == "apps") {
      // Holding this lane until step 3/3 has begun keeps the base at 2 for all three steps, which
      // gives 10, 24 and 36.
      if (!events->wait_label(kCaches + "应用数据与残留（3/3）")) fail("caches lane never reached 3/3");
      return outcome({"/A"});
    }
    if (id == "app_data") {
      if (!events->wait_label("已完成：已安装应用")) fail("apps lane never ended");
      return {};
    }
    if (!events->wait_label("已完成：缓存与应用数据")) fail("caches lane never ended");
    return cmd::ScanOutcome{{}, {}, true};  // the large-file scanner overran
  };
  cmd::run_full_scan(app, step);
  auto pct = by_label(*events);
  EXPECT_EQ(pct[kCaches + "开发者缓存（1/3）"], std::vector<unsigned>{10});
  // A report of 5 is too small to move the whole number, so it repeats the 10 of the step's start.
  EXPECT_EQ(pct[kCaches + "开发者缓存 · Node 缓存"], std::vector<unsigned>{10});
  EXPECT_EQ(pct[kCaches + "开发者缓存 · Rust 编译产物"], std::vector<unsigned>{23});
  EXPECT_EQ(pct[kCaches + "应用缓存（2/3）"], std::vector<unsigned>{24});
  EXPECT_EQ(pct[kCaches + "应用数据与残留（3/3）"], std::vector<unsigned>{36});
  EXPECT_EQ(pct["正在扫描：已安装应用"], std::vector<unsigned>{2});
  EXPECT_EQ(pct["已完成：已安装应用"], std::vector<unsigned>{15});
  EXPECT_EQ(pct["已完成：缓存与应用数据"], std::vector<unsigned>{55});
  EXPECT_EQ(pct["已完成：磁盘大文件"], std::vector<unsigned>{80});
  // The large lane was held back until the caches lane had ended, and the applications lane ended
  // earlier still, so the last module message is its own.
  const auto large_done = events->modules().back();
  EXPECT_EQ(large_done, nlohmann::json::parse(
                            R"({"scope":"large","status":"done","items":[],"partial":true,"partial_segments":[]})"));
}

TEST_F(FullScan, HookFollowsTheRunningScanAndFallsSilentAfterIt) {
  // A lane that fails drops its items; the scan still ends normally.
  const auto quick = [](std::string_view id) -> cmd::ScanOutcome {
    if (id == "large") throw std::runtime_error("lane fault");
    return outcome({std::string("/") + std::string(id)});
  };
  EXPECT_EQ(paths(cmd::run_full_scan(app, quick)),
            (std::vector<std::string>{"/dev_cache", "/app_cache", "/app_data", "/apps"}));
  EXPECT_EQ(events->progress().back(), (ScanEvents::Progress{"done", "完成", 100}));

  // A later full scan speaks through its own handle, not the first one's.
  auto second = std::make_shared<ScanEvents>();
  // Taken before the second scan, so that one stray event sent to the old handle would change the
  // count.
  const size_t first_count = events->all().size();
  cmd::run_full_scan(cmd::AppHandle(second), [](std::string_view id) -> cmd::ScanOutcome {
    if (id == "dev_cache") quorsel::core::engine::progress::report("Go 模块", 50);
    return {};
  });
  EXPECT_EQ(events->all().size(), first_count);
  // 16 with no other lane done yet; more when one finished first.
  const auto go = by_label(*second)[kCaches + "开发者缓存 · Go 模块"];
  ASSERT_EQ(go.size(), 1u);
  // The other two lanes return at once and may finish before or after this report, so just the
  // lower bound, 2 + 14, is certain.
  EXPECT_GE(go[0], 16u);

  // A full scan whose second lane cannot start: the first is joined, the
  // scan fails, and the hook is silent afterwards.
  auto third = std::make_shared<ScanEvents>();
  int started = 0;
  // Lets the first lane start normally and throws on the second, with the same exception type a
  // thread that cannot be created would give.
  const cmd::LaneStarter refuse_second = [&](std::function<void()> body) {
    if (++started == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return cmd::default_lane_starter()(std::move(body));
  };
  EXPECT_THROW(cmd::run_full_scan(cmd::AppHandle(third), quick, refuse_second), std::system_error);
  // A start and a done message for the one lane that ran: the scan waited for it before passing
  // the exception on.
  ASSERT_EQ(third->modules().size(), 2u);
  EXPECT_EQ(third->modules()[1]["status"], "done");

  // A developer-cache scan afterwards: its sub-scans send nothing of their own.
  cmd::ScanSetup setup;
  // The one scanner reports progress while it runs. If the hook of the failed full scan were still
  // set, that report would appear as a third event.
  setup.scanners = {{"dev_cache", std::chrono::seconds(60), [] {
                       quorsel::core::engine::progress::report("Node 缓存", 50);
                       return std::vector<ScanItem>{};
                     }}};
  setup.app_cache = [](const auto&) { return cmd::ScanOutcome{}; };
  const size_t third_count = third->all().size();
  cmd::run_scan(cmd::AppHandle(third), "dev_cache", std::nullopt, setup);
  const auto after = third->progress();
  ASSERT_EQ(third->all().size(), third_count + 2);
  EXPECT_EQ(after[after.size() - 2], (ScanEvents::Progress{"dev_cache", "准备扫描", 2}));
  EXPECT_EQ(after.back(), (ScanEvents::Progress{"done", "完成", 100}));
}

}  // namespace
