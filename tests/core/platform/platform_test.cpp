#include "core/platform/platform.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>
#include <optional>
#include <string>

#include "core/base/config.hpp"
#include "core/base/home.hpp"
#include "core/base/path.hpp"
#include "core/deletion/delete_log.hpp"
#include "core/deletion/manifest.hpp"
#include "core/deletion/staged_remove.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/platform/mounts.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace pf = quorsel::core::platform;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

// An empty or relative HOME counts as unset, and so does one that cannot be
// the account's own home: the root, a regular file, a FIFO, another user's
// folder (as for root with HOME still naming the user it came from). The
// data folder never lands at the root of the file system, in whatever the
// working folder is or in another account's home, and the lookups fall back
// to the account's home.
TEST(Platform, HomeDirFromHome) {
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string account = pw->pw_dir;
  TempDir t;
  write_file(t.sub("file"), "");
  ASSERT_EQ(mkfifo(t.sub("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(t.path().c_str(), t.sub("link").c_str()), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mkdir(t.sub("other").c_str(), 0755), 0);
    ASSERT_EQ(chown(t.sub("other").c_str(), quorsel::test::kNobody, quorsel::test::kNobody), 0);
  }
  const std::string own = t.path();
  const struct {
    std::optional<std::string> home;  // none: unset
    bool usable;  // env_home() is HOME itself; else none (the account's home for the lookups)
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"relative/home", false},
      {"./home", false},
      {"~", false},
      {"/", false},
      {own, true},
      {own + "/", true},
      {own + "/link", true},            // a link to a folder of the user's
      {own + "/new/home", true},        // missing, below a folder of the user's
      {own + "/\xC3\xA9", true},
      {own + "/\xFF", true},            // usable, but not as text: home_dir() is the account's
      {own + "/new/..", false},
      {own + "/file", false},
      {own + "/fifo", false},
      {own + "/file/below", false},
      {root ? own + "/other" : "/", false},
      {root ? own + "/other/below" : "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("(unset)"));
    if (c.home) {
      setenv("HOME", c.home->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    const bool text = c.usable && c.home->find('\xFF') == std::string::npos;
    const std::string home_dir = text ? *c.home : account;
    EXPECT_EQ(quorsel::core::base::home::home_dir(), home_dir);
    EXPECT_EQ(quorsel::core::base::home::data_dir(), (home_dir.ends_with("/") ? home_dir.substr(0, home_dir.size() - 1) : home_dir) + "/.quorsel");
    const std::string looked_up = c.usable ? *c.home : account;
    EXPECT_EQ(quorsel::core::base::home::env_home(), c.usable ? c.home : std::nullopt);
    EXPECT_EQ(quorsel::core::base::home::user_home(), text ? c.home : std::nullopt);
    EXPECT_EQ(quorsel::core::engine::fs_guard::scanner_home(), looked_up);
    EXPECT_EQ(quorsel::core::deletion::deletion_log_place().dir, quorsel::core::base::path::join(looked_up, ".quorsel"));
  }
}

// As a user who is not root: a HOME of the user's own is the home; root's
// folder is not, and with the account's own home missing there is no home
// at all, so nothing is stored.
TEST(Platform, HomeOfAnotherUserAsAnUnprivilegedUser) {
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  const std::string mine = t.sub("mine");
  ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
  if (chown(mine.c_str(), quorsel::test::kNobody, quorsel::test::kNobody) != 0) GTEST_SKIP() << "needs root";
  const int status = quorsel::test::as_nobody([&]() -> int {
    const auto& account = quorsel::core::base::home::account_home();
    if (account && quorsel::core::base::home::is_own_folder(*account)) return quorsel::test::kChildUnavailable;
    setenv("HOME", mine.c_str(), 1);
    if (quorsel::core::base::home::home_dir() != mine || quorsel::core::base::home::data_dir() != mine + "/.quorsel") return 1;
    for (const std::string& theirs : {t.path(), t.path() + "/missing", std::string("/")}) {
      setenv("HOME", theirs.c_str(), 1);
      if (quorsel::core::base::home::env_home() || !quorsel::core::base::home::home_dir().empty() ||
          !quorsel::core::base::home::data_dir().empty() || quorsel::core::base::home::user_home()) {
        return 2;
      }
    }
    return 0;
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "cannot become nobody here, or nobody has a home";
  EXPECT_EQ(status, 0);
}

// An account without a home and no HOME: nothing is stored anywhere, not in
// the working folder and not under /tmp; settings stay in memory, removal
// for good is refused, and a WARN line says so.
TEST(Platform, NoHomeAtAllStoresNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an account without a password entry";
  constexpr uid_t kUnlisted = 54321;
  if (getpwuid(kUnlisted) != nullptr) GTEST_SKIP() << "uid " << kUnlisted << " has an entry here";
  TempDir work;
  ASSERT_EQ(chmod(work.path().c_str(), 0777), 0);
  write_file(work.sub("victim/f"), "f");
  ASSERT_EQ(chown(work.sub("victim").c_str(), kUnlisted, kUnlisted), 0);
  ASSERT_EQ(chown(work.sub("victim/f").c_str(), kUnlisted, kUnlisted), 0);
  const bool tmp_data_before = std::filesystem::exists("/tmp/.quorsel");
  const bool tmp_agents_before = std::filesystem::exists("/tmp/Library");
  const std::string err_file = work.sub("stderr");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(2);
    if (setgroups(0, nullptr) != 0 || setresgid(kUnlisted, kUnlisted, kUnlisted) != 0 ||
        setresuid(kUnlisted, kUnlisted, kUnlisted) != 0 || chdir(work.path().c_str()) != 0) {
      _exit(3);
    }
    for (const char* v : {"HOME", "TMPDIR", "XDG_RUNTIME_DIR"}) unsetenv(v);
    if (quorsel::core::base::home::account_home()) _exit(4);
    if (!quorsel::core::base::home::home_dir().empty() || !quorsel::core::base::home::data_dir().empty()) _exit(5);
    if (pf::user_temp_dir()) _exit(8);
    namespace cfg = quorsel::core::base::config;
    auto settings = cfg::load_config();
    cfg::save_config(settings);
    quorsel::core::deletion::log_deletion(work.sub("victim/f"), "缓存", true);
    if (quorsel::core::deletion::remove_for_good(work.sub("victim/f")).outcome !=
        quorsel::core::deletion::StagedRemoval::Outcome::Failed) {
      _exit(6);
    }
    if (quorsel::core::deletion::manifest::record({{work.sub("x"), 1, "缓存", false, "", ""}})) _exit(7);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string err = read_file(err_file);
  EXPECT_NE(err.find("[WARN] 无法确定用户主目录"), std::string::npos) << err;
  EXPECT_NE(err.find("不执行彻底删除"), std::string::npos) << err;
  // Nothing but what the test put there is in the working folder.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(work.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"stderr", "victim"}));
  EXPECT_EQ(read_file(work.sub("victim/f")), "f");
  EXPECT_EQ(std::filesystem::exists("/tmp/.quorsel"), tmp_data_before);
  EXPECT_EQ(std::filesystem::exists("/tmp/Library"), tmp_agents_before);
}

TEST(Platform, RealHomeDirIgnoresHome) {
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  setenv("HOME", "/nonexistent/elsewhere", 1);
  EXPECT_EQ(quorsel::core::base::home::real_home_dir(), pw->pw_dir);
}

TEST(Platform, DfTable) {
  using Pair = std::pair<uint64_t, uint64_t>;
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
  EXPECT_FALSE(pf::path_on_readonly_volume(std::string("/proc\0/x", 8)));
}

TEST(Platform, LiveMountTableFollowsEveryMountAndUnmount) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.sub("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.sub("b").c_str(), 0755), 0);
  // Read here first: the forked child starts with this process's table at hand.
  EXPECT_TRUE(pf::mounts_at_or_below(dir.path()).empty());
  const int status = quorsel::test::in_mount_namespace([&] {
    // Every answer equals a fresh read of the whole table.
    const auto fresh = [&] {
      std::vector<std::string> out;
      for (const auto& e : pf::read_mount_table("/proc/self/mounts")) {
        if (e.dir.rfind(dir.path() + "/", 0) == 0) out.push_back(e.dir);
      }
      return out;
    };
    const auto same = [&](size_t want) {
      const auto live = pf::mounts_at_or_below(dir.path());
      return live == fresh() && live.size() == want;
    };
    if (!same(0)) return 1;
    if (!quorsel::test::tmpfs_mount(dir.sub("a"))) return quorsel::test::kChildUnavailable;
    if (!same(1)) return 2;
    if (!quorsel::test::tmpfs_mount(dir.sub("b"))) return quorsel::test::kChildUnavailable;
    if (!same(2) || pf::mounts_at_or_below(dir.sub("b")) != std::vector<std::string>{dir.sub("b")}) return 3;
    if (::umount2(dir.sub("a").c_str(), 0) != 0) return 4;
    if (!same(1)) return 5;
    if (::umount2(dir.sub("b").c_str(), 0) != 0) return 6;
    return same(0) ? 0 : 7;
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "mounting is refused here";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(pf::mounts_at_or_below(dir.path()).empty());  // the child's mounts were its own
}

// The volumes are the mounts right inside the volumes folder, however it is
// spelled or linked to, the one on top where two share a point; the
// kernel's own file systems and mounts elsewhere are none.
TEST(Platform, VolumesAreTheMountsRightInsideTheVolumesFolder) {
  TempDir dir;
  const std::string place = dir.sub("Volumes");
  ASSERT_EQ(::mkdir(place.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(place.c_str(), dir.sub("linked").c_str()), 0);
  const std::string table = dir.sub("mounts");
  quorsel::test::write_file(table, "/dev/root / ext4 rw 0 0\n"
                                   "/dev/sdb1 " + place + "/Ext ext4 rw 0 0\n"
                                   "/dev/sdc1 " + place + "/My\\040Disk vfat rw 0 0\n"
                                   "server:/x " + place + "/Share nfs4 rw 0 0\n"
                                   "proc " + place + "/proc proc rw 0 0\n"
                                   "systemd-1 " + place + "/Auto autofs rw 0 0\n"
                                   "/dev/sdd1 " + place + "/Auto exfat rw 0 0\n"
                                   "/dev/sde1 " + place + "/Ext/Inner ext4 rw 0 0\n"
                                   "tmpfs " + place + " tmpfs rw 0 0\n"
                                   "/dev/sdf1 " + place + "x/Other ext4 rw 0 0\n"
                                   "/dev/sdg1 " + dir.sub("elsewhere") + " ext4 rw 0 0\n");
  pf::set_mount_table(table);
  const std::vector<std::string> want{place + "/Ext", place + "/My Disk", place + "/Share", place + "/Auto"};
  for (const std::string& asked : {place, place + "/", dir.sub("linked")}) {
    std::vector<std::string> got;
    for (const auto& v : pf::volumes_in(asked)) got.push_back(v.dir + " " + v.type);
    EXPECT_EQ(got, (std::vector<std::string>{want[0] + " ext4", want[1] + " vfat", want[2] + " nfs4",
                                             want[3] + " exfat"}))
        << asked;
  }
  EXPECT_TRUE(pf::volumes_in("").empty());
  pf::set_mount_table(dir.sub("missing"));
  EXPECT_TRUE(pf::volumes_in(place).empty());
  pf::set_mount_table("/proc/self/mounts");
}

}  // namespace
