#pragma once
// The application-cache scan: caches, logs and leftover data of applications
// that the user can reclaim, in eight segments.
//
// A segment is a function that only reads the file system and returns scan
// items in its own order. The scan command runs the segments of SEGMENTS one
// by one (each on a thread of its own, under its own time cap), may repeat
// single segments by name, and passes everything the finished segments
// returned, concatenated in table order, through `finish_items`. That
// threading, the caps and the post-scan safety check belong to the caller;
// `AppCacheScanner::scan` is the same scan in one go, without caps.
//
// Every segment takes its roots by value (`Roots`): a segment that its
// caller abandoned while it still runs owns everything it uses. The form
// without arguments works on `current_roots()`. A segment without a home
// returns the empty list; it never works relative to the working directory.
//
// No segment follows a symbolic link below the home: every folder it reports
// or looks into is checked component by component below the home with
// lstat, listed entries are taken by their own type, and a link gives no
// item and is never measured or entered.
//
// Files: app_cache.cpp (names, the shared rules, the table, the scanner),
// app_cache_named.cpp (WeChat, Lark, browsers), app_cache_system.cpp
// (messaging data, Application Support, Library/Caches, Library/Logs);
// named_catalog.hpp holds the toolchain rules and the per-application caches.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/system_places.hpp"
#include "core/safety/cache_names.hpp"
#include "types/recommend.hpp"
#include "types/scan.hpp"

namespace quorsel::core::scanners::app_cache {

// ===== Cache folder names ===================================================

// The names themselves live with the safety rules, which admit by them too.
using safety::CACHE_DIR_NAMES;
using safety::is_cache_dir_name;

// ===== Roots ================================================================

// What a segment starts from.
struct Roots {
  std::string home;                // empty: there is no home, and segments find nothing
  platform::SystemPlaces places;  // `applications` is where installed bundles are listed
};

// fs_guard::scanner_home() (empty when there is none) and
// platform::system_places().
Roots current_roots();

// True when the home folder is known and not empty. The scan command asks
// this first and reports no items when it is false.
bool home_available();

// ===== The segments =========================================================

using SegmentFn = std::vector<domain::ScanItem> (*)(Roots roots);

struct Segment {
  std::string_view name;  // the texts of `partial_segments` and `onlySegments`
  SegmentFn scan;
};

// The eight segments in the order the scan runs them:
//   "named_app_caches"    WeChat and Lark caches, toolchain caches, caches and
//                         logs of installed applications
//   "container_caches"    caches inside installed applications' sandbox containers
//   "im_containers"       chat data of the known messaging applications
//                         (protected while installed, else a leftover)
//   "group_containers"    always empty
//   "app_support_caches"  cache-named folders in Library/Application Support
//   "system_caches"       folders of Library/Caches of at least 100 MiB
//   "logs"                Library/Logs as one item from 100 MiB on
//   "browser_caches"      Chromium-family browsers, Firefox, Safari, WebKit
extern const std::array<Segment, 8> SEGMENTS;

// The segment named exactly `name`, or none.
std::optional<Segment> find_segment(std::string_view name);

std::vector<domain::ScanItem> scan_named_app_caches(Roots roots);
std::vector<domain::ScanItem> scan_named_app_caches();
std::vector<domain::ScanItem> scan_containers(Roots roots);
std::vector<domain::ScanItem> scan_containers();
std::vector<domain::ScanItem> scan_group_containers(Roots roots);
std::vector<domain::ScanItem> scan_group_containers();
std::vector<domain::ScanItem> scan_app_support_caches(Roots roots);
std::vector<domain::ScanItem> scan_app_support_caches();
std::vector<domain::ScanItem> scan_system_caches(Roots roots);
std::vector<domain::ScanItem> scan_system_caches();
std::vector<domain::ScanItem> scan_logs(Roots roots);
std::vector<domain::ScanItem> scan_logs();
std::vector<domain::ScanItem> scan_browser_caches(Roots roots);
std::vector<domain::ScanItem> scan_browser_caches();

// The Lark part of scan_named_app_caches, appended to `items`.
void scan_lark_caches(std::vector<domain::ScanItem>& items, const std::string& home);

// The segments' concatenated items without repeated paths (the first item of
// a path stays; paths compare as exact texts), largest first, stable.
std::vector<domain::ScanItem> finish_items(std::vector<domain::ScanItem> items);

// All eight segments in table order on current_roots(), then finish_items.
// Without a home: no items, total and elapsed time 0.
struct AppCacheScanner {
  domain::ScanResult scan() const;
};

// ===== Rules shared by the segments =========================================

inline constexpr uint64_t kNamedCacheFloor = 10ull * 1024 * 1024;  // 10 MiB, inclusive
inline constexpr std::string_view kIncompleteSuffix = "（本轮统计因磁盘繁忙未完成，体积为至少值，可重新扫描）";

// `rel` appended to `base` as text ("/" between them); `rel` never replaces
// `base`, whatever it holds.
std::string join_text(std::string_view base, std::string_view rel);

// True when `path` is a folder reached without a symbolic link: every
// component below `home` (all of them when `path` does not lie below it) is
// a real folder by lstat. The home itself may be a link.
bool is_real_dir(const std::string& home, const std::string& path);

// Appends at most one item for the folder `path` below `home`: nothing when it
// is not a real folder (is_real_dir); weighed by what removing it frees
// (dir_size_impl's `freed`); nothing when the measurement is complete and
// that is below kNamedCacheFloor; an incomplete
// measurement is reported at any size with kIncompleteSuffix after the
// description. The safety gate judges the path with `category`: a refusal
// keeps the item, not deletable, with "受安全闸门保护：{reason}".
void push_named_cache_item(std::vector<domain::ScanItem>& items, const std::string& home, const std::string& path,
                           std::string_view category, std::string_view description, domain::Recommend recommend);

// Keeps the (path, size) candidates that lie inside no other candidate
// (component by component), in their order.
std::vector<std::pair<std::string, uint64_t>> drop_nested_cache_dirs(std::vector<std::pair<std::string, uint64_t>> candidates);

}  // namespace quorsel::core::scanners::app_cache

