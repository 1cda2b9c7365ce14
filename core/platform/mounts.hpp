#pragma once
// The mount table: the mount-on path of every mounted file system, in table
// order. On macOS the system's getfsstat list; here the Linux table
// (/proc/self/mounts, read with getmntent_r, which decodes "\040" and the like).

#include <string>
#include <vector>

namespace quorsel::core::platform {

// One line of the mount table: where it is mounted and the file-system type,
// as the table gives them (bytes).
struct MountEntry {
  std::string dir;
  std::string type;
};

// Every entry of the table in `mounts_file` (the format of /proc/self/mounts),
// in order; an unreadable table gives the empty list.
std::vector<MountEntry> read_mount_table(const std::string& mounts_file);

// The mount points of the table in `mounts_file` (the format of
// /proc/self/mounts), in order; names that are empty or not valid UTF-8 are
// left out. An unreadable table gives the empty list.
std::vector<std::string> read_mount_points(const std::string& mounts_file);

// The mount points of the current mount table (see set_mount_table).
std::vector<std::string> mount_points();

// Where mount_points reads the table from: "/proc/self/mounts" unless a test
// points elsewhere.
void set_mount_table(std::string mounts_file);

}  // namespace quorsel::core::platform
