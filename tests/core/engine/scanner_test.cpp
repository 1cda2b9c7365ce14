/*
 * Exercises the scanner's shared steps: running a scan under a time limit, merging and sorting its
 * items, formatting sizes, re-checking grouped items against the safety gate, and reporting
 * progress. The largest part builds real files in a temporary home, some under a registered root
 * and some in a folder the gate refuses, groups them into one item and passes it to
 * retain_safe_batch_members. That call edits the item in place, so the tests compare its label,
 * size, paths and times with values taken beforehand. Its return value tells whether the item
 * stays in the list.
 */
#include "core/engine/scanner.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/engine/dir_size.hpp"
#include "core/engine/same_file.hpp"
#include "core/safety/provenance.hpp"
#include "core/safety/safety.hpp"
#include "tests/support/disk.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/temp_home.hpp"

namespace engine = quorsel::core::engine;
using quorsel::domain::ScanItem;
using quorsel::test::write_file;
using namespace std::chrono_literals;

namespace {

ScanItem item(std::string path, uint64_t size) {
  ScanItem it;
  it.path = std::move(path);
  it.size_bytes = size;
  return it;
}

TEST(ScanWithTimeout, AnswersTheValueInTimeAtBackgroundPriority) {
  const auto got = engine::scan_with_timeout(10s, [] {
    // On Linux the nice value belongs to a thread, so it has to be read inside the scan by thread
    // id; size_bytes merely carries it out.
    std::vector<ScanItem> items{item("/a", getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())))};
    return items;
  });
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_GE((*got)[0].size_bytes, 10u);  // the nice value the scan thread ran at
}

TEST(ScanWithTimeout, LateScanIsAbandonedAndRunsToItsEnd) {
  // The scan outlives the call that started it, so the flag is held by shared pointer and captured
  // by value.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  const auto got = engine::scan_with_timeout(50ms, [finished, released] {
    released.wait();
    finished->store(true);
    return std::vector<ScanItem>{item("/late", 1)};
  });
  EXPECT_FALSE(got.has_value());
  // This cannot race: the scan is blocked until the promise is set below, however slow the machine
  // is.
  EXPECT_FALSE(finished->load());
  release->set_value();
  for (int k = 0; k < 200 && !finished->load(); ++k) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(finished->load());
}

TEST(ScanWithTimeout, ThrowingScanAnswersNoneWithoutWaitingOutTheLimit) {
  const auto start = std::chrono::steady_clock::now();
  const auto got = engine::scan_with_timeout(60s, []() -> std::vector<ScanItem> { throw std::runtime_error("boom"); });
  EXPECT_FALSE(got.has_value());
  // The bound is half the limit, so a scan whose exception was noticed only at the 60 s time-out
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// The first "/a" (10) wins over the later one (99), equal sizes keep their input order, and the
// total counts only the survivors: 30 + 30 + 10 + 10 + 5 = 85.
TEST(FinalizeScanResult, DropsLaterRepeatsAndSortsStablyLargestFirst) {
  const auto r = engine::finalize_scan_result(
      {item("/a", 10), item("/b", 30), item("/a", 99), item("/c", 10), item("/d", 30), item("/e", 5)}, 17);
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& it : r.items) got.emplace_back(it.path, it.size_bytes);
  const std::vector<std::pair<std::string, uint64_t>> want{{"/b", 30}, {"/d", 30}, {"/a", 10}, {"/c", 10}, {"/e", 5}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.total_bytes, 85u);
  EXPECT_EQ(r.elapsed_ms, 17u);
}

