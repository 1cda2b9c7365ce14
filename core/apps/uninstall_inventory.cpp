// The list of installed applications and the installed-name test.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "core/apps/uninstall.hpp"
#include "core/apps/uninstall_detail.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/engine/bg_pool.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/platform/mounts.hpp"
#include "core/platform/system_places.hpp"
#include "core/safety/fold.hpp"

namespace quorsel::core::apps::uninstall {

namespace {

using detail::is_dir;

// One direct listing of `folder`: full paths in listing order, or none with
// the error number in `err`.
std::optional<std::vector<std::string>> list_directly(const std::string& folder, int& err) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    err = errno;
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(base::path::join(folder, name));
  }
  ::closedir(d);
  return out;
}

}  // namespace

bool is_app_bundle_name(std::string_view name) {
  return text::is_valid_utf8(name) && name.size() >= 4 && name.ends_with(".app");
}

std::optional<std::vector<std::string>> list_apps_dir(const std::string& folder) {
  if (auto listed = engine::read_dir_with_timeout(folder)) return listed;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    int err = 0;
    if (auto listed = list_directly(folder, err)) {
      base::logger::warnf("[apps] 看门狗路径未能枚举应用目录，已直连 read_dir 兜底（第 {} 次，{} 项）: {}", attempt,
                    listed->size(), base::path::text(folder));
      return listed;
    }
    // A folder that is not there is no failure (most homes have no
    // "Applications", and this platform has no system one): nothing to list,
    // nothing to try again, nothing to log.
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    base::logger::warnf("[apps] 直连 read_dir 仍未读到应用目录（{}）: {}", std::strerror(err),
                        base::path::text(folder));
    if (attempt == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return std::nullopt;
}

std::vector<std::string> collect_app_paths() {
  return collect_app_paths(platform::system_places().applications, engine::fs_guard::scanner_home().value_or(""));
}

std::vector<std::string> collect_app_paths(const std::string& applications, const std::string& home) {
  if (home.empty()) return {};
  std::vector<std::string> out;
  const auto is_bundle = [](const std::string& p) { return is_app_bundle_name(base::path::file_name(p).value_or("")) && is_dir(p); };

  // Both folders are listed side by side on the background pool, so the
  // pause before a second direct attempt overlaps the other listing.
  std::optional<std::vector<std::string>> listed[2];
  engine::for_each_index(2, [&](size_t k) {
    base::logger::run_guarded("[apps] list", [&] {
      listed[k] = list_apps_dir(k == 0 ? applications : base::path::join(home, "Applications"));
    });
  });
  if (const auto& entries = listed[0]) {
    for (const auto& e : *entries) {
      if (is_bundle(e)) out.push_back(e);
    }
  }
  if (const auto& entries = listed[1]) {
    for (const auto& e : *entries) {
      if (is_bundle(e)) {
        out.push_back(e);
      } else if (is_dir(e)) {
        if (const auto inner = engine::read_dir_with_timeout(e)) {
          for (const auto& f : *inner) {
            if (is_bundle(f)) out.push_back(f);
          }
        }
      }
    }
  }
  return out;
}

std::vector<std::string> collect_matching_app_paths() { return collect_matching_app_paths(collect_app_paths()); }

bool names_bundle(std::string_view name) {
  const auto ext = base::path::extension(name);
  return ext && *ext == "app";
}

VolumeLimits& volume_limits() {
  static VolumeLimits limits;
  return limits;
}

namespace {

// Where the walk of a volume may go: a link is followed only to a folder of
// the volume's own device that lies below its mount point; and how much of
// it may still be listed.
class VolumeFence {
 public:
  VolumeFence(dev_t dev, std::string real_root)
      : dev_(dev),
        real_root_(std::move(real_root)),
        limits_(volume_limits()),
        deadline_(std::chrono::steady_clock::now() + limits_.time) {}

  // `link` (a link of the volume), whose target `st` (links followed) is.
  bool keeps(const std::string& link, const struct stat& st) const {
    if (st.st_dev != dev_) return false;
    const auto real = base::path::canonical(link);
    return real && base::path::starts_with(*real, real_root_);
  }

  // Counts `n` more listed entries; once the volume's bound is reached, no
  // further folder is listed (said once).
  void take(size_t n, const std::string& where) {
    listed_ += n;
    if (!spent_ && (listed_ >= limits_.entries || std::chrono::steady_clock::now() > deadline_)) {
      spent_ = true;
      base::logger::warnf("[apps] 卷上的应用查找已达上限（{} 项），其余未查: {}", listed_, base::path::text(where));
    }
  }
  bool spent() const { return spent_; }

 private:
  dev_t dev_;
  std::string real_root_;
  VolumeLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
  uint64_t listed_ = 0;
  bool spent_ = false;
};

// A folder entry of the walk, its kind in `st`: its own, or, for a link
// where links are followed, its target's. False for a link not followed, a
// link outside the fence and what cannot be read.
bool folder_entry(const std::string& e, bool follow_links, const VolumeFence* fence, struct stat& st) {
  if (::lstat(e.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    if (!follow_links || ::stat(e.c_str(), &st) != 0) return false;
    if (fence != nullptr && !fence->keeps(e, st)) return false;
  }
  return S_ISDIR(st.st_mode);
}

// bundles_below, within `fence` when given.
std::vector<std::string> walk_bundles(const std::string& root, VolumeFence* fence) {
  std::vector<std::string> out;
  struct stat st {};
  if (!folder_entry(root, true, fence, st)) return out;
  // A folder reached twice (a bind mount of a folder above it) is walked once.
  std::set<std::pair<dev_t, ino_t>> seen{{st.st_dev, st.st_ino}};
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    if (fence != nullptr && fence->spent()) break;
    const auto entries = engine::read_dir_with_timeout(folder);
    if (!entries) continue;
    if (fence != nullptr) fence->take(entries->size(), root);
    for (const auto& e : *entries) {
      // Links are not followed, but for a linked folder right inside the
      // root: suites are installed as a link to another volume.
      if (!folder_entry(e, folder == root, fence, st)) continue;
      if (names_bundle(base::path::file_name(e).value_or(""))) {
        out.push_back(e);
      } else if (seen.insert({st.st_dev, st.st_ino}).second) {
        pending.push_back(e);
      }
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> bundles_below(const std::string& root) { return walk_bundles(root, nullptr); }

std::vector<std::string> volume_bundles() {
  std::vector<std::string> out;
  for (const auto& volume : platform::volumes_in(platform::system_places().volumes)) {
    // A network or FUSE volume is never listed: a server that stopped
    // answering would hold the uninstall.
    if (engine::fs_guard::is_remote_fs_type(engine::fs_guard::canonical_fs_type(text::lossy_utf8(volume.type)))) {
      base::logger::infof("[apps] 网络卷不查找应用: {}", base::path::text(volume.dir));
      continue;
    }
    struct stat st {};
    if (::stat(volume.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    VolumeFence fence(st.st_dev, base::path::canonical(volume.dir).value_or(volume.dir));
    if (const auto top = engine::read_dir_with_timeout(volume.dir)) {
      fence.take(top->size(), volume.dir);
      for (const auto& e : *top) {
        if (names_bundle(base::path::file_name(e).value_or("")) && folder_entry(e, true, &fence, st)) {
          out.push_back(e);
        }
      }
    }
    for (auto& bundle : walk_bundles(base::path::join(volume.dir, "Applications"), &fence)) {
      out.push_back(std::move(bundle));
    }
  }
  return out;
}

std::vector<std::string> collect_matching_app_paths(std::vector<std::string> out) {
  std::set<std::string> known(out.begin(), out.end());
  std::vector<std::string> roots{platform::system_places().applications};
  if (const auto home = engine::fs_guard::scanner_home(); home && !home->empty()) {
    roots.push_back(base::path::join(*home, "Applications"));
  }
  const auto add = [&](std::vector<std::string> bundles) {
    for (auto& bundle : bundles) {
      if (known.insert(bundle).second) out.push_back(std::move(bundle));
    }
  };
  for (const auto& root : roots) add(bundles_below(root));
  add(volume_bundles());
  return out;
}

std::vector<InstalledApp> list_installed_apps_light() {
  const std::vector<std::string> bundles = collect_app_paths();
  std::vector<std::optional<InstalledApp>> inspected(bundles.size());
  engine::background_pool().execute([&] {
    tbb::parallel_for(size_t{0}, bundles.size(), size_t{1}, [&](size_t k) {
      // A bundle whose inspection fails is left out, like one without a record.
      base::logger::run_guarded("[apps] inspect", [&] { inspected[k] = inspect_app_meta(bundles[k], true); });
    });
  });
  std::vector<InstalledApp> apps;
  for (auto& a : inspected) {
    if (a) apps.push_back(std::move(*a));
  }
  std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) { return a.name < b.name; });
  return apps;
}

std::set<std::string> installed_bundle_id_set() {
  std::set<std::string> ids;
  for (const auto& bundle : collect_app_paths()) {
    if (auto id = get_bundle_id(bundle)) ids.insert(std::move(*id));
  }
  return ids;
}

void InstalledNames::insert(std::string name) {
  if (contains(name)) return;
  Folded f;
  f.lower = safety::fold::name_fold(name);
  f.compact = safety::fold::name_compact(name);
  names_.insert(std::move(name));
  folded_.push_back(std::move(f));
}

InstalledNames collect_installed_app_names() {
  InstalledNames names;
  const std::string home_apps = base::path::join(engine::fs_guard::scanner_home().value_or(""), "Applications");
  const auto insert_names = [&](const std::vector<std::string>& entries) {
    for (const auto& e : entries) {
      if (auto name = base::path::file_name(e); name && text::is_valid_utf8(*name)) names.insert(std::move(*name));
    }
  };
  for (const std::string& folder : {platform::system_places().applications, home_apps}) {
    if (const auto entries = engine::read_dir_with_timeout(folder)) insert_names(*entries);
  }
  if (const auto entries = engine::read_dir_with_timeout(home_apps)) {
    for (const auto& e : *entries) {
      if (!is_dir(e)) continue;
      if (const auto inner = engine::read_dir_with_timeout(e)) insert_names(*inner);
    }
  }
  return names;
}

bool is_app_installed(std::string_view name, const InstalledNames& installed) {
  const std::string lower = safety::fold::name_fold(name);
  if (!installed.empty() && (installed.contains(name) || installed.contains(lower))) return true;

  const auto dot = name.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (!last.empty() && (installed.contains(last) || installed.contains(safety::fold::name_fold(last)))) return true;

  const std::string compact = safety::fold::name_compact(name);
  if (installed.empty()) return false;
  for (const auto& entry : installed.folded()) {
    if (lower.find(entry.lower) != std::string::npos || entry.lower.find(lower) != std::string::npos) return true;
    if (!compact.empty() && !entry.compact.empty() &&
        (compact.starts_with(entry.compact) || entry.compact.starts_with(compact))) {
      return true;
    }
  }
  return false;
}

}  // namespace quorsel::core::apps::uninstall
