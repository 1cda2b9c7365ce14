#include "core/platform/trash.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/base/file_io.hpp"
#include "core/base/home.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/unique_fd.hpp"
#include "core/platform/mounts.hpp"
#include "core/platform/platform.hpp"

namespace quorsel::core::platform::trash {
namespace {

// The folder the home Trash lies in: $XDG_DATA_HOME when it is absolute
// (a relative one is ignored), else .local/share in HOME, or in the
// account's home when HOME is unset or not absolute. Empty when no absolute
// folder results.
std::string data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && base::path::is_absolute(xdg)) return base::path::normalize(xdg);
  const char* home = std::getenv("HOME");
  const std::string base = home != nullptr && base::path::is_absolute(home) ? std::string(home) : base::home::real_home_dir();
  return base::path::is_absolute(base) ? base::path::join(base::path::normalize(base), ".local/share") : std::string();
}

std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  char buf[32] = "";
  if (::localtime_r(&now, &tm) != nullptr) std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

base::UniqueFd dup_fd(int fd) { return base::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// A Trash opened for one move: its folder and its "files" and "info"
// folders as descriptors (none reached through a link), and the folders made
// for it, so that a move that fails leaves none of them behind.
struct OpenTrash {
  base::UniqueFd trash;
  base::UniqueFd files;
  base::UniqueFd info;
  std::string files_dir;  // the path of "files", as recorded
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
// "info" folders may not. 0 or the errno.
int open_home_trash(OpenTrash& t) {
  const std::string data = data_home();
  if (data.empty()) return ENOENT;
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (ec) return ec.value();
  const base::UniqueFd base(::open(data.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) return errno;
  if (const int err = open_trash_folder(base.get(), "Trash", true, t, t.trash); err != 0) return err;
  if (const int err = open_files_and_info(t); err != 0) return err;
  t.files_dir = base::path::join(data, "Trash/files");
  return 0;
}

// The top folder of the mount that holds the folder `fd`: climbs through
// ".." while the mount stays the same.
base::UniqueFd mount_top(int fd) {
  const auto place = mount_place(fd);
  if (!place) return base::UniqueFd();
  base::UniqueFd cur = dup_fd(fd);
  for (unsigned depth = 0; cur && depth < 4096; ++depth) {
    base::UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up) return base::UniqueFd();
    struct stat a {}, b {};
    if (::fstat(cur.get(), &a) != 0 || ::fstat(up.get(), &b) != 0) return base::UniqueFd();
    if ((a.st_dev == b.st_dev && a.st_ino == b.st_ino) || mount_place(up.get()) != place) return cur;
    cur = std::move(up);
  }
  return base::UniqueFd();
}

// The Trash at the top of the mount holding `parent_fd`: $topdir/.Trash/$uid
// when $topdir/.Trash is a real folder with the sticky bit, else
// $topdir/.Trash-$uid. 0 or the errno.
int open_volume_trash(int parent_fd, OpenTrash& t) {
  const base::UniqueFd top = mount_top(parent_fd);
  if (!top) return EXDEV;
  const auto top_path = fd_path(top.get());
  if (!top_path) return EXDEV;
  t.topdir = *top_path;
  const std::string uid = std::to_string(::getuid());
  struct stat st {};
  if (::fstatat(top.get(), ".Trash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      (st.st_mode & S_ISVTX) != 0) {
    const base::UniqueFd shared(::openat(top.get(), ".Trash", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (shared && open_trash_folder(shared.get(), uid, true, t, t.trash) == 0 && open_files_and_info(t) == 0) {
      t.files_dir = base::path::join(t.topdir, ".Trash/" + uid + "/files");
      return 0;
    }
    t.tidy();
  }
  const std::string own = ".Trash-" + uid;
  if (const int err = open_trash_folder(top.get(), own, true, t, t.trash); err != 0) return err;
  if (const int err = open_files_and_info(t); err != 0) return err;
  t.files_dir = base::path::join(t.topdir, own + "/files");
  return 0;
}

// The original location as the Trash records it: the chosen path in the
// home Trash; in a volume's Trash, the entry's path relative to the top of
// the mount. None when the entry's folder cannot be placed below that top.
std::optional<std::string> recorded_path(const TrashTarget& target, const OpenTrash& t) {
  if (t.topdir.empty()) return base::path::normalize(target.path);
  const auto folder = fd_path(target.parent_fd);
  if (!folder) return std::nullopt;
  const std::string entry = base::path::join(*folder, target.name);
  if (t.topdir == "/") return entry.substr(1);
  if (!entry.starts_with(t.topdir + "/")) return std::nullopt;
  return entry.substr(t.topdir.size() + 1);
}

// A name for the Trash that leaves room for ".trashinfo" within NAME_MAX,
// cut at a character boundary.
std::string trash_base_name(const std::string& name) {
  constexpr size_t kRoom = NAME_MAX - std::string_view(".trashinfo").size() - std::string_view(".1000").size();
  if (name.size() <= kRoom) return name;
  size_t cut = kRoom;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

// The bytes held by the tree `name` of `dirfd`: the length of each entry,
// folders walked without following links (to a depth of 256).
uint64_t tree_bytes(int dirfd, const char* name, unsigned depth) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISDIR(st.st_mode) || depth >= 256) return static_cast<uint64_t>(st.st_size);
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return 0;
  }
  uint64_t total = 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    total += tree_bytes(::dirfd(d), e->d_name, depth + 1);
  }
  ::closedir(d);
  return total;
}

// Adds the folder `name`, just moved into `files`, to the Trash's
// "directorysizes" cache when the Trash keeps one: a line "size mtime
// name" (the .trashinfo's modification time, the name percent-encoded),
// replacing a stale line of the same name. The file is rewritten whole under
// a temporary name and renamed into place.
void note_directory_size(const OpenTrash& t, const std::string& name) {
  struct stat st {};
  if (::fstatat(t.trash.get(), "directorysizes", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  struct stat info {};
  const std::string info_name = name + ".trashinfo";
  if (::fstatat(t.info.get(), info_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  const base::UniqueFd in(::openat(t.trash.get(), "directorysizes", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (64 << 20)) return;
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
  text += fmt::format("{} {} {}\n", tree_bytes(t.files.get(), name.c_str(), 0), info.st_mtim.tv_sec, encoded);
  const std::string temp = fmt::format("directorysizes.{}.{}", ::getpid(), ::gettid());
  const base::UniqueFd out(::openat(t.trash.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return;
  if (!base::file_io::write_all(out.get(), text).ok() ||
      ::renameat(t.trash.get(), temp.c_str(), t.trash.get(), "directorysizes") != 0) {
    ::unlinkat(t.trash.get(), temp.c_str(), 0);
  }
}

// Moves the entry into the open Trash `t`: claims a name free in "files" by
// creating its .trashinfo exclusively in "info", then renames the entry
// there without replacing anything; a failed rename removes the .trashinfo
// again. An entry whose identity turns out other than expected goes back.
// 0 or the errno; `out` names the entry in the Trash.
int move_into(const TrashTarget& target, OpenTrash& t, Trashed& out) {
  const auto recorded = recorded_path(target, t);
  if (!recorded) return EXDEV;
  const std::string contents =
      fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", percent_encoded(*recorded), local_time_now());
  const std::string base = trash_base_name(target.name);
  for (unsigned n = 1; n <= 1000; ++n) {
    const std::string candidate = n == 1 ? base : fmt::format("{}.{}", base, n);
    const std::string info_name = candidate + ".trashinfo";
    struct stat st {};
    if (::fstatat(t.files.get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    const base::UniqueFd fd(
        ::openat(t.info.get(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return errno;
    }
    if (const auto written = base::file_io::write_all(fd.get(), contents); !written.ok()) {
      ::unlinkat(t.info.get(), info_name.c_str(), 0);
      return EIO;
    }
    if (::renameat2(target.parent_fd, target.name.c_str(), t.files.get(), candidate.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      ::unlinkat(t.info.get(), info_name.c_str(), 0);
      if (err == EEXIST) continue;
      return err;
    }
    const bool examined = ::fstatat(t.files.get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (target.identity) {
      const bool same = examined && std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino) == *target.identity;
      if (!same) {
        if (::renameat2(t.files.get(), candidate.c_str(), target.parent_fd, target.name.c_str(), RENAME_NOREPLACE) ==
            0) {
          ::unlinkat(t.info.get(), info_name.c_str(), 0);
        } else {
          base::logger::warnf("[trash] 移入废纸篓的条目已不是所选条目，且无法移回，留在废纸篓: {}",
                        base::path::text(base::path::join(t.files_dir, candidate)));
        }
        return ESTALE;
      }
    }
    if (examined && S_ISDIR(st.st_mode)) note_directory_size(t, candidate);
    out = {true, candidate, t.files_dir};
    return 0;
  }
  return EEXIST;
}

std::optional<int64_t> system_move(const TrashTarget& target, Trashed& out) {
  OpenTrash home;
  if (const int err = open_home_trash(home); err != 0) return err;
  const auto entry_place = mount_place(target.parent_fd);
  if (!entry_place) return EXDEV;
  int err = 0;
  if (mount_place(home.files.get()) == entry_place) {
    err = move_into(target, home, out);
  } else {
    // Another volume: its own Trash, never a copy across volumes.
    OpenTrash volume;
    err = open_volume_trash(target.parent_fd, volume);
    if (err == 0) err = move_into(target, volume, out);
    if (err != 0) volume.tidy();
  }
  return err == 0 ? std::nullopt : std::optional<int64_t>(err);
}

// No second route exists here: the request fails as soon as it is made.
void system_recycle(const std::string&, const RecycleDone& done) { done(static_cast<int64_t>(ENOSYS)); }

// What the waiter and the recycle request share; it lives as long as the
// last of them, so a late answer never writes into freed memory.
struct RecycleState {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<bool> moved;
  bool abandoned = false;  // the waiter gave up
};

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

const TrashBackend& system_backend() {
  static const TrashBackend& SYSTEM = *new TrashBackend{system_move, system_recycle};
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

bool is_main_thread() { return ::gettid() == ::getpid(); }

Trashed move_to_trash(const TrashTarget& target, std::chrono::milliseconds wait, const TrashBackend& backend) {
  if (target.name.empty() || target.name.find('\0') != std::string::npos || target.name.find('/') != std::string::npos ||
      target.name == "." || target.name == "..") {
    return {};
  }
  struct stat st {};
  if (::fstatat(target.parent_fd, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  const std::string& p = target.path;
  const std::string shown = base::path::text(p);

  struct statvfs vfs {};
  if (::fstatvfs(target.parent_fd, &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) {
    base::logger::warnf("目标位于只读卷，跳过废纸篓（不触发系统对话框）: {}", shown);
    return {};
  }

  Trashed trashed;
  const std::optional<int64_t> refused = backend.move(target, trashed);
  if (!refused) {
    trashed.moved = true;
    return trashed;
  }
  base::logger::warnf("[trash] NSFileManager 静默回收失败（错误码 {}），改走系统授权回收: {}", *refused, shown);

  if (is_main_thread()) {
    base::logger::warn("[trash] 系统授权回收不能在主线程发起/等待，已保留文件");
    return {};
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
    }
    state->answered.notify_all();
  });

  std::unique_lock lock(state->mutex);
  if (!state->answered.wait_for(lock, wait, [&] { return state->moved.has_value(); })) {
    state->abandoned = true;
    lock.unlock();
    base::logger::warnf("[trash] 等待系统授权回收超时（{}s），保留文件: {}",
                  std::chrono::duration_cast<std::chrono::seconds>(wait).count(), shown);
    return {};
  }
  return {*state->moved, {}, {}};  // the recycle does not say where the entry went
}

}  // namespace quorsel::core::platform::trash
