// Regenerable clutter in the home and the project folders: the .DS_Store
// files, the node_modules folders of monorepos, web-framework and Gradle
// build outputs, and Rust's target folders and package cache.

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "core/base/path.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/engine/tree_walk.hpp"
#include "core/safety/provenance.hpp"
#include "core/safety/safety.hpp"
#include "core/scanners/dev_cache.hpp"
#include "core/scanners/dev_cache/walk_guard.hpp"

namespace quorsel::core::scanners::dev_cache {

using domain::Recommend;
using domain::ScanItem;

// An entry with "/" ties the folder to its parent: "Library/Caches" matches that folder in the
// home but not "work/Caches". A plain name such as "target" matches at every depth. The walk
// refuses names with a leading dot before it consults this table.
const std::array<std::string_view, 23> DS_STORE_SKIP_DIRS = {
    ".Trash",
    ".git",
    "Library/Caches",
    "Library/Developer",
    "Library/Application Support",
    "Library/Containers",
    "Library/Group Containers",
    "Library/Mail",
    "Library/Messages",
    "Library/Metadata",
    "Library/Mobile Documents",
    "Library/Photos",
    "Library/Suggestions",
    "Library/VoiceTrigger",
    "node_modules",
    "target",
    ".npm",
    ".cargo",
    ".gradle",
    ".m2",
    "Movies",
    "Pictures",
    "Music",
};

// The scan searches a project once per row, so the row order is also the item order within a
// project. Names must match whole: "dist" does not match "dist-old".
const std::array<BuildArtifactRule, 8> BUILD_ARTIFACT_RULES = {{
    {"dist", "构建产物", "前端构建产物，npm run build 会重新生成", Recommend::Safe},
    {".next", "Next.js", "Next.js 构建缓存，可安全删除", Recommend::Safe},
    {".nuxt", "Nuxt.js", "Nuxt.js 构建缓存，可安全删除", Recommend::Safe},
    {".turbo", "Turborepo", "Turborepo 缓存，可安全删除", Recommend::Safe},
    {".svelte-kit", "SvelteKit", "SvelteKit 构建缓存，可安全删除", Recommend::Safe},
    {".astro", "Astro", "Astro 构建缓存，可安全删除", Recommend::Safe},
    {".remix", "Remix", "Remix 构建缓存，可安全删除", Recommend::Safe},
    {".gradle", "Gradle项目", "Gradle 项目本地缓存，可安全删除", Recommend::Safe},
}};

// The order decides which tool is reported, as the first file found wins: a root with both
// "pnpm-workspace.yaml" and "turbo.json" is shown as pnpm, with pnpm as its install command.
const std::array<MonorepoMarker, 5> MONOREPO_MARKERS = {{
    {"pnpm-workspace.yaml", "pnpm", "pnpm"},
    {"lerna.json", "lerna", "npm"},
    {"nx.json", "nx", "npm"},
    {"turbo.json", "turbo", "npm"},
    {"rush.json", "rush", "npm"},
}};

namespace {

// Folders at this depth are not entered, so the deepest files found are themselves at depth 5:
// "a/b/c/d/.DS_Store" is found, "a/b/c/d/e/.DS_Store" is not.
constexpr unsigned kDsStoreDepth = 5;
// Shared by the search for monorepo roots and the count of their packages, each measured from its
// own starting folder.
constexpr unsigned kMonorepoDepth = 3;
// More than 10 MiB.
constexpr uint64_t kBuildArtifactFloor = 10'485'761;
// 50 MiB and more.
constexpr uint64_t kMonorepoFloor = 52'428'800;

constexpr std::string_view kMonorepoCategory = "Monorepo依赖";

// Something stands at `folder`/`name` (links followed, any type).
bool holds(const std::string& folder, std::string_view name) {
  struct stat st {};
  // A dangling link, or a file that can't be examined, counts as absent.
  return ::stat(base::path::join(folder, name).c_str(), &st) == 0;
}

template <size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The folders at most `max_depth` levels below `root`, the root included,
// for which `counts` is true; folders named one of `kept_out` are not
// entered. With a guard, remote file systems and sandbox containers are
// kept out as well.
template <size_t N>
std::vector<std::string> folders_where(const std::string& root, unsigned max_depth,
                                       const std::array<std::string_view, N>& kept_out, WalkGuard* guard,
                                       const std::function<bool(const std::string&)>& counts) {
  std::vector<std::string> found;
  if (!is_folder(root)) return found;
  // The root is tested before the walk, so neither the kept-out names nor the guard apply to it.
  if (counts(root)) found.push_back(root);
  engine::tree_walk::Visitor visitor;
  visitor.enter_dir = [&](const engine::tree_walk::Entry& e) {
    // Refused before `counts` runs, so a "node_modules" folder that holds a "package.json" is not
    // itself reported.
    if (is_one_of(NameText(e.name).text, kept_out)) return false;
    dev_t dev = 0;
    if (guard != nullptr) {
      const auto admitted = guard->admit(e);
      if (!admitted) return false;
      dev = *admitted;
    }
    // Tested before the depth limit: with a limit of 3, a folder at level 3 can still be reported
    // although its children are not visited.
    if (counts(e.path)) found.push_back(e.path);
    if (e.depth >= max_depth) return false;
    // Told only of folders that will really be entered, after every refusal above, with the device
    // number that `admit` returned.
    if (guard != nullptr) guard->entered(e, dev);
    return true;
  };
  engine::tree_walk::walk(root, visitor);
  return found;
}

// The outermost monorepo roots of a project root, ordered by path.
std::vector<std::string> monorepo_roots(const std::string& project, const std::optional<std::string>& home) {
  static constexpr std::array<std::string_view, 4> kKeptOut = {".hg", ".git", ".svn", "node_modules"};
  WalkGuard guard(project, home);
  auto roots = folders_where(project, kMonorepoDepth, kKeptOut, &guard, [](const std::string& dir) {
    return std::any_of(MONOREPO_MARKERS.begin(), MONOREPO_MARKERS.end(),
                       [&](const MonorepoMarker& m) { return holds(dir, m.file); });
  });
  // Comparing components keeps a folder next to its descendants. Plain text order would put
  // "/p/a-b" between "/p/a" and "/p/a/c", because "-" sorts before "/".
  const auto by_components = [](const std::string& a, const std::string& b) {
    return base::path::components(a) < base::path::components(b);
  };
  std::sort(roots.begin(), roots.end(), by_components);
  // `unique` removes only neighbouring duplicates, so it relies on the sort above.
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  const std::vector<bool> keep = outermost_paths(roots);
  std::vector<std::string> out;
  for (size_t k = 0; k < roots.size(); ++k) {
    if (keep[k]) out.push_back(std::move(roots[k]));
  }
  return out;
}

// Builds one item for all the "node_modules" folders of a monorepo, or none when there are none,
// when they are all remote or empty, or when together they free less than 50 MiB.
std::optional<ScanItem> monorepo_item(const std::string& root, const std::optional<std::string>& home) {
  // `AdmitName` is needed because "node_modules" is itself a managed folder, which the other mode
  // would leave out.
  const auto node_modules = search_dirs_with_mode(root, "node_modules", 5, SearchMode::AdmitName, home);
  if (node_modules.empty()) return std::nullopt;
  // Vouched for before the floor: the gate lets its node_modules through.
  safety::provenance::register_root(root);
  std::vector<std::string> local;
  for (const auto& folder : node_modules) {
    if (!engine::fs_guard::is_remote_path(folder)) local.push_back(folder);
  }
  // The packages' node_modules go together: a file linked into several of
  // them (a store's hard links) counts once, and only when no name of it
  // lies outside them.
  const engine::EntriesSize sizes = engine::entries_size(local);
  std::vector<std::string> members;
  for (size_t k = 0; k < local.size(); ++k) {
    // `sizes.each` runs parallel to `local`, so both share the index. Folders that measure 0 are
    // not listed as members.
    if (sizes.each[k].bytes > 0) members.push_back(local[k]);
  }
  // The combined figure must not be replaced by a sum of the single sizes: a 30 MiB file linked
  // into two packages frees 30 MiB, not 60, and so stays below the floor.
  const uint64_t total = sizes.together.freed;
  if (members.empty() || total < kMonorepoFloor) return std::nullopt;

  // These defaults remain only if no marker is found on this second look, for example because the
  // file was removed after the search.
  std::string_view tool = "unknown";
  std::string_view command = "npm/pnpm";
  for (const auto& marker : MONOREPO_MARKERS) {
    if (holds(root, marker.file)) {
      tool = marker.tool;
      command = marker.command;
      break;
    }
  }
  const std::string name = base::path::text(base::path::file_name(root).value_or(root));
  // The root's own "package.json" is counted too: a root with two packages below it gives 3.
  const uint64_t count = count_monorepo_packages(root);
  // The first argument is a title for display, not a location; the folders themselves are carried
  // as members.
  ScanItem item = make_item(fmt::format("Monorepo: {} ({} 个子包)", name, count), total, kMonorepoCategory,
                            fmt::format("{} monorepo，包含 {} 个子包的 node_modules\n删除后需在 root 目录执行 {} install 恢复",
                                        tool, count, command),
                            Recommend::Safe);
  for (const auto& m : members) item.add_member(base::path::text(m));
  return item;
}

}  // namespace

std::vector<ScanItem> scan_ds_store_files(const DevCacheOptions& o) {
  if (!o.home || o.home->empty()) return {};
  const std::string& home = *o.home;
  WalkGuard guard(home, o.home);
  std::vector<std::string> members;
  uint64_t total = 0;
  engine::tree_walk::Visitor visitor;
  visitor.enter_dir = [&](const engine::tree_walk::Entry& e) {
    // The cheap tests on depth and name come before the guard, and `entered` follows only once the
    // folder is accepted.
    if (e.depth >= kDsStoreDepth) return false;
    const NameText name(e.name);
    if (name.text.starts_with('.') || should_skip_dir_entry(name.text, e.path, DS_STORE_SKIP_DIRS)) return false;
    const auto dev = guard.admit(e);
    if (!dev) return false;
    guard.entered(e, *dev);
    return true;
  };
  visitor.other = [&](const engine::tree_walk::Entry& e) {
    // The name must match exactly and the entry must be a regular file, so a link or folder of
    // that name is ignored.
    if (!e.is_file || e.name != ".DS_Store") return;
    // The gate judges the bytes found: a path that is not UTF-8 is refused
    // rather than judged (and offered) under the lossy text of another name.
    if (!safety::gate_decision(e.path, "DS_Store").is_pass()) return;
    struct stat st {};
    // Adds the file's length, not its allocated blocks. If `lstat` fails, the file adds 0 but is
    // still listed.
    total += e.lstat(st) && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    members.push_back(e.path);
  };
  engine::tree_walk::walk(home, visitor);
  if (members.empty()) return {};
  ScanItem item = make_item(fmt::format("~/ 下的 .DS_Store 文件 ({} 个)", members.size()), total, "DS_Store",
                            fmt::format("Finder 自动生成的目录元数据文件，共 {} 个。\n删除后 Finder 会在访问目录时自动重建，无任何风险。",
                                        members.size()),
                            Recommend::Safe);
  for (auto& m : members) item.add_member(std::move(m));
  return {std::move(item)};
}

uint64_t count_monorepo_packages(const std::string& root) {
  static constexpr std::array<std::string_view, 4> kKeptOut = {".git", "dist", "build", "node_modules"};
  // No guard is passed, so only the names and the depth limit the walk. A root that is not a
  // folder gives 0.
  return folders_where(root, kMonorepoDepth, kKeptOut, nullptr,
                       [](const std::string& dir) { return holds(dir, "package.json"); })
      .size();
}

std::vector<ScanItem> scan_monorepo_caches(const DevCacheOptions& o) {
  std::vector<ScanItem> out;
  for (const auto& project : get_project_search_paths(o.home)) {
    for (const auto& root : monorepo_roots(project, o.home)) {
      if (auto item = monorepo_item(root, o.home)) out.push_back(std::move(*item));
    }
  }
  return out;
}

std::vector<ScanItem> scan_build_artifacts(const DevCacheOptions& o) {
  std::vector<ScanItem> out;
  for (const auto& project : get_project_search_paths(o.home)) {
    for (const auto& rule : BUILD_ARTIFACT_RULES) {
      // Each rule makes its own walk, so a ".turbo" inside a "dist" can be found as well; the
      // driver later drops the nested item.
      for (const auto& found : search_dirs_with_mode(project, rule.name, 4, SearchMode::SkipManaged, o.home)) {
        const std::string text = base::path::text(found);
        // Looks at the text of the whole path, so a folder whose name merely contains
        // "node_modules" is passed over too.
        if (text.find("node_modules") != std::string::npos) continue;
        if (!is_folder(found) || engine::fs_guard::is_remote_path(found)) continue;
        const uint64_t size = engine::dir_freed(found);
        if (size >= kBuildArtifactFloor) out.push_back(make_item(text, size, rule.category, rule.description, rule.recommend));
      }
    }
  }
  return out;
}

std::vector<ScanItem> scan_rust_targets(const DevCacheOptions& o) {
  std::vector<ScanItem> out;
  for (const auto& project : get_project_search_paths(o.home)) {
    // There is no size floor here, unlike for the build outputs above: each folder found becomes
    // an item, even at 0 bytes.
    for (const auto& found : search_dirs_with_mode(project, "target", 3, SearchMode::SkipManaged, o.home)) {
      // dir_freed gives 0 on a remote file system.
      out.push_back(make_item(base::path::text(found), engine::dir_freed(found), "Rust编译", "Rust 编译产物，cargo build 会自动重新生成",
                              Recommend::Safe));
    }
  }
  // Looked up once per home, after the projects, and listed even when no project has a target
  // folder.
  const auto registry = o.in_home(".cargo/registry");
  if (registry && is_folder(*registry)) {
    out.push_back(make_item(base::path::text(*registry), engine::dir_freed(*registry), "Rust编译",
                            "Cargo 包下载缓存，删除后编译时需重新下载", Recommend::Caution));
  }
  return out;
}

}  // namespace quorsel::core::scanners::dev_cache
