/*
 * Builds and removes the chain below the root through one descriptor at a time, naming a single
 * component per call, so the full depth never has to fit in one path. The destructor goes down the
 * same way, then climbs through ".." and removes each folder from its parent. The last function
 * runs a callback on a small-stack thread.
 */
#include "tests/support/deep_chain.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace quorsel::test {

namespace {
constexpr int kDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
}

DeepChain::DeepChain(std::string root, unsigned levels, const std::string& content)
    : root_(std::move(root)), levels_(levels) {
  ::mkdir(root_.c_str(), 0755);
  // The mkdir result is ignored since the folder may exist already; this open decides whether the
  // root is usable.
  int fd = ::open(root_.c_str(), kDir);
  for (unsigned k = 0; k < levels_ && fd >= 0; ++k) {
    ::mkdirat(fd, "d", 0755);
    const int next = ::openat(fd, "d", kDir);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) throw std::runtime_error("cannot make the folder chain below " + root_);
  const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool written = f >= 0 && ::write(f, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  if (f >= 0) ::close(f);
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write the file at the bottom of the chain");
}

DeepChain::~DeepChain() {
  int fd = ::open(root_.c_str(), kDir);
  for (unsigned k = 0; k < levels_ && fd >= 0; ++k) {
    const int next = ::openat(fd, "d", kDir);
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return;
  ::unlinkat(fd, "f", 0);
  // Each removal needs the parent's descriptor, and ends one level higher; the root itself stays.
  for (unsigned k = 0; k < levels_; ++k) {
    const int up = ::openat(fd, "..", kDir);
    ::close(fd);
    if (up < 0) return;
    ::unlinkat(up, "d", AT_REMOVEDIR);
    fd = up;
  }
  ::close(fd);
}

void on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread borrows `fn` by address, which holds because the join below keeps the caller's
  // object in scope until the thread ends.
  const int rc = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start a thread");
  pthread_join(thread, nullptr);
}

}  // namespace quorsel::test
