/*
 * Tests how an application's own uninstaller is recognised by name, found on disk and started. The
 * name tests work on plain strings. The Finder tests build small bundles in a temporary
 * Applications folder and compare the path and kind that the search returns. The launch tests
 * start real processes: a script or the fake "open" writes its pid to a file, and the test waits
 * for that pid to appear and then to leave the process table.
 */
#include "core/apps/official_uninstaller.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace ou = quorsel::core::apps::official_uninstaller;
using ou::UninstallerKind;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

// Creates missing parents too, and an existing folder is no error. ASSERT leaves only this helper,
// so the calling test records the failure but continues.
void make_dir(const std::string& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  ASSERT_FALSE(ec) << p;
}

// The mode is set by chmod after writing because the umask does not apply to chmod: 0775 really
// ends up writable by the group.
void make_file(const std::string& p, mode_t mode, const std::string& content = "#!/bin/sh\nexit 0\n") {
  write_file(p, content);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// A bundle at dir/name with its Info.plist, so it is a folder like a real one.
std::string make_bundle(const std::string& dir, const std::string& name) {
  const std::string b = dir + "/" + name;
  write_file(b + "/Contents/Info.plist", "<plist/>");
  return b;
}

// Waits until process `pid` is gone from the process table. A child that
// ended but was never waited for stays there as a zombie.
bool reaped(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // 500 rounds of 20 ms, so about ten seconds before giving up.
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    if (::stat(proc.c_str(), &st) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The shell creates the file before echo fills it, so the file's existence is not enough: the loop
// goes on until a positive number can be read. Returns 0 after about ten seconds, which callers
// must check.
pid_t wait_for_pid_file(const std::string& p) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(p);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Any name containing "unins" in either case counts, as does the Chinese word. "ÜNINSTALL" does
// not, because its first letter is not the ASCII U, and "uni ns" is broken by the space.
TEST(UninstallerNames, SubstringTestAndComparisonKey) {
  for (const char* yes : {"Uninstall Foo.app", "FooUninstaller", "unins000", "卸载程序.app", "UNINSTALL.APP", "x-unins"}) {
    EXPECT_TRUE(ou::looks_like_uninstaller(yes)) << yes;
  }
  for (const char* no : {"Foo.app", "install", "uni ns", "ÜNINSTALL"}) EXPECT_FALSE(ou::looks_like_uninstaller(no)) << no;

  // The key is the name without its trailing ".app" suffixes, in any case and repeated, reduced to
  // lower-case ASCII letters and digits. In "Foo.app.bak" the suffix is not at the end, so its
  // letters stay. "微信" leaves nothing.
  const std::pair<const char*, const char*> keys[] = {
      {"Foo Uninstaller.app", "foouninstaller"}, {"Foo", "foo"}, {"Foo.app.app", "foo"}, {".app.APP", ""},
      {"", ""}, {"微信", ""}, {"Foo-2 (Beta)", "foo2beta"}, {"Foo.app.bak", "fooappbak"},
  };
  for (const auto& [in, key] : keys) EXPECT_EQ(ou::normalize(in), key) << in;
}

TEST(UninstallerNames, DisplayNameIsTheStem) {
  EXPECT_EQ(ou::app_display_name("/Applications/Foo.app"), "Foo");
  EXPECT_EQ(ou::app_display_name("/Applications/Foo.bar.app"), "Foo.bar");
  EXPECT_EQ(ou::app_display_name("/Applications/Foo.app/"), "Foo");
  // The byte 0xFF is not valid UTF-8, so the expected name is the replacement character U+FFFD,
  // written here as its three bytes.
  EXPECT_EQ(ou::app_display_name("/Applications/\xff.app"), "\xEF\xBF\xBD");
  EXPECT_EQ(ou::app_display_name("/"), "");
  EXPECT_EQ(ou::app_display_name(""), "");
}

class Finder : public ::testing::Test {
 protected:
  std::string apps() const { return tmp_.sub("Applications"); }
  void SetUp() override { make_dir(apps()); }
  TempDir tmp_;
};

// Bar's bundle holds an uninstaller named after Foo and it is still taken: inside the bundle the
// location is enough, and the name need not match.
TEST_F(Finder, InsideTheBundleAnyUninstallerQualifies) {
  const auto bar = make_bundle(apps(), "Bar.app");
  make_dir(bar + "/Contents/Resources/Uninstall Foo.app");
  auto u = ou::find_official_uninstaller(bar, "Bar");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, bar + "/Contents/Resources/Uninstall Foo.app");
  EXPECT_EQ(u->kind, UninstallerKind::AppBundle);
}

// The name must consist of the application's key and the uninstall word with nothing left over.
// "Foo Pro Uninstaller.app" leaves "foopro", which is not "foo".
TEST(UninstallerNames, NamedExactlyAfterTheApplication) {
  const std::pair<const char*, bool> cases[] = {
      {"Uninstall Foo.app", true}, {"Foo Uninstaller.app", true}, {"foo-uninstall", true},
      {"UninstallerFoo", true},    {"Uninstall FooBar.app", false}, {"Foo Pro Uninstaller.app", false},
      {"Uninstall Other helper", false}, {"Foo.app", false}, {"uninstall", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ou::named_after(name, "foo"), want) << name;
  // An empty key must match nothing; otherwise a bare "Uninstall.app" would belong to every
  // application without ASCII letters or digits in its name.
  EXPECT_FALSE(ou::named_after("Uninstall.app", ""));
}

TEST_F(Finder, BesideTheBundleTheNameMustMatch) {
  const auto foo = make_bundle(apps(), "Foo.app");
  make_dir(apps() + "/Bar Uninstaller.app");
  make_dir(apps() + "/Uninstall FooBar.app");  // another application's, though it holds "foo"
  // Both neighbours look like uninstallers, so only the comparison with Foo's name can turn them
  // down.
  EXPECT_FALSE(ou::find_official_uninstaller(foo, "Foo"));
  make_dir(apps() + "/Foo Uninstaller.app");
  auto u = ou::find_official_uninstaller(foo, "Foo");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, apps() + "/Foo Uninstaller.app");

  // An application that is itself named like an uninstaller does not find itself.
  const auto self = make_bundle(apps(), "Zed Uninstaller.app");
  EXPECT_FALSE(ou::find_official_uninstaller(self, ou::app_display_name(self)));

  // A name without ASCII letters or digits has no key to match: another
  // product's uninstaller beside it is never taken, its own inside still is.
  const auto cn = make_bundle(apps(), "微信.app");
  EXPECT_FALSE(ou::find_official_uninstaller(cn, "微信"));
  make_dir(cn + "/Contents/Resources/卸载.app");
  u = ou::find_official_uninstaller(cn, "微信");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, cn + "/Contents/Resources/卸载.app");
}

// A matching uninstaller lies beside the path the whole time, so the refusals come from the bundle
// being missing or not a folder.
TEST_F(Finder, NoFolderNoUninstaller) {
  make_dir(apps() + "/Foo Uninstaller.app");
  EXPECT_FALSE(ou::find_official_uninstaller(apps() + "/Foo.app", "Foo"));  // missing
  write_file(apps() + "/Foo.app", "not a bundle");
  EXPECT_FALSE(ou::find_official_uninstaller(apps() + "/Foo.app", "Foo"));
  EXPECT_FALSE(ou::find_official_uninstaller("", ""));
}

// The steps build on each other: nothing is removed, and each new candidate has to beat those
// already there. Reordering them changes what is tested.
TEST_F(Finder, KindsAndPreferences) {
  const auto foo = make_bundle(apps(), "Foo.app");
  const std::string res = foo + "/Contents/Resources";
  make_file(res + "/uninstall", 0644);  // no execute bit: not a candidate
  EXPECT_FALSE(ou::find_official_uninstaller(foo, "Foo"));

  make_file(res + "/uninstall.sh", 0755);
  auto u = ou::find_official_uninstaller(foo, "Foo");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->kind, UninstallerKind::Executable);
  EXPECT_EQ(u->path, res + "/uninstall.sh");

  make_dir(res + "/UNINSTALL.APP");  // a bundle wins over an executable in the same folder
  u = ou::find_official_uninstaller(foo, "Foo");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->kind, UninstallerKind::AppBundle);
  EXPECT_EQ(u->path, res + "/UNINSTALL.APP");

  // An earlier folder wins, even with only an executable.
  make_file(foo + "/Contents/Helpers/FooUninstaller", 0700);
  u = ou::find_official_uninstaller(foo, "Foo");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, foo + "/Contents/Helpers/FooUninstaller");
  EXPECT_EQ(u->kind, UninstallerKind::Executable);
}

