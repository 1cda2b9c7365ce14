#pragma once
// What every scanner shares: the contract, the deadline around a scan, the
// shaping of its result, the size text, the post-scan checks the command
// handlers apply to each item, and the process-wide progress hook.
//
// Scanners are plain records with a `scan()` that returns a ScanResult; they
// keep nothing between runs and are called by their concrete type.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/deadline.hpp"
#include "core/engine/bg_pool.hpp"
#include "types/scan.hpp"

namespace quorsel::core::engine {

template <class S>
concept Scanner = requires(const S& s) {
  { s.scan() } -> std::same_as<domain::ScanResult>;
};

// What a finder that lists only its largest findings left out: how many
// findings, and their size in all.
struct Unlisted {
  uint64_t count = 0;
  uint64_t bytes = 0;  // both saturate

  Unlisted& operator+=(const Unlisted& o) {
    if (__builtin_add_overflow(count, o.count, &count)) count = UINT64_MAX;
    if (__builtin_add_overflow(bytes, o.bytes, &bytes)) bytes = UINT64_MAX;
    return *this;
  }
  // One more finding of `size` bytes.
  void add(uint64_t size) { *this += Unlisted{1, size}; }
  bool operator==(const Unlisted&) const = default;
};

// The category of a duplicate-file group: its `path` is the real copy that
// stays, not a display text.
inline constexpr std::string_view kDuplicateCategory = "重复文件";

// Runs `scan()` on a detached thread of its own at background priority and
// waits for its value at most `limit`. Answers none when the limit passed
// first, or at once when the scan threw (the exception is logged as a
// panic). An abandoned scan runs on until it returns; its value is dropped.
template <class F>
auto scan_with_timeout(std::chrono::steady_clock::duration limit, F scan)
    -> std::optional<std::invoke_result_t<F&>> {
  return base::deadline::run_detached("quorsel-scan", limit, [scan = std::move(scan)]() mutable {
    apply_bg_priority();
    return scan();
  });
}

// Whole milliseconds since `start` on the steady clock.
uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start);

// Drops every item whose `path` an earlier item has (the first stays) and
// sorts the rest by size, largest first (stable).
std::vector<domain::ScanItem> first_of_each_path_largest_first(std::vector<domain::ScanItem> items);

// Flushes the listing-failure summary, drops every item whose `path` an
// earlier item has (the first stays), sorts the rest by size, largest first
// (stable), and totals them.
domain::ScanResult finalize_scan_result(std::vector<domain::ScanItem> items, uint64_t elapsed_ms);

// "999B", "1.0K", "1000.0K", "2.1M", "1.0G": decimal units, one digit after
// the point rounded to nearest (ties to even), nothing above "G".
std::string format_size(uint64_t bytes);

// The platform's deletability test of `path`, unchanged.
std::pair<bool, std::string> check_deletable(std::string_view path);

// Asks the gate about every member of a group item and keeps those that pass
// (with their times; a member beyond the time list gets 0). Members that are
// names of one regular file (same device and inode) go together: a name the
// gate refuses, or a name of the file the group does not hold, keeps the
// whole file, whose own bytes (same_file::own_size) come off `size_bytes`
// once. Refused members of other kinds take off what removing them frees
// beyond what removing the kept ones frees (engine::entries_size). The member
// count in the display text `path` (the last run of ASCII digits whose value
// is the number of members before the check) is rewritten; other numbers
// stay, and an absolute `path` (a duplicate-file group's kept copy) is never
// rewritten. An item whose members are all names of one file is that file:
// refused, it stays as it is (size, names, text), not deletable, with the
// reason. Answers false when no member survived (the caller drops the item);
// an item without members answers its `deletable` flag.
bool retain_safe_batch_members(domain::ScanItem& item);

namespace progress {

// Label and percentage (0 to 100); called from scan threads, possibly at once.
using Hook = std::function<void(std::string_view label, uint8_t percent)>;

// Installs the process-wide hook; a second call has no effect.
void set_hook(Hook hook);

// Calls the hook when one is installed; otherwise does nothing.
void report(std::string_view label, uint8_t percent);

}  // namespace progress

}  // namespace quorsel::core::engine
