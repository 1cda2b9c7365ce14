// The scanner "apps": installed applications as items, bundles left in the
// Trash and in Downloads, and the leftovers of removed applications.

#include <sys/stat.h>
#include <tbb/parallel_for.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/apps/uninstall.hpp"
#include "core/apps/uninstall_detail.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/engine/bg_pool.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/engine/scanner.hpp"
#include "core/safety/app_protection.hpp"
#include "core/safety/provenance.hpp"

namespace quorsel::core::apps::uninstall {

namespace {

using domain::Recommend;
using domain::ScanItem;

using detail::is_dir;
using detail::scan_item;
using detail::strip_app;

// A folder by its tree, anything else by its own length.
uint64_t entry_size(const std::string& p) { return is_dir(p) ? engine::dir_size(p) : detail::own_length(p); }

// A protected application's one item: locked, with the whole size.
ScanItem locked_item(std::string p, uint64_t size, std::string name, std::string reason, std::string description) {
  ScanItem it = scan_item(std::move(p), size, std::move(name), Recommend::Advanced, std::move(description));
  // vouch_for skips items with deletable unset, so a locked application's path is never registered
  // with the gate.
  it.deletable = false;
  it.undeletable_reason = std::move(reason);
  return it;
}

// The bundle folders directly in `folder`, by name, in listing order; each
// a folder by its own type (a link named "*.app" is never measured, offered
// or entered).
std::vector<std::pair<std::string, std::string>> bundles_in(const std::string& folder) {
  auto out = detail::named_entries(folder);
  // Pairs are (path, name): the name decides by its ending, the path by the type of the entry
  // itself.
  std::erase_if(out, [](const auto& e) { return !is_app_bundle_name(e.second) || !detail::is_own_dir(e.first); });
  return out;
}

// Lets the clean job's gate admit what this scan offers: each deletable
// item's own path and its members, never a folder above them. A symbolic
// link is not vouched for: its target would be registered with it.
void vouch_for(const std::vector<ScanItem>& items) {
  const auto vouch = [](const std::string& p) {
    struct stat st {};
    // lstat looks at the entry itself rather than at a link's target. A path that has vanished
    // since it was measured fails here and is not registered either.
    if (::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) safety::provenance::register_root(p);
  };
  for (const auto& it : items) {
    if (!it.deletable) continue;
    vouch(it.path);
    for (const auto& member : it.batch_paths) vouch(member);
  }
}

}  // namespace

// Binary steps with one decimal: 1023 gives "1023B", 1536 gives "1.5K". Rounding happens after the
// unit is chosen, so 1048575 prints as "1024.0K". G is the largest unit, so 2 TiB prints as
// "2048.0G".
std::string format_size_local(uint64_t n) {
  constexpr uint64_t kKi = 1024, kMi = kKi * 1024, kGi = kMi * 1024;
  if (n < kKi) return fmt::format("{}B", n);
  if (n < kMi) return fmt::format("{:.1f}K", static_cast<double>(n) / static_cast<double>(kKi));
  if (n < kGi) return fmt::format("{:.1f}M", static_cast<double>(n) / static_cast<double>(kMi));
  return fmt::format("{:.1f}G", static_cast<double>(n) / static_cast<double>(kGi));
}

// Yields nothing for a bundle under /System/, without a readable Info.plist or without a bundle
// id; one locked item for a protected application; otherwise the bundle's item plus at most one
// for data and one for caches. scan calls this from several threads at once with the same
// `installed`, which is only read here.
std::vector<ScanItem> scan_app(const std::string& bundle, const InstalledApps& installed) {
  const std::string bundle_text = base::path::text(bundle);
  if (bundle_text.starts_with("/System/")) return {};
  const auto info = read_info_plist(bundle);
  if (!info) return {};
  const auto bundle_id = bundle_id_of(*info);
  if (!bundle_id) return {};
  const std::string name = app_name_or_fallback(bundle, display_name_of(*info));
  const auto level = safety::app_protection::check_bundle_protection(*bundle_id);
  // A second test, by name, beside the one by bundle id: either of them is enough to lock the
  // application as critical.
  const bool system_app = is_system_app_name(name);
  const uint64_t app_size = engine::dir_size(bundle);

  std::vector<std::string> data_paths, cache_paths;
  uint64_t data_size = 0, cache_size = 0;
  for (auto& p : find_associated_files(*bundle_id, name, installed)) {
    // Size and kind are both taken before `p` is moved into one of the lists; afterwards the
    // string can no longer be relied on.
    const uint64_t size = entry_size(p);
    if (is_cache_like_path(p)) {
      cache_size += size;
      cache_paths.push_back(std::move(p));
    } else {
      data_size += size;
      data_paths.push_back(std::move(p));
    }
  }

  // Only the locked items show this sum. An unprotected application has its three sizes spread
  // over separate items, so nothing is counted twice.
  const uint64_t whole = app_size + data_size + cache_size;
  const std::string app_size_text = format_size_local(app_size);
  // Tested before the security case, so a security product whose name is also a system
  // application's name is reported as critical and gets no vendor text.
  if (level == safety::app_protection::kSystemApp || system_app) {
    return {locked_item(bundle_text, whole, name, "protection_critical",
                        fmt::format("系统关键应用 | 应用大小 {}", app_size_text))};
  }
  if (level == safety::app_protection::kSecurityProduct) {
    // The vendor follows the colon in the reason and also opens the description; the fallback word
    // fills both places when no vendor is found for the id.
    const std::string vendor(safety::app_protection::get_security_vendor(*bundle_id).value_or("官方"));
    return {locked_item(bundle_text, whole, name, fmt::format("protection_official_uninstaller:{}", vendor),
                        fmt::format("{} 安全代理 | 应用大小 {}", vendor, app_size_text))};
  }

  std::vector<ScanItem> items;
  // The bundle is the only member of this item's batch, which keeps the promise in its description
  // that associated data stays.
  items.push_back(scan_item(bundle_text, app_size, fmt::format("{} (卸载)", name), Recommend::Caution,
                            fmt::format("卸载 {} 应用本体（{}），关联数据不会被删除", name, app_size_text), {bundle_text}));
  // Paths whose sizes add up to zero produce no item: two empty preference files, for example, are
  // not offered.
  if (data_size > 0 && !data_paths.empty()) {
    const std::string description =
        level == safety::app_protection::kSensitiveApp
            ? fmt::format("{} 的应用数据（含聊天记录/配置等），删除前请务必备份", name)
            : fmt::format("{} 的应用数据与配置（{} 项），删除后可能需要重新登录或配置", name, data_paths.size());
    // The first path is copied and the description, which counts the paths, is built before the
    // call that moves the list away. Inside that call the order of evaluating arguments is not
    // fixed, so neither could be read there reliably.
    std::string first = data_paths.front();
    // The item stands under its first path, but its size covers the whole list, which goes along
    // as the batch.
    items.push_back(scan_item(std::move(first), data_size, fmt::format("{} 数据", name), Recommend::Advanced,
                              description, std::move(data_paths)));
  }
  if (cache_size > 0 && !cache_paths.empty()) {
    std::string first = cache_paths.front();
    items.push_back(scan_item(std::move(first), cache_size, fmt::format("{} 缓存", name), Recommend::CacheOnly,
                              fmt::format("{} 的缓存/日志，删除后不影响使用，应用会自动重建", name),
                              std::move(cache_paths)));
  }
  return items;
}

// Gathers items from four sources in turn (installed applications, Trash, Downloads, leftovers),
// then sorts, vouches and totals them together. Without a home folder the result stays empty.
domain::ScanResult UninstallScanner::scan() const {
  const auto start = std::chrono::steady_clock::now();
  domain::ScanResult result;
  const auto home = engine::fs_guard::scanner_home();
  if (!home || home->empty()) return result;

  const std::vector<std::string> bundles = collect_app_paths();
  const InstalledApps installed(app_identities(collect_matching_app_paths(bundles)));
  // One slot per bundle, sized beforehand: each task writes only its own slot, so no lock is
  // needed, and the joined list follows the order of `bundles` whichever task ends first.
  std::vector<std::vector<ScanItem>> per_app(bundles.size());
  engine::background_pool().execute([&] {
    tbb::parallel_for(size_t{0}, bundles.size(), size_t{1}, [&](size_t k) {
      // An application whose scan fails contributes nothing.
      base::logger::run_guarded("[apps] scan_app", [&] { per_app[k] = scan_app(bundles[k], installed); });
    });
  });
  std::vector<ScanItem> items;
  for (auto& list : per_app) std::move(list.begin(), list.end(), std::back_inserter(items));

  const std::string trash = base::path::join(*home, ".Trash");
  if (detail::is_own_dir(trash)) {
    const InstalledNames names = collect_installed_app_names();
    for (const auto& [p, name] : bundles_in(trash)) {
      // A trashed bundle with the same name as an installed application is left out altogether.
      // When no installed names are known, nothing is left out.
      if (!names.empty() && names.contains(name)) continue;
      items.push_back(scan_item(base::path::text(p), engine::dir_size(p), fmt::format("废纸篓残留-{}", strip_app(name)),
                                Recommend::Safe, fmt::format("废纸篓中的 {} 残留，可安全清理释放空间", name)));
    }
  }
  const std::string downloads = base::path::join(*home, "Downloads");
  if (detail::is_own_dir(downloads)) {
    const InstalledNames names = collect_installed_app_names();
    for (const auto& [p, name] : bundles_in(downloads)) {
      // Unlike in the Trash, a matching name does not hide the bundle but only lowers the caution:
      // with an installed namesake it is Safe, without one it may be the only copy, so the user is
      // asked to confirm.
      const bool installed_too = names.contains(name);
      items.push_back(scan_item(
          base::path::text(p), engine::dir_size(p), fmt::format("下载残留-{}", strip_app(name)),
          installed_too ? Recommend::Safe : Recommend::Caution,
          installed_too ? fmt::format("Downloads 中的 {}，同名应用已安装，可安全清理", name)
                        : fmt::format("Downloads 中的 {}，未检测到同名已安装应用，请确认后再删除", name)));
    }
  }
  // Appended before the sort, so leftovers are ordered, vouched for and totalled like the rest.
  scan_app_leftovers(items, installed);

  // Largest first; items of equal size keep the order in which they were gathered, so the same
  // input lists the same way each time.
  std::stable_sort(items.begin(), items.end(),
                   [](const ScanItem& a, const ScanItem& b) { return a.size_bytes > b.size_bytes; });
  vouch_for(items);
  // Locked items count too, so the total can exceed what can be deleted. It has to be summed
  // before `items` is moved into the result.
  for (const auto& it : items) result.total_bytes += it.size_bytes;
  result.items = std::move(items);
  result.elapsed_ms = engine::elapsed_ms_since(start);
  return result;
}

}  // namespace quorsel::core::apps::uninstall
