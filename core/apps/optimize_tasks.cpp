/*
 * Builds the list of maintenance tasks as scan rows and does none of the maintenance itself. The
 * login item and launchd counts are gathered first and formatted into one description; then
 * make_task turns each id, text and risk level into a row. No result is cached, so a new call
 * counts again, and a source that cannot be read lowers a number instead of stopping the list.
 */
#include "core/apps/optimize_tasks.hpp"

#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/base/home.hpp"
#include "core/base/path.hpp"
#include "core/base/plist.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/system_places.hpp"

namespace quorsel::core::apps::optimize {

using domain::Recommend;

domain::ScanItem make_task(std::string_view id, std::string_view description, Recommend level) {
  domain::ScanItem item;
  // The path field carries a task id, not a file path, so code that treats scan rows as files must
  // not use it as one.
  item.path = std::string(id);
  item.size_bytes = 0;
  item.category = std::string(kTaskCategory);
  item.selected = false;
  item.deletable = false;
  item.recommend = level;
  item.description = std::string(description);
  return item;
}

size_t count_plist_files(const std::string& folder) {
  size_t n = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A folder that cannot be opened yields the end iterator and a count of 0; an error during the
  // walk ends the loop and keeps the count reached so far.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Only the name is looked at: "a.plist" counts, "a.plist.bak" does not, and a name without an
    // extension compares unequal.
    if (base::path::extension(it->path().string()) == std::optional<std::string>("plist")) ++n;
  }
  return n;
}

size_t count_login_items() {
  const auto home = base::home::user_home();
  if (!home) return 0;
  const auto list = base::plist::read_file(base::path::join(*home, "Library/Preferences/com.apple.loginitems.plist"));
  return list ? base::plist::count_key(*list, "Path") : 0;
}

std::vector<domain::ScanItem> macos_optimize_tasks() {
  const auto home = base::home::user_home();
  const size_t login = count_login_items();
  // Without a home this count and the login count are 0, while the two system folders are still
  // counted.
  const size_t user_agents = home ? count_plist_files(base::path::join(*home, "Library/LaunchAgents")) : 0;
  const auto& places = platform::system_places();
  const size_t system_agents = count_plist_files(places.launch_agents());
  const size_t system_daemons = count_plist_files(places.launch_daemons());
  // The arguments must follow the order of the placeholders, total first: 2 login items, 3 user
  // agents, 1 system agent and 4 daemons show as 10, 2, 3, 1, 4.
  const std::string audit = fmt::format(
      "审计登录项与启动服务（当前 {} 项：登录项 {} / 用户服务 {} / 系统服务 {} / 系统守护进程 {}），点击打开系统设置管理",
      login + user_agents + system_agents + system_daemons, login, user_agents, system_agents, system_daemons);

  // Each id must stay equal to the one the task runner matches, since an unknown id runs nothing.
  return {
      make_task("dns_cache_flush", "刷新 DNS 缓存，修复网络解析问题", Recommend::Safe),
      make_task("quicklook_rebuild", "清理 QuickLook 缩略图缓存，修复预览问题", Recommend::Safe),
      make_task("launchservices_rebuild", "重建 LaunchServices 数据库，修复\"打开方式\"菜单问题", Recommend::Safe),
      make_task("saved_state_cleanup", "清理超过 30 天的应用保存状态", Recommend::Safe),
      make_task("gatekeeper_cleanup", "清理 Gatekeeper 下载追踪记录", Recommend::Safe),
      make_task("memory_pressure_release", "释放非活跃内存，提升系统响应速度", Recommend::Safe),
      make_task("spotlight_reindex", "重建 Spotlight 搜索索引，修复搜索不到文件的问题", Recommend::Caution),
      make_task("login_items_audit", audit, Recommend::Safe),
      make_task("icon_cache_rebuild", "重建图标缓存，修复桌面/访达图标显示异常", Recommend::Safe),
      make_task("finder_service_restart", "重启 Finder 服务，刷新文件关联与侧边栏", Recommend::Safe),
      make_task("audio_service_restart", "重启音频服务，修复无声/卡顿（可能需要管理员权限）", Recommend::Safe),
      make_task("legacy_overrides_clean", "清理旧版 LaunchServices 打开方式覆盖，恢复默认关联", Recommend::Safe),
      make_task("user_permissions_repair", "修复用户 Library 目录权限，解决应用无法写入/打开异常", Recommend::Advanced),
      make_task("startup_disk_verify", "校验启动盘卷健康（只读检查，不修改数据）", Recommend::Advanced),
  };
}

std::vector<domain::ScanItem> current_platform_tasks() { return macos_optimize_tasks(); }

}  // namespace quorsel::core::apps::optimize
