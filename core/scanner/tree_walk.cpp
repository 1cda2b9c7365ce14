#include "core/scanner/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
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

class Walker {
 public:
  Walker(const std::string& root, const Visitor& v) : v_(v), path_(root), buf_(1 << 16) {}

  void folder(int fd, unsigned depth);

 private:
  bool list(int fd, Listed& out);

  const Visitor& v_;
  std::string path_;
  std::vector<char> buf_;  // reused by every listing: names are copied out before descending
  std::vector<std::pair<dev_t, ino_t>> ancestors_;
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

void Walker::folder(int fd, unsigned depth) {
  struct stat self {};
  if (::fstat(fd, &self) != 0) {
    ::close(fd);
    return;
  }
  for (const auto& [dev, ino] : ancestors_) {
    if (dev == self.st_dev && ino == self.st_ino) {
      ::close(fd);
      return;
    }
  }
  Listed listed;
  if (!list(fd, listed)) {
    ::close(fd);
    return;
  }
  ancestors_.emplace_back(self.st_dev, self.st_ino);
  const size_t base = path_.size();
  const bool slash = base == 0 || path_.back() != '/';
  using bulkdir::imp_bulk::kFolder;
  using bulkdir::imp_bulk::kRegular;
  using bulkdir::imp_bulk::kUnknown;
  for (const auto& item : listed.items) {
    const char* cname = listed.names.data() + item.at;
    const std::string_view name(cname, item.len);
    path_.resize(base);
    if (slash) path_.push_back('/');
    path_.append(name);
    uint32_t type = item.type;
    if (type == kUnknown) {
      struct stat st {};
      if (::fstatat(fd, cname, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? kFolder : S_ISREG(st.st_mode) ? kRegular : bulkdir::imp_bulk::kOther;
    }
    const Entry entry{path_, name, depth + 1, type == kFolder, type == kRegular, fd};
    if (type != kFolder) {
      if (v_.other) v_.other(entry);
      continue;
    }
    if (v_.enter_dir && !v_.enter_dir(entry)) continue;
    const int child = ::openat(fd, cname, kDirFlags);
    if (child < 0) continue;
    if (depth + 1 < kHeldDepth) {
      folder(child, depth + 1);
      continue;
    }
    // Deep down: give this level's descriptor up while the subtree is walked,
    // then reopen it and make sure it is still the same folder.
    ::close(fd);
    folder(child, depth + 1);
    path_.resize(base);
    fd = ::open(path_.empty() ? "/" : path_.c_str(), kDirFlags);
    struct stat again {};
    if (fd < 0 || ::fstat(fd, &again) != 0 || again.st_dev != self.st_dev || again.st_ino != self.st_ino) {
      if (fd >= 0) ::close(fd);
      ancestors_.pop_back();
      path_.resize(base);
      return;
    }
  }
  ::close(fd);
  ancestors_.pop_back();
  path_.resize(base);
}

}  // namespace

void walk(const std::string& root, const Visitor& visitor) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Walker(root, visitor).folder(fd, 0);
}

}  // namespace quorsel::core::scanner::tree_walk
