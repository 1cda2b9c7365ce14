// The toolchain and package-manager sub-scans: "node", "go", "pip",
// "jetbrains", "java" and "python". Fixed folders below the home, old
// JetBrains versions, and build and bytecode folders of the project roots.

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/base/path.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/safety/safety.hpp"
#include "core/scanners/dev_cache.hpp"

namespace quorsel::core::scanners::dev_cache {

namespace {

using domain::Recommend;
using domain::ScanItem;

// More than 10 MiB.
constexpr uint64_t kProjectFolderFloor = 10'485'761;

using Fixed = FixedFolder;

constexpr Fixed kPnpmStore{"Library/pnpm/store", "pnpm缓存", "pnpm 全局存储，删除后需重新安装依赖", Recommend::Caution};
constexpr Fixed kNpm{".npm", "npm缓存", "npm 下载缓存，可安全删除", Recommend::Safe};
constexpr Fixed kGoModules{"go/pkg/mod", "Go模块", "Go 模块缓存，编译时需重新下载", Recommend::Caution};
constexpr Fixed kPip{"Library/Caches/pip", "pip缓存", "pip 下载缓存，可安全删除", Recommend::Safe};
constexpr Fixed kJetBrainsCaches{"Library/Caches/JetBrains", "IDE缓存", "JetBrains IDE 缓存，重启 IDE 会自动重建",
                                 Recommend::Safe};
constexpr std::array<Fixed, 3> kJava = {{
    {".gradle/caches", "Gradle缓存", "Gradle 构建缓存，删除后编译时需重新下载依赖", Recommend::Caution},
    {".gradle/wrapper/dists", "Gradle版本", "Gradle Wrapper 下载的版本，可安全删除会自动重新下载", Recommend::Safe},
    {".m2/repository", "Maven仓库", "Maven 本地依赖仓库，删除后编译时需重新下载", Recommend::Caution},
}};
constexpr Fixed kConda{".conda/pkgs", "Conda缓存", "Conda 包缓存，删除后安装时需重新下载", Recommend::Caution};

constexpr std::string_view kJetBrainsSupport = "Library/Application Support/JetBrains";
constexpr std::string_view kPoetryCache = "Library/Caches/pypoetry";

// A folder that is offered whenever it is the home's own folder (a link in
// its place is not); measured (0 when remote).
void add_plain(std::vector<ScanItem>& out, const DevCacheOptions& o, const Fixed& f) {
  const auto folder = o.in_home(f.rel);
  if (!folder || !is_own_home_folder(o, *folder)) return;
  out.push_back(make_item(base::path::text(*folder), engine::dir_freed(*folder), f.category, f.description, f.recommend));
}

// A group of folders: `display` holds the count, the members stand in `batch_paths`.
ScanItem group_item(std::string display, uint64_t total, const std::vector<std::string>& members,
                    std::string_view category, std::string_view description) {
  ScanItem item = make_item(display, total, category, description, Recommend::Safe);
  for (const auto& m : members) item.add_member(base::path::text(m));
  return item;
}

bool lstat_is_dir(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The old versions of each JetBrains product: the entries of its support
// folder that are folders by their own type, named product + version.
void add_old_jetbrains_versions(std::vector<ScanItem>& out, const DevCacheOptions& o) {
  const auto base = o.in_home(kJetBrainsSupport);
  if (!base || !is_folder(*base)) return;
  const auto listed = engine::read_dir_with_timeout(*base);
  if (!listed) return;
  struct Version {
    std::string path;
    std::string version;
  };
  // Products in the order their first entry was listed.
  std::vector<std::pair<std::string, std::vector<Version>>> products;
  for (const auto& entry : *listed) {
    // A file (a newer-numbered log, say) must not make the live folder "old".
    if (!lstat_is_dir(entry)) continue;
    const std::string name = base::path::text(base::path::file_name(entry).value_or(""));
    const size_t digit = name.find_first_of("0123456789");
    if (digit == std::string::npos || digit == 0) continue;
    std::string product = name.substr(0, digit);
    auto it = std::find_if(products.begin(), products.end(), [&](const auto& p) { return p.first == product; });
    if (it == products.end()) {
      products.emplace_back(std::move(product), std::vector<Version>{});
      it = std::prev(products.end());
    }
    it->second.push_back({entry, name.substr(digit)});
  }
  for (auto& [product, versions] : products) {
    if (versions.size() < 2) continue;
    std::stable_sort(versions.begin(), versions.end(),
                     [](const Version& a, const Version& b) { return version_compare(a.version, b.version) > 0; });
    for (size_t k = 1; k < versions.size(); ++k) {
      out.push_back(make_item(base::path::text(versions[k].path), engine::dir_freed(versions[k].path), "IDE旧版",
                              "JetBrains IDE 旧版本配置，已保留最新版", Recommend::Safe));
    }
  }
}

// The Poetry cache's folders, without its project environments and anything
// holding a package-manager tree.
void add_poetry_group(std::vector<ScanItem>& out, const DevCacheOptions& o) {
  const auto base = o.in_home(kPoetryCache);
  if (!base || !is_folder(*base)) return;
  const auto listed = engine::read_dir_with_timeout(*base);
  if (!listed) return;
  std::vector<std::string> folders;
  for (const auto& entry : *listed) {
    if (base::path::file_name(entry) == "virtualenvs") continue;
    if (safety::is_manifest_managed_path(entry) || safety::contains_manifest_managed_descendant(entry)) continue;
    if (is_folder(entry)) folders.push_back(entry);
  }
  // The folders go together: a file they share counts once.
  const engine::EntriesSize sizes = engine::entries_size(folders);
  std::vector<std::string> members;
  for (size_t k = 0; k < folders.size(); ++k) {
    if (sizes.each[k].bytes > 0) members.push_back(folders[k]);
  }
  const uint64_t total = sizes.together.freed;
  if (members.empty()) return;
  out.push_back(group_item(fmt::format("{} 个 Poetry 缓存子目录", members.size()), total, members, "Poetry缓存",
                           "Poetry 依赖缓存（不含 virtualenvs 项目环境），可安全删除"));
}

// The projects' "__pycache__" folders as one group, when they hold more than 10 MiB.
void add_bytecode_group(std::vector<ScanItem>& out, const DevCacheOptions& o) {
  std::vector<std::string> members;
  std::vector<std::string> measured;
  for (const auto& root : get_project_search_paths(o.home)) {
    for (auto& found : search_dirs_with_mode(root, "__pycache__", 5, SearchMode::SkipManaged, o.home)) {
      if (is_folder(found) && !engine::fs_guard::is_remote_path(found)) measured.push_back(found);
      members.push_back(std::move(found));
    }
  }
  // The folders go together: a file they share counts once.
  const uint64_t total = engine::entries_size(measured).together.freed;
  if (total < kProjectFolderFloor) return;
  out.push_back(group_item(fmt::format("{}个 __pycache__ 目录", members.size()), total, members, "Python缓存",
                           "Python 字节码缓存，运行时自动重建"));
}

}  // namespace

std::vector<ScanItem> scan_node_caches(const DevCacheOptions& o) {
  std::vector<ScanItem> out;
  add_plain(out, o, kPnpmStore);
  add_plain(out, o, kNpm);
  return out;
}

std::vector<ScanItem> scan_go_modules(const DevCacheOptions& o) {
  std::vector<ScanItem> out;
  add_plain(out, o, kGoModules);
  return out;
}

std::vector<ScanItem> scan_pip_cache(const DevCacheOptions& o) {
  std::vector<ScanItem> out;
  add_plain(out, o, kPip);
  return out;
}

std::vector<ScanItem> scan_jetbrains_caches(const DevCacheOptions& o) {
  std::vector<ScanItem> out;
  add_old_jetbrains_versions(out, o);
  add_plain(out, o, kJetBrainsCaches);
  return out;
}

std::vector<ScanItem> scan_java_caches(const DevCacheOptions& o) {
  std::vector<ScanItem> out;
  for (const Fixed& f : kJava) add_non_empty(out, o, f);
  for (const auto& root : get_project_search_paths(o.home)) {
    for (const auto& found : search_dirs_with_mode(root, "build", 4, SearchMode::SkipManaged, o.home)) {
      const std::string text = base::path::text(found);
      if (text.find("node_modules") != std::string::npos) continue;
      if (!is_folder(found) || engine::fs_guard::is_remote_path(found)) continue;
      const uint64_t size = engine::dir_freed(found);
      if (size >= kProjectFolderFloor) {
        out.push_back(make_item(text, size, "Java编译", "Java/Gradle 项目编译产物，gradle build 会自动重新生成",
                                Recommend::Safe));
      }
    }
  }
  return out;
}

std::vector<ScanItem> scan_python_caches(const DevCacheOptions& o) {
  std::vector<ScanItem> out;
  add_non_empty(out, o, kPip);
  add_non_empty(out, o, kConda);
  add_poetry_group(out, o);
  add_bytecode_group(out, o);
  return out;
}

}  // namespace quorsel::core::scanners::dev_cache
