/*
 * Runs read_regular_file over one small folder of plain files, special files and links, and checks
 * which are returned and which refused. The third argument decides whether a symbolic link is
 * followed.
 */
#include "core/base/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.hpp"

namespace file_io = quorsel::core::base::file_io;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

TEST(ReadRegularFile, TakesOnlyRegularFilesWithinTheCap) {
  TempDir dir;
  write_file(dir.sub("small"), "hello");
  write_file(dir.sub("exact"), std::string(64, 'x'));
  // One byte over the cap of 64, while exact sits right on it; the cap itself is still allowed.
  write_file(dir.sub("over"), std::string(65, 'x'));
  write_file(dir.sub("empty"), "");
  // Nobody writes to this FIFO, so a reader that opened it in blocking mode would hang the test.
  ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.sub("zero").c_str()), 0);
  ASSERT_EQ(::symlink(dir.sub("small").c_str(), dir.sub("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.sub("folder").c_str(), 0700), 0);

  struct Case {
    const char* name;
    size_t cap;
    bool follow;
    const char* content;  // nullptr: refused
  };
  // The cases keep pointers into full, so it has to outlive the loop.
  const std::string full(64, 'x');
  const Case cases[] = {
      {"small", 16, true, "hello"}, {"exact", 64, true, full.c_str()}, {"over", 64, true, nullptr},
      {"empty", 16, true, ""},      {"fifo", 16, true, nullptr},        {"zero", 16, true, nullptr},
      {"link", 16, true, "hello"},  {"link", 16, false, nullptr},       {"folder", 16, true, nullptr},
      {"missing", 16, true, nullptr},
  };
  for (const Case& c : cases) {
    const auto got = file_io::read_regular_file(dir.sub(c.name), c.cap, c.follow);
    if (c.content == nullptr) {
      EXPECT_FALSE(got.ok()) << c.name << " follow=" << c.follow;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(got.value(), c.content);
    }
  }
  // Called without the third argument, which has a default.
  EXPECT_EQ(file_io::read_regular_file(dir.sub("fifo"), 16).error(), "not a regular file");
  EXPECT_EQ(file_io::read_regular_file(dir.sub("over"), 64).error(), "file too large");
}

}  // namespace
