/*
 * Reads and writes whole buffers over POSIX descriptors: short transfers are continued, calls
 * interrupted by a signal are repeated, and other failures return the system's error text. An
 * error can follow a partial write, which is not undone.
 */
#include "core/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/unique_fd.hpp"

namespace quorsel::core::file_io {

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{std::strerror(errno)};
    }
    // After 4 of 10 bytes the view holds the last 6, and the loop goes on.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> pwrite_all(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{std::strerror(errno)};
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

// pread leaves the descriptor's own position alone but needs a seekable one; a pipe gives an
// error.
Result<std::string> read_fd(int fd) {
  std::string out;
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{std::strerror(errno)};
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

Result<std::string> read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Err{std::strerror(errno)};
  return read_fd(fd.get());
}

}  // namespace quorsel::core::file_io
