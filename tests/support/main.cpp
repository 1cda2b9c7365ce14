#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "tests/support/temp_dir.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Every test process gets a temporary folder of its own (in the one CTest
  // names, else in the system's), points TMPDIR at it before any thread
  // starts, and removes it with whatever the code under test left there.
  // Open to all like /tmp: parts of tests run as nobody.
  if (const char* base = std::getenv("TMPDIR"); base != nullptr && *base != '\0') {
    std::error_code ec;
    std::filesystem::create_directories(base, ec);  // the build tree's, should it have been removed
  }
  std::optional<quorsel::test::TempDir> tmp;
  tmp.emplace();
  ::chmod(tmp->path().c_str(), 01777);
  ::setenv("TMPDIR", tmp->path().c_str(), 1);
  const int rc = RUN_ALL_TESTS();
  tmp.reset();
  return rc;
}
