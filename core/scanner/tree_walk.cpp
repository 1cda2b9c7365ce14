#include "core/scanner/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/scanner/bulkdir.hpp"

namespace quorsel::core::scanner::tree_walk {

bool Entry::lstat(struct stat& st) const {
  // `name` lies in the listing's buffer, where a NUL follows it.
  if (dir_fd >= 0) return ::fstatat(dir_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Listed {
  std::string names;  // each name followed by a NUL
  struct Item {
    size_t at;
    size_t len;
    unsigned char type;
  };
  std::vector<Item> items;
};

// One folder being walked. Its descriptor is given up (-1) while a subtree
// below kHeldDepth is walked and taken back afterwards.
struct Frame {
  int fd;
  dev_t dev;
  ino_t ino;
  unsigned depth;
  size_t base;  // length of the folder's path in Walker::path_
  Listed listed;
  size_t next = 0;
};

struct DevIno {
  dev_t dev;
  ino_t ino;
  bool operator==(const DevIno&) const = default;
};
struct DevInoHash {
  size_t operator()(const DevIno& k) const noexcept { return std::hash<uint64_t>()(k.ino * 31 + k.dev); }
};

// The walk keeps its own stack of folders, so a tree of any depth costs heap,
// not the thread's stack.
class Walker {
 public:
  Walker(const std::string& root, const Visitor& v) : v_(v), path_(root), buf_(1 << 16) {}

  void run(int root_fd);

 private:
  bool list(int fd, Listed& out);
  bool push(int fd, unsigned depth);
  void pop();
  void step(Frame& f);

  const Visitor& v_;
  std::string path_;
  std::vector<char> buf_;  // reused by every listing: names are copied out before descending
  std::vector<Frame> stack_;
  std::unordered_set<DevIno, DevInoHash> ancestors_;
};

bool Walker::list(int fd, Listed& out) {
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf_.data(), buf_.size());
    if (n < 0) return false;
    if (n == 0) return true;
    const auto bad = bulkdir::imp_bulk::for_each_record(
        std::span<const char>(buf_.data(), static_cast<size_t>(n)), [&](const bulkdir::imp_bulk::RawEntry& e) {
          if (e.name == "." || e.name == "..") return;
          out.items.push_back({out.names.size(), e.name.size(), static_cast<unsigned char>(e.objtype)});
          out.names.append(e.name);
          out.names.push_back('\0');
        });
    if (bad) return false;
  }
}

// Lists the folder open on `fd` (whose path is path_) and makes it the top of
// the stack; a folder that is one of its ancestors, or cannot be read, is
// closed and left out (false).
bool Walker::push(int fd, unsigned depth) {
  struct stat self {};
  if (::fstat(fd, &self) != 0 || ancestors_.contains({self.st_dev, self.st_ino})) {
    ::close(fd);
    return false;
  }
  Listed listed;
  if (!list(fd, listed)) {
    ::close(fd);
    return false;
  }
  ancestors_.insert({self.st_dev, self.st_ino});
  stack_.push_back(Frame{fd, self.st_dev, self.st_ino, depth, path_.size(), std::move(listed)});
  return true;
}

// Ends the top folder. When its parent gave its descriptor up, the parent is
// taken back through ".." of the finished folder, or else by path, and must
// still be the same folder; a parent that cannot be taken back is ended too.
void Walker::pop() {
  Frame& top = stack_.back();
  if (stack_.size() >= 2) {
    Frame& parent = stack_[stack_.size() - 2];
    if (parent.fd < 0) {
      int fd = top.fd >= 0 ? ::openat(top.fd, "..", kDirFlags) : -1;
      if (fd < 0) {
        path_.resize(parent.base);
        fd = ::open(path_.empty() ? "/" : path_.c_str(), kDirFlags);
      }
      struct stat again {};
      if (fd >= 0 && (::fstat(fd, &again) != 0 || again.st_dev != parent.dev || again.st_ino != parent.ino)) {
        ::close(fd);
        fd = -1;
      }
      parent.fd = fd;
      if (fd < 0) parent.next = parent.listed.items.size();
    }
  }
  if (top.fd >= 0) ::close(top.fd);
  ancestors_.erase({top.dev, top.ino});
  stack_.pop_back();
}

// Yields the next entry of `f`, descending into it when it is a folder the
// visitor lets in.
void Walker::step(Frame& f) {
  const auto item = f.listed.items[f.next++];
  const char* cname = f.listed.names.data() + item.at;
  const std::string_view name(cname, item.len);
  path_.resize(f.base);
  if (f.base == 0 || path_.back() != '/') path_.push_back('/');
  path_.append(name);
  using bulkdir::imp_bulk::kFolder;
  using bulkdir::imp_bulk::kRegular;
  using bulkdir::imp_bulk::kUnknown;
  uint32_t type = item.type;
  if (type == kUnknown) {
    struct stat st {};
    if (::fstatat(f.fd, cname, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    type = S_ISDIR(st.st_mode) ? kFolder : S_ISREG(st.st_mode) ? kRegular : bulkdir::imp_bulk::kOther;
  }
  const Entry entry{path_, name, f.depth + 1, type == kFolder, type == kRegular, f.fd};
  if (type != kFolder) {
    if (v_.other) v_.other(entry);
    return;
  }
  if (v_.enter_dir && !v_.enter_dir(entry)) return;
  const int child = ::openat(f.fd, cname, kDirFlags);
  if (child < 0) return;
  const unsigned depth = f.depth + 1;
  const size_t at = stack_.size() - 1;  // `f`; pushing may move the frames
  // Deep down: give this level's descriptor up while the subtree is walked.
  if (push(child, depth) && depth >= kHeldDepth) {
    ::close(stack_[at].fd);
    stack_[at].fd = -1;
  }
}

void Walker::run(int root_fd) {
  push(root_fd, 0);
  while (!stack_.empty()) {
    Frame& f = stack_.back();
    if (f.next >= f.listed.items.size()) {
      pop();
    } else {
      step(f);
    }
  }
}

}  // namespace

void walk(const std::string& root, const Visitor& visitor, bool follow_root) {
  const int fd = ::open(root.c_str(), (follow_root ? O_RDONLY | O_DIRECTORY | O_CLOEXEC : kDirFlags));
  if (fd < 0) return;
  Walker(root, visitor).run(fd);
}

}  // namespace quorsel::core::scanner::tree_walk
