#include "tests/support/disk.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace quorsel::test {

uint64_t allocated_bytes(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

void allocate_file(const std::string& path, uint64_t bytes) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // A file laid out in many pieces on a crowded disk may take a block of
  // extent index on top of its data: made again, it usually fits in fewer.
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    const int err = bytes == 0 ? 0 : ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    ::close(fd);
    ASSERT_EQ(err, 0) << path;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    if (static_cast<uint64_t>(st.st_blocks) * 512 == bytes || attempt == 4) break;
  }
  ASSERT_EQ(allocated_bytes(path), bytes) << path;
}

}  // namespace quorsel::test
