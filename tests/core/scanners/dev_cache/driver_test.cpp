/*
 * Checks the driver that runs the sub-scans in table order, reports progress and timings, and
 * merges their items into one result. Most tests replace the sub-scans with steps returning fixed
 * items, so that only the driver's own rules are at work: the first of equal paths wins, folders
 * inside another reported folder are dropped, and offered folders are registered with the
 * provenance module. The timings are read from the log on standard error, so it is captured around
 * each scan. The last test runs the real steps without a home.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/scanner.hpp"
#include "core/safety/provenance.hpp"
#include "core/scanners/dev_cache.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/temp_home.hpp"

namespace dc = quorsel::core::scanners::dev_cache;
namespace progress = quorsel::core::engine::progress;
namespace provenance = quorsel::core::safety::provenance;
using quorsel::domain::Recommend;
using quorsel::domain::ScanItem;
using quorsel::test::write_file;

namespace {

using Items = std::vector<ScanItem>;

// Category, description and advice do not matter to the driver tests, so they are fixed.
ScanItem item(const std::string& path, uint64_t size) {
  return dc::make_item(path, size, "c", "d", Recommend::Safe);
}

// The display text takes the place of the path, and the real file is known only as a member.
ScanItem group(const std::string& display, uint64_t size, const std::string& member) {
  ScanItem g = item(display, size);
  g.add_member(member);
  return g;
}

// The items are moved into the function and copied out on each call, so a step can be run more
// than once.
dc::SubScan step(std::string id, Items items) {
  return {id, "label " + id, [items = std::move(items)](const dc::DevCacheOptions&) { return items; }};
}

// The table of the scan with every step replaced by one that finds nothing.
dc::DevCacheOptions finding_nothing() {
  dc::DevCacheOptions o;
  // Ids and labels stay those of the real table, so progress and timings can be checked without
  // touching the disk.
  for (auto& s : o.sub_scans) s.run = [](const dc::DevCacheOptions&) { return Items{}; };
  return o;
}

// The timings line in `log`: its ids in order, after checking each value.
std::vector<std::string> timing_ids(const std::string& log) {
  const std::string head = "[INFO] [dev_cache] 子扫描耗时(ms): ";
  const size_t at = log.find(head);
  // An ASSERT cannot be used in a function that returns a value, hence the separate return below.
  EXPECT_NE(at, std::string::npos) << log;
  if (at == std::string::npos) return {};
  const std::string line = log.substr(at + head.size(), log.find('\n', at) - at - head.size());
  std::vector<std::string> ids;
  // One entry is an id, a whole number and then either a comma with a space or the end of the
  // line.
  const std::regex pair(R"(([a-z0-9_]+)=(\d+)(, |$))");
  size_t consumed = 0;
  for (auto it = std::sregex_iterator(line.begin(), line.end(), pair); it != std::sregex_iterator(); ++it) {
    // Each match must start where the last one ended, or there is text in between that fits no
    // entry. For "one=0, two=1" the matches start at 0 and 7, and the 12 characters consumed are
    // the whole line.
    EXPECT_EQ(static_cast<size_t>(it->position()), consumed) << line;
    consumed += static_cast<size_t>(it->length());
    ids.push_back((*it)[1]);
  }
  EXPECT_EQ(consumed, line.size()) << line;
  return ids;
}

// The expected ids and labels in the order of the scan. Adding or moving a step means changing
// this list, and a different number of steps changes the percentages below as well.
const std::vector<std::pair<std::string, std::string>> kTable{
    {"node", "Node 缓存"},        {"go", "Go 模块"},
    {"pip", "pip 缓存"},          {"jetbrains", "JetBrains"},
    {"java", "Java/Gradle"},      {"python", "Python 缓存"},
    {"registry", "工具链注册表"}, {"xcode", "Xcode"},
    {"homebrew", "Homebrew"},     {"k8s", "K8s"},
    {"docker", "Docker"},         {"ai_model", "AI 模型缓存"},
    {"ai_history", "AI CLI 历史"}, {"launchd", "孤儿启动项"},
    {"installer", "安装包"},      {"ds_store", ".DS_Store"},
    {"monorepo", "Monorepo node_modules"}, {"build_artifacts", "构建产物"},
    {"rust", "Rust 编译产物"},
};
// For step k, counted from 0, this is (k + 1) * 100 / 19 rounded down: 100 / 19 gives 5 and 400 /
// 19 gives 21. The last step would reach 100 but is held at 99.
const std::vector<uint8_t> kPercents{5, 10, 15, 21, 26, 31, 36, 42, 47, 52, 57, 63, 68, 73, 78, 84, 89, 94, 99};

TEST(DevCacheDriver, NineteenStepsReportLabelsPercentagesAndTimings) {
  const auto table = dc::sub_scan_table();
  ASSERT_EQ(table.size(), kTable.size());
  for (size_t k = 0; k < table.size(); ++k) {
    EXPECT_EQ(std::make_pair(table[k].id, table[k].label), kTable[k]);
    EXPECT_TRUE(table[k].run);
  }

  // Static, so that the hook can use it without a capture.
  static std::vector<std::pair<std::string, uint8_t>> calls;
  // The label arrives as a view and is stored as a string, so it does not depend on the text
  // behind it staying alive.
  progress::set_hook([](std::string_view label, uint8_t pct) { calls.emplace_back(label, pct); });
  testing::internal::CaptureStderr();
  const auto result = dc::DevCacheScanner{finding_nothing()}.scan();
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(result.items.empty());
  EXPECT_EQ(result.total_bytes, 0u);
  ASSERT_EQ(calls.size(), kTable.size());
  std::vector<std::string> ids;
  for (size_t k = 0; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k], std::make_pair(kTable[k].second, kPercents[k]));
    ids.push_back(kTable[k].first);
  }
  EXPECT_EQ(timing_ids(log), ids);
}

TEST(DevCacheDriver, WithoutAHookTheSameLineAndNoCalls) {
  testing::internal::CaptureStderr();
  const auto result = dc::DevCacheScanner{finding_nothing()}.scan();
  // Timings do not depend on a hook: there is one for each of the 19 steps.
  EXPECT_EQ(timing_ids(testing::internal::GetCapturedStderr()).size(), 19u);
  EXPECT_TRUE(result.items.empty());
}

TEST(DevCacheDriver, PercentagesFollowTheTableSize) {
  EXPECT_EQ(dc::progress_percent(0, 19), 5);
  EXPECT_EQ(dc::progress_percent(18, 19), 99);
  // A single step would give 100 at once, so the cap shows here too.
  EXPECT_EQ(dc::progress_percent(0, 1), 99);
  EXPECT_EQ(dc::progress_percent(1, 4), 50);
}

TEST(DevCacheDriver, FirstOfEachPathWinsAndOnlyOutermostFoldersStay) {
  dc::DevCacheOptions o;
  // The later step holds parents of folders found by the first, so a parent must win even when it
  // arrives last. "/bc" checks that "/b" is not taken for its parent, and the empty third step
  // must still get a timing.
  o.sub_scans = {
      step("one", {item("/x/y", 1), item("/b", 2), group("2 个 things", 3, "/x/y/m"), item("/p/q/r", 4),
                   item("/h//dup", 5), item("relative/x", 12)}),
      step("two", {item("/x", 6), item("/x/y/z", 7), item("/bc", 8), item("/b", 9), item("/p", 10),
                   item("/h/dup", 11)}),
      step("three", {}),
  };
  testing::internal::CaptureStderr();
  const auto result = dc::DevCacheScanner{o}.scan();
  EXPECT_EQ(timing_ids(testing::internal::GetCapturedStderr()), (std::vector<std::string>{"one", "two", "three"}));

  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& i : result.items) got.emplace_back(i.path, i.size_bytes);
  // /x/y, /x/y/z: below the later /x; /b again: repeated; /p/q/r: below the
  // later /p; /h/dup: the same folder as /h//dup, which came first. The
  // group is not hidden by /x although its member lies below it.
  const std::vector<std::pair<std::string, uint64_t>> want{
      {"/b", 2}, {"2 个 things", 3}, {"/h//dup", 5}, {"relative/x", 12}, {"/x", 6}, {"/bc", 8}, {"/p", 10}};
  EXPECT_EQ(got, want);
  // Only surviving items are added; counting the dropped ones would include the bytes of nested
  // folders twice.
  EXPECT_EQ(result.total_bytes, 2u + 3 + 5 + 12 + 6 + 8 + 10);
}

TEST(DevCacheDriver, OutermostPathsComparesComponents) {
  const std::vector<std::string> paths{"/a/b", "/a/bc", "/a", "/a/", "/a/./b/c", "x", "/z"};
  // "/a/" is "/a" again, after it; "x" is relative.
  EXPECT_EQ(dc::outermost_paths(paths), (std::vector<bool>{false, false, true, false, false, true, true}));
  // The root covers every absolute path, even one listed before it, but not a relative one.
  EXPECT_EQ(dc::outermost_paths({"/z", "/", "z"}), (std::vector<bool>{false, true, true}));
  const std::vector<std::string> siblings{"/a/b", "/a/bc", "/a/b/../c"};
  // Two dots are not resolved: "/a/b/../c" counts as lying below "/a/b". "/a/bc" stays, since
  // whole components are compared and not leading text.
  EXPECT_EQ(dc::outermost_paths(siblings), (std::vector<bool>{true, true, false}));
}

TEST(DevCacheDriver, VouchesForOfferedFoldersBelowTheHome) {
  const quorsel::test::TempHome home;
  dc::DevCacheOptions o;
  o.home = home.path();
  // The prefix lies inside the home so that the system folders pass the rule that a vouched folder
  // must be below it.
  o.root_prefix = home.sub("fixture-root");
  std::filesystem::create_directories(home.outside("elsewhere"));
  // The link has a path inside the home but leads out of it, which must not be enough to be
  // vouched for.
  ASSERT_EQ(::symlink(home.outside("elsewhere").c_str(), home.sub("linked").c_str()), 0);
  ScanItem refused = item(home.sub("shown"), 1);
  refused.deletable = false;
  // Apart from "offered", each item breaks one condition. The bytes at the end of the last name
  // are the UTF-8 form of U+FFFD, the sign for undecodable text, so that path may not be the real
  // name on disk.
  o.sub_scans = {step("one", {item(home.sub("offered"), 1), refused, group("1 个 g", 1, home.sub("member")),
                              item(home.outside("beside"), 1), item(home.sub("linked"), 1),
                              item(home.sub("fixture-root/nix/var/nix/db"), 1), item(home.sub("a\xEF\xBF\xBD"), 1)})};
  testing::internal::CaptureStderr();
  dc::DevCacheScanner{o}.scan();
  testing::internal::GetCapturedStderr();

  const auto roots = provenance::registered_roots();
  const auto has = [&](const std::string& p) { return std::find(roots.begin(), roots.end(), p) != roots.end(); };
  // The test creates hardly any of these folders: all but the last are registered as fixed places,
  // whether or not they exist, and "offered" comes from the item.
  for (const char* rel : {".conda", ".kube", ".docker", ".orbstack", ".ollama", "Library/pnpm", "Library/LaunchAgents",
                          ".local/share/pnpm/store", "Downloads", "Desktop", "fixture-root/opt/homebrew/Caskroom",
                          "fixture-root/usr/local/Caskroom", "offered"}) {
    EXPECT_TRUE(has(home.sub(rel))) << rel;
  }
  for (const std::string& p : {home.sub("shown"), home.sub("member"), home.outside("beside"), home.sub("linked"),
                               home.outside("elsewhere"),
                               home.sub("fixture-root/nix/var/nix/db"), home.sub("a\xEF\xBF\xBD")}) {
    EXPECT_FALSE(has(p)) << p;
  }
}

TEST(DevCacheDriver, WithoutAHomeNothingHomeRelativeIsLookedAt) {
  quorsel::test::TempDir cwd;
  // These files lie where relative paths would lead after the chdir below. A step that joined its
  // folder to a missing home would look in the current folder and find them.
  for (const char* rel : {".npm/x", "go/pkg/mod/x", "Library/Caches/pip/x", ".gem/x", ".cargo/registry/x",
                          "FrontProject/crate/target/x", "Documents/.DS_Store", ".gradle/caches/x"}) {
    write_file(cwd.sub(rel), "data");
  }
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    dc::DevCacheOptions o;
    o.home = none;
    // This folder is never created, so the steps that look at system places find nothing either.
    o.root_prefix = cwd.sub("root");
    testing::internal::CaptureStderr();
    const auto result = dc::DevCacheScanner{o}.scan();
    testing::internal::GetCapturedStderr();
    // The message is built only when the check fails, so front() is not reached for an empty list.
    EXPECT_TRUE(result.items.empty()) << result.items.front().path;
  }
}

}  // namespace
