#pragma once
// Where a folder walk must not go, or must go carefully: folders on network
// and virtual file systems (their listings can hang for minutes) and the
// sandbox containers of applications (the system may hold a listing there
// while it asks the user for permission).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorsel::core::engine::fs_guard {

// A Linux file-system type name in the names the remote list uses: lower
// case; "nfs4" -> "nfs", "smb3" -> "cifs", "fuse.*" and "fuseblk" -> "fuse".
std::string canonical_fs_type(std::string_view type);

// True when the canonical type is one of the network or virtual kinds.
bool is_remote_fs_type(std::string_view canonical_type);

// The mount points of remote file systems in a mount table in the format of
// /proc/self/mounts (read with getmntent_r, which decodes "\040" and the
// like). An unreadable table gives an empty list.
std::vector<std::string> read_remote_mounts(const std::string& mounts_file);

// Where the mount table is read from: "/proc/self/mounts" unless a test
// points elsewhere. Setting it drops the cached list.
void set_mount_source(std::string mounts_file);

// True when `path` is a remote mount point or lies below one, compared
// component by component. The list of remote mounts is re-read when it is 10
// seconds old.
bool is_remote_path(std::string_view path);

// As is_remote_path, and for a root that is (or passes through) a symbolic
// link also at its resolved location.
bool is_remote_root(const std::string& path);

// The home folder as the scanners look it up: HOME when it is set to an
// absolute path (base::home::env_home), else the current user's home in the
// password database.
std::optional<std::string> scanner_home();

// True when `path` lies in an application's sandbox container: below `home`,
// its first two components that are valid UTF-8 are "Library" and then
// "Containers" or "Group Containers".
bool is_tcc_sandbox_container(std::string_view path, const std::optional<std::string>& home);
inline bool is_tcc_sandbox_container(std::string_view path) { return is_tcc_sandbox_container(path, scanner_home()); }

}  // namespace quorsel::core::engine::fs_guard
