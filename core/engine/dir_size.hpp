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
//
// Every tree gets two figures. `bytes` is what the tree occupies: each file
// once, however many of its names (hard links) lie below the root, as du
// counts. `freed` is what removing the tree frees: a file with a name outside
// the tree frees nothing, and of a file's blocks only those it shares with
// no other file (a clone, a snapshot) are freed, where the file system can
// tell (same_file::shared_bytes). What a scanner offers for removal weighs
// `freed`; what only shows where the space went weighs `bytes`. Only the
// files with several names are remembered during a walk.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/bulkdir.hpp"
#include "core/engine/same_file.hpp"

namespace quorsel::core::engine {

struct SizeResult {
  uint64_t bytes = 0;  // what the tree occupies, each file once
  bool incomplete = false;
  uint64_t freed = 0;  // what removing it frees (never more than `bytes`)

  bool operator==(const SizeResult&) const = default;
};

// Owned by the caller of a walk; several walks may add to one (their trees
// are then measured as one: a file with names in two of them counts once,
// and is freed when every name of it lies in one of them).
struct WalkAcc {
  // The files with one name: their allocated bytes and, of those, the bytes
  // no other file shares.
  std::atomic<uint64_t> single{0};
  std::atomic<uint64_t> single_own{0};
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
  // The files with several names; written when a walk ends.
  same_file::NameTally linked;

  SizeResult result() const;
};

// Allocated bytes of the tree at `path`, each file once; 0 for a path on a
// remote file system.
uint64_t dir_size(const std::string& path);

// What removing the tree at `path` frees (SizeResult::freed); 0 for a path
// on a remote file system. The figure of a folder a scanner offers.
uint64_t dir_freed(const std::string& path);

// Both figures with the incomplete flag; a remote path gives (0, true, 0).
SizeResult dir_size_impl(const std::string& path);

// Several entries measured as one (a group's members): a file counts once
// whichever of them hold its names, and is freed when they hold every name
// of it. A folder is walked as by dir_size_impl; a regular file (a final
// link not followed) is one name of itself; anything else holds nothing. An
// entry inside another one of the list adds nothing to `together`. `each`
// holds every entry's own figures, in order.
struct EntriesSize {
  SizeResult together;
  std::vector<SizeResult> each;
};
EntriesSize entries_size(const std::vector<std::string>& paths);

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

// What removing several chosen items together frees beyond what removing
// each alone frees (`units`: the paths of each item, a folder or a file):
// the files with several names that have every name inside the items but
// not all inside one item. Each such file's own bytes are counted once, in
// the group of the paths that hold its names (only paths inside no other
// path given count, as given; relative texts hold nothing). Removing all
// the paths of a group frees its bytes; removing fewer frees none of them.
struct SharedAcross {
  std::vector<std::string> paths;
  uint64_t bytes = 0;
  uint64_t files = 0;
};
std::vector<SharedAcross> shared_across(const std::vector<std::vector<std::string>>& units);

// For each path, whether it stays: a path goes when another absolute path of
// the list is its ancestor, component by component, or equals it and comes
// earlier. Relative texts (group display texts) never hide anything and are
// never below an absolute path.
std::vector<bool> outermost_paths(const std::vector<std::string>& paths);

// Adds one regular file with its status `st` (a final link not followed) to
// `acc`, as a walk of a folder holding it would.
void add_file(const std::string& path, const struct stat& st, WalkAcc& acc);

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
