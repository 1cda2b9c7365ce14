#pragma once
// The directory-size engine: allocated bytes of folder trees, measured in
// parallel by runner jobs on the I/O pool, each folder listed under the gate
// and under a time limit that the calling thread watches. A folder whose
// listing fails or runs out of time is left out and the total is marked
// incomplete (a lower bound); all such misses are summed up in one log line
// by flush_enum_failures.
//
// A walk never follows a symbolic link below its root, never enters a folder
// that is one of its own ancestors again (a bind-mount loop), skips remote
// file systems (marking the total incomplete) and photo, music and TV library
// bundles. In normal mode it stops at depth 50; deep mode has no limit.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/bulkdir.hpp"

namespace quorsel::core::engine {

// Shared by all jobs of one walk and owned by its caller.
struct WalkAcc {
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> incomplete{false};  // only ever set to true during a walk
  // The listings' tallies (bulkdir::DirListing) summed over the folders taken.
  std::atomic<uint64_t> entries{0};
  std::atomic<uint64_t> files{0};
  std::atomic<int64_t> newest{0};
  // Set when the walk left anything below the root unlisted or skipped (a
  // failure, a time-out, a loop, a remote folder, a library bundle, the depth
  // limit) or a listing was odd: the tallies then miss entries that an
  // unlimited walk of the tree would see.
  std::atomic<bool> pruned{false};
};

struct SizeResult {
  uint64_t bytes = 0;
  bool incomplete = false;
};

// Allocated bytes of the tree at `path`; 0 for a path on a remote file system.
uint64_t dir_size(const std::string& path);

// The same with the incomplete flag; a remote path gives (0, true).
SizeResult dir_size_impl(const std::string& path);

// Adds the tree's allocated bytes to `acc` and sets its incomplete flag when
// anything was left out. Blocks until the walk has ended.
//
// A small tree on a local file system (ext4, xfs, btrfs, f2fs, tmpfs,
// overlay) is listed on the calling thread: up to kInlineListings folders
// that lie on the root's own device and outside the sandbox containers, and
// the runners take whatever is left (a bigger tree, a folder on another
// device, a container). A folder on a remote, virtual or unknown file system
// is only ever listed by the runners, under the time limits.
inline constexpr size_t kInlineListings = 64;
void walk_tree(const std::string& root, WalkAcc& acc, bool deep);

// dir_size_impl with the tallies of what the tree holds, for a tree that the
// walk took whole (`whole`: nothing below the root pruned, see WalkAcc).
struct TalliedSize {
  SizeResult size;
  bool whole = false;
  uint64_t entries = 0;  // below the root
  uint64_t files = 0;
  int64_t newest = 0;
};
TalliedSize dir_size_tallied(const std::string& path);

// The paths of all entries of one folder (the folder joined with each name,
// in listing order), or none when it is remote, cannot be opened or cannot be
// read in time. A folder on a local file system outside the sandbox
// containers is read on the calling thread, any other on the I/O pool under
// the time limits.
std::optional<std::vector<std::string>> read_dir_with_timeout(const std::string& path);

// Logs the failure tally's summary, when there is one, at INFO as "[dir_size] {}".
void flush_enum_failures();

// ---- the parts of a walk that tests replace ----

// The outcome of the listing job for one folder.
struct Listed {
  bulkdir::DirListing listing;
  std::optional<bulkdir::EnumFailure> failure;  // set when the folder could not be read
};

// The listing job: the bulk listing, and ordinary reading when that fails.
Listed list_folder(const std::string& path);

// Listing time limits of one walk.
struct ListingLimits {
  std::chrono::steady_clock::duration first;    // first attempt
  std::chrono::steady_clock::duration retry;    // the one retry
  std::chrono::steady_clock::duration sandbox;  // inside a sandbox container, no retry
  std::chrono::steady_clock::duration start_wait;
};
ListingLimits default_limits(bool deep);

struct WalkSetup {
  ListingLimits limits;
  std::function<Listed(const std::string&)> lister = list_folder;
  // List the first folders on the calling thread while they lie on the
  // root's own device and that is a local file system (see walk_tree).
  bool local_inline = false;
};

void walk_tree(const std::string& root, WalkAcc& acc, bool deep, const WalkSetup& setup);

}  // namespace quorsel::core::engine
