// The post-scan check over a fixture home: the gate on Safe and CacheOnly
// singles and on group members, then the deletability test.

#include "shell/commands/post_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/finders/large_files.hpp"
#include "core/safety/deletable.hpp"
#include "core/safety/provenance.hpp"
#include "core/safety/safety.hpp"
#include "core/scanners/dev_cache.hpp"
#include "tests/support/disk.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/temp_home.hpp"

namespace cmd = quorsel::shell::commands;
using quorsel::domain::Recommend;
using quorsel::domain::ScanItem;

namespace {

constexpr const char* kRootNote = "root 属主：需要管理员权限（提权删除）";
constexpr const char* kSipNote = "SIP保护: 此路径受 macOS 系统保护，任何权限均无法删除";
constexpr uid_t kNobody = 65534;

class PostCheck : public ::testing::Test {
 protected:
  void SetUp() override { quorsel::test::use_fake_gate_probes(); }

  // The tests run as root; the check runs as a user who is not.
  const cmd::DeletableTest as_nobody = [](std::string_view p) {
    return quorsel::core::safety::check_deletable(p, kNobody);
  };

  // A file below the home's caches, owned by nobody unless `root_owned`.
  std::string cache_file(const std::string& rel, bool root_owned = false) const {
    const std::string p = home.sub("Library/Caches/" + rel);
    quorsel::test::write_file(p, std::string(100, 'x'));
    if (!root_owned) {
      EXPECT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
    }
    return p;
  }

  static ScanItem single(std::string path, Recommend r, std::string reason = "") {
    ScanItem item;
    item.path = std::move(path);
    item.category = "缓存";
    item.size_bytes = 100;
    item.recommend = r;
    item.deletable = reason.empty();
    item.undeletable_reason = std::move(reason);
    return item;
  }

  static uint64_t allocated(const std::string& p) { return quorsel::test::allocated_bytes(p); }
  std::string hard_link(const std::string& target, const std::string& rel) const {
    const std::string p = home.sub(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    EXPECT_EQ(::link(target.c_str(), p.c_str()), 0) << p;
    return p;
  }

  static std::string gate_reason(const std::string& p) {
    return quorsel::core::safety::check_path_safety_with_category(p, "缓存").reason;
  }

  quorsel::test::TempHome home;
};

TEST_F(PostCheck, SinglesFollowTheGateThenTheDeletabilityTest) {
  const std::string blocked = cache_file("proj/.git/index");
  const std::string blocked_root = cache_file("root/.git/index", true);
  ASSERT_FALSE(gate_reason(blocked).empty());
  struct Case {
    ScanItem in;
    bool deletable;
    std::string reason;
  };
  const std::vector<Case> cases = {
      // Refused by the gate: kept, not deletable, the gate's reason.
      {single(blocked, Recommend::Safe), false, gate_reason(blocked)},
      {single(blocked, Recommend::CacheOnly), false, gate_reason(blocked)},
      // The scanner's own reason stays.
      {single(blocked, Recommend::Safe, "扫描器的理由"), false, "扫描器的理由"},
      // Caution and Advanced are not asked to the gate.
      {single(blocked, Recommend::Caution), true, ""},
      {single(blocked, Recommend::Advanced), true, ""},
      // Root-owned: the note is dropped on a deletable item...
      {single(cache_file("root-owned", true), Recommend::CacheOnly), true, ""},
      // ...and replaces the gate's reason on a refused one.
      {single(blocked_root, Recommend::Safe), false, kRootNote},
      {single(blocked_root, Recommend::Caution, "扫描器的理由"), false, kRootNote},
      // A critical system path, whatever it had.
      {single("/usr/bin", Recommend::Advanced, "旧理由"), false, kSipNote},
      {single("/usr/bin", Recommend::Caution), false, kSipNote},
      {single(cache_file("plain"), Recommend::Safe), true, ""},
  };
  std::vector<ScanItem> items;
  for (const auto& c : cases) items.push_back(c.in);
  cmd::post_check(items, as_nobody);
  ASSERT_EQ(items.size(), cases.size());
  for (size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(items[k].path, cases[k].in.path) << k;
    EXPECT_EQ(items[k].deletable, cases[k].deletable) << k;
    EXPECT_EQ(items[k].undeletable_reason, cases[k].reason) << k;
  }
}

TEST_F(PostCheck, GroupsLoseRefusedMembersAndEmptyGroupsGoWithoutSkippingTheNext) {
  quorsel::core::safety::provenance::register_root(home.sub("scan"));
  const auto member = [&](const std::string& rel) {
    quorsel::test::write_file(home.sub(rel), std::string(100, 'x'));
    return home.sub(rel);
  };
  ScanItem twelve;
  twelve.path = "~/ 下的 .DS_Store 文件 (12 个)";
  twelve.category = "系统垃圾";
  std::vector<int64_t> kept_times;
  uint64_t kept_bytes = 0;
  for (int k = 0; k < 12; ++k) {
    const bool refused = k % 4 == 1;
    twelve.add_member(member((refused ? "Documents/d" : "scan/d") + std::to_string(k) + "/x.log"), 100 + k);
    twelve.size_bytes += allocated(twelve.batch_paths.back());
    if (!refused) {
      kept_times.push_back(100 + k);
      kept_bytes += allocated(twelve.batch_paths.back());
    }
  }
  ScanItem all_refused;
  all_refused.path = "2 个";
  all_refused.category = "系统垃圾";
  all_refused.add_member(member("Documents/a"), 1);
  all_refused.add_member(member("Documents/b"), 2);
  const std::string blocked = cache_file("proj/.git/index");

  std::vector<ScanItem> items = {all_refused, all_refused, single(blocked, Recommend::Safe), twelve, all_refused};
  cmd::post_check(items, as_nobody);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, blocked);
  EXPECT_FALSE(items[0].deletable);
  EXPECT_EQ(items[1].path, "~/ 下的 .DS_Store 文件 (9 个)");
  EXPECT_EQ(items[1].size_bytes, kept_bytes);
  EXPECT_EQ(items[1].batch_mtimes, kept_times);
  EXPECT_TRUE(items[1].deletable);

