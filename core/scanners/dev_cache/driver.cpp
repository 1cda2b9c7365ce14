// The developer-cache scan driver: the sub-scan table, the roots the scanner
// vouches for, progress, timings, and the removal of repeated and nested
// items.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/engine/same_file.hpp"
#include "core/engine/scanner.hpp"
#include "core/safety/provenance.hpp"
#include "core/scanners/app_cache.hpp"
#include "core/scanners/cache_registry.hpp"
#include "core/scanners/dev_cache.hpp"

namespace quorsel::core::scanners::dev_cache {

// Makes a mismatch between DevCacheScanner and the engine's Scanner concept a compile error here.
static_assert(engine::Scanner<DevCacheScanner>);

namespace {

// Views and a plain function pointer keep the table constexpr; sub_scan_table turns them into
// owned strings and callables.
struct Row {
  std::string_view id;
  std::string_view label;
  std::vector<domain::ScanItem> (*run)(const DevCacheOptions&);
};

// Row order matters beyond progress: sub-scans run in this order when the table is used as it
// stands, and when two of them find the same path the earlier row's item, with its category and
// advice, is the one kept.
constexpr std::array<Row, 19> kRows = {{
    {"node", "Node 缓存", scan_node_caches},
    {"go", "Go 模块", scan_go_modules},
    {"pip", "pip 缓存", scan_pip_cache},
    {"jetbrains", "JetBrains", scan_jetbrains_caches},
    {"java", "Java/Gradle", scan_java_caches},
    {"python", "Python 缓存", scan_python_caches},
    {"registry", "工具链注册表", scan_registry},
    {"xcode", "Xcode", scan_xcode},
    {"homebrew", "Homebrew", scan_homebrew},
    {"k8s", "K8s", scan_k8s},
    {"docker", "Docker", scan_docker},
    {"ai_model", "AI 模型缓存", scan_ai_models},
    {"ai_history", "AI CLI 历史", scan_ai_histories},
    {"launchd", "孤儿启动项", scan_launchd_orphans},
    {"installer", "安装包", scan_installers},
    {"ds_store", ".DS_Store", scan_ds_store_files},
    {"monorepo", "Monorepo node_modules", scan_monorepo_caches},
    {"build_artifacts", "构建产物", scan_build_artifacts},
    {"rust", "Rust 编译产物", scan_rust_targets},
}};

// Folders below the home that the scanner vouches for before any sub-scan runs.
constexpr std::array<std::string_view, 10> kHomeRoots = {
    ".conda",         ".kube",   ".docker",
    ".orbstack",      ".ollama", "Library/pnpm",
    "Library/LaunchAgents", ".local/share/pnpm/store", "Downloads",
    "Desktop",
};
constexpr std::array<std::string_view, 2> kSystemRoots = {"/opt/homebrew/Caskroom", "/usr/local/Caskroom"};

// Without a home the home roots are skipped, but the system roots are still registered, moved
// below the root prefix by system_place.
void register_scanner_roots(const DevCacheOptions& o) {
  for (std::string_view rel : kHomeRoots) {
    if (auto folder = o.in_home(rel)) safety::provenance::register_root(*folder);
  }
  for (std::string_view abs : kSystemRoots) safety::provenance::register_root(o.system_place(abs));
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The scanner vouches for what it offers: each deletable single item strictly
// below the home, also where it leads (a project folder may be a link). A
// text holding U+FFFD may stand for another name than the one found, and
// folders below the root prefix are system places, which this rule never
// vouches for.
void register_offered(const std::vector<domain::ScanItem>& items, const DevCacheOptions& o) {
  if (!o.home || o.home->empty()) return;
  // The home may itself be reached through a link, so resolved item paths are compared with the
  // resolved home. If it cannot be resolved, the home is used as given.
  const std::string home_real = base::path::canonical(*o.home).value_or(*o.home);
  for (const auto& item : items) {
    // The path of a group item may be a label and not a place on disk, so groups are passed over.
    if (!item.deletable || !item.batch_paths.empty()) continue;
    if (!base::path::strictly_under(item.path, *o.home)) continue;
    if (item.path.find(kReplacement) != std::string::npos) continue;
    if (!o.root_prefix.empty() && base::path::starts_with(item.path, o.root_prefix)) continue;
    const auto real = base::path::canonical(item.path);
    // A link at ~/proj leading to /Volumes/ext/proj passes the textual test above but is turned
    // away here, as its target lies outside the home.
    if (real && !base::path::strictly_under(*real, home_real)) continue;
    safety::provenance::register_root(item.path);
  }
}

}  // namespace

std::vector<SubScan> sub_scan_table() {
  std::vector<SubScan> table;
  table.reserve(kRows.size());
  for (const Row& row : kRows) table.push_back({std::string(row.id), std::string(row.label), row.run});
  return table;
}

// Gives none for an unset or an empty home, so callers must test the result before use; otherwise
// a relative path would be looked up with no home in front of it.
std::optional<std::string> DevCacheOptions::in_home(std::string_view rel) const {
  if (!home || home->empty()) return std::nullopt;
  return base::path::join(*home, rel);
}

std::string DevCacheOptions::system_place(std::string_view absolute) const {
  return platform::SystemPlaces::with_root_prefix(root_prefix).under(absolute);
}

// Items start unselected and deletable. A caller whose item must not be removed has to clear
// deletable and set the reason afterwards.
domain::ScanItem make_item(std::string_view p, uint64_t size, std::string_view category,
                           std::string_view description, domain::Recommend recommend) {
  domain::ScanItem item;
  item.path = std::string(p);
  item.size_bytes = size;
  item.category = std::string(category);
  item.selected = false;
  item.deletable = true;
  item.recommend = recommend;
  item.description = std::string(description);
  return item;
}

// stat follows links, so a link to a folder counts as a folder; any failure counts as no folder.
bool is_folder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_own_home_folder(const DevCacheOptions& o, const std::string& p) {
  return o.home && !o.home->empty() && app_cache::is_real_dir(*o.home, p);
}

// lstat looks at the entry itself, so a symbolic link is neither folder nor regular file and gives
// 0. Missing entries and remote paths give 0 as well, the latter without a walk.
uint64_t entry_size(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || engine::fs_guard::is_remote_path(p)) return 0;
  if (S_ISDIR(st.st_mode)) return engine::dir_freed(p);
  // One of several names of a file frees nothing.
  if (S_ISREG(st.st_mode)) return st.st_nlink > 1 ? 0 : engine::same_file::own_size(p, st);
  return 0;
}

// None means there is no local folder to measure, while 0 means a folder that frees nothing;
// callers that offer items test for both.
std::optional<uint64_t> local_folder_size(const std::string& p) {
  if (!is_folder(p) || engine::fs_guard::is_remote_path(p)) return std::nullopt;
  return engine::dir_freed(p);
}

// The returned pointer, null when nothing was added, points into `out` and is valid only until the
// next push_back may move the elements.
domain::ScanItem* add_non_empty(std::vector<domain::ScanItem>& out, const DevCacheOptions& o, const FixedFolder& f) {
  const auto folder = o.in_home(f.rel);
  if (!folder || !is_own_home_folder(o, *folder)) return nullptr;
  const auto size = local_folder_size(*folder);
  if (!size || *size == 0) return nullptr;
  out.push_back(make_item(base::path::text(*folder), *size, f.category, f.description, f.recommend));
  return &out.back();
}

base::process::Output run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  base::process::Options options;
  // The callers match fixed words such as "stopped" and read decimals with a point, so the output
  // must not vary with the user's language.
  options.c_locale = true;
  options.timeout = limit;
  return base::process::run(argv, options);
}

