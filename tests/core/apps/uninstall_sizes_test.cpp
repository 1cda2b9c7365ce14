#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/apps/uninstall.hpp"
#include "tests/support/bundles.hpp"

namespace uninstall = quorsel::core::apps::uninstall;
using quorsel::test::write_file;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A gate the measurements wait at until the test opens it. Never destroyed:
// a measurement left waiting may outlive the test body.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> events;  // paths handed to the callback, in order

  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void record(const std::string& p) {
    {
      std::lock_guard lock(mu);
      events.push_back(p);
    }
    cv.notify_all();
  }
  bool wait_for_event(const std::string& p, Clock::duration limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return std::count(events.begin(), events.end(), p) > 0; });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return events;
  }
};

uninstall::AppInventorySize record_of(const std::string& p) { return {p, 1, 2, 3}; }

std::vector<std::string> paths_of(const std::vector<uninstall::AppInventorySize>& sizes) {
  std::vector<std::string> out;
  for (const auto& s : sizes) out.push_back(s.path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AppSizes, TheReplyDoesNotWaitForAMeasurementPastTheBudgetWhoseEventComesLater) {
  static Gate& slow = *new Gate;   // opened after the reply
  static Gate& stuck = *new Gate;  // never opened: its worker is still waiting when the process ends
  static Gate& events = *new Gate;
  const auto measure = [](const std::string& p) -> std::optional<uninstall::AppInventorySize> {
    if (p == "slow") slow.wait();
    if (p == "stuck") stuck.wait();
    if (p == "gone") return std::nullopt;  // no record: counted, no event
    return record_of(p);
  };
  const auto budget = 300ms;
  const auto start = Clock::now();
  const auto reply = uninstall::app_inventory_sizes_bounded(
      {"a", "slow", "gone", "stuck", "b"}, 4, budget, [](const uninstall::AppInventorySize& s) { events.record(s.path); },
      measure);
  const auto took = Clock::now() - start;

  EXPECT_EQ(paths_of(reply), (std::vector<std::string>{"a", "b"}));
  EXPECT_GE(took, budget);  // two applications were unfinished: the whole budget was given to them
  EXPECT_EQ(events.seen().size(), 2u);

  slow.release();
  ASSERT_TRUE(events.wait_for_event("slow", 30s));  // measured after the reply, still announced
  EXPECT_EQ(events.seen().size(), 3u);
}

TEST(AppSizes, AllDoneAnswersAtOnceAndAThrowingMeasurementStillCounts) {
  const auto measure = [](const std::string& p) -> std::optional<uninstall::AppInventorySize> {
    if (p == "boom") throw std::runtime_error("measurement failed");
    return record_of(p);
  };
  const auto budget = 60s;
  const auto start = Clock::now();
  const auto reply = uninstall::app_inventory_sizes_bounded({"boom", "x", "y"}, 0, budget, [](const auto&) {}, measure);
  EXPECT_EQ(paths_of(reply), (std::vector<std::string>{"x", "y"}));
  EXPECT_LT(Clock::now() - start, budget / 2);  // not held for the budget by the failed one

  // Nothing to measure: an empty reply, with no measurement and no event.
  bool called = false;
  const auto none = uninstall::app_inventory_sizes_bounded(
      {}, 100, budget, [&](const auto&) { called = true; },
      [&](const std::string&) -> std::optional<uninstall::AppInventorySize> {
        called = true;
        return std::nullopt;
      });
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(called);
}

TEST(AppSizes, OneApplicationsBundleDataAndCacheSizes) {
  const quorsel::test::AppsFixture f;
  const auto& home = f.home;
  const std::string bundle = f.app("Acme", "com.acme");
  write_file(bundle + "/Contents/MacOS/acme", std::string(100000, 'b'));
  // Associated entries that are files count with their own length, so the sums are exact.
  write_file(home.sub("Library/Application Support/Acme"), std::string(50000, 'd'));
  write_file(home.sub("Library/Preferences/com.acme.plist"), std::string(300, 'p'));
  write_file(home.sub("Library/Caches/com.acme"), std::string(20000, 'c'));
  write_file(home.sub("Library/Logs/Acme"), std::string(8000, 'l'));
  // A link to a file counts with its own length (that of the target's path), not the file's.
  const std::string target = home.sub("big");
  write_file(target, std::string(900000, 'x'));
  std::filesystem::create_directories(home.sub("Library/Saved Application State"));
  ASSERT_EQ(::symlink(target.c_str(), home.sub("Library/Saved Application State/com.acme.savedState").c_str()), 0);

  const auto size = uninstall::app_inventory_size_one(bundle);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->path, bundle);
  EXPECT_GE(size->app_size, 100000u);
  EXPECT_EQ(size->data_size, 50000u + 300u + target.size());
  EXPECT_EQ(size->cache_size, 20000u + 8000u);

  EXPECT_EQ(uninstall::app_inventory_size_one(f.apps + "/Missing.app"), std::nullopt);
  EXPECT_EQ(uninstall::app_inventory_size_one("/System/Applications/Calculator.app"), std::nullopt);
}

}  // namespace
