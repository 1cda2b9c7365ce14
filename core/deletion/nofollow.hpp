#pragma once
// Reaching an entry without ever following a symbolic link: the folder that
// holds it is opened with no link allowed in any component
// (platform::open_folder_nofollow: one openat2 call, or one
// openat(O_PATH | O_DIRECTORY | O_NOFOLLOW) per component), and the entry is
// then examined and acted on relative to that descriptor. A folder swapped
// for a link after the entry was judged stops the walk instead of
// redirecting it.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/unique_fd.hpp"

namespace quorsel::core::deletion {

// The identity of an entry: (device, inode) of the entry itself, never of
// what a link points to.
struct Identity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// Opens folder `p` (absolute, or relative to the current folder) refusing a
// symbolic link in any component and any ".." component. The one exception
// is a home reached through a link (platform::through_home_link): its real
// location, resolved once per process, is where the walk starts. On failure the
// descriptor is invalid and `error` holds the errno value (ENOENT when a
// component is missing, ENOTDIR when one is a link or not a folder, EINVAL
// for "..").
base::UniqueFd open_dir_nofollow(std::string_view p, int& error);

// The same below the open folder `dirfd` (any kind of descriptor): `rel`'s
// components are opened one by one relative to it, none through a link.
base::UniqueFd open_dir_nofollow_at(int dirfd, std::string_view rel, int& error);

// Like open_dir_nofollow_at, but a missing component is created (mkdirat
// with `mode`, before the file-creation mask) and then opened the same way;
// one that exists is left as it is. A link is never followed nor replaced.
base::UniqueFd make_dir_nofollow_at(int dirfd, std::string_view rel, mode_t mode, int& error);

// The identity of `name` inside the folder `dirfd`; none with `error` set
// when it cannot be examined (ENOENT: no such entry).
std::optional<Identity> identity_at(int dirfd, const std::string& name, int& error);

// lstat identity of `path` (intermediate links are resolved by the system).
std::optional<Identity> identity_of(std::string_view path, int& error);

// The path the system gives for the open folder `dirfd` (its link in
// /proc/self/fd); none when it cannot tell, or the folder was removed.
std::optional<std::string> folder_path(int dirfd);

}  // namespace quorsel::core::deletion