// Nothing that someone else could have planted or swapped is started: links,
// entries writable by group or others, entries of another owner.
TEST_F(Finder, UntrustedCandidatesAreRefused) {
  // Giving a file to another owner needs root, so this test has to run as root; the chown
  // assertion fails otherwise.
  const auto foo = make_bundle(apps(), "Foo.app");
  const std::string res = foo + "/Contents/Resources";
  make_dir(res);
  make_file(tmp_.sub("elsewhere/tool"), 0755);
  ASSERT_EQ(::symlink(tmp_.sub("elsewhere/tool").c_str(), (res + "/uninstall").c_str()), 0);
  make_dir(tmp_.sub("elsewhere/Real.app"));
  ASSERT_EQ(::symlink(tmp_.sub("elsewhere/Real.app").c_str(), (res + "/Uninstaller.app").c_str()), 0);
  // 0775 has the group's write bit and 0757 that of others; both are executable, so the write bit
  // is the only reason to refuse them.
  make_file(res + "/uninstall-gw", 0775);
  make_file(res + "/uninstall-ow", 0757);
  make_dir(res + "/Uninstall Other.app");
  ASSERT_EQ(::chmod((res + "/Uninstall Other.app").c_str(), 0777), 0);
  make_file(res + "/uninstall-nobody", 0755);
  ASSERT_EQ(::chown((res + "/uninstall-nobody").c_str(), 65534, 65534), 0);
  // One check covers all the candidates above: if a single one were accepted, the search would
  // return it.
  EXPECT_FALSE(ou::find_official_uninstaller(foo, "Foo"));

  // The second argument is the user id that the file's owner is compared with. The same file is
  // refused for user 501 and accepted for its owner 65534, while a file of root is accepted for
  // 501. An empty result means accepted, and a path that does not exist gets a reason too.
  EXPECT_TRUE(ou::untrusted_reason(res + "/uninstall-nobody", 501));
  EXPECT_FALSE(ou::untrusted_reason(res + "/uninstall-nobody", 65534));
  EXPECT_FALSE(ou::untrusted_reason(tmp_.sub("elsewhere/tool"), 501));  // root's own
  EXPECT_TRUE(ou::untrusted_reason(res + "/missing"));
}