// ---- what a cache folder holds ----

#include <cstdint>
#include <string>
#include <vector>

namespace quorsel::core::scanners::app_cache {

// One entry of a cache folder.
struct CacheChild {
  std::string path;         // full path (invalid UTF-8 replaced)
  // What removing it frees: a folder's tree as engine::dir_freed weighs it;
  // anything else its own length (no more than its own blocks when it shares
  // some with another file; 0 when it is one of several names of a file).
  uint64_t size_bytes = 0;
  uint64_t file_count = 0;  // regular files among the first kChildWalkLimit entries of its walk
  int64_t modified = 0;     // newest modification time of those files (Unix seconds), 0 when none
};

inline constexpr size_t kMaxCacheChildren = 40;
inline constexpr uint64_t kChildWalkLimit = 20'000;

// The largest entries of `folder`, largest first (equal sizes in listing
// order), at most kMaxCacheChildren. Entries are judged by their own type: a
// symbolic link is an entry of its own length that is never walked (0 files,
// modified 0). Empty entries, folders measuring 0 (remote ones among them),
// sockets, pipes and devices are left out. A path that is not absolute or
// cannot be listed gives the empty list.
std::vector<CacheChild> cache_children(const std::string& folder);

// The record as the page and quorsel-cli see it: keys path, size_bytes,
// file_count, modified, in this order with nlohmann::ordered_json.
template <class Json>
void to_json(Json& j, const CacheChild& c) {
  j = Json::object();
  j["path"] = c.path;
  j["size_bytes"] = c.size_bytes;
  j["file_count"] = c.file_count;
  j["modified"] = c.modified;
}

}  // namespace quorsel::core::scanners::app_cache
