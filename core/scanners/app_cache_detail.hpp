#pragma once
// Helpers shared by the application-cache segments' files.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/engine/bg_pool.hpp"
#include "types/recommend.hpp"
#include "types/scan.hpp"

namespace quorsel::core::scanners::app_cache {

// An item that is not put to the gate here: not selected, deletable, the
// path as lossy text.
domain::ScanItem make_item(const std::string& path, uint64_t size, std::string category, domain::Recommend recommend,
                           std::string description);

// What removing the tree at `path` frees (engine::dir_freed) when it is not
// remote and that is at least `floor` bytes; none otherwise.
std::optional<uint64_t> measure_at_least(const std::string& path, uint64_t floor);

// `measure(i)` for every i in [0, n), side by side on the background pool;
// the results in index order, so the caller keeps its own order.
template <class F>
auto measure_in_order(size_t n, F measure) {
  std::vector<std::invoke_result_t<F&, size_t>> out(n);
  engine::for_each_index(n, [&](size_t i) { out[i] = measure(i); });
  return out;
}

// A folder to offer when it holds at least 10 MiB, with the item's texts.
struct PendingFolder {
  std::string folder;
  std::string category;
  domain::Recommend advice;
  std::string description;
};

// Appends an item (make_item) for each pending folder that measure_at_least
// keeps at kNamedCacheFloor, in the order of `pending`; the folders are
// measured side by side.
void push_measured_all(std::vector<domain::ScanItem>& items, std::vector<PendingFolder> pending);

// The last component of `path` when it is valid UTF-8, else `fallback`.
std::string name_or(std::string_view path, std::string_view fallback);

// The subfolders of `folder` by their own type (links are not folders), in
// listing order; empty when it cannot be listed. The folder itself is opened
// without following a final link.
std::vector<std::string> real_subdirs(const std::string& folder);

// Walks `root` (a real folder) down to `max_depth` levels and calls `found`
// for every folder at level 1 or deeper whose name is a cache name and that
// no package manager owns. Remote folders, sandbox containers and hidden
// folders from level 2 on are neither examined nor entered, links are never
// entered, and the walk goes on below a found folder.
void walk_cache_named_dirs(const std::string& root, const std::string& home, unsigned max_depth,
                           const std::function<void(const std::string& path, std::string_view name)>& found);

}  // namespace quorsel::core::scanners::app_cache
