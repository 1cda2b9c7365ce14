/*
 * Makes deep folder chains through descriptors, letting a callback fill each level, and takes them
 * down bottom up. Removal measures the depth on disk by descending until no "d" opens, then
 * empties each level before its parent drops it. The other functions prepare a test's
 * surroundings: the temporary folder, files written relative to a descriptor, and the default
 * thread stack.
 */
#include "tests/support/deep_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace quorsel::test {

namespace {
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes the entries of the folder open as `fd` that are not folders.
void remove_files_in(int fd) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and `fd` stays
  // open for unlinkat.
  DIR* d = ::fdopendir(::dup(fd));
  if (d == nullptr) return;
  // Names are gathered before the first unlink, so the folder does not change while readdir walks
  // it.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_type != DT_DIR) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : names) ::unlinkat(fd, name.c_str(), 0);
}
}  // namespace

DeepChain::DeepChain(std::string top, unsigned levels, const std::function<void(int, unsigned)>& at_level)
    : top_(std::move(top)) {
  int fd = ::open(top_.c_str(), kDirFlags);
  if (fd < 0) throw std::runtime_error("cannot open " + top_);
  for (unsigned level = 1; level <= levels; ++level) {
    // A "d" that exists already counts as a failure here, so every level is a fresh one.
    const int next = ::mkdirat(fd, "d", 0755) == 0 ? ::openat(fd, "d", kDirFlags) : -1;
    ::close(fd);
    if (next < 0) throw std::runtime_error("cannot make level " + std::to_string(level) + " below " + top_);
    fd = next;
    if (at_level) at_level(fd, level);
  }
  ::close(fd);
}

DeepChain::~DeepChain() {
  int fd = ::open(top_.c_str(), kDirFlags);
  if (fd < 0) return;
  unsigned depth = 0;
  for (int next; (next = ::openat(fd, "d", kDirFlags)) >= 0; ++depth) {
    ::close(fd);
    fd = next;
  }
  // Files go first, since AT_REMOVEDIR takes only an empty folder. The loop ends at `top_`, whose
  // own files are left alone.
  for (; depth > 0; --depth) {
    remove_files_in(fd);
    const int parent = ::openat(fd, "..", kDirFlags);
    ::close(fd);
    if (parent < 0) return;
    fd = parent;
    ::unlinkat(fd, "d", AT_REMOVEDIR);
  }
  ::close(fd);
}

std::string DeepChain::path_at(unsigned level) const {
  std::string p = top_;
  // Each level adds two characters: level 3 appends "/d/d/d", 6 in all.
  p.reserve(top_.size() + 2 * static_cast<size_t>(level));
  for (unsigned k = 0; k < level; ++k) p += "/d";
  return p;
}

void prefer_memory_tmpdir() {
  struct statfs fs {};
  if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK | X_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
}

void write_at(int dir_fd, const std::string& name, const std::string& content) {
  const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + name);
  const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + name);
}

void set_default_thread_stack(size_t stack_bytes) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, stack_bytes), 0);
  ASSERT_EQ(::pthread_setattr_default_np(&attr), 0);
  ::pthread_attr_destroy(&attr);
}

}  // namespace quorsel::test
