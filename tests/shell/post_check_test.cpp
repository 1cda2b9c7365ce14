// The post-scan check over a fixture home: the gate on Safe and CacheOnly
// singles and on group members, then the deletability test.

#include "shell/commands/post_check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/safety/deletable.hpp"
#include "core/safety/provenance.hpp"
#include "core/safety/safety.hpp"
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
  twelve.size_bytes = 1200;
  std::vector<int64_t> kept_times;
  for (int k = 0; k < 12; ++k) {
    const bool refused = k % 4 == 1;
    twelve.add_member(member((refused ? "Documents/d" : "scan/d") + std::to_string(k) + "/x.log"), 100 + k);
    if (!refused) kept_times.push_back(100 + k);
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
  EXPECT_EQ(items[1].size_bytes, 900u);
  EXPECT_EQ(items[1].batch_mtimes, kept_times);
  EXPECT_TRUE(items[1].deletable);

  std::vector<ScanItem> none;
  cmd::post_check(none, as_nobody);
  EXPECT_TRUE(none.empty());
}

}  // namespace
