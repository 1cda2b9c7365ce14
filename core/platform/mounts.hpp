#pragma once
// The mount table: the mount-on path of every mounted file system, in table
// order. On macOS the system's getfsstat list; here the Linux table: the
// live one from /proc/self/mountinfo, read again only once the kernel reports
// a change to it, or a file in the format of /proc/self/mounts that a test
// names (read with getmntent_r, which decodes "\040" and the like).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/unique_fd.hpp"

namespace quorsel::core::platform {

// One line of the mount table: where it is mounted and the file-system type,
// as the table gives them (bytes). The other fields come from the live table
// (/proc/self/mountinfo) only; a table in the format of /proc/self/mounts
// leaves them empty.
struct MountEntry {
  std::string dir;
  std::string type;
  uint64_t id = 0;      // the mount's id, as statx's STATX_MNT_ID gives it for what lies on it
  uint64_t parent = 0;  // the id of the mount it is mounted on
  uint64_t dev = 0;     // the file system's device number as the table gives it
  std::string root;     // the folder of that file system seen at `dir` ("/" for its top; a bind mount's folder)
  std::string source;   // what was mounted, as the table gives it
  std::string options;  // the file system's own options (an overlay's layers among them)
};

// One reading of the mount table, shared by everyone who asks until the
// table changes: its entries in table order and a number that is new for
// every reading (so a cache built from one reading knows when it is stale).
struct MountTable {
  uint64_t generation = 0;
  std::vector<MountEntry> entries;
  // The entry of the mount with id `id` (the live table only); none when absent.
  const MountEntry* by_id(uint64_t id) const;
};

// The current table (see set_mount_table). The live table is read again only
// once the kernel reports a change to it (a mount or an unmount in this
// process's mount namespace), or in another namespace or process; a table a
// test names is read at every call. An unreadable table has no entries.
std::shared_ptr<const MountTable> current_mount_table();

// The folders an overlay mount is made of, as its options name them (every
// lower layer, the upper layer and its work folder), each as given when it
// was mounted; none for any other mount.
std::vector<std::string> overlay_layers(const MountEntry& mount);

// The entries of the table in the format of /proc/self/mountinfo at
// `mountinfo_file`, in order; an unreadable table gives the empty list.
std::vector<MountEntry> read_mountinfo(const std::string& mountinfo_file);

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

// Every entry of the current table (see current_mount_table), in order.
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

// The folder `rel` below the open folder `dirfd` (an absolute `rel` starts at
// "/"; an empty one is `dirfd` itself), reached across mounts but without
// following a symbolic link in any component (nor a /proc magic link): one
// openat2 call where the kernel has it, else one component at a time. An
// O_PATH descriptor; invalid with `error` set otherwise: ENOTDIR when a
// component is a link or not a folder, ENOENT when one is missing, EINVAL
// for a ".." component or a NUL byte.
base::UniqueFd open_folder_nofollow(int dirfd, std::string_view rel, int& error);

}  // namespace quorsel::core::platform
