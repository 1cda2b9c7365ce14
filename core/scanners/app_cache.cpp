#include "core/scanner/app_cache.hpp"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>

#include "core/path.hpp"
#include "core/safety.hpp"
#include "core/scanner/app_cache_detail.hpp"
#include "core/scanner/bulkdir.hpp"
#include "core/scanner/dev_cache.hpp"
#include "core/scanner/dir_size.hpp"
#include "core/scanner/fs_guard.hpp"
#include "core/scanner/named_catalog.hpp"
#include "core/scanner/scanner.hpp"

namespace quorsel::core::scanner::app_cache {

const std::array<std::string_view, 70> CACHE_DIR_NAMES = {
    "Cache",
    "Caches",
    "cache",
    "caches",
    "CachedData",
    "CachedExtensions",
    "CachedExtensionVSIXs",
    "Cache_Data",
    "CacheData",
    "CacheStorage",
    "cacheStorage",
    "Application Cache",
    "application_cache",
    "Code Cache",
    "CodeCache",
    "code_cache",
    "GPUCache",
    "gpu_cache",
    "DawnGraphiteCache",
    "DawnWebGPUCache",
    "DawnCache",
    "GrShaderCache",
    "GraphiteDawnCache",
    "ShaderCache",
    "shader_cache",
    "shadercache",
    "Crashpad",
    "cache2",
    "component_crx_cache",
    "extensions_crx_cache",
    "crx_cache",
    "OptGuideOnDeviceModel",
    "OptGuideOnDeviceClassifierModel",
    "webcache",
    "webcache2",
    "browser_cache",
    "BrowserCache",
    "NetworkCache",
    "network_cache",
    "logs",
    "Logs",
    "log",
    "holmeslogs",
    "tmp",
    "Temp",
    "temp",
    "T",
    "crash-reports",
    "CrashReporter",
    "CrashReports",
    "SentryCrash",
    "sentry-crash",
    "sentry",
    "thumbnails",
    "thumbnail-cache",
    "Media Cache Files",
    "MediaCache",
    "videoCache",
    "VideoCache",
    "CacheClip",
    "htmlcache",
    "appcache",
    "depotcache",
    "stremio-cache",
    "DictUpdate",
    "iRRCache",
    "iCache",
    "iTemp",
    "iLog",
    "Photos.cache",
};

namespace {

// Full Unicode lower-casing (root locale). ASCII text lower-cases to ASCII
// letter by letter, so it skips the conversion.
std::string full_lower(std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

const std::unordered_set<std::string>& lowered_names() {
  static const auto& NAMES = *new std::unordered_set<std::string>([] {
    std::unordered_set<std::string> names;
    for (std::string_view n : CACHE_DIR_NAMES) names.insert(full_lower(n));
    return names;
  }());
  return NAMES;
}

}  // namespace

bool is_cache_dir_name(std::string_view name) { return lowered_names().contains(full_lower(name)); }

// ---- Roots ------------------------------------------------------------------

Roots current_roots() { return Roots{fs_guard::scanner_home().value_or(""), platform::system_places()}; }

bool home_available() { return !fs_guard::scanner_home().value_or("").empty(); }

// ---- The segment table ------------------------------------------------------

const std::array<Segment, 8> SEGMENTS = {{
    {"named_app_caches", &scan_named_app_caches},
    {"container_caches", &named_catalog::scan_installed_container_caches},
    {"im_containers", &scan_containers},
    {"group_containers", &scan_group_containers},
    {"app_support_caches", &scan_app_support_caches},
    {"system_caches", &scan_system_caches},
    {"logs", &scan_logs},
    {"browser_caches", &scan_browser_caches},
}};

std::optional<Segment> find_segment(std::string_view name) {
  for (const auto& s : SEGMENTS) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

std::vector<domain::ScanItem> scan_named_app_caches() { return scan_named_app_caches(current_roots()); }
std::vector<domain::ScanItem> scan_containers() { return scan_containers(current_roots()); }
std::vector<domain::ScanItem> scan_group_containers(Roots) { return {}; }
std::vector<domain::ScanItem> scan_group_containers() { return {}; }
std::vector<domain::ScanItem> scan_app_support_caches() { return scan_app_support_caches(current_roots()); }
std::vector<domain::ScanItem> scan_system_caches() { return scan_system_caches(current_roots()); }
std::vector<domain::ScanItem> scan_logs() { return scan_logs(current_roots()); }
std::vector<domain::ScanItem> scan_browser_caches() { return scan_browser_caches(current_roots()); }

std::vector<domain::ScanItem> finish_items(std::vector<domain::ScanItem> items) {
  // Only the shaping: the listing-failure summary is the caller's to write.
  return first_of_each_path_largest_first(std::move(items));
}

domain::ScanResult AppCacheScanner::scan() const {
  const auto start = std::chrono::steady_clock::now();
  const Roots roots = current_roots();
  if (roots.home.empty()) return {};
  std::vector<domain::ScanItem> all;
  for (const auto& segment : SEGMENTS) {
    auto items = segment.scan(roots);
    std::move(items.begin(), items.end(), std::back_inserter(all));
  }
  return finalize_scan_result(std::move(all), elapsed_ms_since(start));
}

// ---- Shared rules -----------------------------------------------------------

std::string join_text(std::string_view base, std::string_view rel) {
  std::string out(base);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out != "/") out += '/';
  out += rel;
  return out;
}

bool is_real_dir(const std::string& home, const std::string& path) {
  if (home.empty() || path.empty()) return false;
  // The first folder to check: the home's first child when `path` lies
  // below the home, else the path's own first component.
  std::string walked;
  std::vector<std::string_view> rest;
  if (path::strictly_under(path, home)) {
    walked = path::normalize(home);
    const auto all = path::components(path);
    rest.assign(all.begin() + static_cast<std::ptrdiff_t>(path::components(home).size()), all.end());
  } else {
    if (path::same(path, home) || !path::is_absolute(path)) {
      struct stat st{};
      return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    walked = "/";
    rest = path::components(path);
  }
  for (const auto name : rest) {
    if (name == "..") return false;
    walked = join_text(walked, name);
    struct stat st{};
    if (::lstat(walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

domain::ScanItem make_item(const std::string& path, uint64_t size, std::string category, domain::Recommend recommend,
                           std::string description) {
  domain::ScanItem item;
  item.path = path::text(path);
  item.size_bytes = size;
  item.category = std::move(category);
  item.selected = false;
  item.deletable = true;
  item.recommend = recommend;
  item.description = std::move(description);
  return item;
}

std::optional<uint64_t> measure_at_least(const std::string& path, uint64_t floor) {
  if (fs_guard::is_remote_path(path)) return std::nullopt;
  const uint64_t size = dir_size(path);
  if (size < floor) return std::nullopt;
  return size;
}

void push_measured_all(std::vector<domain::ScanItem>& items, std::vector<PendingFolder> pending) {
  const auto sizes =
      measure_in_order(pending.size(), [&](size_t i) { return measure_at_least(pending[i].folder, kNamedCacheFloor); });
  for (size_t i = 0; i < pending.size(); ++i) {
    if (!sizes[i]) continue;
    PendingFolder& p = pending[i];
    items.push_back(make_item(p.folder, *sizes[i], std::move(p.category), p.advice, std::move(p.description)));
  }
}

std::string name_or(std::string_view path, std::string_view fallback) {
  auto name = path::file_name(path);
  if (!name || !text::is_valid_utf8(*name)) return std::string(fallback);
  return std::move(*name);
}

std::vector<std::string> real_subdirs(const std::string& folder) {
  auto listed = bulkdir::list_dir_bulk(folder);
  if (!listed.ok()) return {};
  return std::move(listed->dirs);
}

void push_named_cache_item(std::vector<domain::ScanItem>& items, const std::string& home, const std::string& path,
                           std::string_view category, std::string_view description, domain::Recommend recommend) {
  if (!is_real_dir(home, path)) return;
  const SizeResult size = dir_size_impl(path);
  if (!size.incomplete && size.bytes < kNamedCacheFloor) return;
  std::string desc(description);
  if (size.incomplete) desc += kIncompleteSuffix;
  auto item = make_item(path, size.bytes, std::string(category), recommend, std::move(desc));
  const auto verdict = safety::gate_decision(item.path, category);
  if (!verdict.is_pass()) {
    item.deletable = false;
    item.undeletable_reason = "受安全闸门保护：" + verdict.reason;
  }
  items.push_back(std::move(item));
}

std::vector<std::pair<std::string, uint64_t>> drop_nested_cache_dirs(std::vector<std::pair<std::string, uint64_t>> candidates) {
  std::vector<std::string> paths;
  paths.reserve(candidates.size());
  for (const auto& c : candidates) paths.push_back(c.first);
  // Equal paths were dropped before this step, so "outermost" means inside no other.
  const auto keep = dev_cache::outermost_paths(paths);
  std::vector<std::pair<std::string, uint64_t>> out;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (keep[i]) out.push_back(std::move(candidates[i]));
  }
  return out;
}

}  // namespace quorsel::core::scanner::app_cache

// ---- what a cache folder holds ----

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <optional>

#include "core/logger.hpp"
#include "core/path.hpp"
#include "core/scanner/bg_pool.hpp"
#include "core/scanner/dir_size.hpp"
#include "core/scanner/tree_walk.hpp"
#include "core/unique_fd.hpp"

namespace quorsel::core::scanner::app_cache {

namespace {

struct Sized {
  std::string path;
  uint64_t size = 0;
  bool folder = false;
  TalliedSize tally;  // a folder's, from the walk that sized it
};

// The entries of `folder` worth showing, each with its size, in listing order;
// none when the folder cannot be listed.
std::optional<std::vector<Sized>> sized_entries(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return std::nullopt;
  fd.release();
  std::vector<Sized> out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    bool have_stat = false;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      // The entry's own type; a link is never followed to decide it.
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      have_stat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }
    Sized child{path::join(folder, name)};
    if (type == DT_DIR) {
      child.folder = true;
    } else if (type == DT_REG || type == DT_LNK) {
      if (!have_stat && ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      child.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    } else {
      continue;
    }
    if (child.folder || child.size > 0) out.push_back(std::move(child));
  }
  ::closedir(dir);
  // The folders are measured side by side; the walks share the I/O pool.
  for_each_index(out.size(), [&](size_t k) {
    if (!out[k].folder) return;
    logger::run_guarded("缓存目录明细", [&] {
      out[k].tally = dir_size_tallied(out[k].path);
      out[k].size = out[k].tally.size.bytes;
    });
  });
  std::erase_if(out, [](const Sized& c) { return c.size == 0; });
  return out;
}

// Regular files among the first kChildWalkLimit entries of the tree at
// `child` (the child itself included) and their newest time. A link, or a
// folder swapped for one, is not walked.
CacheChild count_files(const Sized& child) {
  CacheChild out{path::text(child.path), child.size};
  struct stat st {};
  if (::lstat(child.path.c_str(), &st) != 0) return out;
  const auto take = [&](const struct stat& s) {
    ++out.file_count;
    if (s.st_mtim.tv_sec >= 0 && s.st_mtim.tv_sec > out.modified) out.modified = s.st_mtim.tv_sec;
  };
  if (S_ISREG(st.st_mode)) {
    take(st);
    return out;
  }
  if (!S_ISDIR(st.st_mode)) return out;
  // A tree that the sizing walk took whole and that holds fewer entries than
  // the counting walk may look at is counted already: every entry of it
  // would be seen, in whatever order.
  if (child.tally.whole && child.tally.entries < kChildWalkLimit) {
    out.file_count = child.tally.files;
    out.modified = child.tally.newest;
    return out;
  }
  uint64_t seen = 1;
  tree_walk::Visitor visitor;
  visitor.enter_dir = [&](const tree_walk::Entry&) {
    if (seen >= kChildWalkLimit) return false;
    ++seen;
    return true;
  };
  visitor.other = [&](const tree_walk::Entry& e) {
    if (seen >= kChildWalkLimit) return;
    ++seen;
    if (!e.is_file) return;
    struct stat fs {};
    if (e.lstat(fs)) {
      take(fs);
    } else {
      ++out.file_count;  // a file whose time cannot be read still counts
    }
  };
  tree_walk::walk(child.path, visitor, /*follow_root=*/false);
  return out;
}

}  // namespace

std::vector<CacheChild> cache_children(const std::string& folder) {
  if (!path::is_absolute(folder)) return {};
  auto entries = sized_entries(folder);
  if (!entries) return {};
  std::stable_sort(entries->begin(), entries->end(), [](const Sized& a, const Sized& b) { return a.size > b.size; });
  if (entries->size() > kMaxCacheChildren) entries->resize(kMaxCacheChildren);

  std::vector<CacheChild> out(entries->size());
  background_pool().execute([&] {
    tbb::parallel_for(size_t{0}, entries->size(), [&](size_t k) {
      out[k] = CacheChild{path::text((*entries)[k].path), (*entries)[k].size};
      logger::run_guarded("缓存目录明细", [&] { out[k] = count_files((*entries)[k]); });
    });
  });
  return out;
}

}  // namespace quorsel::core::scanner::app_cache
