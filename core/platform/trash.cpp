#include "core/platform/trash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/base/fault_points.hpp"
#include "core/base/file_io.hpp"
#include "core/base/home.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/unique_fd.hpp"
#include "core/platform/mounts.hpp"
#include "core/platform/platform.hpp"

namespace quorsel::core::platform::trash {
namespace {

constexpr std::string_view kInfoSuffix = ".trashinfo";
// Names of an entry in the Trash: its own name, then ".2" ... ".100", then a
// random part of this many hexadecimal digits.
constexpr unsigned kCountedNames = 100;
constexpr size_t kRandomDigits = 12;
constexpr unsigned kRandomTries = 100;

// The folder the home Trash lies in: $XDG_DATA_HOME when it is absolute and
// the user's own (a relative one, or another account's, is ignored), else
// .local/share in the home. Empty when there is no usable home.
std::string data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && base::path::is_absolute(xdg) && base::home::is_own_folder(xdg)) {
    return base::path::normalize(xdg);
  }
  const std::string home = base::home::home_dir();
  return home.empty() ? std::string() : base::path::join(base::path::normalize(home), ".local/share");
}

std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  char buf[32] = "";
  if (::localtime_r(&now, &tm) != nullptr) std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

base::UniqueFd dup_fd(int fd) { return base::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

bool same_file(int a, int b) {
  struct stat x {}, y {};
  return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// The folder at the absolute path `p`, reached from "/" without following a
// link; invalid when a component is missing, a link, not a folder or "..".
base::UniqueFd folder_nofollow(std::string_view p) {
  int error = 0;
  return base::path::is_absolute(p) ? open_folder_nofollow(AT_FDCWD, p, error) : base::UniqueFd();
}

// The chosen path as the walks that refuse links see it: a home reached
// through a link stands at its real place.
std::string real_chosen(const std::string& p) { return base::home::through_home_link(base::path::normalize(p)); }

// True when the folder of the chosen path, reached from "/" without
// following a link, is the pinned folder `parent_fd`.
bool folder_in_place(const TrashTarget& target) {
  const auto folder = base::path::parent(real_chosen(target.path));
  if (!folder || folder->empty()) return false;
  const base::UniqueFd at = folder_nofollow(*folder);
  return at && same_file(at.get(), target.parent_fd);
}

// ---- Where the account's Trash folders are --------------------------------

// How many Trash folders our moves made (see open_trash_folder): the Trash
// places are read again after each.
std::atomic<uint64_t>& MADE() {
  static auto& made = *new std::atomic<uint64_t>(0);
  return made;
}

bool same_ascii_name(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A Trash of a volume's top by its name: ".Trash" (shared, and the home
// Trash of the other layout) or ".Trash-<uid>".
bool trash_name(std::string_view name) {
  if (same_ascii_name(name, ".Trash")) return true;
  return name.size() > 7 && same_ascii_name(name.substr(0, 7), ".Trash-") && all_digits(name.substr(7));
}

using Comps = std::vector<std::string>;

Comps comps_of(std::string_view p) {
  Comps out;
  for (const auto c : base::path::components(p)) out.emplace_back(c);
  return out;
}

// What the path of components `comps` is to the Trash folders, by their
// names and by `roots`, the paths of the home Trash.
TrashPlace judge(const Comps& comps, const std::vector<Comps>& roots) {
  TrashPlace out;
  // The innermost Trash on the path (an entry in one Trash may be a Trash).
  size_t trash = 0;
  for (size_t n = 1; n <= comps.size(); ++n) {
    const std::string_view name = comps[n - 1];
    const bool named = trash_name(name) || (n >= 2 && same_ascii_name(comps[n - 2], ".Trash") && all_digits(name));
    if (named || std::any_of(roots.begin(), roots.end(), [&](const Comps& r) {
          return r.size() == n && std::equal(r.begin(), r.end(), comps.begin());
        })) {
      trash = n;
    }
  }
  if (trash == comps.size() && trash != 0) {
    out.folder = true;
  } else if (trash != 0) {
    const std::string_view part = comps[trash];
    const bool own = same_ascii_name(part, "info") || same_ascii_name(part, "files") || same_ascii_name(part, "expunged");
    if (trash + 1 == comps.size() && own) {
      out.folder = true;
    } else if (same_ascii_name(part, "info")) {
      out.record = true;
    } else {
      out.inside = true;
    }
  }
  out.holder = std::any_of(roots.begin(), roots.end(), [&](const Comps& r) {
    return r.size() > comps.size() && std::equal(comps.begin(), comps.end(), r.begin());
  });
  return out;
}

// What statx tells of a place: its identity and the mount it lies on (0 when
// the kernel does not say). Examined without asking a network file system's
// server afresh and without triggering an automount.
struct Examined {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t mount = 0;
};
std::optional<Examined> examine(int dirfd, const char* name, bool follow) {
  struct statx stx {};
  const int flags = AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0) |
                    (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  if (::statx(dirfd, name, flags, STATX_INO | STATX_MNT_ID, &stx) != 0) return std::nullopt;
  return Examined{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino,
                  (stx.stx_mask & STATX_MNT_ID) != 0 ? stx.stx_mnt_id : 0};
}

// The mount that holds the absolute `path` (links followed), told by its
// nearest existing folder; 0 when it cannot be told.
uint64_t mount_of(std::string_view path) {
  std::string at(path);
  for (;;) {
    if (const auto found = examine(AT_FDCWD, at.c_str(), true)) return found->mount;
    if (errno != ENOENT && errno != ENOTDIR) return 0;
    auto up = base::path::parent(at);
    if (!up || up->empty()) return 0;
    at = std::move(*up);
  }
}

// `p` relative to `prefix` (which it lies at or below): "" for the prefix itself.
std::string below(std::string_view p, std::string_view prefix) {
  const auto all = base::path::components(p);
  const size_t skip = base::path::components(prefix).size();
  std::string out;
  for (size_t k = skip; k < all.size(); ++k) out = out.empty() ? std::string(all[k]) : base::path::join(out, all[k]);
  return out;
}

// The real place of the absolute `path`: its canonical form, or, while it
// does not exist, its nearest existing folder's followed by the rest; with
// the mount that folder lies on.
std::pair<std::string, uint64_t> real_location(const std::string& path) {
  std::string at = path;
  std::string rest;
  for (;;) {
    if (auto real = base::path::canonical(at)) {
      return {rest.empty() ? *real : base::path::join(*real, rest), mount_of(*real)};
    }
    const auto name = base::path::file_name(at);
    auto up = base::path::parent(at);
    if (!name || !up || up->empty()) return {path, 0};
    rest = rest.empty() ? *name : base::path::join(*name, rest);
    at = std::move(*up);
  }
}

// The home Trash as one reading found it.
struct HomeTrash {
  std::string path;  // home_trash_dir(); empty without a home
  std::optional<std::pair<uint64_t, uint64_t>> id;  // the folder at `path` (device, inode); none while missing
  std::vector<Comps> paths;  // its paths: as configured, its real one, and where every other mount shows it
  uint64_t fs_dev = 0;       // its file system's device, as the mount table gives it
  Comps fs_path;             // its folder in its own file system; empty when unknown
  uint64_t mount = 0;        // the mount it (or its nearest existing folder) lies on; 0 when unknown
};

std::optional<std::pair<uint64_t, uint64_t>> id_at(const std::string& path) {
  if (const auto found = examine(AT_FDCWD, path.c_str(), true)) return std::pair(found->dev, found->ino);
  return std::nullopt;
}

HomeTrash read_home_trash(const MountTable& table) {
  HomeTrash h;
  h.path = home_trash_dir();
  if (h.path.empty()) return h;
  h.id = id_at(h.path);
  const auto [real, mount] = real_location(h.path);
  h.paths.push_back(comps_of(h.path));
  if (!base::path::same(real, h.path)) h.paths.push_back(comps_of(real));
  h.mount = mount;
  const MountEntry* at = table.by_id(mount);
  if (at == nullptr || !base::path::starts_with(real, at->dir)) return h;
  const std::string fs_path = base::path::join(at->root, below(real, at->dir));
  h.fs_dev = at->dev;
  h.fs_path = comps_of(fs_path);
  // Every mount of that file system whose folder holds the Trash shows it.
  for (const auto& m : table.entries) {
    if (m.dev != h.fs_dev || !base::path::starts_with(fs_path, m.root) || !base::path::is_absolute(m.dir)) continue;
    Comps view = comps_of(base::path::join(m.dir, below(fs_path, m.root)));
    if (std::find(h.paths.begin(), h.paths.end(), view) == h.paths.end()) h.paths.push_back(std::move(view));
  }
  return h;
}

// One reading of where the Trash folders are, and what it was read from.
struct Known {
  std::shared_ptr<const MountTable> table;
  uint64_t made = 0;
  std::string env;  // HOME and XDG_DATA_HOME as they were
  HomeTrash home;
  bool have_home() const { return !home.path.empty() && home.mount != 0; }
};

std::string env_key() {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_DATA_HOME");
  return fmt::format("{}{}\n{}{}", home ? "=" : "", home ? home : "", xdg ? "=" : "", xdg ? xdg : "");
}

// The current reading: kept while the mount table, the home settings and
// the folder at the home Trash's path are those it was read with and no move
// made a Trash folder since.
std::shared_ptr<const Known> known() {
  struct Cache {
    std::mutex mu;
    std::shared_ptr<const Known> known;
  };
  static Cache& cache = *new Cache;
  auto table = current_mount_table();
  const std::string env = env_key();
  const uint64_t made = MADE().load();
  std::shared_ptr<const Known> held;
  {
    std::lock_guard lock(cache.mu);
    held = cache.known;
  }
  if (held && held->table->generation == table->generation && held->made == made && held->env == env &&
      (held->home.path.empty() || id_at(held->home.path) == held->home.id)) {
    return held;
  }
  auto fresh = std::make_shared<Known>();
  fresh->table = std::move(table);
  fresh->made = made;
  fresh->env = env;
  fresh->home = read_home_trash(*fresh->table);
  std::lock_guard lock(cache.mu);
  cache.known = fresh;
  return fresh;
}

// The folders that stand for what a mount shows: an overlay's layers, and a
// FUSE mount's source when it names a folder; each as given and, where that
// differs, as resolved.
std::vector<std::string> layers_of(const MountEntry& m) {
  std::vector<std::string> given = overlay_layers(m);
  const bool fuse = m.type == "fuse" || m.type == "fuseblk" || m.type.starts_with("fuse.");
  if (fuse && base::path::is_absolute(m.source)) given.push_back(m.source);
  std::vector<std::string> out;
  for (const auto& layer : given) {
    if (!base::path::is_absolute(layer)) continue;  // relative to a folder we cannot know
    out.push_back(base::path::normalize(layer));
    if (auto real = base::path::canonical(layer); real && !base::path::same(*real, layer)) out.push_back(*real);
  }
  return out;
}

// What the absolute, resolved `path`, which lies on the mount `mount_id`, is
// to the Trash folders: by its own path, by where its mount shows it in its
// file system, and through the layers of its mount.
TrashPlace place_in(const Known& k, std::string_view path, uint64_t mount_id) {
  TrashPlace out = judge(comps_of(path), k.home.paths);
  const MountEntry* m = k.table->by_id(mount_id);
  if (m == nullptr || !base::path::starts_with(path, m->dir)) return out;
  const std::string rel = below(path, m->dir);
  std::vector<Comps> in_fs;
  if (m->dev == k.home.fs_dev && !k.home.fs_path.empty()) in_fs.push_back(k.home.fs_path);
  out |= judge(comps_of(base::path::join(m->root, rel)), in_fs);
  for (const auto& layer : layers_of(*m)) out |= judge(comps_of(base::path::join(layer, rel)), k.home.paths);
  return out;
}

// What the top of the mount `m` is to the Trash folders.
TrashPlace mount_place_in(const Known& k, const MountEntry& m) { return place_in(k, m.dir, m.id); }

// True when no Trash may be made at the top of `m`: it is a Trash folder, in
// one, or shows one of them.
bool within_trash(const TrashPlace& p) { return p.folder || p.record || p.inside; }

// A Trash opened for one move: its folder and its "files" and "info"
// folders as descriptors (none reached through a link), and the folders made
// for it, so that a move that fails leaves none of them behind.
struct OpenTrash {
  base::UniqueFd trash;
  base::UniqueFd files;
  base::UniqueFd info;
  std::string files_dir;  // the path of "files", as recorded
  std::string info_dir;   // the path of "info" beside it
  std::string topdir;     // the mount's top for a volume's Trash; empty for the home Trash
  struct Made {
    base::UniqueFd holder;
    std::string name;
  };
  std::vector<Made> made;  // in the order made

  // Removes the folders made for this move, innermost first; one that is
  // not empty stays.
  void tidy() {
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::unlinkat(it->holder.get(), it->name.c_str(), AT_REMOVEDIR);
    made.clear();
  }
};

// Opens the folder `name` of `at` without following a link, making it with
// mode 0700 when it is missing and `make` is set. It must be a folder owned
// by the user. 0 or the errno.
int open_trash_folder(int at, const std::string& name, bool make, OpenTrash& t, base::UniqueFd& out) {
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT || !make) return errno;
    if (::mkdirat(at, name.c_str(), 0700) == 0) {
      t.made.push_back({dup_fd(at), name});
      MADE().fetch_add(1);
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  out = base::UniqueFd(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out) return errno == ELOOP ? ENOTDIR : errno;
  if (::fstat(out.get(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != ::getuid()) return EPERM;
  return 0;
}

int open_files_and_info(OpenTrash& t) {
  if (const int err = open_trash_folder(t.trash.get(), "files", true, t, t.files); err != 0) return err;
  return open_trash_folder(t.trash.get(), "info", true, t, t.info);
}

// The account's home Trash, made where missing. The folders that hold it are
// the user's own settings and may be links; the Trash and its "files" and
// "info" folders may not. 0 or the error code.
int64_t open_home_trash(OpenTrash& t) {
  const std::string data = data_home();
  if (data.empty()) return kNoHomeTrash;
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (ec) return ec.value();
  const base::UniqueFd base(::open(data.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) return errno;
  if (const int err = open_trash_folder(base.get(), "Trash", true, t, t.trash); err != 0) return err;
  if (const int err = open_files_and_info(t); err != 0) return err;
  t.files_dir = base::path::join(data, "Trash/files");
  t.info_dir = base::path::join(data, "Trash/info");
  return 0;
}

// True when `top` holds a shared ".Trash": a real folder (not a link) with
// the sticky bit.
bool has_shared_trash(int top) {
  struct stat st {};
  return ::fstatat(top, ".Trash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

// The Trash at the top of the mount `mount_id`, which holds the entry: the
// mount's own folder as the mount table gives it (never where the device
// number changes inside one mount, as at a btrfs subvolume, where no Trash
// reader looks). $topdir/.Trash/$uid when $topdir/.Trash is a real folder
// with the sticky bit, else $topdir/.Trash-$uid. Without a home, the system's
// own volume (top "/") has none of the user's: nothing is made there. No
// Trash is made in a Trash or below one, however the mount was made (a
// Trash, its "files" or a trashed folder bound elsewhere, an overlay made of
// one). 0 or the error code.
int64_t open_volume_trash(const Known& k, uint64_t mount_id, OpenTrash& t) {
  const MountEntry* m = k.table->by_id(mount_id);
  if (m == nullptr || !base::path::is_absolute(m->dir)) return EXDEV;
  if (!k.have_home() && base::path::components(m->dir).empty()) return kNoHomeTrash;
  if (within_trash(mount_place_in(k, *m))) return EXDEV;
  // The mount's folder must still be that mount's top (nothing mounted over it).
  const base::UniqueFd top = folder_nofollow(m->dir);
  const auto place = top ? mount_place(top.get()) : std::nullopt;
  if (!place || place->mount_id != m->id) return EXDEV;
  t.topdir = base::path::normalize(m->dir);
  const std::string uid = std::to_string(::getuid());
  if (has_shared_trash(top.get())) {
    const base::UniqueFd shared(::openat(top.get(), ".Trash", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (shared && open_trash_folder(shared.get(), uid, true, t, t.trash) == 0 && open_files_and_info(t) == 0) {
      t.files_dir = base::path::join(t.topdir, ".Trash/" + uid + "/files");
      t.info_dir = base::path::join(t.topdir, ".Trash/" + uid + "/info");
      return 0;
    }
    t.tidy();
  }
  const std::string own = ".Trash-" + uid;
  if (const int err = open_trash_folder(top.get(), own, true, t, t.trash); err != 0) return err;
  if (const int err = open_files_and_info(t); err != 0) return err;
  t.files_dir = base::path::join(t.topdir, own + "/files");
  t.info_dir = base::path::join(t.topdir, own + "/info");
  return 0;
}

// `real` relative to the mount's top `topdir`; none when it does not lie
// below it.
std::optional<std::string> below_top(const std::string& real, const std::string& topdir) {
  if (topdir == "/") return real.size() > 1 ? std::optional(real.substr(1)) : std::nullopt;
  if (!real.starts_with(topdir + "/") || real.size() == topdir.size() + 1) return std::nullopt;
  return real.substr(topdir.size() + 1);
}

// The original location as the Trash records it: the path as chosen; in a
// volume's Trash, relative to the top of the mount. None when the chosen
// path does not lie below that top.
std::optional<std::string> recorded_path(const std::string& chosen, const std::string& topdir) {
  if (topdir.empty()) return base::path::normalize(chosen);
  return below_top(real_chosen(chosen), topdir);
}

// The part of a name that an entry keeps in the Trash: room is left for the
// longest suffix the move adds and ".trashinfo" within NAME_MAX; the cut
// falls on a character boundary.
std::string trash_base_name(const std::string& name) {
  constexpr size_t kRoom = NAME_MAX - kInfoSuffix.size() - 1 - kRandomDigits;
  if (name.size() <= kRoom) return name;
  size_t cut = kRoom;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

std::string random_part() {
  unsigned char bytes[kRandomDigits / 2] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy to be had: a counter and the clock still differ per call.
    static std::atomic<uint64_t> counter{0};
    const uint64_t v = static_cast<uint64_t>(std::time(nullptr)) * 7919 + counter.fetch_add(1) + ::getpid();
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  std::string out;
  for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The n-th name tried for `base` (n from 1): the base, "base.2" ...
// "base.100", then "base." and random digits.
std::string candidate_name(const std::string& base, unsigned n) {
  if (n == 1) return base;
  if (n <= kCountedNames) return fmt::format("{}.{}", base, n);
  return base + "." + random_part();
}

// The bytes `du -B1` gives for the tree `name` of `dirfd`: the blocks
// allocated to it and to everything in it, folders included, links not
// followed, a file with several names counted once (to a depth of 256).
uint64_t allocated_bytes(int dirfd, const char* name, unsigned depth, std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !seen.emplace(st.st_dev, st.st_ino).second) return 0;
  uint64_t total = static_cast<uint64_t>(st.st_blocks) * 512;
  if (!S_ISDIR(st.st_mode) || depth >= 256) return total;
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return total;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return total;
  }
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    total += allocated_bytes(::dirfd(d), e->d_name, depth + 1, seen);
  }
  ::closedir(d);
  return total;
}

// One writer of "directorysizes" at a time in this process; the flock on the
// file keeps other processes out.
std::mutex& SIZES_LOCK() {
  static std::mutex& m = *new std::mutex;
  return m;
}

// The Trash's "directorysizes", open and locked (flock) while it is still
// the file of that name; invalid when the Trash keeps none.
base::UniqueFd lock_directory_sizes(int trash_fd) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    base::UniqueFd fd(::openat(trash_fd, "directorysizes", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fd;
    struct stat held {}, named {};
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return base::UniqueFd();
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return base::UniqueFd();
    }
    // A writer that held the lock before may have replaced the file.
    if (::fstatat(trash_fd, "directorysizes", &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return fd;
    }
  }
  return base::UniqueFd();
}

// Adds the folder `name`, just moved into `files`, to the Trash's
// "directorysizes" cache when the Trash keeps one: a line "size mtime
// name" (the size as `du -B1` gives it, the .trashinfo's modification time,
// the name percent-encoded), replacing a stale line of the same name. The
// file is read, changed and rewritten whole under a temporary name that is
// renamed into place, all under the lock.
void note_directory_size(const OpenTrash& t, const std::string& name) {
  struct stat info {};
  const std::string info_name = name + std::string(kInfoSuffix);
  if (::fstatat(t.info.get(), info_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  std::set<std::pair<dev_t, ino_t>> seen;
  const uint64_t size = allocated_bytes(t.files.get(), name.c_str(), 0, seen);

  std::lock_guard guard(SIZES_LOCK());
  const base::UniqueFd in = lock_directory_sizes(t.trash.get());
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || st.st_size > (64 << 20)) return;
  const auto old = base::file_io::read_fd(in.get());
  if (!old) return;
  const std::string encoded = percent_encoded(name);
  std::string text;
  std::string_view rest = *old;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t last = line.rfind(' ');
    if (line.empty() || (last != std::string_view::npos && line.substr(last + 1) == encoded)) continue;
    text.append(line).push_back('\n');
  }
  text += fmt::format("{} {} {}\n", size, info.st_mtim.tv_sec, encoded);
  // No writer of ours is between making its temporary file and renaming it
  // while we hold the lock: one of this name is a killed writer's.
  const std::string temp = fmt::format("directorysizes.{}.{}", ::getpid(), ::gettid());
  ::unlinkat(t.trash.get(), temp.c_str(), 0);
  const base::UniqueFd out(::openat(t.trash.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return;
  if (!base::file_io::write_all(out.get(), text).ok() ||
      ::renameat(t.trash.get(), temp.c_str(), t.trash.get(), "directorysizes") != 0) {
    ::unlinkat(t.trash.get(), temp.c_str(), 0);
  }
}

// Records are made unnamed where the file system allows (see claim_record).
std::atomic<bool>& UNNAMED_RECORDS() {
  static auto& allowed = *new std::atomic<bool>(true);
  return allowed;
}

// The identity of the open file `fd` (not an O_PATH one: the generation is
// asked of the file system through it).
std::optional<RecordId> record_id(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &stx) != 0) {
    return std::nullopt;
  }
  RecordId id{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, std::nullopt, std::nullopt};
  if ((stx.stx_mask & STATX_BTIME) != 0) {
    id.birth_ns = static_cast<int64_t>(stx.stx_btime.tv_sec) * 1000000000 + stx.stx_btime.tv_nsec;
  }
  // File systems write an int or a long here; the rest stays zero.
  long gen = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &gen) == 0) id.gen = static_cast<uint64_t>(static_cast<unsigned long>(gen));
  return id;
}

// A record that holds a name in "info": its identity.
struct Claimed {
  RecordId id;
};

// The record of one move under the name `info_name`, written whole, or the
// errno why not (EEXIST: the name is taken). Where the file system can, the
// record is first made as an unnamed file (O_TMPFILE) and linked under the
// name once whole, so it is never seen empty; when it also keeps birth
// times, `Made` is told before the link, so no instant passes in which a
// killed move leaves a record nobody was told of. Otherwise the name is
// created with O_EXCL, told at once, and then written.
int claim_record(const OpenTrash& t, const std::string& info_name, const std::string& contents,
                 const RecordNotes& notes, Claimed& out) {
  const auto tell = [&](RecordNote::Step step) {
    if (notes) notes({step, base::path::join(t.info_dir, info_name), out.id, contents});
  };
  if (UNNAMED_RECORDS().load()) {
    base::UniqueFd fd(::openat(t.info.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd && errno != EOPNOTSUPP && errno != EISDIR) return errno;
    if (fd) {
      if (const auto w = base::file_io::write_all(fd.get(), contents); !w.ok()) return errno != 0 ? errno : EIO;
      const auto id = record_id(fd.get());
      if (!id) return errno;
      out.id = *id;
      // A birth time or a generation tells this file from any made later
      // under the same inode number, so it can be told before it has its name.
      const bool early = id->distinct();
      if (early) tell(RecordNote::Step::Made);
      const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
      int err = base::fault_points::reach("trash.claimed") ? EIO : 0;
      if (err == 0 && ::linkat(AT_FDCWD, proc.c_str(), t.info.get(), info_name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        // Without /proc, by the descriptor itself, where that is allowed.
        err =
            errno == ENOENT && ::linkat(fd.get(), "", t.info.get(), info_name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
      }
      if (err != 0 && early) tell(RecordNote::Step::Dropped);
      if (err == 0) {
        if (!early) tell(RecordNote::Step::Made);
        return 0;
      }
      // Not linkable here (no /proc and no right to link by descriptor): by name.
      if (err != ENOENT) return err;
    }
  }
  base::UniqueFd fd(
      ::openat(t.info.get(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  const auto id = record_id(fd.get());
  if (!id) {
    const int err = errno;
    ::unlinkat(t.info.get(), info_name.c_str(), 0);
    return err;
  }
  out.id = *id;
  tell(RecordNote::Step::Made);
  const bool fail_write = base::fault_points::reach("trash.claimed");
  if (const auto written =
          fail_write ? Result<void>(Err{"fault injected"}) : base::file_io::write_all(fd.get(), contents);
      !written.ok()) {
    const int err = !fail_write && errno != 0 ? errno : EIO;
    ::unlinkat(t.info.get(), info_name.c_str(), 0);
    tell(RecordNote::Step::Dropped);
    return err;
  }
  return 0;
}

// The hidden name in "info" under which a record is set aside just before
// it is removed: not a ".trashinfo" name, so no Trash reader lists it, and
// the same for every tidy of that record name (FNV-1a of the name), so a
// tidy killed in between is finished by the next.
std::string aside_name(std::string_view record_name) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : record_name) h = (h ^ c) * 1099511628211ull;
  return fmt::format(".quorsel-tidy-{:016x}", h);
}

// Whether the open file `fd` is the record a move told of (see
// remove_record_if): Removed when it is shown to be (nothing is removed
// here), else why not.
RecordTidy judge_record(int fd, const RecordId& id, const std::optional<std::string>& content) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return RecordTidy::Failed;
  if (!S_ISREG(st.st_mode)) return RecordTidy::NotOurs;
  const auto found = record_id(fd);
  if (!found) return RecordTidy::Failed;
  if (found->ino != id.ino || (id.birth_ns && found->birth_ns != id.birth_ns) || (id.gen && found->gen != id.gen)) {
    return RecordTidy::NotOurs;
  }
  // A removable volume mounted again may come back under another device
  // number, its inode numbers kept: there only the whole of the bytes told
  // (the original path and the second of the move) shows the file is ours.
  const bool same_device = found->dev == id.dev;
  if (!content) return same_device && id.distinct() ? RecordTidy::Removed : RecordTidy::Unproven;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > content->size()) return RecordTidy::NotOurs;
  // One byte more than told is asked for: a file that grew is another's.
  std::string bytes(content->size() + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return RecordTidy::Failed;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  if (bytes == *content) return RecordTidy::Removed;
  // A move killed while writing its record by name left a first part of it;
  // only an identity that no later file can have tells that part is ours.
  const bool first_part = bytes.size() < content->size() && content->compare(0, bytes.size(), bytes) == 0;
  return first_part && same_device && id.distinct() ? RecordTidy::Removed : RecordTidy::NotOurs;
}

// Puts the file set aside as `aside` back under `name`, never replacing
// anything; false (with a WARN line) when it cannot go back.
bool put_aside_back(int info, const std::string& aside, const std::string& name) {
  if (::renameat2(info, aside.c_str(), info, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  base::logger::warnf("[trash] 整理废纸篓记录时移开的文件无法放回原名 {}，保留为 {}", base::path::text(name),
                      base::path::text(aside));
  return false;
}

// A file set aside for the record `name` by a tidy killed before it ended:
// removed when it is the record told (Removed), else put back under its name
// (none: go on with whatever holds the name now; Failed when it cannot go
// back). None when nothing is set aside.
std::optional<RecordTidy> finish_set_aside(int info, const std::string& aside, const std::string& name,
                                           const RecordId& id, const std::optional<std::string>& content) {
  const base::UniqueFd held(::openat(info, aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!held) return errno == ENOENT ? std::nullopt : std::optional(RecordTidy::Failed);
  if (judge_record(held.get(), id, content) == RecordTidy::Removed) {
    // Nothing but a tidy of this record name uses the hidden name.
    return ::unlinkat(info, aside.c_str(), 0) == 0 ? RecordTidy::Removed : RecordTidy::Failed;
  }
  if (!put_aside_back(info, aside, name)) return RecordTidy::Failed;
  return std::nullopt;
}

// Puts the entry `name` of `files` back where it came from and drops its
// record; false with a WARN line when it cannot go back (it then stays in
// the Trash, recorded under the chosen path).
bool put_back(const TrashTarget& target, OpenTrash& t, const std::string& name) {
  if (::renameat2(t.files.get(), name.c_str(), target.parent_fd, target.name.c_str(), RENAME_NOREPLACE) == 0) {
    ::unlinkat(t.info.get(), (name + std::string(kInfoSuffix)).c_str(), 0);
    return true;
  }
  base::logger::warnf("[trash] 移入废纸篓的条目已不是所选条目，且无法移回，留在废纸篓: {}",
                      base::path::text(base::path::join(t.files_dir, name)));
  return false;
}

// Moves the entry into the open Trash `t`: claims a name free in "files" by
// giving its .trashinfo that name in "info" without replacing anything
// (claim_record), then renames the entry there
// without replacing anything; a failed rename removes the record again. The
// entry's folder must sit at the chosen path just before the rename and just
// after it, and the entry must be the one expected; otherwise it goes back.
// `target.notes` hears of each record. 0 or the error code; `out` names the
// entry in the Trash.
int64_t move_into(const TrashTarget& target, OpenTrash& t, Trashed& out) {
  const auto recorded = recorded_path(target.path, t.topdir);
  if (!recorded) return kFolderMoved;
  const std::string contents =
      fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", percent_encoded(*recorded), local_time_now());
  const std::string base = trash_base_name(target.name);
  for (unsigned n = 1; n <= kCountedNames + kRandomTries; ++n) {
    const std::string candidate = candidate_name(base, n);
    const std::string info_name = candidate + std::string(kInfoSuffix);
    struct stat st {};
    if (::fstatat(t.files.get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    Claimed rec;
    if (const int err = claim_record(t, info_name, contents, target.notes, rec); err != 0) {
      if (err == EEXIST) continue;
      return err;
    }
    const auto tell = [&](RecordNote::Step step) {
      if (target.notes) target.notes({step, base::path::join(t.info_dir, info_name), rec.id, contents});
    };
    const auto drop = [&] {
      ::unlinkat(t.info.get(), info_name.c_str(), 0);
      tell(RecordNote::Step::Dropped);
    };
    if (base::fault_points::reach("trash.recorded") || !folder_in_place(target)) {
      drop();
      return kFolderMoved;
    }
    if (::renameat2(target.parent_fd, target.name.c_str(), t.files.get(), candidate.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      drop();
      if (err == EEXIST) continue;
      return err;
    }
    const bool examined = ::fstatat(t.files.get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool replaced =
        target.identity && !(examined && std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino) == *target.identity);
    if (replaced || !folder_in_place(target)) {
      tell(put_back(target, t, candidate) ? RecordNote::Step::Dropped : RecordNote::Step::Moved);
      return replaced ? kEntryReplaced : kFolderMoved;
    }
    tell(RecordNote::Step::Moved);
    if (examined && S_ISDIR(st.st_mode)) note_directory_size(t, candidate);
    out = {true, candidate, t.files_dir, 0};
    return 0;
  }
  return EEXIST;
}

std::optional<int64_t> system_move(const TrashTarget& target, Trashed& out) {
  const auto entry_place = mount_place(target.parent_fd);
  if (!entry_place) return EXDEV;
  const auto k = known();
  int64_t err = 0;
  // The home Trash takes what lies on its own mount; the device number may
  // differ (a btrfs subvolume), and then the rename says why it cannot.
  if (k->have_home() && entry_place->mount_id == k->home.mount) {
    OpenTrash home;
    err = open_home_trash(home);
    if (err == 0) err = move_into(target, home, out);
  } else {
    // Another volume: its own Trash, never a copy across volumes. Without a
    // home, the system's own volume has no Trash of the user's either.
    OpenTrash volume;
    err = open_volume_trash(*k, entry_place->mount_id, volume);
    if (err == 0) err = move_into(target, volume, out);
    if (err != 0) volume.tidy();
  }
  return err == 0 ? std::nullopt : std::optional<int64_t>(err);
}

// What the waiter and the recycle request share; it lives as long as the
// last of them, so a late answer never writes into freed memory.
struct RecycleState {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<bool> moved;
  std::optional<int64_t> error;
  bool abandoned = false;  // the waiter gave up
};

// The cause of a refused move as the log line gives it.
std::string cause_for_log(int64_t code) {
  switch (code) {
    case kEntryReplaced:
      return "条目已不是所选条目";
    case kFolderMoved:
      return "所在目录已不在所选路径上";
    case kNoHomeTrash:
      return "没有可用的主目录";
    default: {
      const std::string text = error_text(code);
      return text.empty() ? fmt::format("错误码 {}", code) : text;
    }
  }
}

}  // namespace

std::string percent_encoded(std::string_view p) {
  std::string out;
  for (const unsigned char c : p) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string error_text(int64_t code) {
  if (code <= 0 || code > INT_MAX) return {};
  return std::system_category().message(static_cast<int>(code));
}

const TrashBackend& system_backend() {
  static const TrashBackend& SYSTEM = *new TrashBackend{system_move, nullptr};
  return SYSTEM;
}

std::string home_trash_dir() {
  const std::string data = data_home();
  return data.empty() ? std::string() : base::path::join(data, "Trash");
}

std::string home_trash_files_dir() {
  const std::string trash = home_trash_dir();
  return trash.empty() ? std::string() : base::path::join(trash, "files");
}

TrashPlace trash_place(std::string_view path, bool resolved) {
  const auto k = known();
  if (!resolved) return judge(comps_of(path), k->home.paths);
  return place_in(*k, path, mount_of(path));
}

std::optional<TrashPlace> trash_place_at(int dirfd, const std::string& name) {
  const auto folder = fd_path(dirfd);
  if (!folder) return std::nullopt;
  auto found = examine(dirfd, name.c_str(), false);
  if (!found) found = examine(dirfd, "", false);
  return place_in(*known(), name.empty() ? *folder : base::path::join(*folder, name), found ? found->mount : 0);
}

bool trash_in_mounts_at_or_below(std::string_view folder) {
  const auto k = known();
  return std::any_of(k->table->entries.begin(), k->table->entries.end(), [&](const MountEntry& m) {
    return !m.dir.empty() && base::path::starts_with(m.dir, folder) && mount_place_in(*k, m).any();
  });
}

std::string files_dir_for(std::string_view p) {
  if (!base::path::is_absolute(p) || p.find('\0') != std::string_view::npos) return {};
  // The entry's folder, or the nearest one above it that exists.
  const auto folder = base::path::parent(p);
  if (!folder || folder->empty()) return {};
  const uint64_t mount = mount_of(*folder);
  const auto k = known();
  if (k->have_home() && mount == k->home.mount) return base::path::join(k->home.path, "files");
  const MountEntry* m = k->table->by_id(mount);
  if (m == nullptr || !base::path::is_absolute(m->dir) || within_trash(mount_place_in(*k, *m)) ||
      (!k->have_home() && base::path::components(m->dir).empty())) {
    return {};
  }
  const base::UniqueFd top = folder_nofollow(m->dir);
  if (!top) return {};
  const std::string uid = std::to_string(::getuid());
  return base::path::join(m->dir, has_shared_trash(top.get()) ? ".Trash/" + uid + "/files" : ".Trash-" + uid + "/files");
}

RecordTidy remove_record_if(std::string_view record, const RecordId& id, const std::optional<std::string>& content) {
  const auto name = base::path::file_name(record);
  const auto info_dir = base::path::parent(record);
  const auto trash_dir = info_dir ? base::path::parent(*info_dir) : std::nullopt;
  if (!name || name->size() <= kInfoSuffix.size() || !name->ends_with(kInfoSuffix) || !trash_dir ||
      trash_dir->empty() || base::path::file_name(*info_dir) != "info" || record.find('\0') != std::string_view::npos) {
    return RecordTidy::NotOurs;
  }
  // The Trash's own folder may lie below the user's links (as for the move);
  // its "info" and "files" may not be links. Without them the Trash is not
  // there (its volume is not mounted): nothing can be told yet.
  const auto missing = [](int err) { return err == ENOENT || err == ENOTDIR; };
  const base::UniqueFd trash(::open(trash_dir->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!trash) return missing(errno) ? RecordTidy::Absent : RecordTidy::Failed;
  const base::UniqueFd info(::openat(trash.get(), "info", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!info) return missing(errno) ? RecordTidy::Absent : RecordTidy::Failed;
  const std::string aside = aside_name(*name);
  if (const auto left = finish_set_aside(info.get(), aside, *name, id, content)) return *left;

  const std::string entry = name->substr(0, name->size() - kInfoSuffix.size());
  const base::UniqueFd files(::openat(trash.get(), "files", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (files) {
    struct stat st {};
    if (::fstatat(files.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return RecordTidy::EntryThere;
    if (errno != ENOENT) return RecordTidy::Failed;
  } else if (errno != ENOENT) {
    return RecordTidy::Failed;
  }
  const base::UniqueFd held(
      ::openat(info.get(), name->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!held) {
    if (errno == ENOENT) return RecordTidy::Gone;
    return errno == ELOOP || errno == ENXIO ? RecordTidy::NotOurs : RecordTidy::Failed;
  }
  const RecordTidy judged = judge_record(held.get(), id, content);
  if (judged != RecordTidy::Removed) return judged;
  base::fault_points::reach("trash.record.judged");
  // The name is set aside, whatever it holds by now, and what it held is
  // looked at again: only the file read above, which the open descriptor
  // keeps from being replaced under its inode number, is removed.
  if (::renameat2(info.get(), name->c_str(), info.get(), aside.c_str(), RENAME_NOREPLACE) != 0) {
    return errno == ENOENT ? RecordTidy::Gone : RecordTidy::Failed;
  }
  base::fault_points::reach("trash.record.aside");
  struct stat was {}, now {};
  if (::fstat(held.get(), &was) == 0 && ::fstatat(info.get(), aside.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      was.st_dev == now.st_dev && was.st_ino == now.st_ino) {
    return ::unlinkat(info.get(), aside.c_str(), 0) == 0 ? RecordTidy::Removed : RecordTidy::Failed;
  }
  return put_aside_back(info.get(), aside, *name) ? RecordTidy::NotOurs : RecordTidy::Failed;
}

void set_unnamed_records(bool allowed) { UNNAMED_RECORDS().store(allowed); }

bool is_main_thread() { return ::gettid() == ::getpid(); }

Trashed move_to_trash(const TrashTarget& target, std::chrono::milliseconds wait, const TrashBackend& backend) {
  if (target.name.empty() || target.name.find('\0') != std::string::npos || target.name.find('/') != std::string::npos ||
      target.name == "." || target.name == "..") {
    return {false, {}, {}, EINVAL};
  }
  struct stat st {};
  if (::fstatat(target.parent_fd, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {false, {}, {}, ENOENT};
  const std::string& p = target.path;
  const std::string shown = base::path::text(p);

  struct statvfs vfs {};
  if (::fstatvfs(target.parent_fd, &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) {
    base::logger::warnf("目标位于只读卷，跳过废纸篓（不触发系统对话框）: {}", shown);
    return {false, {}, {}, EROFS};
  }

  Trashed trashed;
  const std::optional<int64_t> refused = backend.move(target, trashed);
  if (!refused) {
    trashed.moved = true;
    trashed.error = 0;
    return trashed;
  }
  if (!backend.recycle) {
    base::logger::warnf("[trash] 移入废纸篓失败（{}）: {}", cause_for_log(*refused), shown);
    return {false, {}, {}, *refused};
  }
  base::logger::warnf("[trash] NSFileManager 静默回收失败（错误码 {}），改走系统授权回收: {}", *refused, shown);

  if (is_main_thread()) {
    base::logger::warn("[trash] 系统授权回收不能在主线程发起/等待，已保留文件");
    return {false, {}, {}, *refused};
  }

  auto state = std::make_shared<RecycleState>();
  backend.recycle(p, [state, shown](std::optional<int64_t> error) {
    {
      std::lock_guard lock(state->mutex);
      if (state->moved) return;
      if (error) base::logger::warnf("[trash] 系统授权回收未完成（错误码 {}，多为用户取消/拒绝授权）: {}", *error, shown);
      if (state->abandoned) {
        base::logger::warnf("[trash] 等待超时后才收到系统授权回收结果（{}）: {}", error ? "未完成" : "已移入废纸篓", shown);
      }
      state->moved = !error;
      state->error = error;
    }
    state->answered.notify_all();
  });

  std::unique_lock lock(state->mutex);
  if (!state->answered.wait_for(lock, wait, [&] { return state->moved.has_value(); })) {
    state->abandoned = true;
    lock.unlock();
    base::logger::warnf("[trash] 等待系统授权回收超时（{}s），保留文件: {}",
                        std::chrono::duration_cast<std::chrono::seconds>(wait).count(), shown);
    return {false, {}, {}, ETIMEDOUT};
  }
  // The recycle does not say where the entry went.
  return {*state->moved, {}, {}, *state->moved ? 0 : state->error.value_or(*refused)};
}

}  // namespace quorsel::core::platform::trash
