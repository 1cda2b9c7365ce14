#pragma once
// The mount table: the mount-on path of every mounted file system, in table
// order. On macOS the system's getfsstat list; here the Linux table
// (/proc/self/mounts, read with getmntent_r, which decodes "\040" and the like).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Where mount_points and mounts_at_or_below read the table from:
// "/proc/self/mounts" unless a test points elsewhere.
void set_mount_table(std::string mounts_file);

// Every entry of the current table (see set_mount_table), in order: the live
// table is read again only once the kernel reports a change to it.
std::vector<MountEntry> mount_entries();

// The mount points of the current table that are `path` itself or lie below
// it, component by component, in table order (every entry, whatever its
// bytes). An unreadable table gives the empty list.
std::vector<std::string> mounts_at_or_below(std::string_view path);

// The volumes mounted right inside `place` (the folder volumes are mounted
// in): their table entries in table order, each mount point once (the
// latest entry of it, the one that is seen there). File systems of the
// kernel's own (proc, sysfs, cgroup, an automount trigger and the like) are
// no volumes. `place` is compared as given and with its links resolved. An
// unreadable table gives the empty list.
std::vector<MountEntry> volumes_in(std::string_view place);

// True for the type of a file system the kernel makes up (proc, sysfs,
// devpts, cgroup2, autofs, ...), which holds no one's files.
bool is_pseudo_fs_type(std::string_view type);

// Which mount an open file or folder belongs to: the mount's id (statx with
// STATX_MNT_ID; /proc/self/fdinfo where statx cannot tell) and the device.
// Two folders of one file system mounted twice (a bind mount) share the
// device but not the mount id.
struct MountPlace {
  uint64_t mount_id = 0;
  uint64_t dev = 0;
  friend bool operator==(const MountPlace&, const MountPlace&) = default;
};

// The place of `fd` (any descriptor, O_PATH ones included); none when it
// cannot be read. `ino`, when given, receives the inode number.
std::optional<MountPlace> mount_place(int fd, uint64_t* ino = nullptr);

// The path the system gives for the open folder `fd` (its link in
// /proc/self/fd); none when it cannot tell, or the folder was removed.
std::optional<std::string> fd_path(int fd);

}  // namespace quorsel::core::platform
