#include "core/deletion/tree_remove.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <span>
#include <vector>

#include "core/base/fault_points.hpp"
#include "core/base/unique_fd.hpp"
#include "core/engine/bulkdir.hpp"
#include "core/platform/mount_points.hpp"
#include "core/platform/mounts.hpp"

namespace quorsel::core::deletion {

void RemoveErrors::add(int err) {
  switch (err) {
    case EPERM: not_permitted = true; break;
    case EACCES: denied = true; break;
    case EBUSY: busy = true; break;
    case EROFS: read_only = true; break;
    default: other = true; break;
  }
}

namespace {

namespace bulk = engine::bulkdir::imp_bulk;

constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Levels whose descriptors stay open while deeper ones are walked.
constexpr size_t kHeldLevels = 64;

// One folder of the walk.
struct Level {
  base::UniqueFd fd;  // closed while deeper levels hold the window; reopened on the way up
  std::string name;  // in its parent
  size_t up_len = 0;  // the length of the walk's path without this level's name
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::string subfolders;  // still to visit, each name followed by a NUL
  size_t next = 0;         // offset of the next one
  bool listed = false;
  bool opened_up = false;  // the owner's permissions were added (or that was tried)
};

// What the walk does to the tree: remove it, or give its owner access.
enum class Action { Remove, Repair };

class MountBoundWalk {
 public:
  MountBoundWalk(int top, bool fix, Action action = Action::Remove) : top_(top), fix_(fix), repair_(action == Action::Repair) {}

  RemoveErrors run(const std::string& name) {
    // What is not a folder mostly goes with one unlinkat, never examined:
    // it reaches into no other file system (a folder, mounted on or not,
    // answers EISDIR, a file mounted on EBUSY). Anything else is looked at
    // below.
    if (!repair_ && (::unlinkat(top_, name.c_str(), 0) == 0 || errno == ENOENT)) return errs_;
    // The mount points at the entry and below it, from the mount table: the
    // walk knows each by its path and never opens, lists or stats one (its
    // server may not answer). A removal leaves each alone and counts it as
    // busy, as a folder found on another mount; a repair, which works on the
    // entry's own mount, leaves alone those below the entry.
    mounts_ = platform::MountPointsWithin::of_entry(top_, name);
    path_ = mounts_.top();
    if (!repair_ && mounts_.holds(path_)) {
      errs_.busy = true;
      return errs_;
    }
    struct stat st {};
    if (::fstatat(top_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) errs_.add(errno);
      return errs_;
    }
    if (!S_ISDIR(st.st_mode) && !repair_) {
      unlink_in(nullptr, top_, name.c_str());
      return errs_;
    }
    // A removal stays on the mount of the folder holding the entry; a repair
    // on the mount of the entry itself.
    const base::UniqueFd pin(repair_ ? ::openat(top_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1);
    const auto place = platform::mount_place(repair_ ? pin.get() : top_);
    if (!place) {
      errs_.other = true;
      return errs_;
    }
    place_ = *place;
    if (!S_ISDIR(st.st_mode)) {
      repair_at(top_, name.c_str());
      return errs_;
    }
    enter(top_, name);
    while (!levels_.empty() && !stopped_) {
      const size_t i = levels_.size() - 1;
      if (!levels_[i].listed) {
        levels_[i].listed = true;
        list(levels_[i]);
        continue;
      }
      if (levels_[i].next < levels_[i].subfolders.size()) {
        const std::string child(levels_[i].subfolders.c_str() + levels_[i].next);
        levels_[i].next += child.size() + 1;
        enter(levels_[i].fd.get(), child);
        continue;
      }
      leave();
    }
    return errs_;
  }

 private:
  // Enters folder `name` of `at` when it lies on the walk's mount.
  void enter(int at, const std::string& name) {
    Level* parent = levels_.empty() ? nullptr : &levels_.back();
    int err = 0;
    base::UniqueFd fd = repair_ ? open_repaired(at, name, err) : base::UniqueFd(::openat(at, name.c_str(), kDirOpen));
    if (!repair_) err = fd ? 0 : errno;
    if (err == EACCES && fix_ && open_up_at(at, name)) {
      fd.reset(::openat(at, name.c_str(), kDirOpen));
      err = fd ? 0 : errno;
    }
    if (!fd) {
      if (err == ENOTDIR || err == ELOOP) {
        other_entry(parent, at, name.c_str());  // no longer a folder: a link or file is taken as itself
      } else if (err != ENOENT && err != 0) {
        errs_.add(err);
      }
      return;
    }
    uint64_t ino = 0;
    const auto here = platform::mount_place(fd.get(), &ino);
    if (!here || *here != place_) {
      errs_.busy = true;  // another mount: nothing in it is touched
      return;
    }
    Level level;
    level.fd = std::move(fd);
    level.name = name;
    level.up_len = path_.size();
    if (!mounts_.empty() && !levels_.empty()) path_ = child_path(name);  // the first level's is the entry's
    level.dev = here->dev;
    level.ino = ino;
    levels_.push_back(std::move(level));
    if (levels_.size() > kHeldLevels) levels_[levels_.size() - 1 - kHeldLevels].fd.reset();
  }

  // Removes what is not a folder right away; folders are kept for later.
  void list(Level& level) {
    if (buf_.empty()) buf_.resize(1 << 16);
    const int fd = level.fd.get();
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd, buf_.data(), buf_.size());
      if (n < 0) {
        errs_.add(errno);
        break;
      }
      if (n == 0) break;
      const auto bad = bulk::for_each_record(
          std::span<const char>(buf_.data(), static_cast<size_t>(n)), [&](const bulk::RawEntry& e) {
            if (e.name == "." || e.name == "..") return;
            if (!mounts_.empty() && mounts_.holds(child_path(e.name))) {
              errs_.busy = true;  // a mount: nothing in it is touched
              return;
            }
            uint32_t type = e.objtype;
            if (type == bulk::kUnknown) {
              struct stat st {};
              if (::fstatat(fd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) errs_.add(errno);
                return;
              }
              type = S_ISDIR(st.st_mode) ? bulk::kFolder : bulk::kOther;
            }
            if (type == bulk::kFolder) {
              level.subfolders.append(e.name);
              level.subfolders.push_back('\0');
            } else {
              other_entry(&level, fd, e.name.data());
            }
          });
      if (bad) {
        errs_.other = true;
        break;
      }
    }
    if (!repair_) base::fault_points::reach("remove.files");
  }