TEST(UninstallerLaunch, CommandOfEachKind) {
  auto [prog, args] = ou::launch_command({"/A/Uninstall Foo.app", UninstallerKind::AppBundle});
  EXPECT_EQ(prog, "open");
  EXPECT_EQ(args, (std::vector<std::string>{"-a", "/A/Uninstall Foo.app"}));
  std::tie(prog, args) = ou::launch_command({"/A/Foo.app/Contents/Helpers/uninstall", UninstallerKind::Executable});
  EXPECT_EQ(prog, "/A/Foo.app/Contents/Helpers/uninstall");
  EXPECT_TRUE(args.empty());
}

TEST_F(Finder, LaunchedExecutableRunsWithoutArgumentsAndIsReaped) {
  const auto foo = make_bundle(apps(), "Foo.app");
  const std::string pid_file = tmp_.sub("pid");
  // The argument count goes in first, then the pid: once the pid is there, so is the count.
  make_file(foo + "/Contents/Helpers/Uninstall Foo", 0755,
            "#!/bin/sh\necho $# > '" + tmp_.sub("argc") + "'\necho $$ > '" + pid_file + "'\n");
  auto u = ou::find_official_uninstaller(foo, "Foo");
  ASSERT_TRUE(u);
  // An empty optional means the start succeeded; otherwise it holds the error text.
  EXPECT_EQ(ou::launch(*u), std::nullopt);
  const pid_t pid = wait_for_pid_file(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(read_file(tmp_.sub("argc")), "0\n");
  // The test itself never waits for the child. If the launching code did not either, the zombie
  // would keep its /proc entry and this would time out.
  EXPECT_TRUE(reaped(pid));
}

TEST_F(Finder, LaunchedBundleGoesThroughOpen) {
  const std::string log = tmp_.sub("calls.log"), pid_file = tmp_.sub("pid");
  // The fakes' folder comes first, so "open" is the fake one, while the system folders stay
  // reachable for the tools a script may need.
  setenv("PATH", (std::string(QUORSEL_FAKES_BIN) + ":/usr/bin:/bin").c_str(), 1);
  setenv("FAKE_LOG", log.c_str(), 1);
  setenv("FAKE_OPEN_PID_FILE", pid_file.c_str(), 1);
  const auto foo = make_bundle(apps(), "Foo.app");
  make_dir(apps() + "/Foo Uninstaller.app");
  auto u = ou::find_official_uninstaller(foo, "Foo");
  ASSERT_TRUE(u);
  EXPECT_EQ(ou::launch(*u), std::nullopt);
  const pid_t pid = wait_for_pid_file(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(reaped(pid));
  // Read last, after the recorded process has gone. The line shows that the bundle is passed as
  // the application for "open -a" and is not executed directly.
  EXPECT_EQ(read_file(log), "open\t-a\t" + apps() + "/Foo Uninstaller.app\n");
}

TEST_F(Finder, LaunchFailuresAreReported) {
  // No "open" at all (as on a system without it).
  setenv("PATH", tmp_.sub("empty").c_str(), 1);
  make_dir(apps() + "/Foo Uninstaller.app");
  auto err = ou::launch({apps() + "/Foo Uninstaller.app", UninstallerKind::AppBundle});
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("open"), std::string::npos) << *err;

  // Found, then swapped for a link before the start: refused, nothing runs.
  const auto foo = make_bundle(apps(), "Foo.app");
  const std::string exe = foo + "/Contents/Helpers/uninstall";
  const std::string marker = tmp_.sub("ran");
  make_file(exe, 0755);
  auto u = ou::find_official_uninstaller(foo, "Foo");
  ASSERT_TRUE(u);
  make_file(tmp_.sub("evil"), 0755, "#!/bin/sh\ntouch '" + marker + "'\n");
  ASSERT_EQ(::unlink(exe.c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.sub("evil").c_str(), exe.c_str()), 0);
  // The path was a regular file when it was found and is a link now. The refusal shows that launch
  // checks the file again and does not rely on the earlier search.
  err = ou::launch(*u);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("symbolic link"), std::string::npos) << *err;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
