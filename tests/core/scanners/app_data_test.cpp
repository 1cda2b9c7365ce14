/*
 * Checks the scan of per-application data folders in three sections of a fixture home: Application
 * Support, Containers and Group Containers. Some tests run the whole scanner, others call the
 * section functions directly, which append to a vector the caller passes in. A section that cannot
 * be read yields one undeletable item for itself, while a missing one yields nothing. Folders,
 * bundles and the mount table have to be in place before the scan they are meant for.
 */
#include "core/scanners/app_data.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/engine/fs_guard.hpp"
#include "tests/support/bundles.hpp"
#include "tests/support/child.hpp"
#include "tests/support/disk.hpp"

namespace ad = quorsel::core::scanners::app_data;
using quorsel::domain::Recommend;
using quorsel::domain::ScanItem;

namespace {

// Taken from the scanner, so the fixtures move along when the threshold changes.
constexpr uint64_t kFloor = ad::kDataFloor;

// A folder holding one file of at least `bytes` allocated bytes (a multiple
// of the block size), made without writing the data. Some file systems count
// a block of extent records on top of a large file.
void data_folder(const std::string& dir, uint64_t bytes) {
  // Both ASSERTs below leave just this helper on failure, not the test that called it.
  std::filesystem::create_directories(dir);
  const int fd = ::open((dir + "/blob").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Mode 0 reserves real blocks and also extends the file. A file merely stretched to this length
  // would be sparse and have next to no allocated bytes to measure. The call fails on file systems
  // without fallocate support.
  ASSERT_EQ(::fallocate(fd, 0, 0, static_cast<off_t>(bytes)), 0);
  ::close(fd);
}

// Returns a pointer into `items`, or null if no path matches exactly. It stays valid as long as
// the vector lives and is not changed, so callers keep the vector in a variable.
const ScanItem* find(const std::vector<ScanItem>& items, const std::string& path) {
  for (const auto& i : items) {
    if (i.path == path) return &i;
  }
  return nullptr;
}

TEST(AppData, SystemNames) {
  // The single words match in any case, but the "Apple." prefix is case-sensitive: "Apple.Tools"
  // is a system name, "apple.tools" is not. "Applex" and "Safari2" show that a longer word does
  // not match.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"Apple", true},
      {"APPLE", true},
      {"caches", true},
      {"Caches", true},
      {"com.apple.Safari", true},
      {"com.apple.mail", true},
      {"Apple.Tools", true},
      {"System Preferences", true},
      {"apple.tools", false},
      {"Applex", false},
      {"com.example.app", false},
      {"Safari2", false},
      {"", false},
  };
  for (const auto& [name, system] : cases) EXPECT_EQ(ad::is_system_dir(name), system) << name;
}

// The floor, system names, links, remote folders and files in the three
// sections, and the items' texts.
TEST(AppData, SectionsAndCandidates) {
  quorsel::test::AppsFixture fx;
  const std::string support = fx.lib("Application Support");
  data_folder(support + "/AtFloor", kFloor);
  // Stays a whole MiB under the floor instead of one block, because an extra block of extent
  // records could lift a closer size up to it.
  data_folder(support + "/BelowFloor", kFloor - (1 << 20));
  // This folder, Remote and the link's target are at least twice the floor, so their names, mount
  // or link must be what keeps them out.
  data_folder(support + "/Caches", 2 * kFloor);
  data_folder(support + "/Remote", 2 * kFloor);
  data_folder(fx.home.outside("big"), 3 * kFloor);
  ASSERT_EQ(::symlink(fx.home.outside("big").c_str(), (support + "/Linked").c_str()), 0);
  data_folder(fx.lib("Containers/com.example.app"), 2 * kFloor);
  data_folder(fx.lib("Containers/com.apple.Safari"), 2 * kFloor);
  data_folder(fx.lib("Group Containers/group.example"), kFloor + 4096);
  // The mount table writes a blank as "\040".
  quorsel::test::write_file(fx.home.outside("mounts"),
                            "server:/x " + fx.lib("Application\\040Support/Remote") + " nfs4 rw 0 0\n");
  // Must be set before the scan, which is when Remote has to count as lying on a network mount.
  quorsel::core::engine::fs_guard::set_mount_source(fx.home.outside("mounts"));

  const auto result = ad::AppDataScanner{}.scan();
  std::vector<std::string> paths;
  for (const auto& i : result.items) paths.push_back(i.path);
  // The expected order runs by falling size: twice the floor, the floor plus 4096, then the floor
  // itself.
  EXPECT_EQ(paths, (std::vector<std::string>{fx.lib("Containers/com.example.app"),
                                             fx.lib("Group Containers/group.example"), support + "/AtFloor"}));
  // The total is worked out from what the disk really allocated, since a file may take a block
  // more than was asked for. The lower bound is 2 + 1 + 1 floors plus 4096 bytes and shows that
  // the helper did reserve the space.
  uint64_t listed = 0;
  for (const auto& p : paths) listed += quorsel::test::allocated_bytes(p + "/blob");
  EXPECT_GE(listed, 4 * kFloor + 4096);
  EXPECT_EQ(result.total_bytes, listed);

  // Folders in all three sections are offered as deletable or described as high risk; this one is
  // checked in full: not preselected, with Advanced as advice.
  const ScanItem& c = result.items[0];
  EXPECT_EQ(c.category, "容器: com.example.app");
  EXPECT_TRUE(c.deletable);
  EXPECT_FALSE(c.selected);
  EXPECT_EQ(c.recommend, Recommend::Advanced);
  EXPECT_EQ(
      c.description,
      "⚠️ 高风险：沙盒容器内的应用本地数据，删除后应用会丢失配置/缓存/登录状态");
  EXPECT_EQ(result.items[1].category, "共享容器: group.example");
  EXPECT_EQ(result.items[2].category, "AtFloor");
  EXPECT_EQ(result.items[2].description,
            "⚠️ 高风险：应用数据目录，删除后可能丢失配置、登录状态或本地数据，App "
            "可能无法启动");
}

// Section folders that are missing or cannot be listed.
TEST(AppData, UnreadableSections) {
  quorsel::test::AppsFixture fx;
  // A plain file in the place of a section makes listing it fail with "Not a directory", without
  // any need for special permissions.
  quorsel::test::write_file(fx.lib("Group Containers"), "not a folder");
  // Gives the link a target with a folder in it, so the link leads somewhere that could be listed.
  std::filesystem::create_directories(fx.home.outside("containers/com.x.big"));
  ASSERT_EQ(::symlink(fx.home.outside("containers").c_str(), fx.lib("Containers").c_str()), 0);
  std::vector<ScanItem> items;
  // A missing section holds nothing, as a missing applications folder does.
  ad::scan_application_support(fx.home.path(), items);
  ad::scan_containers(fx.lib("Missing Containers"), "容器", items);
  EXPECT_TRUE(items.empty());
  // Created just now because the first call above needs this section to be missing.
  quorsel::test::write_file(fx.lib("Application Support"), "not a folder");
  ad::scan_application_support(fx.home.path(), items);
  ad::scan_containers(fx.lib("Group Containers"), "共享容器", items);
  ad::scan_containers(fx.lib("Containers"), "容器", items);  // a link is not followed
  // Three failed sections give one item each, in the order of the calls. The indexes below depend
  // on that count.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].path, fx.lib("Application Support"));
  EXPECT_EQ(items[0].category, "应用数据");
  EXPECT_EQ(items[0].undeletable_reason, "无法读取目录: Not a directory");
  EXPECT_EQ(items[0].description, "应用数据目录（未能读取）");
  EXPECT_EQ(items[1].undeletable_reason, "无法读取目录: Not a directory");
  EXPECT_EQ(items[1].description, "沙盒容器目录（未能读取）");
  // A link gets a reason of its own, since no system call has failed: the scan declines to follow
  // it.
  EXPECT_EQ(items[2].undeletable_reason, "无法读取目录: 该目录是符号链接，未跟随");
  // These items are notices: nothing was measured and nothing can be deleted, and the advice is
  // Caution instead of the Advanced given to real data folders.
  for (const auto& i : items) {
    EXPECT_EQ(i.size_bytes, 0u);
    EXPECT_FALSE(i.deletable);
    EXPECT_FALSE(i.selected);
    EXPECT_EQ(i.recommend, Recommend::Caution);
  }
}

// A section the user may not list is the Full Disk Access hint.
TEST(AppData, DeniedSectionAsksForFullDiskAccess) {
  quorsel::test::AppsFixture fx;
  std::filesystem::create_directories(fx.lib("Containers"));
  std::filesystem::create_directories(fx.lib("Application Support"));
  // Opens the way down to the sections for other users, so that the refusal comes from the 0700 of
  // the sections themselves.
  for (const std::string& dir : {fx.home.outside(""), fx.home.path(), fx.lib("")}) ::chmod(dir.c_str(), 0755);
  ::chmod(fx.lib("Containers").c_str(), 0700);
  ::chmod(fx.lib("Application Support").c_str(), 0700);
  // Root is not held back by permission bits, so the scan runs as an unprivileged user. The
  // outcome comes back as a number, 0 for a match and 1 for a mismatch, instead of through test
  // macros.
  const int rc = quorsel::test::as_nobody([&] {
    std::vector<ScanItem> items;
    ad::scan_application_support(fx.home.path(), items);
    ad::scan_containers(fx.lib("Containers"), "容器", items);
    // The size is checked first, so a short list ends the expression before an index is used. The
    // two sections word the same hint differently, which is why both texts are compared.
    const bool ok = items.size() == 2 &&
                    items[0].undeletable_reason == "需要「完全磁盘访问权限」读取 Application Support" &&
                    items[1].undeletable_reason == "需要“完全磁盘访问权限”：系统设置 > 隐私与安全性 > 完全磁盘访问权限";
    return ok ? 0 : 1;
  });
  // Comes before the check of rc, so that a run that cannot switch users is skipped and not
  // counted as failed.
  if (rc == quorsel::test::kChildUnavailable) GTEST_SKIP() << "needs root";
  EXPECT_EQ(rc, 0);
}

// A messaging application's container stays listed; it can be deleted only
// once the application is surely gone.
TEST(AppData, MessagingContainers) {
  // One situation per entry: what lies in the applications folder, and whether the container may
  // then be deleted. `name` labels the failure messages.
  struct Case {
    const char* name;
    bool installed;
    bool unreadable_bundle;
    bool deletable;
  };
  for (const Case& k : {Case{"installed", true, false, false}, Case{"removed", false, false, true},
                        Case{"identifier unreadable", false, true, false}}) {
    // A new fixture for each case keeps the bundles of one from deciding the next.
    quorsel::test::AppsFixture fx;
    data_folder(fx.lib("Containers/com.tencent.xinWeChat"), kFloor);
    data_folder(fx.lib("Group Containers/com.tencent.xinWeChat"), kFloor);
    if (k.installed) fx.app("WeChat", "com.tencent.xinWeChat");
    // A bundle without readable metadata could be the messaging application itself, so it blocks
    // deletion just as an installed one does.
    if (k.unreadable_bundle) std::filesystem::create_directories(fx.apps + "/Mystery.app/Contents");
    // Present in each case, so "removed" is concluded from an applications folder that has a
    // readable bundle in it.
    fx.app("Other", "com.example.other");
    const auto items = ad::AppDataScanner{}.scan().items;
    const ScanItem* c = find(items, fx.lib("Containers/com.tencent.xinWeChat"));
    ASSERT_NE(c, nullptr) << k.name;
    EXPECT_EQ(c->deletable, k.deletable) << k.name;
    EXPECT_EQ(
        c->undeletable_reason,
        k.deletable
            ? ""
            : "微信仍在使用：聊天记录与收发文件受保护，建议在微信「设置 → 通用 → 存储空间」内清理或在访达中自行处理")
        << k.name;
    // The group container has the same identifier but stays deletable in all three cases: the
    // protection covers the Containers section and does not reach this one.
    const ScanItem* g = find(items, fx.lib("Group Containers/com.tencent.xinWeChat"));
    ASSERT_NE(g, nullptr) << k.name;
    EXPECT_TRUE(g->deletable) << k.name;
  }
}

}  // namespace