  // An entry that is not a folder: unlinked, or repaired.
  void other_entry(Level* level, int at, const char* name) {
    if (repair_) {
      repair_at(at, name);
    } else {
      unlink_in(level, at, name);
    }
  }

  // The owner's access that "chmod u+rwX" gives: read and write, and search
  // on folders and on what someone may already execute.
  static mode_t repaired_mode(const struct stat& st) {
    const mode_t mode = st.st_mode & 07777;
    const bool search = S_ISDIR(st.st_mode) || (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    return mode | S_IRUSR | S_IWUSR | (search ? S_IXUSR : 0);
  }

  // Pins entry `name` of `at` without following a link and, when it lies on
  // the walk's mount and is no link, gives its owner access through that
  // descriptor. Answers the pin (invalid when the entry is gone, refused or
  // on another mount, with `err` set to the errno, or 0 when already counted).
  base::UniqueFd repair_pinned(int at, const char* name, int flags, int& err) {
    base::UniqueFd pin(::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | flags));
    err = pin ? 0 : errno;
    struct stat st {};
    if (!pin) return pin;
    if (::fstat(pin.get(), &st) != 0) {
      err = errno;
      return base::UniqueFd();
    }
    if (S_ISLNK(st.st_mode)) return base::UniqueFd();  // a link is left as it is
    const auto here = platform::mount_place(pin.get());
    if (!here || *here != place_) {
      errs_.busy = true;  // another mount (a bind-mounted file or folder): nothing in it changes
      return base::UniqueFd();
    }
    const mode_t want = repaired_mode(st);
    // fchmod refuses an O_PATH descriptor; its /proc link names that very entry.
    const std::string self = "/proc/self/fd/" + std::to_string(pin.get());
    if (want != (st.st_mode & 07777) && ::fchmodat(AT_FDCWD, self.c_str(), want, 0) != 0) errs_.add(errno);
    return pin;
  }

  void repair_at(int at, const char* name) {
    int err = 0;
    repair_pinned(at, name, 0, err);
    if (err != 0 && err != ENOENT) errs_.add(err);
  }

