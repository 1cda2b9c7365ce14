/*
 * Exercises the platform helpers that find the home and data directories, parse `df` output into
 * byte counts and test for a read-only volume. Most cases steer the code through environment
 * variables, which stay set for later tests in the same process, so each test sets the ones it
 * depends on. The parser is checked on literal text first, then through a fake `df` placed on
 * PATH.
 */
#include "core/platform.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace pf = quorsel::core::platform;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

TEST(Platform, HomeDirFromHome) {
  unsetenv("HOME");
  EXPECT_EQ(pf::home_dir(), "/tmp");
  EXPECT_EQ(pf::data_dir(), "/tmp/.quorsel");
  // Only an unset HOME falls back to /tmp: an empty value is returned as it is. A value that is
  // not valid UTF-8, such as the lone byte FF, also gives /tmp, while the two-byte sequence C3 A9
  // passes through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"/home/u", "/home/u"}, {"/home/\xFF", "/tmp"}, {"/home/\xC3\xA9", "/home/\xC3\xA9"}};
  for (const auto& [home, want] : cases) {
    setenv("HOME", home, 1);
    EXPECT_EQ(pf::home_dir(), want) << home;
  }
}

TEST(Platform, RealHomeDirIgnoresHome) {
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  setenv("HOME", "/nonexistent/elsewhere", 1);
  EXPECT_EQ(pf::real_home_dir(), pw->pw_dir);
}

TEST(Platform, DfTable) {
  using Pair = std::pair<uint64_t, uint64_t>;
  // Each pair is total and available bytes, taken from the second and fourth fields times 1024, so
  // 1000 and 500 give 1024000 and 512000. The third field is not checked, as the row with "x"
  // there shows.
  const std::pair<const char*, Pair> cases[] = {
      {"", {0, 0}},
      {"Filesystem 1K-blocks Used Available Use% Mounted on\n", {0, 0}},
      {"Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/a 1000 500 500 50% /\n", {1024000, 512000}},
      // The first qualifying line wins; lines with too few or non-numeric fields are passed over.
      {"header\n/dev/a 1000\n/dev/b x 1 2\n/dev/c 10 5 4 50% /\n/dev/d 20 5 15 25% /\n", {10240, 4096}},
      {"Filesystem 1K-blocks Used Available\r\n/dev/a 3\t1  2 40% /\r\n", {3072, 2048}},
      {"/dev/a 7 x 8", {7168, 8192}},  // no final line feed
      {"/dev/a -1 0 5\n/dev/b +1 0 5\n/dev/c 1.5 0 5\n", {0, 0}},
      // 1024 x the number must fit in 64 bits.
      {"/dev/a 18014398509481983 0 1\n", {18446744073709550592u, 1024}},
      {"/dev/a 18014398509481984 0 1\n/dev/b 2 0 1\n", {2048, 1024}},
      {"/dev/a 99999999999999999999 0 1\n", {0, 0}},
  };
  for (const auto& [output, want] : cases) EXPECT_EQ(pf::disk_info_from_df(output), want) << output;
}

TEST(Platform, DiskInfoRunsDfKOnRoot) {
  TempDir dir;
  const std::string log = dir.sub("df.log");
  // The fake directory comes first, so its `df` shadows the system one.
  setenv("PATH", (std::string(QUORSEL_FAKES_BIN) + ":/usr/bin:/bin").c_str(), 1);
  setenv("FAKE_LOG", log.c_str(), 1);
  EXPECT_EQ(pf::disk_info(), std::make_pair(uint64_t{1024000}, uint64_t{512000}));
  EXPECT_EQ(read_file(log), "df -k /\n");

  write_file(dir.sub("out"), "Filesystem 1K-blocks Used Available Use% Mounted on\r\n");
  setenv("FAKE_DF_OUTPUT", dir.sub("out").c_str(), 1);
  EXPECT_EQ(pf::disk_info(), std::make_pair(uint64_t{0}, uint64_t{0}));

  // No df on PATH at all.
  setenv("PATH", dir.path().c_str(), 1);
  EXPECT_EQ(pf::disk_info(), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST(Platform, ReadonlyVolumeAnswersFalseWhenUnsure) {
  TempDir dir;
  EXPECT_FALSE(pf::path_on_readonly_volume(dir.path()));
  EXPECT_FALSE(pf::path_on_readonly_volume(dir.sub("missing")));
  // The explicit length 8 keeps the NUL inside the string; without it the path would end at
  // "/proc".
  EXPECT_FALSE(pf::path_on_readonly_volume(std::string("/proc\0/x", 8)));
}

}  // namespace
