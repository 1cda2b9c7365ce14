/*
 * Replaces a file through a temporary sibling and a rename, and sweeps up siblings that an
 * interrupted writer left behind. Writer and sweep share no state in memory and meet only through
 * names on disk: temp_name builds the name, is_temp_name recognises it, and a change to one needs
 * the same change in the other. Both derive folder and file name from the target in the same way,
 * with "." for an empty folder and "file" for a missing name.
 */
#include "core/base/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/base/path.hpp"
#include "core/base/unique_fd.hpp"

namespace quorsel::core::base::atomic_write {
namespace {

constexpr unsigned kAttempts = 64;

Err io_error(std::string_view what, std::string_view path, int err) {
  return Err{fmt::format("{} {}: {}", what, path::text(path), std::strerror(err))};
}

// A signal can interrupt the flush, which is then repeated; on any other failure errno is left for
// the caller to read.
int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// 0 on success, else the errno of the failed write.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take only part of the bytes: if 4 of 10 are accepted, the loop goes on with the
    // remaining 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

uint64_t now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

std::string temp_name(std::string_view file_name, long pid, uint64_t nanos, unsigned attempt) {
  return fmt::format(".{}.tmp.{}.{}.{}", file_name, pid, nanos, attempt);
}

bool is_temp_name(std::string_view name, std::string_view file_name) {
  const std::string prefix = fmt::format(".{}.tmp.", file_name);
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  // "{pid}.{nanos}.{attempt}": three decimal numbers.
  for (int part = 0; part < 3; ++part) {
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    // For the file "a", ".a.tmp.12.34.0" passes, while ".a.tmp.12.34" stops at the missing dot and
    // ".a.tmp.12.34.0x" fails the final emptiness test.
    if (digits == 0) return false;
    name.remove_prefix(digits);
    if (part < 2) {
      if (!name.starts_with('.')) return false;
      name.remove_prefix(1);
    }
  }
  return name.empty();
}

size_t remove_stale_temps(std::string_view target, std::chrono::seconds max_age) {
  std::string folder = path::parent(target).value_or("");
  if (folder.empty()) folder = ".";
  const std::string file_name = path::text(path::file_name(target).value_or("file"));
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
  // `dir` stays usable for fstatat and unlinkat.
  const int list_fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return 0;
  DIR* list = ::fdopendir(list_fd);
  if (list == nullptr) {
    ::close(list_fd);
    return 0;
  }
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  size_t removed = 0;
  while (const dirent* e = ::readdir(list)) {
    if (!is_temp_name(e->d_name, file_name)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // The age limit spares writers still at work. With now at 1000 and a limit of 60, a file
    // modified at 940 stays and one from 939 goes.
    if (st.st_mtime >= now - static_cast<time_t>(max_age.count())) continue;
    if (::unlinkat(dir.get(), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(list);
  return removed;
}

Result<void> atomic_write(std::string_view target, std::string_view bytes, uint64_t (*clock)()) {
  const std::string target_path(target);
  std::string folder = path::parent(target).value_or("");
  if (folder.empty()) folder = ".";

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err{fmt::format("create folder {}: {}", path::text(folder), ec.message())};

  const uint64_t nanos = clock();
  const std::string name = path::text(path::file_name(target).value_or("file"));
  const long pid = static_cast<long>(::getpid());

  std::string temp;
  int fd = -1;
  for (unsigned attempt = 0; attempt < kAttempts && fd < 0; ++attempt) {
    temp = path::join(folder, temp_name(name, pid, nanos, attempt));
    // O_EXCL makes an existing name fail with EEXIST, the one error that leads to another attempt;
    // only the attempt number changes between names.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return io_error("create temporary file", temp, errno);
  }
  if (fd < 0) return Err{"原子写：临时文件名冲突次数过多"};

  int err = write_all(fd, bytes);
  // Flushed before the rename, so that after a crash the target's name does not lead to contents
  // that never reached the disk.
  if (err == 0 && fsync_retrying(fd) != 0) err = errno;
  // The descriptor is closed even after a failed write, and the earlier error is the one reported.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return io_error("write temporary file", temp, err);
  }
  if (::rename(temp.c_str(), target_path.c_str()) != 0) {
    err = errno;
    ::unlink(temp.c_str());
    return io_error("rename over", target_path, err);
  }
  // The new file is already in place, so a failure to open or flush the folder does not turn the
  // result into an error.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync_retrying(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace quorsel::core::base::atomic_write
