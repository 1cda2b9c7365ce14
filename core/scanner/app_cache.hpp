#pragma once
// The application-cache scanner's shared knowledge of which folder names
// denote caches.

#include <array>
#include <string_view>

namespace quorsel::core::scanner::app_cache {

// Folder names that denote caches, logs or temporary data inside an
// application's folder. Compared ignoring case (full Unicode lower-casing).
extern const std::array<std::string_view, 70> CACHE_DIR_NAMES;

// True when `name`, lower-cased, equals one of CACHE_DIR_NAMES lower-cased.
// Whole names only: "Caches" matches, "Caches.db" and "Cache2" do not.
bool is_cache_dir_name(std::string_view name);

}  // namespace quorsel::core::scanner::app_cache

// ---- what a cache folder holds ----

#include <cstdint>
#include <string>
#include <vector>

namespace quorsel::core::scanner::app_cache {

// One entry of a cache folder.
struct CacheChild {
  std::string path;         // full path (invalid UTF-8 replaced)
  uint64_t size_bytes = 0;  // a folder: allocated bytes of its tree; anything else: its own length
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

}  // namespace quorsel::core::scanner::app_cache
