#include "core/platform/mounts.hpp"

// <linux/stat.h> rather than <sys/stat.h>: glibc's struct statx has no
// stx_mnt_id field.
#include <fcntl.h>
#include <limits.h>
#include <linux/stat.h>
#include <mntent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/base/path.hpp"
#include "core/base/unique_fd.hpp"
#include "types/text.hpp"

namespace quorsel::core::platform {
namespace {

struct MountTable {
  std::mutex mu;
  std::string source = "/proc/self/mounts";
};
MountTable& mount_table() {
  static MountTable& table = *new MountTable;
  return table;
}

std::string current_source() {
  std::lock_guard lock(mount_table().mu);
  return mount_table().source;
}

// The "mnt_id:" line of /proc/self/fdinfo/<fd> (there since Linux 3.15).
std::optional<uint64_t> fdinfo_mount_id(int fd) {
  const std::string file = "/proc/self/fdinfo/" + std::to_string(fd);
  const base::UniqueFd info(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!info) return std::nullopt;
  char buf[4096];
  size_t len = 0;
  for (ssize_t n; len < sizeof buf - 1 && (n = ::read(info.get(), buf + len, sizeof buf - 1 - len)) != 0;) {
    if (n < 0) return std::nullopt;
    len += static_cast<size_t>(n);
  }
  buf[len] = '\0';
  const char* at = std::strstr(buf, "mnt_id:");
  if (at == nullptr) return std::nullopt;
  char* end = nullptr;
  const unsigned long long id = std::strtoull(at + 7, &end, 10);
  if (end == at + 7) return std::nullopt;
  return id;
}

}  // namespace

std::vector<MountEntry> read_mount_table(const std::string& mounts_file) {
  std::vector<MountEntry> out;
  FILE* f = std::fopen(mounts_file.c_str(), "re");
  if (f == nullptr) return out;
  struct mntent entry;
  char line[8192];
  while (getmntent_r(f, &entry, line, sizeof line) != nullptr) {
    out.push_back({entry.mnt_dir != nullptr ? entry.mnt_dir : "", entry.mnt_type != nullptr ? entry.mnt_type : ""});
  }
  std::fclose(f);
  return out;
}

std::vector<std::string> read_mount_points(const std::string& mounts_file) {
  std::vector<std::string> out;
  for (auto& e : read_mount_table(mounts_file)) {
    if (!e.dir.empty() && text::is_valid_utf8(e.dir)) out.push_back(std::move(e.dir));
  }
  return out;
}

std::vector<std::string> mount_points() { return read_mount_points(current_source()); }

void set_mount_table(std::string mounts_file) {
  std::lock_guard lock(mount_table().mu);
  mount_table().source = std::move(mounts_file);
}

namespace {

constexpr const char* kLiveTable = "/proc/self/mounts";

// The live table as last read, kept while the kernel reports no change: a
// descriptor of /proc/self/mounts polls with POLLPRI (or POLLERR) once a
// mount or an unmount has happened in its namespace since it was opened
// (or since the last poll that reported one). The descriptor belongs to the
// process and namespace that opened it, so a forked child or a new mount
// namespace reads the table afresh.
struct LiveTable {
  std::mutex mu;
  base::UniqueFd watch;
  pid_t pid = 0;
  dev_t ns_dev = 0;
  ino_t ns_ino = 0;
  std::vector<MountEntry> entries;
};

std::vector<MountEntry> live_mount_table() {
  static LiveTable& live = *new LiveTable;
  struct stat ns {};
  if (::stat("/proc/self/ns/mnt", &ns) != 0) return read_mount_table(kLiveTable);
  std::lock_guard lock(live.mu);
  bool fresh = live.watch && live.pid == ::getpid() && live.ns_dev == ns.st_dev && live.ns_ino == ns.st_ino;
  if (fresh) {
    pollfd event{live.watch.get(), POLLPRI, 0};
    fresh = ::poll(&event, 1, 0) == 0;
  }
  if (!fresh) {
    // Opened before the table is read: a change after the read is seen by
    // the next poll.
    live.watch.reset(::open(kLiveTable, O_RDONLY | O_CLOEXEC));
    live.pid = ::getpid();
    live.ns_dev = ns.st_dev;
    live.ns_ino = ns.st_ino;
    live.entries = read_mount_table(kLiveTable);
    if (live.entries.empty()) live.watch.reset();  // an unreadable table is never kept
  }
  return live.entries;
}

}  // namespace

std::vector<MountEntry> mount_entries() {
  const std::string source = current_source();
  return source == kLiveTable ? live_mount_table() : read_mount_table(source);
}

std::vector<std::string> mounts_at_or_below(std::string_view p) {
  std::vector<std::string> out;
  if (p.empty()) return out;
  for (auto& e : mount_entries()) {
    if (!e.dir.empty() && base::path::starts_with(e.dir, p)) out.push_back(std::move(e.dir));
  }
  return out;
}

bool is_pseudo_fs_type(std::string_view type) {
  static constexpr std::string_view kPseudo[] = {
      "proc",    "sysfs",    "devpts",     "devtmpfs", "cgroup",   "cgroup2",   "securityfs", "debugfs",
      "tracefs", "pstore",   "bpf",        "mqueue",   "hugetlbfs", "configfs", "fusectl",    "binfmt_misc",
      "autofs",  "efivarfs", "rpc_pipefs", "nsfs",     "selinuxfs", "nfsd"};
  return std::find(std::begin(kPseudo), std::end(kPseudo), type) != std::end(kPseudo);
}

std::vector<MountEntry> volumes_in(std::string_view place) {
  std::vector<MountEntry> out;
  if (place.empty()) return out;
  std::vector<std::string> places{std::string(place)};
  if (auto real = base::path::canonical(place); real && !base::path::same(*real, place)) places.push_back(*real);
  for (auto& e : mount_entries()) {
    const auto parent = base::path::parent(e.dir);
    if (!parent || !base::path::is_absolute(e.dir) ||
        std::none_of(places.begin(), places.end(), [&](const std::string& p) { return base::path::same(*parent, p); })) {
      continue;
    }
    // A later entry at the same point is mounted over the earlier one.
    std::erase_if(out, [&](const MountEntry& seen) { return seen.dir == e.dir; });
    if (!is_pseudo_fs_type(e.type)) out.push_back(std::move(e));
  }
  return out;
}

std::optional<MountPlace> mount_place(int fd, uint64_t* ino) {
  struct statx stx {};
  if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID | STATX_INO, &stx) != 0) {
    return std::nullopt;
  }
  if (ino != nullptr) *ino = stx.stx_ino;
  const uint64_t dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  if ((stx.stx_mask & STATX_MNT_ID) != 0) return MountPlace{stx.stx_mnt_id, dev};
  const auto id = fdinfo_mount_id(fd);
  if (!id) return std::nullopt;
  return MountPlace{*id, dev};
}

std::optional<std::string> fd_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
  const std::string_view got(buf, static_cast<size_t>(n));
  if (got.ends_with(" (deleted)")) return std::nullopt;
  return std::string(got);
}

}  // namespace quorsel::core::platform
