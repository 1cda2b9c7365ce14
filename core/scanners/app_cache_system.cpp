// The segments "im_containers", "app_support_caches", "system_caches" and "logs".

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/base/path.hpp"
#include "core/scanners/app_cache.hpp"
#include "core/scanners/app_cache_detail.hpp"
#include "core/scanners/im_data.hpp"
#include "core/scanners/named_catalog.hpp"

namespace quorsel::core::scanners::app_cache {

using domain::Recommend;
using domain::ScanItem;

namespace {

// The leading ull makes the whole product 64-bit. The result is 52,428,800 bytes, and a folder of
// exactly that size is still reported.
constexpr uint64_t kImFloor = 50ull * 1024 * 1024;
constexpr uint64_t kSystemFloor = 100ull * 1024 * 1024;
// Level 1 is an application's folder in Application Support, so App/a/b/Cache, at level 4, is the
// deepest that can be found.
constexpr unsigned kAppSupportDepth = 4;

// Without a `protection` text the data counts as left over from a removed application and the item
// stays deletable, as make_item built it. With one, the item is still shown, but it cannot be
// deleted and the text becomes its reason.
ScanItem im_item(const im_data::ImApp& app, const std::string& folder, uint64_t size,
                 const std::optional<std::string>& protection) {
  if (!protection) {
    return make_item(folder, size, fmt::format("{} 残留数据（App 已卸载）", app.name), Recommend::Advanced,
                     fmt::format("{}已不在本机，但其聊天记录、图片/视频与收到的文件仍残留在沙盒容器中。确认不再需要后可清理，将移入废纸篓，清空前可恢复。",
                                 app.name));
  }
  auto item = make_item(folder, size, fmt::format("{} 聊天数据（受保护）", app.name), Recommend::Advanced,
                        fmt::format("{}的聊天记录、图片/视频与收到的文件保存在此。建议在{}中按会话管理；quorsel 只做只读分析，不直接删除这些数据。",
                                    app.name, app.storage_hint));
  item.deletable = false;
  item.undeletable_reason = *protection;
  return item;
}

}  // namespace

// The installed bundles are read once, before the parallel part, and then only read by the tasks.
// Each task fills the slot of its own index, so the items follow the order of IM_APPS.
std::vector<ScanItem> scan_containers(Roots roots) {
  if (roots.home.empty()) return {};
  const auto installed = im_data::installed_bundle_ids(named_catalog::installed_bundles(roots));
  const std::string containers = join_text(roots.home, "Library/Containers");
  const auto& apps = im_data::IM_APPS;
  const auto found = measure_in_order(apps.size(), [&](size_t i) -> std::optional<ScanItem> {
    const std::string folder = join_text(containers, std::string(apps[i].bundle_id) + "/Data/Documents");
    if (!is_real_dir(roots.home, folder)) return std::nullopt;
    const auto size = measure_at_least(folder, kImFloor);
    if (!size) return std::nullopt;
    return im_item(apps[i], folder, *size, im_data::im_data_protection(apps[i], installed));
  });
  std::vector<ScanItem> items;
  for (const auto& item : found) {
    // An empty slot means the folder was absent, not a real folder, or below the floor.
    if (item) items.push_back(*item);
  }
  return items;
}

// Runs in a fixed order: walk, measure, sort by size, drop repeats, drop nested folders, then
// build the items from what is left.
std::vector<ScanItem> scan_app_support_caches(Roots roots) {
  if (roots.home.empty()) return {};
  const std::string root = join_text(roots.home, "Library/Application Support");
  if (!is_real_dir(roots.home, root)) return {};
  // The walk finds the folders; they are measured side by side afterwards,
  // and the candidates keep the walk's order.
  std::vector<std::string> found;
  walk_cache_named_dirs(root, roots.home, kAppSupportDepth,
                        [&](const std::string& dir, std::string_view) { found.push_back(dir); });
  const auto sizes =
      measure_in_order(found.size(), [&](size_t i) { return measure_at_least(found[i], kNamedCacheFloor); });
  std::vector<std::pair<std::string, uint64_t>> candidates;
  for (size_t i = 0; i < found.size(); ++i) {
    // The paths may be moved out only now, because the measuring tasks above read them by index.
    if (sizes[i]) candidates.emplace_back(std::move(found[i]), *sizes[i]);
  }
  // Largest first, with ties left in walk order: 20, 300 and 20 MiB become 300, 20, 20 with the
  // first 20 still ahead of the second.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   candidates.end());
  std::vector<ScanItem> items;
  // Used as the index of the first component below the root. If the root has 5 components,
  // parts[5] of ".../Application Support/Foo/bar/Cache" is "Foo", the application, while the cache
  // name comes from the last component.
  const size_t root_depth = base::path::components(root).size();
  for (const auto& [dir, size] : drop_nested_cache_dirs(std::move(candidates))) {
    const auto parts = base::path::components(dir);
    const std::string app = parts.size() > root_depth ? base::path::text(parts[root_depth]) : "未知App";
    const std::string cache = name_or(dir, "缓存");
    items.push_back(make_item(dir, size, fmt::format("{} 缓存", app), Recommend::Safe,
                              fmt::format("{} 的 {} 目录，删除后自动重建", app, cache)));
  }
  return items;
}

// The floor applies to each direct subfolder separately, so two folders of 60 MiB report nothing.
// Files lying loose in Library/Caches are not counted.
std::vector<ScanItem> scan_system_caches(Roots roots) {
  if (roots.home.empty()) return {};
  const std::string root = join_text(roots.home, "Library/Caches");
  if (!is_real_dir(roots.home, root)) return {};
  const auto dirs = real_subdirs(root);
  const auto sizes = measure_in_order(dirs.size(), [&](size_t i) { return measure_at_least(dirs[i], kSystemFloor); });
  std::vector<ScanItem> items;
  for (size_t i = 0; i < dirs.size(); ++i) {
    if (!sizes[i]) continue;
    items.push_back(make_item(dirs[i], *sizes[i], "系统缓存-" + name_or(dirs[i], "缓存"), Recommend::Safe,
                              "系统缓存目录，可安全删除"));
  }
  return items;
}

// Unlike the system caches, the log folder is measured and offered as a whole: ten subfolders of
// 15 MiB pass the 100 MiB floor together.
std::vector<ScanItem> scan_logs(Roots roots) {
  if (roots.home.empty()) return {};
  const std::string root = join_text(roots.home, "Library/Logs");
  if (!is_real_dir(roots.home, root)) return {};
  const auto size = measure_at_least(root, kSystemFloor);
  if (!size) return {};
  return {make_item(root, *size, "系统日志", Recommend::Safe, "系统日志文件，可安全删除")};
}

}  // namespace quorsel::core::scanners::app_cache
