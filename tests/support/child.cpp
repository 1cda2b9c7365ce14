/*
 * Runs test bodies in a forked child that first changes its own surroundings, either a mount
 * namespace of its own or the identity of an unprivileged user, and mounts file systems for such
 * bodies. The parent keeps its mounts and its user, and receives the body's exit code. The mount
 * helpers act on the namespace of whoever calls them, so they belong inside in_mount_namespace.
 * They report failure as false, which lets a test tell that the machine lacks a tool or a right.
 */
#include "tests/support/child.hpp"

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorsel::test {
namespace {

// The setup runs in the child; when it fails, the body is not run and the code is
// kChildUnavailable. A failed fork or a child ended by a signal gives -1. An exit code keeps 8
// bits, so the body should return 0 to 255.
int run_child(const std::function<bool()>& setup, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(setup() ? body() : kChildUnavailable);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The first of `places` that can be run, or empty.
std::string tool(const std::vector<std::string>& places) {
  for (const auto& p : places) {
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Tries a plain mount namespace first, which needs privileges, and otherwise creates a user
// namespace along with it, where the caller counts as root.
bool private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    // Read before unshare, because inside a new user namespace without a map these ids no longer
    // show the real ones.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // An unprivileged process must deny setgroups before the kernel accepts its group map. A map
    // line such as "0 1000 1" makes user 1000 outside appear as 0 inside, for one id.
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  // Makes the mounts private all the way down, so that what is mounted here does not spread back
  // to the parent's namespace.
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

int in_mount_namespace(const std::function<int()>& body) { return run_child(private_mount_namespace, body); }

bool bind_mount(const std::string& from, const std::string& to) {
  return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool tmpfs_mount(const std::string& at, const std::string& size) {
  return ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

bool ext4_image_mount(const std::string& image, const std::string& at) {
  const std::string mkfs = tool({"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"});
  const std::string mount = tool({"/usr/bin/mount", "/bin/mount"});
  if (mkfs.empty() || mount.empty()) return false;
  // An image that already exists is mounted as it is, so a second mount finds the files of the
  // first.
  if (::access(image.c_str(), F_OK) != 0) {
    write_file(image, "");
    if (::truncate(image.c_str(), 8 << 20) != 0) return false;
    // -F is needed because the image is a plain file and not a device. Inodes of 128 bytes have no
    // room for fractions of a second in file times.
    if (run_program({mkfs, "-q", "-F", "-I", "128", image}).exit_code != 0) return false;
  }
  return run_program({mount, "-o", "loop", image, at}).exit_code == 0;
}

bool loop_volume_mount(const std::string& image, const std::string& at, const std::string& type, uint64_t bytes) {
  const std::string mkfs = tool({"/usr/sbin/mkfs." + type, "/sbin/mkfs." + type, "/usr/bin/mkfs." + type});
  const std::string mount = tool({"/usr/bin/mount", "/bin/mount"});
  if (mkfs.empty() || mount.empty()) return false;
  if (::access(image.c_str(), F_OK) != 0) {
    write_file(image, "");
    if (::truncate(image.c_str(), static_cast<off_t>(bytes)) != 0) return false;
    // Forcing is spelled -F for ext4 and -f for the others.
    std::vector<std::string> made = type == "ext4" ? std::vector<std::string>{mkfs, "-q", "-F", "-b", "4096"}
                                                   : std::vector<std::string>{mkfs, "-q", "-f"};
    // A small btrfs keeps data and metadata together, or it does not fit.
    if (type == "btrfs" && bytes < (128u << 20)) made.push_back("-M");
    made.push_back(image);
    if (run_program(made).exit_code != 0) return false;
  }
  return run_program({mount, "-o", "loop", image, at}).exit_code == 0;
}

bool btrfs_image_mount(const std::string& image, const std::string& at) {
  // 16 MiB is below the 128 MiB mark, so data and metadata are kept together.
  return loop_volume_mount(image, at, "btrfs", 16 << 20);
}

bool btrfs_subvolume(const std::string& path) {
  const std::string btrfs = tool({"/usr/bin/btrfs", "/bin/btrfs", "/usr/sbin/btrfs", "/sbin/btrfs"});
  return !btrfs.empty() && run_program({btrfs, "-q", "subvolume", "create", path}).exit_code == 0;
}

// The kernel wants the upper and work folders on the same file system. A comma or colon in a path
// would be read as a separator.
bool overlay_mount(const std::string& lower, const std::string& upper, const std::string& work, const std::string& at) {
  const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
  return ::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) == 0;
}

// Mounts the image again so that it gets another device number than `was`. Major number 7 is that
// of loop devices, and the minor number gives the name, such as /dev/loop3.
bool ext4_image_mount_elsewhere(const std::string& image, const std::string& at, dev_t was) {
  const std::string losetup = tool({"/usr/sbin/losetup", "/sbin/losetup"});
  const std::string mount = tool({"/usr/bin/mount", "/bin/mount"});
  if (losetup.empty() || mount.empty() || major(was) != 7) return false;
  // The earlier device is held by a filler while the image is mounted
  // again, so the mount takes another. It is let go of the image only once
  // its last user has closed it: that is waited for.
  const std::string earlier = "/dev/loop" + std::to_string(minor(was));
  const std::string filler = image + ".filler";
  write_file(filler, "");
  if (::truncate(filler.c_str(), 1 << 20) != 0) return false;
  bool held = false;
  // losetup fails as long as the device is in use. 6000 tries with 10 ms between them wait for
  // about a minute, plus the time losetup takes.
  for (int tries = 0; tries < 6000 && !held; ++tries) {
    held = run_program({losetup, earlier, filler}).exit_code == 0;
    if (!held) ::usleep(10'000);
  }
  if (!held) return false;
  const bool mounted = run_program({mount, "-o", "loop", image, at}).exit_code == 0;
  // The filler is let go after the mount has picked its device; earlier, the old number could be
  // taken again.
  run_program({losetup, "-d", earlier});
  return mounted;
}

int as_nobody(const std::function<int()>& body) {
  return run_child(
      [] {
        // The order matters: groups and group ids go first, since giving up the user id also gives
        // up the right to change them. Setting the saved ids as well leaves no way back.
        return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
               ::setresuid(kNobody, kNobody, kNobody) == 0;
      },
      body);
}

}  // namespace quorsel::test
