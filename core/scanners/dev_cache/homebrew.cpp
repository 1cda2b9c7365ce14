// The "homebrew" sub-scan: the download cache, and for each cask holding
// several versions one group of every version but the newest.

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/engine/bg_pool.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/safety/fold.hpp"
#include "core/scanners/dev_cache.hpp"

namespace quorsel::core::scanners::dev_cache {

namespace {

using domain::Recommend;
using domain::ScanItem;

// More than 10 MiB.
constexpr uint64_t kTenMiB = 10'485'760;

constexpr std::string_view kCache = "Library/Caches/Homebrew";
// Lies inside kCache, so when both are offered the driver's pass for nested items decides which
// one stays.
constexpr std::string_view kDownloads = "Library/Caches/Homebrew/downloads";
constexpr std::array<std::string_view, 2> kCaskrooms = {"/opt/homebrew/Caskroom", "/usr/local/Caskroom"};

void add_caches(std::vector<ScanItem>& out, const DevCacheOptions& o) {
  const auto cache = o.in_home(kCache);
  if (cache && is_own_home_folder(o, *cache)) {
    // Unlike the downloads below, the cache folder is offered whatever its size, even 0.
    out.push_back(make_item(base::path::text(*cache), engine::dir_freed(*cache), "Homebrew缓存", "Homebrew 下载缓存，可安全删除",
                            Recommend::Safe));
  }
  const auto downloads = o.in_home(kDownloads);
  if (!downloads || !is_own_home_folder(o, *downloads)) return;
  const auto size = local_folder_size(*downloads);
  if (size && *size > kTenMiB) {
    out.push_back(make_item(base::path::text(*downloads), *size, "Homebrew下载", "Homebrew 已下载的安装包，可安全删除",
                            Recommend::Safe));
  }
}

// The group of a cask's old versions, when they hold more than 10 MiB.
std::optional<ScanItem> old_versions(const std::string& cask_folder) {
  // A folder that cannot be listed in time gives no group, so nothing is offered on partial
  // knowledge.
  const auto listed = engine::read_dir_with_timeout(cask_folder);
  if (!listed) return std::nullopt;
  struct Version {
    std::string path;
    std::string name;
  };
  std::vector<Version> versions;
  for (const auto& entry : *listed) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    std::string name = base::path::text(base::path::file_name(entry).value_or(""));
    // Dot entries such as Homebrew's .metadata are not versions, and "latest" in any letter case
    // has no number to rank. Counting either could make a real version look old.
    if (name.starts_with('.') || safety::fold::full_lower(name) == "latest") continue;
    versions.push_back({entry, std::move(name)});
  }
  // With a single version there is nothing older to offer.
  if (versions.size() < 2) return std::nullopt;
  // Ascending order is what makes pop_back remove the newest: 1.2, 1.4, 1.3 becomes 1.2, 1.3, 1.4,
  // and 1.4 stays on disk. Names that compare equal keep their listing order.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const Version& a, const Version& b) { return compare_versions(a.name, b.name) < 0; });
  versions.pop_back();  // the newest stays
  std::vector<std::string> paths;
  std::vector<std::string> members;
  for (const Version& v : versions) {
    // The raw path is used for measuring, its text form for the item's members.
    paths.push_back(v.path);
    members.push_back(base::path::text(v.path));
  }
  // The versions go together: a file they share counts once.
  const uint64_t total = engine::entries_size(paths).together.freed;
  // Exactly 10485760 bytes is still too little; the group needs at least one byte more.
  if (total <= kTenMiB) return std::nullopt;
  const std::string cask = base::path::text(base::path::file_name(cask_folder).value_or(""));
  // The path is a label built from the cask name and the count, so three versions of "foo" show a
  // count of 2. The real folders are carried as members.
  ScanItem item = make_item(fmt::format("{} ({}个旧版本)", cask, members.size()), total, "Homebrew旧版",
                            fmt::format("{} 的旧版本，最新版已保留", cask), Recommend::Safe);
  for (auto& m : members) item.add_member(std::move(m));
  return item;
}

}  // namespace

std::vector<ScanItem> scan_homebrew(const DevCacheOptions& o) {
  std::vector<ScanItem> out;
  add_caches(out, o);
  // These are the default Homebrew prefixes on Apple silicon and on Intel; both are checked, since
  // one machine can have both.
  for (std::string_view root : kCaskrooms) {
    const std::string caskroom = o.system_place(root);
    if (!is_folder(caskroom)) continue;
    const auto casks = engine::read_dir_with_timeout(caskroom);
    if (!casks) continue;
    // The casks are measured side by side and offered in listing order.
    std::vector<std::optional<ScanItem>> groups(casks->size());
    // Each task writes only its own slot of a vector sized beforehand, so no lock is needed, and a
    // cask that gives no group leaves its slot empty.
    engine::for_each_index(casks->size(), [&](size_t k) {
      base::logger::run_guarded("Homebrew旧版", [&] { groups[k] = old_versions((*casks)[k]); });
    });
    for (auto& group : groups) {
      if (group) out.push_back(std::move(*group));
    }
  }
  return out;
}

}  // namespace quorsel::core::scanners::dev_cache
