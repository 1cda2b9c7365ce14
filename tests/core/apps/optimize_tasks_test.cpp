/*
 * Checks the task list that the two catalogue functions return: its order, its fixed fields and
 * the one description that carries live counts. The first test adds nothing to its fixture and
 * pins all rows; the second fills the launchd folders and a login-items list built by login_items,
 * then compares the whole description, so changed wording fails just as a wrong count does. Rows
 * are addressed by index, which makes their order part of what is checked.
 */
#include "core/apps/optimize_tasks.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/bundles.hpp"
#include "tests/support/temp_dir.hpp"

namespace opt = quorsel::core::apps::optimize;
namespace fs = std::filesystem;
using quorsel::domain::Recommend;
using quorsel::test::write_file;

namespace {

// A login-items list with `n` items, each holding a "Path" one level down and
// a decoy key whose name only contains "Path".
std::string login_items(int n) {
  // Each child passes to its parent when it is set or appended, so freeing the root at the end
  // releases the whole tree; freeing a child as well would be a double free.
  plist_t root = plist_new_dict();
  plist_t items = plist_new_array();
  for (int k = 0; k < n; ++k) {
    plist_t item = plist_new_dict();
    plist_t alias = plist_new_dict();
    plist_dict_set_item(alias, "Path", plist_new_string(("/Applications/A" + std::to_string(k) + ".app").c_str()));
    plist_dict_set_item(item, "Alias", alias);
    plist_dict_set_item(item, "PathHint", plist_new_string("Path = decoy"));
    plist_array_append_item(items, item);
  }
  plist_t session = plist_new_dict();
  plist_dict_set_item(session, "CustomListItems", items);
  plist_dict_set_item(root, "SessionItems", session);
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(root, &bin, &len);
  // The binary form can hold zero bytes, so the string takes the given length instead of stopping
  // at the first zero.
  std::string out(bin, len);
  plist_to_bin_free(bin);
  plist_free(root);
  return out;
}

TEST(OptimizeTasks, FourteenFixedRows) {
  const quorsel::test::AppsFixture f;
  const auto tasks = opt::macos_optimize_tasks();
  const std::vector<std::string> ids = {
      "dns_cache_flush",   "quicklook_rebuild",  "launchservices_rebuild", "saved_state_cleanup",
      "gatekeeper_cleanup", "memory_pressure_release", "spotlight_reindex", "login_items_audit",
      "icon_cache_rebuild", "finder_service_restart", "audio_service_restart", "legacy_overrides_clean",
      "user_permissions_repair", "startup_disk_verify"};
  // Asserted, because the loop and the checks after it index tasks by position and would read past
  // the end of a shorter list.
  ASSERT_EQ(tasks.size(), ids.size());
  for (size_t k = 0; k < ids.size(); ++k) {
    const auto& t = tasks[k];
    EXPECT_EQ(t.path, ids[k]);
    EXPECT_EQ(t.size_bytes, 0u);
    EXPECT_EQ(t.category, "系统优化");
    EXPECT_FALSE(t.selected);
    EXPECT_FALSE(t.deletable);
    EXPECT_TRUE(t.batch_paths.empty());
    const Recommend want = ids[k] == "spotlight_reindex" ? Recommend::Caution
                           : (ids[k] == "user_permissions_repair" || ids[k] == "startup_disk_verify")
                               ? Recommend::Advanced
                               : Recommend::Safe;
    EXPECT_EQ(t.recommend, want) << ids[k];
  }
  EXPECT_EQ(tasks[2].description, "重建 LaunchServices 数据库，修复\"打开方式\"菜单问题");
  EXPECT_EQ(tasks[7].description,
            "审计登录项与启动服务（当前 0 项：登录项 0 / 用户服务 0 / 系统服务 0 / 系统守护进程 0），点击打开系统设置管理");
}

TEST(OptimizeTasks, LiveCountsOfLoginItemsAndLaunchdJobs) {
  const quorsel::test::AppsFixture f;
  f.touch("Preferences/com.apple.loginitems.plist", login_items(2));
  // Only the first two of these names count: the suffix is matched in lower case, must come last
  // and needs a name before it.
  for (const char* name : {"a.plist", "b.plist", "x.PLIST", "x.plist.bak", ".plist"}) f.touch(std::string("LaunchAgents/") + name);
  f.make("LaunchAgents/y.plist");
  write_file(f.root + "/Library/LaunchAgents/s.plist", "x");
  for (const char* name : {"d1.plist", "d2.plist", "d3.plist"}) write_file(f.root + "/Library/LaunchDaemons/" + name, "x");

  EXPECT_EQ(opt::count_plist_files(f.lib("LaunchAgents")), 3u);  // a, b and the folder y.plist
  EXPECT_EQ(opt::count_plist_files(f.lib("missing")), 0u);
  // The total is the sum of the four parts: 2 + 3 + 1 + 3 = 9.
  EXPECT_EQ(opt::macos_optimize_tasks()[7].description,
            "审计登录项与启动服务（当前 9 项：登录项 2 / 用户服务 3 / 系统服务 1 / 系统守护进程 3），点击打开系统设置管理");

  // Without a usable home the user's counts are 0; the system's stay.
  for (const char* home : {"/", "rel"}) {
    setenv("HOME", home, 1);
    // The files are all still in place, so only the home has changed: 0 + 0 + 1 + 3 = 4.
    EXPECT_EQ(opt::current_platform_tasks()[7].description,
              "审计登录项与启动服务（当前 4 项：登录项 0 / 用户服务 0 / 系统服务 1 / 系统守护进程 3），点击打开系统设置管理")
        << home;
  }
}

}  // namespace