TEST(FormatSize, DecimalUnitsWithOneDigit) {
  // The unit is chosen before rounding, so 999'999 stays in K and prints as 1000.0K. G is the
  // largest unit, which is why the top values run to many digits.
  const std::vector<std::pair<uint64_t, std::string>> cases{
      {0, "0B"},
      {999, "999B"},
      {1000, "1.0K"},
      {1250, "1.2K"},  // an exact tie goes to the even digit
      {1350, "1.4K"},  // 1.35 is not exact in binary: above the tie
      {999'999, "1000.0K"},
      {1'000'000, "1.0M"},
      {2'097'152, "2.1M"},
      {1'000'000'000, "1.0G"},
      {2'000'000'000'000, "2000.0G"},
      {UINT64_MAX, "18446744073.7G"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(engine::format_size(bytes), text) << bytes;
}

// A home with a registered scan root ("scan"), a cache folder and an
// unregistered Documents folder that the gate refuses.
class RetainMembers : public testing::Test {
 protected:
  void SetUp() override {
    quorsel::test::use_fake_gate_probes();
    // Each test gets its own fixture object and so its own home_, whose root must be registered
    // before the body asks the gate about files in it.
    quorsel::core::safety::provenance::register_root(h("scan"));
  }
  std::string h(const std::string& rel) const { return home_.sub(rel); }
  std::string mk(const std::string& rel, size_t bytes) const {
    write_file(h(rel), std::string(bytes, 'x'));
    return h(rel);
  }
  // One more name of the file `target`, at `rel`.
  std::string ln(const std::string& target, const std::string& rel) const {
    // link() does not create missing folders, so the parent has to exist first.
    std::filesystem::create_directories(std::filesystem::path(h(rel)).parent_path());
    EXPECT_EQ(::link(target.c_str(), h(rel).c_str()), 0) << rel;
    return h(rel);
  }
  // Sizes of removed members are taken as allocated space, which usually differs from the length
  // written, so expected values must be measured the same way.
  static uint64_t allocated(const std::string& p) { return quorsel::test::allocated_bytes(p); }

  quorsel::test::TempHome home_;
};

TEST_F(RetainMembers, GroupWhoseMembersAllPassIsUnchanged) {
  // The size of 20 is the sum of the lengths, not of the allocated space, so it also shows that a
  // group which loses nothing is not measured again.
  ScanItem g = item("~/ 下的 .DS_Store 文件 (2 个)", 20);
  g.category = "系统垃圾";
  g.add_member(mk("scan/a/.DS_Store", 10), 1);
  g.add_member(mk("scan/b/.DS_Store", 10), 2);
  const ScanItem before = g;
  EXPECT_TRUE(engine::retain_safe_batch_members(g));
  EXPECT_EQ(g.path, before.path);
  EXPECT_EQ(g.size_bytes, before.size_bytes);
  EXPECT_EQ(g.batch_paths, before.batch_paths);
  EXPECT_EQ(g.batch_mtimes, before.batch_mtimes);
}

TEST_F(RetainMembers, RefusedMembersLeaveWithTheirSizesAndTheCountIsRewritten) {
  ScanItem g = item("~/ 下的 .DS_Store 文件 (12 个)", 0);  // members named otherwise: the gate admits .DS_Store files in the home
  g.category = "系统垃圾";
  std::vector<int64_t> kept_times;
  uint64_t kept_bytes = 0;
  for (int k = 0; k < 12; ++k) {
    // Members 1, 5 and 9 go to the refused folder, leaving 9 of 12. Their times must leave with
    // them, or the remaining times would belong to the wrong paths.
    if (k % 4 == 1) {
      g.add_member(mk("Documents/d" + std::to_string(k) + "/stale.log", 100), 1000 + k);
    } else {
      g.add_member(mk("scan/d" + std::to_string(k) + "/stale.log", 100), 1000 + k);
      kept_times.push_back(1000 + k);
      kept_bytes += allocated(g.batch_paths.back());
    }
    // Reads the member just added, so the group's size covers all 12 and the refused three can be
    // subtracted from it.
    g.size_bytes += allocated(g.batch_paths.back());
  }
  ASSERT_GT(kept_bytes, 0u);
  EXPECT_TRUE(engine::retain_safe_batch_members(g));
  EXPECT_EQ(g.path, "~/ 下的 .DS_Store 文件 (9 个)");
  EXPECT_EQ(g.size_bytes, kept_bytes);
  EXPECT_EQ(g.batch_paths.size(), 9u);
  EXPECT_EQ(g.batch_mtimes, kept_times);
}

TEST_F(RetainMembers, RefusedFolderCountsItsTree) {
  mk("Documents/tree/one", 5000);
  mk("Documents/tree/sub/two", 7000);
  const uint64_t tree = engine::dir_size(h("Documents/tree"));
  ASSERT_GT(tree, 0u);
  // The 300 is not the measured size of x and y. It survives only if the result is the old size
  // minus the refused tree, without measuring the kept members again.
  ScanItem g = item("007 项 / 3 处", tree + 300);
  g.category = "系统垃圾";
  g.batch_paths = {mk("scan/x", 100), h("Documents/tree"), mk("scan/y", 200)};
  g.batch_mtimes = {5};  // shorter than the member list
  EXPECT_TRUE(engine::retain_safe_batch_members(g));
  EXPECT_EQ(g.path, "007 项 / 2 处");
  EXPECT_EQ(g.size_bytes, 300u);
  // Times are matched by position and missing ones read as 0: x keeps 5, the tree at index 1
  // leaves, and y gets 0.
  EXPECT_EQ(g.batch_mtimes, (std::vector<int64_t>{5, 0}));
}

TEST_F(RetainMembers, OnlyTheMemberCountIsRelabelled) {
  struct Case {
    std::string path;
    size_t members;  // before the check; one of them is refused
    std::string want;
  };
  // The number rewritten is the last one equal to the old member count: with 3 members, the 3 in
  // "3.11" stays and the one in the brackets becomes 2. A label starting with "~/" is still text,
  // not an absolute path.
  const std::vector<Case> cases = {
      {"python@3.11 (3个旧版本)", 3, "python@3.11 (2个旧版本)"},
      {"3 of 3", 3, "3 of 2"},
      {"~/ 下的 .DS_Store 文件 (12 个)", 12, "~/ 下的 .DS_Store 文件 (11 个)"},
      // No number equals the count: the text stays.
      {"Monorepo: web2 (5 个子包)", 4, "Monorepo: web2 (5 个子包)"},  // five packages, four members
      {"旧版本", 2, "旧版本"},
      // An absolute path is a file, whatever its category.
      {h("scan/v2"), 2, h("scan/v2")},
  };
  for (const auto& c : cases) {
    ScanItem g = item(c.path, 1000);
    g.category = "系统垃圾";
    // Folders, as the scanners group them: no times, and none made up.
    for (size_t k = 0; k + 1 < c.members; ++k) g.add_member(mk("scan/m" + std::to_string(k), 10));
    // The one refused member, so each case ends with one member fewer than it began with.
    g.add_member(mk("Documents/refused", 10));
    EXPECT_TRUE(engine::retain_safe_batch_members(g)) << c.path;
    EXPECT_EQ(g.path, c.want) << c.path;
    EXPECT_EQ(g.batch_paths.size(), c.members - 1) << c.path;
    EXPECT_TRUE(g.batch_mtimes.empty()) << c.path;
  }
}

TEST_F(RetainMembers, DuplicateGroupKeepsItsRealPath) {
  // The kept copy's own path holds digits; it is a file, not a count.
  const std::string keep = mk("Library/Caches/v2/blob-2024.bin", 100);
  // The size covers the two members below, each as large as the kept copy; the kept copy is the
  // item's path and not a member. Refusing one member leaves a single copy's size.
  ScanItem g = item(keep, 2 * allocated(keep));
  g.category = std::string(engine::kDuplicateCategory);
  // With two members, the 2 in "v2" equals the count and would be rewritten if the path were taken
  // for a label.
  g.add_member(mk("Library/Caches/v3/blob-2024.bin", 100), 7);
  g.add_member(mk("Documents/blob-2024.bin", 100), 8);
  EXPECT_TRUE(engine::retain_safe_batch_members(g));
  EXPECT_EQ(g.path, keep);
  EXPECT_EQ(g.size_bytes, allocated(keep));
  EXPECT_EQ(g.batch_paths, std::vector<std::string>{h("Library/Caches/v3/blob-2024.bin")});
}

// Names of one file go together: a name refused, or a name of the file the
// item does not hold, keeps the whole file, whose bytes count once.
TEST_F(RetainMembers, NamesOfOneFileGoTogether) {
  // A file listed by its names: refused, it stays as it was, not offered.
  const std::string film = mk("scan/film.iso", 50'000);
  // Both names lead to the same file, but only this one lies where the gate refuses.
  const std::string in_documents = ln(film, "Documents/film.iso");
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string reason;
  };
  // This file has three names and the item will hold two, so the expected reason is built for one
  // name elsewhere.
  const std::string tool = mk("scan/tool.dmg", 30'000);
  ln(tool, "scan/more/tool.dmg");
  ln(tool, "Documents/tool.dmg");  // not held by the item
  const std::vector<Case> cases = {
      {"a name the gate refuses", {film, in_documents},
       quorsel::core::safety::gate_decision(in_documents, "磁盘镜像").reason},
      {"a name the item does not hold", {tool, h("scan/more/tool.dmg")},
       engine::same_file::names_elsewhere_reason(1)},
  };
  for (const Case& c : cases) {
    // An empty expected reason would let the comparison below pass on an item that was never given
    // one.
    ASSERT_FALSE(c.reason.empty()) << c.what;
    ScanItem f = item("~/scan/x 等 2 个名称", allocated(c.names[0]));
    f.category = "磁盘镜像";
    for (const auto& n : c.names) f.add_member(n);
    const ScanItem before = f;
    // True although the item is no longer deletable: it stays in the list with its reason, unlike
    // a group that loses every member.
    EXPECT_TRUE(engine::retain_safe_batch_members(f)) << c.what;
    EXPECT_FALSE(f.deletable) << c.what;
    EXPECT_EQ(f.undeletable_reason, c.reason) << c.what;
    EXPECT_EQ(f.path, before.path) << c.what;
    EXPECT_EQ(f.size_bytes, before.size_bytes) << c.what;
    EXPECT_EQ(f.batch_paths, before.batch_paths) << c.what;
  }

  // In a group of files, the file leaves with all its names, its bytes once.
  const std::string x = mk("scan/g/x", 10'000);
  const std::string y = mk("scan/g/y", 70'000);
  const std::string y_too = ln(y, "scan/g/y-too");
  const std::string y_refused = ln(y, "Documents/y");
  ScanItem g = item("4 个", allocated(x) + allocated(y));
  g.category = "系统垃圾";
  // The names of y are not adjacent, and the refused one comes last. The names y and y_too, both
  // in the registered root, must leave because of it, so no name can be settled before all are
  // checked.
  for (const auto& m : {y, x, y_too, y_refused}) g.add_member(m, 7);
  EXPECT_TRUE(engine::retain_safe_batch_members(g));
  EXPECT_EQ(g.batch_paths, std::vector<std::string>{x});
  EXPECT_EQ(g.batch_mtimes, std::vector<int64_t>{7});
  // The bytes of y were counted once for its three names, so they are subtracted once; taking them
  // off per name would go below the size of x.
  EXPECT_EQ(g.size_bytes, allocated(x));
  EXPECT_EQ(g.path, "1 个");
}

TEST_F(RetainMembers, GroupWithEveryMemberRefusedIsEmptiedAndDropped) {
  ScanItem g = item("2 个", 20);
  g.category = "系统垃圾";
  g.add_member(mk("Documents/a", 10), 1);
  // This file is never created; a member that does not exist is refused here as well, and the
  // emptied group answers false.
  g.add_member(h("Documents/missing"), 2);
  EXPECT_FALSE(engine::retain_safe_batch_members(g));
  EXPECT_TRUE(g.batch_paths.empty());
  EXPECT_TRUE(g.batch_mtimes.empty());
}

TEST_F(RetainMembers, ItemWithoutMembersAnswersItsDeletableFlag) {
  // The path lies in the refused folder, yet the answer is true: without members the flag alone
  // decides, and the gate's view of the path does not count.
  ScanItem single = item(h("Documents/a"), 10);
  EXPECT_TRUE(engine::retain_safe_batch_members(single));
  single.deletable = false;
  EXPECT_FALSE(engine::retain_safe_batch_members(single));
}

// The hook slot outlasts this test and keeps its first hook, so the test needs a process in which
// no hook has been set before.
TEST(ProgressHook, FirstHookStaysAndAnEmptySlotReportsNothing) {
  engine::progress::report("before", 1);  // no hook: nothing happens
  auto seen = std::make_shared<std::vector<std::pair<std::string, int>>>();
  // The hook stays installed after the test ends, so it shares ownership of the vector instead of
  // referring to a local. The label is copied into a string because a view does not own its text.
  engine::progress::set_hook([seen](std::string_view label, uint8_t pct) { seen->emplace_back(label, pct); });
  engine::progress::set_hook([](std::string_view, uint8_t) { FAIL() << "second hook was installed"; });
  engine::progress::report("scan", 40);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0], (std::pair<std::string, int>{"scan", 40}));
}

}  // namespace
