/*
 * Reads Linux mount tables into lists of entries, answers questions about them, and ties open
 * descriptors to mounts and paths. Queries on the current table go through current_mount_table,
 * which either reads the file set by set_mount_table or hands out a shared snapshot of the live
 * table, replaced after a mount change, a fork or a change of namespace. The descriptor functions
 * do not consult that table: they ask the kernel through statx, /proc/self and openat2.
 */
#include "core/platform/mounts.hpp"

// <linux/stat.h> rather than <sys/stat.h>: glibc's struct statx has no
// stx_mnt_id field.
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <linux/stat.h>
#include <mntent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/base/file_io.hpp"
#include "core/base/path.hpp"
#include "core/base/unique_fd.hpp"
#include "types/text.hpp"

namespace quorsel::core::platform {
namespace {

constexpr const char* kLiveTable = "/proc/self/mountinfo";

struct TableSource {
  std::mutex mu;
  std::string file;  // a table a test names (the format of /proc/self/mounts); empty: the live table
};
// Allocated once and never freed, so the mutex and the string stay usable while other statics are
// destroyed at exit.
TableSource& table_source() {
  static TableSource& source = *new TableSource;
  return source;
}

std::string current_source() {
  std::lock_guard lock(table_source().mu);
  return table_source().file;
}

std::atomic<uint64_t>& GENERATION() {
  static auto& g = *new std::atomic<uint64_t>(0);
  return g;
}

// The "mnt_id:" line of /proc/self/fdinfo/<fd> (there since Linux 3.15).
std::optional<uint64_t> fdinfo_mount_id(int fd) {
  const std::string file = "/proc/self/fdinfo/" + std::to_string(fd);
  const base::UniqueFd info(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!info) return std::nullopt;
  char buf[4096];
  size_t len = 0;
  // Collects short reads until end of file or 4095 bytes; the last byte of the buffer is kept for
  // the NUL that strstr needs.
  for (ssize_t n; len < sizeof buf - 1 && (n = ::read(info.get(), buf + len, sizeof buf - 1 - len)) != 0;) {
    if (n < 0) return std::nullopt;
    len += static_cast<size_t>(n);
  }
  buf[len] = '\0';
  const char* at = std::strstr(buf, "mnt_id:");
  if (at == nullptr) return std::nullopt;
  char* end = nullptr;
  const unsigned long long id = std::strtoull(at + 7, &end, 10);
  // strtoull skips the blank after the colon by itself; an end still at the start means that no
  // digits followed.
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
    // The fields point into `line`, which the next getmntent_r call overwrites, so they are copied
    // into strings here.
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

std::vector<std::string> mount_points() {
  std::vector<std::string> out;
  const auto table = current_mount_table();
  for (const auto& e : table->entries) {
    // Copied, not moved as in read_mount_points: the snapshot is const and may be in use by other
    // callers.
    if (!e.dir.empty() && text::is_valid_utf8(e.dir)) out.push_back(e.dir);
  }
  return out;
}

void set_mount_table(std::string mounts_file) {
  std::lock_guard lock(table_source().mu);
  // The default name is stored as the empty string, which current_mount_table takes as the live
  // table, read from kLiveTable and cached. Any other name is read at each call.
  table_source().file = mounts_file == "/proc/self/mounts" ? std::string() : std::move(mounts_file);
}

namespace {

// A field of /proc/self/mountinfo with the kernel's octal escapes ("\040"
// for a space, "\134" for a backslash) decoded.
std::string unescaped(std::string_view field) {
  const auto octal = [&](size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      // For "\040" this gives 0 << 6 | 4 << 3 | 0 = 32, a space. The i += 3 and the loop's own
      // step then pass all four characters. A backslash without three octal digits after it is
      // copied as it stands.
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// One line of /proc/self/mountinfo: "ID PARENT MAJOR:MINOR ROOT POINT
// OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS".
std::optional<MountEntry> parse_mountinfo_line(std::string_view line) {
  std::vector<std::string_view> f;
  for (size_t at = 0; at < line.size();) {
    // find gives npos for the last field, and min turns that into the end of the line. Empty
    // fields between repeated spaces are dropped.
    const size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) f.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  const auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
  if (f.size() < 6 || dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) return std::nullopt;
  MountEntry e;
  // from_chars stops at the first non-digit and still reports success, so the end pointer is
  // checked too: "12" passes, "12x" does not.
  const auto number = [](std::string_view s, uint64_t& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  const size_t colon = f[2].find(':');
  uint64_t major = 0, minor = 0;
  if (!number(f[0], e.id) || !number(f[1], e.parent) || colon == std::string_view::npos ||
      !number(f[2].substr(0, colon), major) || !number(f[2].substr(colon + 1), minor)) {
    return std::nullopt;
  }
  // Packed with makedev, as mount_place does, so that both device numbers have the same form:
  // "8:1" becomes major 8, minor 1.
  e.dev = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
  e.root = unescaped(f[3]);
  e.dir = unescaped(f[4]);
  e.type = unescaped(dash[1]);
  e.source = unescaped(dash[2]);
  e.options = std::string(dash[3]);  // decoded per option (overlay_layers)
  return e;
}

// The live table as last read, kept while the kernel reports no change: a
// descriptor of /proc/self/mountinfo polls with POLLPRI (or POLLERR) once a
// mount or an unmount has happened in its namespace since it was opened
// (or since the last poll that reported one). The descriptor belongs to the
// process and namespace that opened it, so a forked child (told by an atfork
// handler) or a new mount namespace reads the table afresh.
struct LiveTable {
  std::mutex mu;
  base::UniqueFd watch;
  // Atomic because the fork handler sets it without taking `mu`, which guards the other members.
  std::atomic<bool> forked{false};
  dev_t ns_dev = 0;
  ino_t ns_ino = 0;
  std::shared_ptr<const MountTable> table;
};

std::shared_ptr<const MountTable> table_of(std::vector<MountEntry> entries) {
  auto table = std::make_shared<MountTable>();
  // fetch_add returns the old count, so the first table gets 1 and a default generation of 0
  // matches no early reading. Tables from a named file draw on the same counter, so changing the
  // source also changes the generation.
  table->generation = GENERATION().fetch_add(1) + 1;
  table->entries = std::move(entries);
  return table;
}

LiveTable& live_table() {
  static LiveTable& live = *new LiveTable;
  static std::once_flag at_fork;
  // The third argument runs in the forked child. It is registered once, since each further
  // pthread_atfork call would add another handler.
  std::call_once(at_fork, [] { ::pthread_atfork(nullptr, nullptr, [] { live_table().forked.store(true); }); });
  return live;
}

std::shared_ptr<const MountTable> live_mount_table() {
  LiveTable& live = live_table();
  struct stat ns {};
  // Without the namespace's identity the cached table cannot be checked, so this call reads its
  // own and leaves the cache alone.
  if (::stat("/proc/self/ns/mnt", &ns) != 0) return table_of(read_mountinfo(kLiveTable));
  std::lock_guard lock(live.mu);
  // Taken outside the && chain below, so the flag is cleared even when another condition already
  // calls for a new reading; left set, it would force a second one.
  const bool forked = live.forked.exchange(false);
  bool fresh = live.table && live.watch && !forked && live.ns_dev == ns.st_dev && live.ns_ino == ns.st_ino;
  if (fresh) {
    pollfd event{live.watch.get(), POLLPRI, 0};
    // A timeout of 0 asks without waiting. Only a result of 0, no event, keeps the table; an event
    // or a failed poll (-1) leads to a new reading.
    fresh = ::poll(&event, 1, 0) == 0;
  }
  if (!fresh) {
    // Opened before the table is read: a change after the read is seen by
    // the next poll.
    live.watch.reset(::open(kLiveTable, O_RDONLY | O_CLOEXEC));
    live.ns_dev = ns.st_dev;
    live.ns_ino = ns.st_ino;
    live.table = table_of(read_mountinfo(kLiveTable));
    // With the watch closed, the `live.watch` test above fails on the next call and the table is
    // read again; this call still returns the empty one.
    if (live.table->entries.empty()) live.watch.reset();  // an unreadable table is never kept
  }
  return live.table;
}

}  // namespace

const MountEntry* MountTable::by_id(uint64_t id) const {
  // Entries read from a table in the /proc/self/mounts format keep the id 0, so a search for 0
  // would otherwise match the first of them.
  if (id == 0) return nullptr;
  for (const auto& e : entries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

std::vector<MountEntry> read_mountinfo(const std::string& mountinfo_file) {
  std::vector<MountEntry> out;
  const base::UniqueFd fd(::open(mountinfo_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  const auto text = base::file_io::read_fd(fd.get());
  if (!text) return out;
  // `rest` is a view into `text`, which must outlive the loop.
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // For a last line without a newline, `nl` is npos and substr takes all that is left. Lines
    // that do not parse are skipped and the rest still count.
    if (auto e = parse_mountinfo_line(rest.substr(0, nl))) out.push_back(std::move(*e));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return out;
}

std::shared_ptr<const MountTable> current_mount_table() {
  const std::string source = current_source();
  return source.empty() ? live_mount_table() : table_of(read_mount_table(source));
}

std::vector<std::string> overlay_layers(const MountEntry& mount) {
  std::vector<std::string> out;
  if (mount.type != "overlay") return out;
  std::string_view rest = mount.options;
  while (!rest.empty()) {
    // Split while still escaped: a comma written as "\054" inside a folder name must not end the
    // option, and becomes a comma only when the value is decoded.
    const size_t comma = rest.find(',');
    const std::string_view option = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t eq = option.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = option.substr(0, eq);
    const std::string_view value = option.substr(eq + 1);
    // Each of these options names a single folder, so a ":" in the value is part of the name and
    // is not split on.
    if (name == "upperdir" || name == "workdir" || name == "lowerdir+" || name == "datadir+") {
      out.push_back(unescaped(value));
    } else if (name == "lowerdir") {
      // Layers joined by ":"; a ":" inside a layer's name is written "\:".
      std::string layer;
      // The table's octal escapes go first, then the overlay's own backslashes. "/a:/b\134:c"
      // decodes to "/a:/b\:c", which the loop splits into "/a" and "/b:c".
      const std::string all = unescaped(value);
      for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == '\\' && i + 1 < all.size()) {
          layer.push_back(all[++i]);
        } else if (all[i] == ':') {
          // Empty pieces are dropped, so "/a::/b" gives two layers. The clear afterwards matters
          // because a moved-from string has no specified content.
          if (!layer.empty()) out.push_back(std::move(layer));
          layer.clear();
        } else {
          layer.push_back(all[i]);
        }
      }
      if (!layer.empty()) out.push_back(std::move(layer));
    }
  }
  return out;
}

std::vector<MountEntry> mount_entries() { return current_mount_table()->entries; }

std::vector<std::string> mounts_at_or_below(std::string_view p) {
  std::vector<std::string> out;
  // An empty path gives no mounts, rather than being left to the prefix test.
  if (p.empty()) return out;
  const auto table = current_mount_table();
  for (const auto& e : table->entries) {
    if (!e.dir.empty() && base::path::starts_with(e.dir, p)) out.push_back(e.dir);
  }
  return out;
}

bool is_pseudo_fs_type(std::string_view type) {
  static constexpr std::string_view kPseudo[] = {
      "proc",    "sysfs",    "devpts",     "devtmpfs", "cgroup",   "cgroup2",   "securityfs", "debugfs",
      "tracefs", "pstore",   "bpf",        "mqueue",   "hugetlbfs", "configfs", "fusectl",    "binfmt_misc",
      "autofs",  "efivarfs", "rpc_pipefs", "nsfs",     "selinuxfs", "nfsd"};
  // Whole names are compared, so "fusectl" matches but "fuse" does not. Types outside the list,
  // tmpfs and overlay among them, count as real ones in volumes_in.
  return std::find(std::begin(kPseudo), std::end(kPseudo), type) != std::end(kPseudo);
}

std::vector<MountEntry> volumes_in(std::string_view place) {
  std::vector<MountEntry> out;
  if (place.empty()) return out;
  std::vector<std::string> places{std::string(place)};
  // The table holds resolved paths, so a `place` reached through a link would match nothing as
  // given. The resolved form is added only when it differs; if it cannot be resolved, the given
  // one is used alone.
  if (auto real = base::path::canonical(place); real && !base::path::same(*real, place)) places.push_back(*real);
  const auto table = current_mount_table();
  for (const auto& e : table->entries) {
    const auto parent = base::path::parent(e.dir);
    if (!parent || !base::path::is_absolute(e.dir) ||
        std::none_of(places.begin(), places.end(), [&](const std::string& p) { return base::path::same(*parent, p); })) {
      continue;
    }
    // A later entry at the same point is mounted over the earlier one.
    std::erase_if(out, [&](const MountEntry& seen) { return seen.dir == e.dir; });
    // Tested after the earlier entry is erased, so a kernel file system also hides what it covers:
    // ext4 and then autofs on one point lists nothing, while autofs and then nfs lists the nfs
    // entry.
    if (!is_pseudo_fs_type(e.type)) out.push_back(e);
  }
  return out;
}

std::optional<MountPlace> mount_place(int fd, uint64_t* ino) {
  struct statx stx {};
  if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID | STATX_INO, &stx) != 0) {
    return std::nullopt;
  }
  // Written as soon as statx succeeds, so it may be set even when no mount id is found and the
  // result is none.
  if (ino != nullptr) *ino = stx.stx_ino;
  const uint64_t dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  // The returned mask tells whether the kernel filled in the mount id; without that bit the field
  // is not used and fdinfo is asked instead.
  if ((stx.stx_mask & STATX_MNT_ID) != 0) return MountPlace{stx.stx_mnt_id, dev};
  const auto id = fdinfo_mount_id(fd);
  if (!id) return std::nullopt;
  return MountPlace{*id, dev};
}

std::optional<std::string> fd_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink adds no NUL and cuts long targets silently, so a result that fills the buffer is
  // refused. Targets such as "pipe:[123]" are not paths and fail the test for a leading slash.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
  const std::string_view got(buf, static_cast<size_t>(n));
  if (got.ends_with(" (deleted)")) return std::nullopt;
  return std::string(got);
}

base::UniqueFd open_folder_nofollow(int dirfd, std::string_view rel, int& error) {
  error = 0;
  const auto comps = base::path::components(rel);
  // A NUL byte would cut the path short in c_str(), opening another folder than the one named.
  if (rel.find('\0') != std::string_view::npos || std::find(comps.begin(), comps.end(), "..") != comps.end()) {
    error = EINVAL;
    return {};
  }
  // An empty path would fail with ENOENT, so "." stands for `dirfd` itself.
  const std::string whole = rel.empty() ? std::string(".") : base::path::normalize(rel);
  // Zeroed because openat2 rejects a nonzero mode when nothing is to be created.
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dirfd, whole.c_str(), &how, sizeof how);
  if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
  // These three errors lead to the walk below; any other is the answer for this path. A link in
  // the path gives ELOOP, reported as ENOTDIR.
  if (errno != ENOSYS && errno != EPERM && errno != E2BIG) {
    error = errno == ELOOP ? ENOTDIR : errno;
    return {};
  }
  // Without openat2 (or where a sandbox refuses it): one component at a time.
  base::UniqueFd cur(::openat(base::path::is_absolute(rel) ? AT_FDCWD : dirfd, base::path::is_absolute(rel) ? "/" : ".",
                              O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const auto comp : comps) {
    if (!cur) break;
    // O_NOFOLLOW covers only the last component of a path, so each one is opened alone, relative
    // to the folder before it: "a/b" opens ".", then "a", then "b".
    cur = base::UniqueFd(::openat(cur.get(), std::string(comp).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!cur) error = errno == ELOOP ? ENOTDIR : errno;
  return cur;
}

}  // namespace quorsel::core::platform
