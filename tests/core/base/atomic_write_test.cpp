/*
 * Checks that an atomic write leaves either the whole new content or the old state, and no
 * temporary file in either case. The content goes to a temporary name beside the target, made of
 * the file name, process id, clock value and attempt number, and is then renamed over the target.
 * Several tests list the folder afterwards, so that a stray file shows up. The cleanup of stale
 * temporary files is tested apart, with files whose ages are set by hand.
 */
#include "core/base/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <set>

#include "tests/support/temp_dir.hpp"

namespace aw = quorsel::core::base::atomic_write;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

// Stands in for the real clock, so that the attempt number is the only part of the temporary name
// that changes.
uint64_t fixed_clock() { return 1234; }

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Must use the same process id and the same 1234 as the write under test, or the files placed
// under these names would not be in its way.
std::string candidate(unsigned attempt) { return aw::temp_name("config.json", getpid(), 1234, attempt); }

TEST(AtomicWrite, CreatesFoldersAndReplacesWholeFile) {
  TempDir dir;
  const std::string target = dir.sub("a/b/config.json");
  // Neither a nor b exists yet, so the first write has to make both.
  ASSERT_TRUE(aw::atomic_write(target, "first").ok());
  ASSERT_TRUE(aw::atomic_write(target, "second").ok());
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(names_in(dir.sub("a/b")), std::set<std::string>{"config.json"});

  // A bare file name goes to the current folder.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  ASSERT_TRUE(aw::atomic_write("bare", "x").ok());
  EXPECT_EQ(read_file(dir.sub("bare")), "x");
}

TEST(AtomicWrite, TakenTemporaryNamesAreSkippedUpTo64) {
  EXPECT_EQ(aw::temp_name("config.json", 42, 7, 3), ".config.json.tmp.42.7.3");
  TempDir dir;
  const std::string target = dir.sub("config.json");
  // Attempt 0 is taken, so the write must move on to attempt 1 and leave the other file alone.
  write_file(dir.sub(candidate(0)), "someone else's");
  ASSERT_TRUE(aw::atomic_write(target, "new", fixed_clock).ok());
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(dir.sub(candidate(0))), "someone else's");

  // Attempt 1 is free again since its file was renamed to the target. Filling 1 to 63 takes all 64
  // names together with attempt 0.
  for (unsigned i = 1; i < 64; ++i) write_file(dir.sub(candidate(i)), "");
  const auto full = aw::atomic_write(target, "newer", fixed_clock);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "原子写：临时文件名冲突次数过多");
  EXPECT_EQ(read_file(target), "new");
  // The 64 taken names and config.json.
  EXPECT_EQ(names_in(dir.path()).size(), 65u);
}

// After .tmp. there must be exactly three fields of digits. 12.345 has two, ..345.0 has an empty
// one, and a minus sign, a letter or a trailing space is no digit. The leading dot and the file
// name must match as well.
TEST(AtomicWrite, TemporaryNames) {
  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {".config.json.tmp.12.345.0", true},
      {".config.json.tmp.1.2.63", true},
      {".config.json.tmp.12.345", false},
      {".config.json.tmp.12.345.0.1", false},
      {".config.json.tmp.12.345.x", false},
      {".config.json.tmp..345.0", false},
      {".config.json.tmp.12.345.0 ", false},
      {"config.json.tmp.12.345.0", false},
      {".other.json.tmp.12.345.0", false},
      {".config.json.tmp.-1.345.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(aw::is_temp_name(c.name, "config.json"), c.want) << c.name;
  EXPECT_EQ(aw::temp_name("config.json", 12, 345, 0), ".config.json.tmp.12.345.0");
}

// Only old regular files of this user named like our temporary files go.
TEST(AtomicWrite, StaleTemporaryFilesAreRemoved) {
  TempDir dir;
  const std::string target = dir.sub("config.json");
  // An ASSERT in here returns from the lambda only, not from the test.
  auto make = [&](const std::string& name, int age_seconds) {
    write_file(dir.sub(name), "partial");
    const time_t t = time(nullptr) - age_seconds;
    const timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(lutimes(dir.sub(name).c_str(), tv), 0);
  };
  make(".config.json.tmp.1.2.0", 7200);            // removed
  // 3700 seconds is just past the limit of one hour, which is 3600.
  make(".config.json.tmp.99.2.5", 3700);           // removed
  make(".config.json.tmp.1.3.0", 60);              // too young
  make(".other.json.tmp.1.2.0", 7200);             // another file's
  make(".config.json.tmp.1.2", 7200);              // not our pattern
  make("config.json", 7200);                       // the file itself
  ASSERT_EQ(::mkdir(dir.sub(".config.json.tmp.4.5.6").c_str(), 0700), 0);  // a folder
  ASSERT_EQ(::symlink(dir.sub("config.json").c_str(), dir.sub(".config.json.tmp.7.8.9").c_str()), 0);
  const timeval old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
  // lutimes sets the time of the link itself. The link is thus old enough, and it stays only
  // because it is no regular file.
  ASSERT_EQ(lutimes(dir.sub(".config.json.tmp.7.8.9").c_str(), old), 0);
  std::set<std::string> kept = {".config.json.tmp.1.3.0", ".other.json.tmp.1.2.0", ".config.json.tmp.1.2",
                                "config.json",            ".config.json.tmp.4.5.6", ".config.json.tmp.7.8.9"};
  // Only root can give a file to another user, so this case is left out in other runs.
  if (::geteuid() == 0) {
    make(".config.json.tmp.10.11.12", 7200);  // another user's
    ASSERT_EQ(::chown(dir.sub(".config.json.tmp.10.11.12").c_str(), 4242, 4242), 0);
    kept.insert(".config.json.tmp.10.11.12");
  }
  EXPECT_EQ(aw::remove_stale_temps(target, std::chrono::hours(1)), 2u);
  EXPECT_EQ(names_in(dir.path()), kept);
  // A missing folder counts as nothing to remove.
  EXPECT_EQ(aw::remove_stale_temps(dir.sub("missing/config.json"), std::chrono::hours(1)), 0u);
}

TEST(AtomicWrite, FailuresLeaveOldStateAndNoTemporaryFile) {
  TempDir dir;
  // The rename fails: a non-empty folder stands where the file should go.
  write_file(dir.sub("target/inside"), "old");
  const auto renamed = aw::atomic_write(dir.sub("target"), "new");
  ASSERT_FALSE(renamed.ok());
  // The error has to name the target path.
  EXPECT_NE(renamed.error().find(dir.sub("target")), std::string::npos) << renamed.error();
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(read_file(dir.sub("target/inside")), "old");

  // The folder cannot be made: a file stands in its place.
  write_file(dir.sub("plain"), "");
  EXPECT_FALSE(aw::atomic_write(dir.sub("plain/config.json"), "x").ok());
  EXPECT_EQ(read_file(dir.sub("plain")), "");

  // Writing fails part way: files may not grow past 16 bytes.
  write_file(dir.sub("small"), "old");
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write return an error instead.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  // Only the soft limit is lowered. A hard limit, once lowered, could not be raised again without
  // privileges.
  const rlimit small{16, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto written = aw::atomic_write(dir.sub("small"), std::string(100, 'x'));
  // Restored before the checks, as the limit binds every file this process writes.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_FALSE(written.ok());
  EXPECT_EQ(read_file(dir.sub("small")), "old");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"plain", "small", "target"}));
}

}  // namespace
