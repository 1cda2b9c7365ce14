#include "core/scanners/app_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "core/base/path.hpp"
#include "core/engine/bulkdir.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/engine/scanner.hpp"
#include "core/safety/safety.hpp"
#include "core/scanners/app_cache_detail.hpp"
#include "core/scanners/dev_cache.hpp"
#include "core/scanners/named_catalog.hpp"

namespace quorsel::core::scanners::app_cache {

// ---- Roots ------------------------------------------------------------------

Roots current_roots() { return Roots{engine::fs_guard::scanner_home().value_or(""), platform::system_places()}; }

bool home_available() { return !engine::fs_guard::scanner_home().value_or("").empty(); }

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
  return engine::first_of_each_path_largest_first(std::move(items));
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
  return engine::finalize_scan_result(std::move(all), engine::elapsed_ms_since(start));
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
  if (base::path::strictly_under(path, home)) {
    walked = base::path::normalize(home);
    const auto all = base::path::components(path);
    rest.assign(all.begin() + static_cast<std::ptrdiff_t>(base::path::components(home).size()), all.end());
  } else {
    if (base::path::same(path, home) || !base::path::is_absolute(path)) {
      struct stat st{};
      return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    walked = "/";
    rest = base::path::components(path);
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
  item.path = base::path::text(path);
  item.size_bytes = size;
  item.category = std::move(category);
  item.selected = false;
  item.deletable = true;
  item.recommend = recommend;
  item.description = std::move(description);
  return item;
}

std::optional<uint64_t> measure_at_least(const std::string& path, uint64_t floor) {
  if (engine::fs_guard::is_remote_path(path)) return std::nullopt;
  const uint64_t size = engine::dir_freed(path);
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
  auto name = base::path::file_name(path);
  if (!name || !text::is_valid_utf8(*name)) return std::string(fallback);
  return std::move(*name);
}

std::vector<std::string> real_subdirs(const std::string& folder) {
  auto listed = engine::bulkdir::list_dir_bulk(folder);
  if (!listed.ok()) return {};
  return std::move(listed->dirs);
}

void push_named_cache_item(std::vector<domain::ScanItem>& items, const std::string& home, const std::string& path,
                           std::string_view category, std::string_view description, domain::Recommend recommend) {
  if (!is_real_dir(home, path)) return;
  const engine::SizeResult size = engine::dir_size_impl(path);
  if (!size.incomplete && size.freed < kNamedCacheFloor) return;
  std::string desc(description);
  if (size.incomplete) desc += kIncompleteSuffix;
  auto item = make_item(path, size.freed, std::string(category), recommend, std::move(desc));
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

}  // namespace quorsel::core::scanners::app_cache

// ---- what a cache folder holds ----

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <optional>

#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/unique_fd.hpp"
#include "core/engine/bg_pool.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/same_file.hpp"
#include "core/engine/tree_walk.hpp"

namespace quorsel::core::scanners::app_cache {

namespace {

struct Sized {
  std::string path;
  uint64_t size = 0;
  bool folder = false;
  engine::TalliedSize tally;  // a folder's, from the walk that sized it
};

// What removing the entry `name` of the folder `dir_fd`, a file or a link
// with status `st`, frees: its length, nothing while it is one of several
// names of a file, and no more than its own blocks when it shares some with
// another file.
uint64_t entry_bytes(int dir_fd, const char* name, const struct stat& st) {
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return 0;
  const uint64_t length = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t shared = engine::same_file::shared_bytes_at(dir_fd, name, st);
  if (shared == 0) return length;
  const uint64_t allocated = engine::same_file::allocated_size(st);
  return std::min(length, allocated - std::min(allocated, shared));
}

// The entries of `folder` worth showing, each with its size, in listing order;
// none when the folder cannot be listed.
std::optional<std::vector<Sized>> sized_entries(const std::string& folder) {
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
    Sized child{base::path::join(folder, name)};
    if (type == DT_DIR) {
      child.folder = true;
    } else if (type == DT_REG || type == DT_LNK) {
      if (!have_stat && ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      child.size = entry_bytes(::dirfd(dir), e->d_name, st);
    } else {
      continue;
    }
    if (child.folder || child.size > 0) out.push_back(std::move(child));
  }
  ::closedir(dir);
  // The folders are measured side by side; the walks share the I/O pool.
  engine::for_each_index(out.size(), [&](size_t k) {
    if (!out[k].folder) return;
    base::logger::run_guarded("缓存目录明细", [&] {
      out[k].tally = engine::dir_size_tallied(out[k].path);
      out[k].size = out[k].tally.size.freed;
    });
  });
  std::erase_if(out, [](const Sized& c) { return c.size == 0; });
  return out;
}

// Regular files among the first kChildWalkLimit entries of the tree at
// `child` (the child itself included) and their newest time. A link, or a
// folder swapped for one, is not walked.
CacheChild count_files(const Sized& child) {
  CacheChild out{base::path::text(child.path), child.size};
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
  engine::tree_walk::Visitor visitor;
  visitor.enter_dir = [&](const engine::tree_walk::Entry&) {
    if (seen >= kChildWalkLimit) return false;
    ++seen;
    return true;
  };
  visitor.other = [&](const engine::tree_walk::Entry& e) {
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
  engine::tree_walk::walk(child.path, visitor, /*follow_root=*/false);
  return out;
}

}  // namespace

std::vector<CacheChild> cache_children(const std::string& folder) {
  if (!base::path::is_absolute(folder)) return {};
  auto entries = sized_entries(folder);
  if (!entries) return {};
  std::stable_sort(entries->begin(), entries->end(), [](const Sized& a, const Sized& b) { return a.size > b.size; });
  if (entries->size() > kMaxCacheChildren) entries->resize(kMaxCacheChildren);

  std::vector<CacheChild> out(entries->size());
  engine::background_pool().execute([&] {
    tbb::parallel_for(size_t{0}, entries->size(), [&](size_t k) {
      out[k] = CacheChild{base::path::text((*entries)[k].path), (*entries)[k].size};
      base::logger::run_guarded("缓存目录明细", [&] { out[k] = count_files((*entries)[k]); });
    });
  });
  return out;
}

}  // namespace quorsel::core::scanners::app_cache
