#include "tests/support/disk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quorsel::test {

uint64_t allocated_bytes(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

}  // namespace quorsel::test
