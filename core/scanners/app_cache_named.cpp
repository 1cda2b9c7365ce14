// The segments "named_app_caches" (WeChat, Lark, toolchain rules, installed
// applications' caches and logs) and "browser_caches".

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>

#include "core/base/path.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/engine/tree_walk.hpp"
#include "core/safety/safety.hpp"
#include "core/scanners/app_cache.hpp"
#include "core/scanners/app_cache_detail.hpp"
#include "core/scanners/named_catalog.hpp"

namespace quorsel::core::scanners::app_cache {

using domain::Recommend;
using domain::ScanItem;

namespace {

// Relative to the home folder. The log, Documents and profile paths in scan_wechat are built from
// it, so when it is not a real folder no WeChat item is made.
constexpr std::string_view kWeChatRoot = "Library/Containers/com.tencent.xinWeChat/Data";
constexpr std::string_view kWeChatLogDescription =
    "微信诊断日志与临时显示数据，删除后自动重建；聊天记录、账号与用户文件不受影响。清理前请退出微信。";
// Folders directly under Documents that are caches as a whole (case-sensitive).
constexpr std::array<std::string_view, 4> kWeChatWholeCaches = {"Cache", "Caches", "cacheDir", "TPReportPluginCache"};
// Folders directly under Documents that are never looked into (case-sensitive substrings).
constexpr std::array<std::string_view, 5> kWeChatSkipWords = {"xwechat", "mmkv", "Files", "confsdk", "app_data"};

constexpr std::string_view kLarkRoot = "Library/Application Support/LarkShell";
// Level 1 is a folder directly in LarkShell. A cache-named folder at level 5 is still reported,
// but what lies inside it is not examined.
constexpr unsigned kLarkDepth = 5;

struct ChromiumBrowser {
  std::string_view folder;  // under Library/Application Support
  std::string_view name;
};
constexpr std::array<ChromiumBrowser, 6> kChromiumBrowsers = {{
    {"Google/Chrome", "Google Chrome"},
    {"Microsoft Edge", "Microsoft Edge"},
    {"BraveSoftware/Brave-Browser", "Brave"},
    {"Arc/User Data", "Arc"},
    {"Vivaldi", "Vivaldi"},
    {"Chromium", "Chromium"},
}};

// One path to try below a browser root or profile, with the advice its item gets. `folder` may
// have several components, as in "Service Worker/CacheStorage", because it is simply joined to the
// profile path.
struct ProbedDir {
  std::string_view folder;
  Recommend advice;
};
// The components probed in each browser root and profile, then the profile caches.
constexpr std::array<ProbedDir, 17> kChromiumProbes = {{
    {"OptGuideOnDeviceModel", Recommend::Safe},
    {"OptGuideOnDeviceClassifierModel", Recommend::Safe},
    {"optimization_guide_model_store", Recommend::Safe},
    {"component_crx_cache", Recommend::Safe},
    {"GPUCache", Recommend::Safe},
    {"GraphiteDawnCache", Recommend::Safe},
    {"Crashpad", Recommend::Safe},
    {"Safe Browsing", Recommend::Caution},
    {"OnDeviceHeadSuggestModel", Recommend::Safe},
    {"ZxcvbnData", Recommend::Safe},
    {"CertificateRevocation", Recommend::Caution},
    {"segmentation_platform", Recommend::Caution},
    {"ActorSafetyLists", Recommend::Caution},
    {"WasmTtsEngine", Recommend::Safe},
    {"Cache", Recommend::Safe},
    {"Code Cache", Recommend::Safe},
    {"Service Worker/CacheStorage", Recommend::Safe},
}};

constexpr std::array<std::string_view, 4> kFirefoxCacheDirs = {"cache2", "startupCache", "shader-cache", "thumbnails"};

constexpr std::string_view kBrowserCategory = "浏览器缓存";

// Case-sensitive substring test, not a whole-name match. An empty word would be found in any name,
// so a list passed here must not contain one.
bool contains_any(std::string_view s, const auto& words) {
  for (const std::string_view w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Gathers WeChat's folders in three passes: two fixed log paths, the folders in Documents, and the
// profiles of the built-in browser. Log items go straight to `items` and so come before the
// folders in `pending`, which are appended by the last call.
void scan_wechat(std::vector<ScanItem>& items, const std::string& home) {
  const std::string root = join_text(home, kWeChatRoot);
  if (!is_real_dir(home, root)) return;
  for (const auto rel : {"Documents/app_data/log", "Documents/log"}) {
    push_named_cache_item(items, home, join_text(root, rel), "微信日志", kWeChatLogDescription, Recommend::CacheOnly);
  }
  // Measured side by side at the end, in the order they were found.
  std::vector<PendingFolder> pending;
  // Paths already queued by push_inner. Folders taken as whole caches are not entered here; their
  // branch ends with `continue`, so their subfolders are not queued a second time.
  std::set<std::string> reported;
  // The cache-named folders directly in `parent` not reported yet, each with
  // `description` filled with its name.
  const auto push_inner = [&](const std::string& parent, std::string_view description) {
    for (const auto& dir : real_subdirs(parent)) {
      const std::string name = base::path::file_name(dir).value_or("");
      // The name is tested first, so other folders never enter the set; `insert(...).second` is
      // false for a path seen before, which skips the repeat.
      if (!is_cache_dir_name(name) || !reported.insert(dir).second) continue;
      // fmt::runtime is needed because the text is a parameter and not a compile-time format
      // string. One argument is supplied, so a text with a second "{}" would throw when it is
      // formatted.
      pending.push_back(
          {dir, "微信缓存", Recommend::CacheOnly, fmt::format(fmt::runtime(description), base::path::text(name))});
    }
  };

  const std::string documents = join_text(root, "Documents");
  if (is_real_dir(home, documents)) {
    for (const auto& dir : real_subdirs(documents)) {
      const std::string name = base::path::text(base::path::file_name(dir).value_or(""));
      // Exact match. "Cache" is offered as one folder, while "cache" is not in the list and goes
      // on to push_inner, which offers just its cache-named subfolders.
      if (std::find(kWeChatWholeCaches.begin(), kWeChatWholeCaches.end(), name) != kWeChatWholeCaches.end()) {
        pending.push_back({dir, "微信缓存", Recommend::CacheOnly,
                           fmt::format("微信的网页 / 图片 / 视频 / 代码等临时缓存（{}），删除后可自动重建；聊天记录与收发文件不受影响。清理前请退出微信。", name)});
        continue;
      }
      // Keeps the scan out of folders such as "xwechat_files", which contains "xwechat": neither
      // the folder nor anything in it is offered by this pass.
      if (contains_any(name, kWeChatSkipWords)) continue;
      push_inner(dir, "微信的网页 / 图片 / 视频 / 代码等临时缓存（{}），删除后可自动重建；聊天记录与收发文件不受影响。清理前请退出微信。");
    }
  }
  // This path lies below "app_data", which the loop above skips by name, so the profiles have to
  // be reached by their full path. The first of the log paths is spelled out for the same reason.
  const std::string profiles = join_text(root, "Documents/app_data/radium/web/profiles");
  if (is_real_dir(home, profiles)) {
    for (const auto& profile : real_subdirs(profiles)) {
      push_inner(profile, "微信内置浏览器的网页 / 代码渲染缓存（{}），删除后可自动重建；聊天记录与收发文件不受影响。清理前请退出微信。");
    }
  }
  push_measured_all(items, std::move(pending));
}

}  // namespace

// The whole job is done in the enter_dir callback: it reports a folder through `found` and its
// return value decides whether the walk goes into it. A managed folder is left unreported but can
// still be entered.
void walk_cache_named_dirs(const std::string& root, const std::string& home, unsigned max_depth,
                           const std::function<void(const std::string& path, std::string_view name)>& found) {
  const std::optional<std::string> home_opt = home;
  engine::tree_walk::Visitor visitor;
  visitor.enter_dir = [&](const engine::tree_walk::Entry& e) {
    // Folders at max_depth are not entered, so this matters for a max_depth of 0, where level 1 is
    // already too deep.
    if (e.depth > max_depth) return false;
    // A hidden folder directly in the root, such as ".cache", is still examined; the same name one
    // level further down is dropped with its whole subtree.
    if (e.depth >= 2 && e.name.starts_with('.')) return false;
    // Must stay ahead of the name test, or a remote folder or sandbox container with a cache name
    // would be reported before being refused.
    if (engine::fs_guard::is_remote_path(e.path) || engine::fs_guard::is_tcc_sandbox_container(e.path, home_opt)) return false;
    // Since the walk continues below a match, `found` can receive both a folder and a cache inside
    // it. scan_app_support_caches removes such nested entries afterwards.
    if (is_cache_dir_name(e.name) && !safety::is_manifest_managed_path(e.path)) found(e.path, e.name);
    return e.depth < max_depth;
  };
  engine::tree_walk::walk(root, visitor);
}

// Has its own check for an empty home because it can be called apart from scan_named_app_caches.
// The walk only fills `pending`; sizes are taken once it has finished.
void scan_lark_caches(std::vector<ScanItem>& items, const std::string& home) {
  if (home.empty()) return;
  const std::string root = join_text(home, kLarkRoot);
  if (!is_real_dir(home, root)) return;
  std::vector<PendingFolder> pending;
  std::set<std::string> reported;
  walk_cache_named_dirs(root, home, kLarkDepth, [&](const std::string& dir, std::string_view name) {
    if (!reported.insert(dir).second) return;
    pending.push_back({dir, "飞书渲染缓存", Recommend::CacheOnly,
                       fmt::format("飞书（Lark）的网页 / 代码 / 图形渲染缓存（{}），删除后可自动重建；消息、文件、工作区与登录态不受影响。清理前请退出飞书。",
                                   base::path::text(name))});
  });
  push_measured_all(items, std::move(pending));
}

// Joins four sources in a fixed order: WeChat, Lark, toolchain rules, installed applications. The
// two catalog functions receive the full `roots`, not just the home, and return vectors of their
// own that are moved onto the end.
std::vector<ScanItem> scan_named_app_caches(Roots roots) {
  std::vector<ScanItem> items;
  if (roots.home.empty()) return items;
  scan_wechat(items, roots.home);
  scan_lark_caches(items, roots.home);
  for (const SegmentFn part : {SegmentFn{&named_catalog::scan_toolchain_rules}, SegmentFn{&named_catalog::scan_installed_app_caches}}) {
    auto more = part(roots);
    std::move(more.begin(), more.end(), std::back_inserter(items));
  }
  return items;
}

// Queues existing folders first and measures them together at the end, so small ones are dropped
// by push_measured_all and not here. Chromium browsers come first, then Firefox, Safari and
// WebKit.
std::vector<ScanItem> scan_browser_caches(Roots roots) {
  std::vector<ScanItem> items;
  const std::string& home = roots.home;
  if (home.empty()) return items;
  // Every folder is measured side by side at the end, in the order found.
  std::vector<PendingFolder> pending;
  const std::string support = join_text(home, "Library/Application Support");

  for (const auto& browser : kChromiumBrowsers) {
    const std::string root = join_text(support, browser.folder);
    if (!is_real_dir(home, root)) continue;
    // The browser root is treated as the first profile, since the same probe list covers both
    // places. A browser with "Default" and "Profile 1" gives 3 folders times 17 probes, 51 paths
    // to check.
    std::vector<std::string> profiles = {root};
    for (auto& dir : real_subdirs(root)) {
      const std::string name = base::path::file_name(dir).value_or("");
      // `name` is a copy, so `dir` can be moved out of the temporary list without disturbing the
      // test.
      if (name == "Default" || name.starts_with("Profile ")) profiles.push_back(std::move(dir));
    }
    for (const auto& profile : profiles) {
      // The root has no profile name to show, so it gets a fixed label in the description.
      const std::string label = base::path::same(profile, root) ? "根目录" : base::path::text(base::path::file_name(profile).value_or(""));
      for (const auto& probe : kChromiumProbes) {
        const std::string dir = join_text(profile, probe.folder);
        if (!is_real_dir(home, dir)) continue;
        pending.push_back({dir, std::string(kBrowserCategory), probe.advice,
                           fmt::format("{} ({}) 的 {} 缓存，删除后浏览器会自动重建", browser.name, label, probe.folder)});
      }
    }
  }

  const std::string firefox = join_text(support, "Firefox/Profiles");
  if (is_real_dir(home, firefox)) {
    // Firefox profile folders are not filtered by name: each real subfolder is tried, and one
    // without any of the four cache folders adds nothing.
    for (const auto& profile : real_subdirs(firefox)) {
      const std::string label = base::path::text(base::path::file_name(profile).value_or(""));
      for (const std::string_view cache : kFirefoxCacheDirs) {
        const std::string dir = join_text(profile, cache);
        if (!is_real_dir(home, dir)) continue;
        pending.push_back({dir, std::string(kBrowserCategory), Recommend::Safe,
                           fmt::format("Firefox ({}) 的 {} 缓存，可安全清理", label, cache)});
      }
    }
  }

  const std::string caches = join_text(home, "Library/Caches");
  const std::string safari = join_text(caches, "com.apple.Safari");
  if (is_real_dir(home, safari)) {
    pending.push_back({safari, std::string(kBrowserCategory), Recommend::Safe, "Safari 缓存文件，可安全清理"});
  }
  const std::string webkit = join_text(caches, "WebKit");
  // Marked Caution where Safari's own folder is Safe, because other applications share this cache,
  // as its description tells the user.
  if (is_real_dir(home, webkit)) {
    pending.push_back(
        {webkit, std::string(kBrowserCategory), Recommend::Caution, "WebKit 网络缓存（被 Safari 等 App 共享），可安全清理"});
  }
  push_measured_all(items, std::move(pending));
  return items;
}

}  // namespace quorsel::core::scanners::app_cache
