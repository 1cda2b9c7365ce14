#include "core/engine/scanner.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <unordered_set>
#include <utility>

#include "core/base/path.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/engine/same_file.hpp"
#include "core/safety/deletable.hpp"
#include "core/safety/safety.hpp"

namespace quorsel::core::engine {

uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::vector<domain::ScanItem> first_of_each_path_largest_first(std::vector<domain::ScanItem> items) {
  std::vector<domain::ScanItem> kept;
  kept.reserve(items.size());
  std::unordered_set<std::string> seen;
  for (auto& item : items) {
    if (seen.insert(item.path).second) kept.push_back(std::move(item));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const domain::ScanItem& a, const domain::ScanItem& b) { return a.size_bytes > b.size_bytes; });
  return kept;
}

domain::ScanResult finalize_scan_result(std::vector<domain::ScanItem> items, uint64_t elapsed_ms) {
  flush_enum_failures();
  domain::ScanResult result;
  result.items = first_of_each_path_largest_first(std::move(items));
  for (const auto& item : result.items) result.total_bytes += item.size_bytes;
  result.elapsed_ms = elapsed_ms;
  return result;
}

std::string format_size(uint64_t bytes) {
  struct Unit {
    uint64_t at;
    double div;
    char suffix;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 1e9, 'G'}, {1'000'000, 1e6, 'M'}, {1'000, 1e3, 'K'}};
  for (const auto& u : kUnits) {
    if (bytes >= u.at) {
      // printf rounds the exact binary value to nearest, ties to even.
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f%c", static_cast<double>(bytes) / u.div, u.suffix);
      return buf;
    }
  }
  return std::to_string(bytes) + "B";
}

std::pair<bool, std::string> check_deletable(std::string_view path) { return safety::check_deletable(path); }

namespace {

// What the refused members that are not regular files take off their
// group's size: what removing all such members frees less what removing the
// kept ones frees (a file whose names the refused ones share with kept ones
// is freed by neither alone). Members that cannot be examined or lie on a
// remote file system count as nothing; a final symbolic link is not followed.
uint64_t refused_trees_bytes(const std::vector<std::string>& trees, const std::vector<std::string>& kept) {
  const auto freed = [](const std::vector<std::string>& paths) {
    std::vector<std::string> local;
    for (const std::string& p : paths) {
      if (!fs_guard::is_remote_path(p)) local.push_back(p);
    }
    return entries_size(local).together.freed;
  };
  const uint64_t all = freed(trees);
  const uint64_t left = freed(kept);
  return all > left ? all - left : 0;
}

// What a group's members stand for: a regular file is known by its device
// and inode, with every name of it the group holds; any other member stands
// alone.
struct MemberFile {
  bool file = false;
  uint64_t bytes = 0;  // what removing a file's last name frees
  uint64_t links = 1;  // the names a file has in all
  size_t names = 0;    // the names of it in the group
  bool refused = false;
  std::string reason;  // why the first refused name of it was refused
};

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Rewrites the member count in a group's display text: the last run of ASCII
// digits whose value is `before`, the count the group had, becomes `after`.
// Other numbers in the text (versions, names) stay; so does a text without
// such a run.
void rewrite_member_count(std::string& text, size_t before, size_t after) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t end = text.size();
  while (end > 0) {
    while (end > 0 && !is_digit(text[end - 1])) --end;
    if (end == 0) return;
    size_t begin = end;
    while (begin > 0 && is_digit(text[begin - 1])) --begin;
    // The run's value, compared without overflow: leading zeros aside, it
    // must spell `before` exactly.
    size_t first = begin;
    while (first + 1 < end && text[first] == '0') ++first;
    if (std::string_view(text).substr(first, end - first) == std::to_string(before)) {
      text.replace(begin, end - begin, std::to_string(after));
      return;
    }
    end = begin;
  }
}

}  // namespace

