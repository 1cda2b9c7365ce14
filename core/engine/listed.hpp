#pragma once
// What the scans listed of each of the user's files they offered (large
// files, installers, duplicate copies, every name of a file with several):
// the file (device, inode), its length and modification time as the scan
// answered it, and for a duplicate copy the copy its set keeps. The page
// holds only paths and sizes; a clean of such a file goes only while the
// entry is still the file a scan listed, so the engine keeps what the page's
// record lacks.
//
// Recorded, as the scan command answers, for every item path and member of
// those items that is a regular file then (its final link not followed); a
// path a later scan lists is recorded anew, and one it lists as anything but
// a regular file (a folder, say) is forgotten. Folders and caches are never
// recorded: they change by nature. Kept for the life of the process, shared
// by every thread.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/scan.hpp"

namespace quorsel::core::engine::listed {

struct File {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t length = 0;    // bytes, as its status gave them
  int64_t mtime_sec = 0;  // modification time
  int64_t mtime_nsec = 0;
  std::string kept;       // a duplicate copy: the copy its set keeps; else empty

  bool operator==(const File&) const = default;
};

// The file whose status is `st` (no copy kept).
File of(const struct stat& st);

// True when `st` is the status of the file `f` names as it was listed: a
// regular file of the same device and inode, length and modification time.
bool is(const File& f, const struct stat& st);

// Records the files of a scan's answer: each item's path and each member
// that is an absolute path of a regular file now, a duplicate group's
// members with the copy the group keeps (its `path`); any other such path is
// forgotten.
void note(const std::vector<domain::ScanItem>& items);

// The file a scan listed at `path` (compared component by component); none
// when no scan of this process listed a file there.
std::optional<File> find(std::string_view path);

}  // namespace quorsel::core::engine::listed