std::vector<domain::ScanItem> scan_registry(const DevCacheOptions& o) {
  cache_registry::RegistryScanner registry;
  registry.home = o.home;
  registry.root_prefix = o.root_prefix;
  return registry.scan().items;
}

// Compares paths as exact text and keeps the first of equals in its original order. The set holds
// its own copy of the path, so moving the item afterwards is harmless.
void dedup_items_by_path(std::vector<domain::ScanItem>& items) {
  std::unordered_set<std::string> seen;
  seen.reserve(items.size());
  std::vector<domain::ScanItem> kept;
  kept.reserve(items.size());
  for (auto& item : items) {
    if (seen.insert(item.path).second) kept.push_back(std::move(item));
  }
  items = std::move(kept);
}

// With 19 sub-scans, index 0 gives 100 / 19 = 5 and index 17 gives 1800 / 19 = 94; index 18 would
// give 100 and is held at 99. The zero test avoids a division by zero.
uint8_t progress_percent(size_t index, size_t count) {
  if (count == 0) return 99;
  return static_cast<uint8_t>(std::min<size_t>(99, (index + 1) * 100 / count));
}

domain::ScanResult DevCacheScanner::scan() const {
  register_scanner_roots(options);
  const auto start = std::chrono::steady_clock::now();
  // The ids are views into options.sub_scans, which outlives this call.
  std::vector<std::pair<std::string_view, uint64_t>> timings;
  std::vector<domain::ScanItem> items;
  std::atomic<size_t> counter{0};
  const size_t count = options.sub_scans.size();
  for (const SubScan& step : options.sub_scans) {
    const auto began = std::chrono::steady_clock::now();
    // An entry without a function yields no items but is still timed and reported, so the
    // percentages keep their pace.
    std::vector<domain::ScanItem> found = step.run ? step.run(options) : std::vector<domain::ScanItem>{};
    timings.emplace_back(step.id, engine::elapsed_ms_since(began));
    // fetch_add returns the value before the increment, so i is the zero-based index of the step
    // that has just finished.
    const size_t i = counter.fetch_add(1);
    engine::progress::report(step.label, progress_percent(i, count));
    std::move(found.begin(), found.end(), std::back_inserter(items));
  }

  std::string line;
  for (const auto& [id, ms] : timings) {
    if (!line.empty()) line += ", ";
    line += fmt::format("{}={}", id, ms);
  }
  base::logger::info(fmt::format("[dev_cache] 子扫描耗时(ms): {}", line));

  dedup_items_by_path(items);
  std::vector<std::string> paths;
  paths.reserve(items.size());
  for (const auto& item : items) paths.push_back(item.path);
  // keep[k] answers for items[k], so the items must not be reordered or removed between building
  // paths and the loop below. Dropping nested items keeps the bytes of an inner folder from being
  // counted twice in the total.
  const std::vector<bool> keep = outermost_paths(paths);
  domain::ScanResult result;
  for (size_t k = 0; k < items.size(); ++k) {
    if (!keep[k]) continue;
    // The size must be read before the item is moved on the next line.
    result.total_bytes += items[k].size_bytes;
    result.items.push_back(std::move(items[k]));
  }
  // Runs after the filtering, so that only items that are really in the result are vouched for.
  register_offered(result.items, options);
  result.elapsed_ms = engine::elapsed_ms_since(start);
  return result;
}

}  // namespace quorsel::core::scanners::dev_cache
