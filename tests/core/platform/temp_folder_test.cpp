// The per-user temporary folder: the user's TMPDIR, else a private runtime
// folder, else a private folder in the data directory; never the shared /tmp.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/platform/platform.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_home.hpp"

namespace pf = quorsel::core::platform;

namespace {

mode_t mode_of(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

void set_or_unset(const char* name, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
}

TEST(UserTempDir, TheUsersChoiceThenAPrivateRuntimeFolderThenTheDataFolder) {
  quorsel::test::TempHome home;
  const std::string data_tmp = home.sub(".quorsel/tmp");
  const std::string run = home.outside("run");
  const std::string open_run = home.outside("open-run");
  const std::string linked_run = home.outside("linked-run");
  const std::string exposed_run = home.outside("shared/run");  // in a folder all may write to
  for (const auto& dir : {run, open_run, exposed_run}) std::filesystem::create_directories(dir);
  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_run.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(exposed_run.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(home.outside("shared").c_str(), 0777), 0);
  ASSERT_EQ(::symlink(run.c_str(), linked_run.c_str()), 0);

  const struct {
    std::string tmpdir, runtime;  // empty: unset
    std::string want;
  } cases[] = {
      {"/var/tmp/mine/", run, "/var/tmp/mine"},  // set by the user, even when it does not exist
      {"/tmp", run, "/tmp"},                     // the shared folder only when the user asks for it
      {"relative/tmp", run, run},
      {"", run, run},
      {"", run + "/", run},
      {"", open_run, data_tmp},     // others may enter it
      {"", linked_run, data_tmp},   // not a real folder
      {"", exposed_run, data_tmp},  // others may move it away
      {"", home.outside("missing"), data_tmp},
      {"", "run", data_tmp},        // relative
      {"", "", data_tmp},
  };
  for (const auto& c : cases) {
    set_or_unset("TMPDIR", c.tmpdir);
    set_or_unset("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(pf::user_temp_dir(), c.want) << c.tmpdir << " | " << c.runtime;
  }
  // Made private, and closed again when found open.
  EXPECT_EQ(mode_of(data_tmp), 0700u);
  ASSERT_EQ(::chmod(data_tmp.c_str(), 0777), 0);
  EXPECT_EQ(pf::user_temp_dir(), data_tmp);
  EXPECT_EQ(mode_of(data_tmp), 0700u);

  // A data folder that others may write to, or a link in place of the
  // folder, gives none: files written there could be swapped before use.
  ASSERT_EQ(::chmod(home.sub(".quorsel").c_str(), 0777), 0);
  EXPECT_EQ(pf::user_temp_dir(), std::nullopt);
  ASSERT_EQ(::chmod(home.sub(".quorsel").c_str(), 0755), 0);
  std::filesystem::remove(data_tmp);
  ASSERT_EQ(::symlink(run.c_str(), data_tmp.c_str()), 0);
  EXPECT_EQ(pf::user_temp_dir(), std::nullopt);
}

// A runtime folder of another user is not ours, whatever its mode.
TEST(UserTempDir, AnotherUsersRuntimeFolderIsPassedOver) {
  quorsel::test::TempHome home;
  const std::string run = home.outside("run");
  std::filesystem::create_directories(run);
  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  ::unsetenv("TMPDIR");
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folders away";
  ASSERT_EQ(::chown(run.c_str(), quorsel::test::kNobody, quorsel::test::kNobody), 0);
  EXPECT_EQ(pf::user_temp_dir(), home.sub(".quorsel/tmp"));
  // Nor is a data folder of another user's: they could swap its "tmp".
  ASSERT_EQ(::chown(home.sub(".quorsel").c_str(), quorsel::test::kNobody, quorsel::test::kNobody), 0);
  EXPECT_EQ(pf::user_temp_dir(), std::nullopt);
}

}  // namespace
