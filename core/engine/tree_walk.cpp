#include "core/engine/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/engine/bulkdir.hpp"

namespace quorsel::core::engine::tree_walk {

bool Entry::lstat(struct stat& st) const {
  // `name` lies in the listing's buffer, where a NUL follows it.
  if (dir_fd >= 0) return ::fstatat(dir_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct DevIno {
  dev_t dev;
  ino_t ino;
  bool operator==(const DevIno&) const = default;
};

struct DevInoHash {
  size_t operator()(const DevIno& d) const noexcept {
    return std::hash<uint64_t>()(static_cast<uint64_t>(d.ino) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(d.dev));
  }
};

// One open folder of the walk: its listing and how far it has been walked.
struct Frame {
  int fd = -1;  // -1 while a deep level has given it up, or once it cannot go on
  DevIno id{};
  std::string names;  // each name followed by a NUL
  struct Item {
    size_t at;
    size_t len;
    unsigned char type;
  };
  std::vector<Item> items;
  size_t next = 0;   // the next item to visit
  size_t base = 0;   // the length of this folder's path in the walk's path
  unsigned depth = 0;
};

class Walker {
 public:
  Walker(const std::string& root, const Visitor& v) : v_(v), path_(root), buf_(1 << 16) {}
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
  ~Walker() {
    for (size_t k = 0; k < top_; ++k) {
      if (frames_[k].fd >= 0) ::close(frames_[k].fd);
    }
  }

  void run(int root_fd);

 private:
  bool enter(int fd, unsigned depth);
  void leave();
  bool list(Frame& f);
  bool reopen(Frame& f, int child_fd);

  const Visitor& v_;
  std::string path_;
  std::vector<char> buf_;      // reused by every listing: names are copied out
  std::vector<Frame> frames_;  // the stack is frames_[0, top_); popped frames keep their buffers for reuse
  size_t top_ = 0;
  std::unordered_set<DevIno, DevInoHash> open_ids_;  // the folders on the stack
};

bool Walker::list(Frame& f) {
  f.names.clear();
  f.items.clear();
  for (;;) {
    const long n = ::syscall(SYS_getdents64, f.fd, buf_.data(), buf_.size());
    if (n < 0) return false;
    if (n == 0) return true;
    const auto bad = bulkdir::imp_bulk::for_each_record(
        std::span<const char>(buf_.data(), static_cast<size_t>(n)), [&](const bulkdir::imp_bulk::RawEntry& e) {
          if (e.name == "." || e.name == "..") return;
          f.items.push_back({f.names.size(), e.name.size(), static_cast<unsigned char>(e.objtype)});
          f.names.append(e.name);
          f.names.push_back('\0');
        });
    if (bad) return false;
  }
}

// Takes `fd` over; pushes its folder when it is no ancestor and can be listed.
bool Walker::enter(int fd, unsigned depth) {
  struct stat self {};
  if (::fstat(fd, &self) != 0 || open_ids_.contains(DevIno{self.st_dev, self.st_ino})) {
    ::close(fd);
    return false;
  }
  if (top_ == frames_.size()) frames_.emplace_back();
  Frame& f = frames_[top_];
  f.fd = fd;
  f.id = DevIno{self.st_dev, self.st_ino};
  f.next = 0;
  f.base = path_.size();
  f.depth = depth;
  if (!list(f)) {
    ::close(fd);
    f.fd = -1;
    return false;
  }
  open_ids_.insert(f.id);
  ++top_;
  return true;
}

// A folder that gave its descriptor up, opened again and accepted only when
// it is still the same folder. By its path, so that the paths the walk
// reports keep naming what it reads (a folder moved away meanwhile is not
// continued); through the ".." of the child just walked only where the path
// is too long to be opened.
bool Walker::reopen(Frame& f, int child_fd) {
  const auto same = [&](int fd) {
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && DevIno{st.st_dev, st.st_ino} == f.id) {
      f.fd = fd;
      return true;
    }
    if (fd >= 0) ::close(fd);
    return false;
  };
  path_.resize(f.base);
  const int by_path = ::open(path_.empty() ? "/" : path_.c_str(), kDirFlags);
  if (by_path >= 0 || errno != ENAMETOOLONG) return same(by_path);
  return child_fd >= 0 && same(::openat(child_fd, "..", kDirFlags));
}

void Walker::leave() {
  Frame& done = frames_[top_ - 1];
  open_ids_.erase(done.id);
  --top_;
  if (top_ > 0) {
    Frame& parent = frames_[top_ - 1];
    // A parent that cannot be had again is not continued: what it still
    // held is left out, like a folder that vanished.
    if (parent.fd < 0 && !reopen(parent, done.fd)) parent.next = parent.items.size();
  }
  if (done.fd >= 0) ::close(done.fd);
  done.fd = -1;
}

void Walker::run(int root_fd) {
  using bulkdir::imp_bulk::kFolder;
  using bulkdir::imp_bulk::kRegular;
  using bulkdir::imp_bulk::kUnknown;
  if (!enter(root_fd, 0)) return;
  while (top_ > 0) {
    const size_t at = top_ - 1;
    Frame& f = frames_[at];
    if (f.next == f.items.size()) {
      leave();
      continue;
    }
    const Frame::Item item = f.items[f.next++];
    const char* cname = f.names.data() + item.at;
    const std::string_view name(cname, item.len);
    path_.resize(f.base);
    if (path_.empty() || path_.back() != '/') path_.push_back('/');
    path_.append(name);
    uint32_t type = item.type;
    if (type == kUnknown) {
      struct stat st {};
      if (::fstatat(f.fd, cname, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? kFolder : S_ISREG(st.st_mode) ? kRegular : bulkdir::imp_bulk::kOther;
    }
    const unsigned depth = f.depth + 1;
    const Entry entry{path_, name, depth, type == kFolder, type == kRegular, f.fd};
    if (type != kFolder) {
      if (v_.other) v_.other(entry);
      continue;
    }
    if (v_.enter_dir && !v_.enter_dir(entry)) continue;
    const int child = ::openat(f.fd, cname, kDirFlags);
    if (child < 0) continue;
    const int parent_fd = f.fd;
    if (!enter(child, depth)) continue;  // frames_ may have grown: `f` is not used again
    if (depth >= kHeldDepth) {
      // Deep down: this level's descriptor is given up while the subtree is
      // walked, and taken again when it is done, so a walk holds at most
      // about kHeldDepth descriptors however deep the tree.
      ::close(parent_fd);
      frames_[at].fd = -1;
    }
  }
}

}  // namespace

void walk(const std::string& root, const Visitor& visitor, bool follow_root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_root ? 0 : O_NOFOLLOW));
  if (fd < 0) return;
  Walker(root, visitor).run(fd);
}

}  // namespace quorsel::core::engine::tree_walk
