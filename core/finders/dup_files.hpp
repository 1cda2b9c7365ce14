#pragma once
// The duplicate-file finder: files under the home folder that exist in two or
// more byte-identical copies, one grouped item per set, naming the copy that
// stays (`path`) and the copies offered for removal (`batch_paths`).
//
// Only files that the gate's duplicate rule admits are considered (inside the
// homes' cache folders, without a protected extension). Copies are confirmed
// by content: equal length, equal SHA-256 of the first 64 KiB, then equal
// SHA-256 of the whole file, read from its start (its first 64 KiB must still
// give the digest they gave before). The copy inside a Git work tree stays
// when exactly one copy lies in one; otherwise the most recently modified
// copy. A set with copies in two work trees, or with two copies in one, is
// not offered.
//
// A set never holds one file twice (hard links, a bind mount), nor a copy
// whose identity (device, inode, length, modification and change times)
// changed while the set was hashed, nor a file whose path is not valid UTF-8
// (its text would name another file). A copy is a file with every name it
// has: one with a second name (a hard link, in the set's folders or not) is
// not offered, since removing one name frees nothing; a set left with no
// copy to offer is not listed. Sizes are allocated bytes, so a sparse copy
// weighs what removing it frees.
//
// Files are opened without following links and without blocking, and read
// only when the opened descriptor is a regular file, so an entry swapped for
// a link, a FIFO or a device is simply left out. Reads only; never fails.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/scanner.hpp"
#include "types/scan.hpp"

namespace quorsel::core::finders::dup_files {

inline constexpr size_t kPartialBytes = 65'536;
inline constexpr size_t kFullBlock = 262'144;

struct DuplicateFileScanner {
  uint64_t min_size = 204'800;
  size_t max_groups = 2000;

  // The sets that reclaim the most, at most `max_groups` of them, largest
  // first. Each copy offered has passed the safety gate (a set whose copies
  // it all refuses is not offered), before the bound applies.
  domain::ScanResult scan() const;
  // The same; `unlisted` tells the sets that passed but fell beyond the
  // bound, and what removing their copies would reclaim.
  domain::ScanResult scan(engine::Unlisted& unlisted) const;
};

// A list of at least two paths whose whole contents have the same SHA-256.
using DuplicateSet = std::vector<std::string>;

struct KeepChoice {
  std::string keep;
  std::vector<std::string> others;
};

struct VerifiedCopy {
  std::string path;
  uint64_t size = 0;    // what removing the copy's last name frees: its own blocks (same_file::own_size)
  int64_t mtime = 0;    // whole seconds since the epoch; 0 when unknown or before it
  uint64_t links = 1;   // the names the file has in all
  uint64_t shared = 0;  // the allocated bytes it shares with other files (clones, snapshots)
};

// Which Git work tree holds each folder asked about (none for none), for one
// scan or one call.
using GitRootCache = std::unordered_map<std::string, std::optional<std::string>>;

// True when the walk must not enter `path` (a folder by its own type when
// `is_dir`): package-manager trees, the 20 prefixes below `root` (media,
// downloads, toolchains, editors' folders ...) and the 11 names directly in it.
bool should_skip_dir(std::string_view path, bool is_dir, std::string_view root);

// What tells a file unchanged between two looks at it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileId of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool operator==(const FileId& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// Where tests step in while files are hashed.
struct HashHooks {
  // After the first 64 KiB of every path were read.
  std::function<void()> between_stages;
  // After the whole-file digests of one group of equal first 64 KiB, before
  // its members' identities are taken again.
  std::function<void()> after_digests;
  // A file's identity from its status (FileId::of when empty); a test gives
  // one that keeps no times, as a file system with coarse times shows a
  // rewrite within the same second.
  std::function<FileId(const struct stat&)> identity;
};

// The sets of identical files among `paths` (all of one length). Paths to a
// file met before (same device and inode) are left out.
std::vector<DuplicateSet> find_duplicate_groups(const std::vector<std::string>& paths, const HashHooks& hooks = {});

// The SHA-256 (64 lower-case hexadecimal characters) of the file's first
// 64 KiB, or of the whole file when shorter; none when it is not a regular
// file or cannot be read.
std::optional<std::string> partial_hash(const std::string& path);

// The SHA-256 of the whole file, read in 256 KiB blocks into `buffer`; none
// when it is not a regular file or cannot be read.
std::optional<std::string> full_hash(const std::string& path, std::vector<char>& buffer);

std::vector<KeepChoice> select_keep_per_group(const std::vector<DuplicateSet>& sets, std::string_view root);
std::optional<KeepChoice> select_duplicate_keep(const DuplicateSet& set, std::string_view root);
// The same, asking `cache` first (one cache serves a whole scan).
std::vector<KeepChoice> select_keep_per_group(const std::vector<DuplicateSet>& sets, std::string_view root,
                                              GitRootCache& cache);
std::optional<KeepChoice> select_duplicate_keep(const DuplicateSet& set, std::string_view root, GitRootCache& cache);

// The folder below `root` whose ".git" entry (of any kind) holds `path`, or
// none; `root` itself and "/" never count.
std::optional<std::string> git_root_cached(const std::string& path, std::string_view root, GitRootCache& cache);

// The order in which copies are kept: latest modification first (links
// followed; unreadable counts as the epoch), then the shorter path text, then
// component by component. Each path's time is read once, before sorting.
std::vector<std::string> sort_by_keep_order(std::vector<std::string> paths);

// The paths that are still regular files (a final link not followed), with
// what removing each frees, time, number of names and shared bytes.
std::vector<VerifiedCopy> verified_duplicates(const std::vector<std::string>& paths);

// The copies whose removal frees space: those with no other name and with
// blocks of their own. A copy with a hard link (inside the scan or not), or
// whose blocks are all shared with other files (a clone of the kept copy,
// say), stays; when there is any, `note` (when given) tells how many
// (several_names_note, all_shared_note, joined by "；").
std::vector<VerifiedCopy> wholly_removable(std::vector<VerifiedCopy> copies, std::string* note);
std::string several_names_note(uint64_t copies);
std::string all_shared_note(uint64_t copies);

// The copies the safety gate lets go as duplicates, in order. Copies below
// `home_cache` (the home's ".cache", which the gate admits only below a
// vetted root) are registered as scan roots first: the finder vouches for
// what it found there.
std::vector<VerifiedCopy> offered_copies(std::vector<VerifiedCopy> copies, std::string_view home_cache);

}  // namespace quorsel::core::finders::dup_files