  std::vector<ScanItem> none;
  cmd::post_check(none, as_nobody);
  EXPECT_TRUE(none.empty());
}

// A file with a name the gate refuses is listed whole, as its finder found
// it: at its allocated size, with every name and the count of them, and not
// offered, with the reason. Removing the names it admits would free nothing.
TEST_F(PostCheck, AFileWithARefusedNameIsListedWholeAndNotOffered) {
  // A film in Downloads with a second name in Movies, which no scan root holds.
  const std::string film = home.sub("Downloads/film.iso");
  quorsel::test::allocate_file(film, 3 << 20);
  const std::string in_movies = hard_link(film, "Movies/film.iso");
  const auto large = quorsel::core::finders::large_files::LargeFileScanner{2 << 20}.scan();
  // An installer in Downloads with a second name in a dependency folder.
  const std::string tool = home.sub("Downloads/Tool.dmg");
  quorsel::test::allocate_file(tool, 1 << 20);
  ASSERT_EQ(::truncate(tool.c_str(), 60'000'000), 0);
  const std::string in_deps = hard_link(tool, "Downloads/node_modules/Tool.dmg");
  quorsel::core::safety::provenance::register_root(home.sub("Downloads"));
  quorsel::core::scanners::dev_cache::DevCacheOptions o;
  o.home = home.path();
  const auto installers = quorsel::core::scanners::dev_cache::scan_installers(o);

  struct Case {
    const char* what;
    std::vector<ScanItem> items;
    std::string file, refused;
  };
  const std::vector<Case> cases = {
      {"large file", large.items, film, in_movies},
      {"installer", installers, tool, in_deps},
  };
  for (const Case& c : cases) {
    std::vector<ScanItem> items = c.items;
    const auto of_file = [&](const ScanItem& it) {
      return std::find(it.batch_paths.begin(), it.batch_paths.end(), c.file) != it.batch_paths.end();
    };
    ASSERT_EQ(std::count_if(items.begin(), items.end(), of_file), 1) << c.what;
    cmd::post_check(items, as_nobody);
    const auto it = std::find_if(items.begin(), items.end(), of_file);
    ASSERT_NE(it, items.end()) << c.what;
    EXPECT_FALSE(it->deletable) << c.what;
    EXPECT_EQ(it->undeletable_reason, quorsel::core::safety::gate_decision(c.refused, it->category).reason) << c.what;
    EXPECT_FALSE(it->undeletable_reason.empty()) << c.what;
    EXPECT_TRUE(it->path.ends_with(" 等 2 个名称")) << it->path;
    EXPECT_EQ(it->size_bytes, allocated(c.file)) << c.what;
    auto names = it->batch_paths;
    std::sort(names.begin(), names.end());
    auto want = std::vector<std::string>{c.file, c.refused};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << c.what;
  }
}

}  // namespace
