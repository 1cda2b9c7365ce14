#pragma once
// Running part of a test in a forked child: with a mount namespace of its
// own (mounts made there are seen nowhere else and vanish with the child), or
// as the unprivileged user nobody. The child reports through its exit status
// and the files it leaves; it ends with _exit, so no destructor of the test
// (a TempDir's, say) runs twice.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace quorsel::test {

// Exit status of a child that could not be set up as asked (no namespace,
// no mount, no change of user); the test then skips.
inline constexpr int kChildUnavailable = 77;

// Runs `body` in a child with a mount namespace of its own in which every
// mount is private (and, when the caller is not root, a user namespace that
// maps it to root). Answers the child's exit status: kChildUnavailable when
// the namespace cannot be made, -1 when the child did not exit normally.
int in_mount_namespace(const std::function<int()>& body);

// Inside in_mount_namespace: a bind mount of `from` onto `to`, or a small
// tmpfs at `at` (of `size`, as mount's option takes it); false when the
// system refuses.
bool bind_mount(const std::string& from, const std::string& to);
bool tmpfs_mount(const std::string& at, const std::string& size = "1m");

// Inside in_mount_namespace, as root: an ext4 file system with 128-byte
// inodes (so without birth times, as on many removable volumes), made in
// the file `image` (8 MiB) when it does not exist yet, loop-mounted at `at`;
// false when it cannot be made or mounted.
bool ext4_image_mount(const std::string& image, const std::string& at);

// Inside in_mount_namespace, as root: a file system of `type` ("ext4", with
// 4 KiB blocks, or "btrfs") of `bytes`, made in the file `image` when it does
// not exist yet, loop-mounted at `at`; false when its mkfs is not installed
// or it cannot be made or mounted.
bool loop_volume_mount(const std::string& image, const std::string& at, const std::string& type, uint64_t bytes);

// A btrfs volume of 16 MiB, as loop_volume_mount makes it; btrfs_subvolume
// makes the subvolume `path` on such a volume.
bool btrfs_image_mount(const std::string& image, const std::string& at);
bool btrfs_subvolume(const std::string& path);

// Inside in_mount_namespace: an overlay at `at` of the folders `lower`
// (read-only) and `upper` (written), with `work` (empty, on the file system
// of `upper`) as its work folder; false when the system refuses.
bool overlay_mount(const std::string& lower, const std::string& upper, const std::string& work, const std::string& at);

// Inside in_mount_namespace, as root, once `at` (where the image was
// loop-mounted under the device number `was`) is unmounted: the image
// loop-mounted there again on another loop device, as a removable volume
// plugged in again may come back; false when it cannot be.
bool ext4_image_mount_elsewhere(const std::string& image, const std::string& at, dev_t was);

// The user id of nobody.
inline constexpr unsigned kNobody = 65534;

// Runs `body` in a child as the user and group nobody, without
// supplementary groups. kChildUnavailable when the ids cannot be changed
// (the caller is not root).
int as_nobody(const std::function<int()>& body);

}  // namespace quorsel::test