  // A folder of the tree repaired, then opened for listing through its pin.
  base::UniqueFd open_repaired(int at, const std::string& name, int& err) {
    const base::UniqueFd pin = repair_pinned(at, name.c_str(), O_DIRECTORY, err);
    if (!pin) return base::UniqueFd();
    base::UniqueFd fd(::openat(pin.get(), ".", kDirOpen));
    err = fd ? 0 : errno;
    return fd;
  }

  // Unlinks an entry that is not a folder; `level` is the folder holding it
  // when that belongs to the tree.
  void unlink_in(Level* level, int at, const char* name) {
    if (::unlinkat(at, name, 0) == 0) return;
    int err = errno;
    if (err == ENOENT) return;
    if (err == EISDIR && level != nullptr) {  // a folder by now: visited like the others
      level->subfolders.append(name);
      level->subfolders.push_back('\0');
      return;
    }
    if (err == EACCES && level != nullptr && open_up(*level)) {
      if (::unlinkat(at, name, 0) == 0) return;
      err = errno;
      if (err == ENOENT) return;
    }
    errs_.add(err);
  }

  // Leaves the innermost folder and removes it from its parent.
  void leave() {
    Level* up = levels_.size() >= 2 ? &levels_[levels_.size() - 2] : nullptr;
    if (up != nullptr && !up->fd) {
      // Beyond the held levels: the parent comes back through "..", and must
      // be the very folder that was left.
      base::UniqueFd again(::openat(levels_.back().fd.get(), "..", kDirOpen));
      struct stat st {};
      if (!again || ::fstat(again.get(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != up->dev ||
          static_cast<uint64_t>(st.st_ino) != up->ino) {
        errs_.other = true;
        stopped_ = true;
        return;
      }
      up->fd = std::move(again);
    }
    const int parent = up != nullptr ? up->fd.get() : top_;
    const std::string name = std::move(levels_.back().name);
    path_.resize(levels_.back().up_len);
    levels_.pop_back();
    if (repair_) return;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return;
    int err = errno;
    if (err == ENOENT) return;
    if (err == EACCES && up != nullptr && open_up(*up)) {
      if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return;
      err = errno;
      if (err == ENOENT) return;
    }
    errs_.add(err);
  }

  // Adds the owner's read, write and search permission to a folder of the
  // tree, once; true when that changed something.
  bool open_up(Level& level) {
    if (!fix_ || level.opened_up) return false;
    level.opened_up = true;
    struct stat st {};
    if (::fstat(level.fd.get(), &st) != 0 || (st.st_mode & S_IRWXU) == S_IRWXU) return false;
    return ::fchmod(level.fd.get(), (st.st_mode & 07777) | S_IRWXU) == 0;
  }

  // The same for folder `name` of `at`, which cannot be opened for listing:
  // it is pinned without following a link and must lie on the walk's mount.
  bool open_up_at(int at, const std::string& name) {
    const base::UniqueFd pin(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!pin) return false;
    const auto here = platform::mount_place(pin.get());
    struct stat st {};
    if (!here || *here != place_ || ::fstat(pin.get(), &st) != 0 || (st.st_mode & S_IRWXU) == S_IRWXU) return false;
    // fchmod refuses an O_PATH descriptor; its /proc link names that very folder.
    const std::string self = "/proc/self/fd/" + std::to_string(pin.get());
    return ::fchmodat(AT_FDCWD, self.c_str(), (st.st_mode & 07777) | S_IRWXU, 0) == 0;
  }

  // The path of entry `name` of the innermost folder.
  std::string child_path(std::string_view name) const {
    std::string out = path_;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
  }

  const int top_;
  const bool fix_;
  const bool repair_;
  platform::MountPlace place_;
  RemoveErrors errs_;
  std::vector<Level> levels_;
  platform::MountPointsWithin mounts_;
  std::string path_;  // of the innermost folder, as the mount table names it (when it is known)
  std::vector<char> buf_;  // listings, made on first use
  bool stopped_ = false;
};

}  // namespace

RemoveErrors remove_tree_at(int dirfd, const std::string& name, bool fix_access) {
  return MountBoundWalk(dirfd, fix_access).run(name);
}

RemoveErrors repair_owner_access_at(int dirfd, const std::string& name) {
  return MountBoundWalk(dirfd, false, Action::Repair).run(name);
}

}  // namespace quorsel::core::deletion
