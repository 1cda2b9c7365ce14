/*
 * Repeats the POSIX transfer calls until a whole buffer or file has moved, and turns errno into
 * the error text where a call fails. The writers drop the bytes already taken from the front of
 * their view and go on with the rest. The readers use pread with an offset of their own, so the
 * descriptor's file position is neither used nor moved.
 */
#include "core/base/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/base/unique_fd.hpp"

namespace quorsel::core::base::file_io {

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{std::strerror(errno)};
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> append_line(int fd, std::string_view line) {
  std::string record;
  struct stat st {};
  char last = '\n';
  // The size test keeps the offset from being -1. An empty file or a failed fstat or pread leaves
  // `last` as a line feed, so no separator is added. After a torn "ab", appending "c" writes
  // "\nc\n".
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    record.push_back('\n');
  }
  record.append(line);
  record.push_back('\n');
  return write_all(fd, record);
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

Result<std::string> read_regular_file(const std::string& path, size_t max_bytes, bool follow_links) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return Err{std::strerror(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{std::strerror(errno)};
  if (!S_ISREG(st.st_mode)) return Err{"not a regular file"};
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return Err{"file too large"};
  // The length may change while we read: never read past the cap.
  std::string out(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), max_bytes) + 1, '\0');
  size_t got = 0;
  for (;;) {
    // The buffer starts one byte above the reported size, so an unchanged file reaches its end
    // without a resize. A growing one doubles it up to the cap plus one: with a cap of 10 and a
    // reported size of 3, it goes 4, 8, 11.
    if (got == out.size()) {
      if (out.size() > max_bytes) break;
      out.resize(std::min<size_t>(out.size() * 2, max_bytes + 1));
    }
    const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{std::strerror(errno)};
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Only a filled extra byte gets here, so a file of exactly `max_bytes` passes.
  if (got > max_bytes) return Err{"file too large"};
  out.resize(got);
  return out;
}

}  // namespace quorsel::core::base::file_io