bool retain_safe_batch_members(domain::ScanItem& item) {
  if (item.batch_paths.empty()) return item.deletable;
  const size_t n = item.batch_paths.size();
  std::vector<size_t> held_by(n);
  std::vector<MemberFile> held;
  {
    std::map<std::pair<dev_t, ino_t>, size_t> files;
    for (size_t i = 0; i < n; ++i) {
      struct stat st {};
      const bool regular = ::lstat(item.batch_paths[i].c_str(), &st) == 0 && S_ISREG(st.st_mode);
      const auto [at, fresh] = regular ? files.try_emplace({st.st_dev, st.st_ino}, held.size())
                                       : std::pair{files.end(), true};
      if (fresh) {
        MemberFile h;
        h.file = regular;
        if (regular) {
          h.bytes = same_file::own_size(item.batch_paths[i], st);
          h.links = st.st_nlink < 1 ? 1 : static_cast<uint64_t>(st.st_nlink);
        }
        held.push_back(std::move(h));
      }
      held_by[i] = fresh ? held.size() - 1 : at->second;
      ++held[held_by[i]].names;
    }
  }
  // A name the gate refuses keeps its whole file: removing the other names
  // would free nothing. So does a name the group does not hold.
  for (size_t i = 0; i < n; ++i) {
    MemberFile& h = held[held_by[i]];
    auto verdict = safety::gate_decision(item.batch_paths[i], item.category);
    if (verdict.is_pass() || h.refused) continue;
    h.refused = true;
    h.reason = std::move(verdict.reason);
  }
  for (MemberFile& h : held) {
    if (h.file && !h.refused && h.names < h.links) {
      h.refused = true;
      h.reason = same_file::names_elsewhere_reason(h.links - h.names);
    }
  }
  // An item whose members are the names of one file is that file: refused,
  // it stays listed as it is, at its size and with its names, not offered.
  if (held.size() == 1 && n > 1 && held.front().file) {
    if (!held.front().refused) return true;
    if (item.deletable || item.undeletable_reason.empty()) item.undeletable_reason = std::move(held.front().reason);
    item.deletable = false;
    return true;
  }
  // A group without times stays without them.
  const bool timed = !item.batch_mtimes.empty();
  std::vector<std::string> paths;
  std::vector<int64_t> mtimes;
  uint64_t removed = 0;
  std::vector<std::string> trees;       // the members that are no regular files
  std::vector<std::string> kept_trees;  // of those, the ones that stay
  bool tree_refused = false;
  for (size_t i = 0; i < n; ++i) {
    MemberFile& h = held[held_by[i]];
    if (!h.file) {
      trees.push_back(item.batch_paths[i]);
      if (!h.refused) kept_trees.push_back(item.batch_paths[i]);
      tree_refused = tree_refused || h.refused;
    }
    if (!h.refused) {
      if (timed) mtimes.push_back(i < item.batch_mtimes.size() ? item.batch_mtimes[i] : 0);
      paths.push_back(std::move(item.batch_paths[i]));
      continue;
    }
    // Each refused file's bytes come off once, however many names it has.
    if (h.file) {
      removed = saturating_add(removed, h.bytes);
      h.bytes = 0;
    }
  }
  if (tree_refused) removed = saturating_add(removed, refused_trees_bytes(trees, kept_trees));
  const size_t kept = paths.size();
  item.batch_paths = std::move(paths);
  item.batch_mtimes = std::move(mtimes);
  if (kept == 0) return false;
  if (kept == n) return true;
  item.size_bytes = item.size_bytes > removed ? item.size_bytes - removed : 0;
  // A duplicate group's path is the copy that stays: a file, not a count.
  if (item.category != kDuplicateCategory && !base::path::is_absolute(item.path)) rewrite_member_count(item.path, n, kept);
  return true;
}

namespace progress {

namespace {
// Filled at most once, never cleared nor destroyed.
std::atomic<const Hook*> HOOK{nullptr};
}  // namespace

void set_hook(Hook hook) {
  auto* fresh = new Hook(std::move(hook));
  const Hook* expected = nullptr;
  if (!HOOK.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

void report(std::string_view label, uint8_t percent) {
  const Hook* hook = HOOK.load(std::memory_order_acquire);
  if (hook != nullptr && *hook) (*hook)(label, percent);
}

}  // namespace progress

}  // namespace quorsel::core::engine
