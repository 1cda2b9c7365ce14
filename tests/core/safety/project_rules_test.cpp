/*
 * Checks the predicates that sort paths into protected, reclaimable or inaccessible, and the
 * probes that look for running apps, simulators and deny entries. The path tests build small trees
 * in a temporary folder and compare answers with tables of expected values. Tests on the
 * ProcessProbes fixture swap the system tools for fakes that are steered through FAKE_ environment
 * variables and leave a log of their command lines. The plain tests near the end instead hold the
 * in-process answers against the real pgrep and ls. Calls that could block run under a time limit,
 * so a hang shows up as a failed expectation.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/base/process.hpp"
#include "core/safety/safety.hpp"
#include "tests/support/bounded.hpp"
#include "tests/support/child.hpp"
#include "tests/support/fuse_mount.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace sf = quorsel::core::safety;
namespace pr = quorsel::core::base::process;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

// ASSERT_FALSE needs a function returning void. A failure here ends only this helper; the calling
// test is marked as failed but goes on.
void make_dirs(const std::string& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  ASSERT_FALSE(ec) << p;
}

// Runs `fn` on a thread of its own and waits generously; a call that blocks
// (a FIFO opened for reading) fails the test instead of hanging it.
template <class F>
auto returns_promptly(F fn) {
  // The future has to be taken before the task is moved into the thread. Unlike one from
  // std::async, it does not wait in its destructor, so a stuck call cannot hold up the test. The
  // detached thread may outlive the caller, which is why callers hand in lambdas that capture by
  // value.
  std::packaged_task<decltype(fn())()> task(fn);
  auto result = task.get_future();
  std::thread(std::move(task)).detach();
  EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The second wait, of zero seconds, only asks whether a result is there; get() would block
  // without one. An empty optional equals neither true nor false, so a call that never returned
  // fails the caller's comparison whatever it expected.
  return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? std::optional(result.get())
                                                                               : std::nullopt;
}

TEST(ProjectRules, ManifestManagedPaths) {
  // Names match as whole components and by exact case. After ".venv" digits may follow but not
  // letters: ".venv311" counts, ".venvx" does not. A bundle folder itself is not managed, only
  // what lies inside its Contents, and "go/pkg" needs the "mod" below it.
  const std::pair<const char*, bool> cases[] = {
      {"/p/node_modules", true},
      {"/p/node_modules/x/index.js", true},
      {"/p/lib/site-packages/x", true},
      {"/p/.venv", true},
      {"/p/.venv311/bin", true},
      {"/p/.venvx", false},
      {"/p/Node_Modules", false},
      {"/Applications/Foo.app/Contents/MacOS/Foo", true},
      {"/Applications/Foo.app", false},
      {"/Users/a/go/pkg/mod/x", true},
      {"/Users/a/go/pkg/x", false},
      {"/p/.terraform/providers", true},
      {"/p/src", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(sf::is_manifest_managed_path(p), want) << p;
  EXPECT_TRUE(sf::canonical_has_component("/a/node_modules/b"));
  EXPECT_FALSE(sf::canonical_has_component("/a/node_modules_old/b"));
}

TEST(ProjectRules, ManifestManagedDescendants) {
  TempDir dir;
  // Seven numbered folders put node_modules on level 8 below the start, eight put it on level 9.
  // The table expects the first to be found and the second not, which pins the depth limit at 8.
  const std::string deep8 = "1/2/3/4/5/6/7/node_modules";
  const std::string deep9 = "1/2/3/4/5/6/7/8/node_modules";
  make_dirs(dir.sub("shallow/a/b/node_modules"));
  make_dirs(dir.sub("depth8/" + deep8));
  make_dirs(dir.sub("depth9/" + deep9));
  make_dirs(dir.sub("named/node_modules/lodash"));
  make_dirs(dir.sub("venv-cfg/env"));
  write_file(dir.sub("venv-cfg/env/pyvenv.cfg"), "home = /usr/bin\n");
  write_file(dir.sub("file-only/pyvenv.cfg.bak"), "");
  write_file(dir.sub("plain.txt"), "");
  make_dirs(dir.sub("linked"));
  // The link sits below the folder that is asked about and leads to a tree that does hold
  // b/node_modules. The walk must not follow it, so "linked" is expected to be false.
  ASSERT_EQ(symlink(dir.sub("shallow/a").c_str(), dir.sub("linked/through").c_str()), 0);
  // Here the link is the starting path itself. That one is resolved, so "top-link" gives the same
  // answer as "shallow".
  ASSERT_EQ(symlink(dir.sub("shallow").c_str(), dir.sub("top-link").c_str()), 0);
  write_file(dir.sub("marker-file/node_modules"), "");  // a file, not a folder

  // Only what lies below the starting path counts: named/node_modules holds just "lodash" and is
  // false although its own name is a marker. A folder with a pyvenv.cfg counts whatever its name,
  // while "pyvenv.cfg.bak" does not. A missing path or a plain file is answered with false, not an
  // error.
  const std::pair<std::string, bool> cases[] = {
      {dir.sub("shallow"), true},    {dir.sub("depth8"), true},
      {dir.sub("depth9"), false},    {dir.sub("named/node_modules"), false},
      {dir.sub("venv-cfg"), true},   {dir.sub("file-only"), false},
      {dir.sub("plain.txt"), false}, {dir.sub("linked"), false},
      {dir.sub("top-link"), true},   {dir.sub("marker-file"), false},
      {dir.sub("missing"), false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(sf::contains_manifest_managed_descendant(p), want) << p;
}

TEST(ProjectRules, DescendantWalkStopsAfterTwentyThousandEntries) {
  TempDir dir;
  make_dirs(dir.sub("wide/deeper/node_modules"));
  for (int k = 0; k < 20000; ++k) {
    const int fd = ::open(dir.sub("wide/f" + std::to_string(k)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    // The count of entries has to be exact for the expectations below, so one failed open ends the
    // test.
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // 20,001 entries on the first level: the budget runs out before the second.
  EXPECT_FALSE(sf::contains_manifest_managed_descendant(dir.sub("wide")));
  ::unlink(dir.sub("wide/f0").c_str());
  ::unlink(dir.sub("wide/f1").c_str());
  // With two files gone the first level has 19,998 files and "deeper", 19,999 entries in all. The
  // node_modules inside is number 20,000 and still within the budget.
  EXPECT_TRUE(sf::contains_manifest_managed_descendant(dir.sub("wide")));
}

// Folders holding mounts whose servers stopped answering: the walk takes the
// mount points from the mount table, judges each by its name in the listing
// (a mount named like a package-manager tree counts as one) and never looks
// into it, so it answers as it does while the servers answer, and nothing
// reaches them. What a mount holds is never judged. A bundle whose
// "Contents" is such a mount is not vouched for.
TEST(ProjectRules, WalksNeverTouchAMountBelowTheChosenFolder) {
  TempDir dir;
  const std::string why = dir.sub("why");
  const std::string plain = dir.sub("plain"), marked = dir.sub("marked"), named = dir.sub("named");
  const std::string bundle = dir.sub("home/Applications/Mounted.app");
  write_file(plain + "/a.txt", "a");
  make_dirs(plain + "/sub/mnt");
  make_dirs(marked + "/x/y/node_modules");
  make_dirs(marked + "/mnt");
  make_dirs(named + "/sub/node_modules");
  make_dirs(bundle + "/Contents");
  const std::vector<std::string> mount_points{plain + "/sub/mnt", marked + "/mnt", named + "/sub/node_modules",
                                              bundle + "/Contents"};
  // "plain" stays false although its mount holds node_modules/x, "marked" is true through its own
  // x/y/node_modules, and "named" is true only through the name of its mount point.
  const std::pair<std::string, bool> cases[] = {{plain, false}, {marked, true}, {named, true}};
  // The body reports by number: 0 for success, 1 to 6 for the folder case that failed (three
  // folders in two passes), 7 for the bundle, 100 for a request that reached a stopped server.
  const int status = quorsel::test::in_mount_namespace([&]() -> int {
    std::vector<std::unique_ptr<quorsel::test::FuseMount>> mounts;
    for (const auto& at : mount_points) {
      // Each holds a package-manager tree and a bundle's plist.
      mounts.push_back(quorsel::test::FuseMount::mount(
          at, {{"node_modules/x", true}, {"venv/pyvenv.cfg", false, 10}, {"Info.plist", false, 10}}, why));
      if (!mounts.back()) return quorsel::test::kChildUnavailable;
    }
    int step = 0;
    // The first pass has answering servers, the second stopped ones. Both use the same expected
    // values, so a walk that depends on a server differs in one of them.
    for (const bool stopped : {false, true}) {
      if (stopped) {
        for (auto& m : mounts) m->stop();
      }
      for (const auto& [folder, want] : cases) {
        ++step;
        const auto answer = quorsel::test::run_bounded(
            [p = folder] { return std::string(sf::contains_manifest_managed_descendant(p) ? "yes" : "no"); },
            std::chrono::seconds(120), size_t{64} << 20);
        // An empty optional, meaning no answer in time, differs from both strings and so counts as
        // a failure too.
        if (answer != std::string(want ? "yes" : "no")) {
          std::fprintf(stderr, "%s (stopped %d): %s\n", folder.c_str(), stopped, answer ? answer->c_str() : "no answer");
          return step;
        }
      }
    }
    // The servers are still stopped at this point. The answer has to be a "no" that actually
    // arrives, since a call stuck on the mounted Contents gives no answer and fails as well.
    const auto vouched = quorsel::test::run_bounded(
        [&] { return std::string(sf::app_bundle_target_with_homes(bundle, {dir.sub("home")}) ? "yes" : "no"); },
        std::chrono::seconds(120), size_t{64} << 20);
    if (vouched != std::string("no")) {
      std::fprintf(stderr, "the bundle: %s\n", vouched ? vouched->c_str() : "no answer");
      return ++step;
    }
    for (const auto& m : mounts) {
      // The server is set going again before its record of requests is read.
      m->resume();
      for (const auto& op : m->reached_while_stopped()) std::fprintf(stderr, "reached a stopped server: %s\n", op.c_str());
      if (!m->reached_while_stopped().empty()) return 100;
    }
    return 0;
  });
  // A skip has to be decided before the comparison below, or a machine that cannot mount would
  // report a failure.
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << quorsel::test::fuse_unavailable(why);
  EXPECT_EQ(status, 0);
}

TEST(ProjectRules, HomeCacheRootsAndBundles) {
  TempDir dir;
  const std::string home = dir.sub("home");
  make_dirs(home);
  // The home is set with a trailing slash while the paths below are built without one, so the
  // rules must cope with both spellings.
  quorsel::test::set_home(home + "/");
  // Only the cache root itself qualifies, not what is in it: ".npm" does, ".npm/_cacache" does
  // not. A name ending in ".ShipIt" must sit directly in Caches, so "a/b.ShipIt" is one level too
  // deep.
  const std::pair<std::string, bool> reclaimable[] = {
      {home + "/.npm", true},
      {home + "/.npm/_cacache", false},
      {home + "/.cache/pip", true},
      {home + "/Library/Caches/com.example.App.ShipIt", true},
      {home + "/Library/Caches/a/b.ShipIt", false},
      {home + "/Library/Caches/Yarn", true},
      {"/.npm", false},
      {"/elsewhere/.npm", false},
  };
  for (const auto& [p, want] : reclaimable) EXPECT_EQ(sf::is_reclaimable_cache_root(p), want) << p;

  const std::pair<std::string, bool> app_support[] = {
      {home + "/Library/Application Support/Foo", true},
      {home + "/Library/Application Support", false},
      {home + "/Library/Application Support/Foo/Bar", false},
  };
  for (const auto& [p, want] : app_support) EXPECT_EQ(sf::is_app_support_data_root(p), want) << p;

  // A home of "/" protects but never admits.
  quorsel::test::set_home("/");
  // Joining "/" and ".npm" gives exactly this path, so the refusal has to come from the home being
  // the root and not from a mismatch of names.
  EXPECT_FALSE(sf::is_reclaimable_cache_root("/.npm"));
  EXPECT_FALSE(sf::is_app_support_data_root("/Library/Application Support/Foo"));

  write_file(home + "/Applications/Good.app/Contents/Info.plist", "");
  make_dirs(home + "/Applications/NoPlist.app/Contents");
  write_file(home + "/Applications/Upper.APP/Contents/Info.plist", "");
  make_dirs(home + "/Applications/Fifo.app/Contents");
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here. The plist
  // check must turn it down without such an open.
  ASSERT_EQ(mkfifo((home + "/Applications/Fifo.app/Contents/Info.plist").c_str(), 0600), 0);
  write_file(dir.sub("Other/Stray.app/Contents/Info.plist"), "");
  const std::vector<std::string> homes{home + "/"};
  // A bundle needs a plist that is a regular file, the ending ".app" in lower case, and a place in
  // the Applications folder of a given home. Each false row breaks one of these.
  const std::pair<std::string, bool> bundles[] = {
      {home + "/Applications/Good.app", true},   {home + "/Applications/NoPlist.app", false},
      {home + "/Applications/Upper.APP", false}, {home + "/Applications/Fifo.app", false},
      {dir.sub("Other/Stray.app"), false},
  };
  for (const auto& [p, want] : bundles) {
    // The init capture copies p because a structured binding cannot be captured directly in C++17.
    // The copies also keep the data alive for a thread that outlasts the loop.
    const auto answer = returns_promptly([p = p, homes] { return sf::app_bundle_target_with_homes(p, homes); });
    EXPECT_EQ(answer, want) << p;
  }
  // Without homes nothing is accepted, and a home of "/" adds none, even for a bundle that passed
  // above.
  EXPECT_FALSE(sf::app_bundle_target_with_homes(home + "/Applications/Good.app", {}));
  EXPECT_FALSE(sf::app_bundle_target_with_homes(home + "/Applications/Good.app", {"/"}));
}

TEST(ProjectRules, SecurityAgentsAndSensitiveNames) {
  // Both spellings of the folder, with and without /private, are recognised. The agent's name
  // alone is not enough: outside /var/folders it gives false.
  EXPECT_TRUE(sf::is_endpoint_security_cache_path("/private/var/folders/ab/T/com.crowdstrike.falcon/x"));
  EXPECT_TRUE(sf::is_endpoint_security_cache_path("/var/folders/ab/C/com.cisco.secureclient.agent"));
  EXPECT_FALSE(sf::is_endpoint_security_cache_path("/Users/a/com.crowdstrike.falcon"));
  EXPECT_FALSE(sf::is_endpoint_security_cache_path("/var/folders/ab/com.example.app"));

  struct Case {
    const char* text;
    const char* name;
    // The pattern that matched, in lower case and with forward slashes; empty when nothing
    // matched.
    std::optional<std::string> hit;
  };
  // Matching ignores case, so "ID_RSA" reports "id_rsa". A hit can come from a parent folder, as
  // with "my-password-notes", and backslashes are treated as separators, which lets the third row
  // match a pattern written with "/".
  const Case cases[] = {
      {"/Users/a/.ssh/ID_RSA", "ID_RSA", "id_rsa"},
      {"/Users/a/my-password-notes/x.txt", "x.txt", "password"},
      {"C:\\x\\.cargo\\credentials", "credentials", ".cargo/credentials"},
      {"/Users/a/Library/Keychains/x.db", "x.db", std::nullopt},
      {"/Users/a/proj/.env", ".env", ".env"},
      {"/Users/a/proj/.ENV", ".ENV", ".env"},
      {"/Users/a/proj/readme.md", "readme.md", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sf::sensitive_name_hit(c.text, c.name), c.hit) << c.text;
}

// Fixture that points the process layer at fake ps, ls and pgrep programs. GoogleTest builds a new
// object for each test, so every test gets its own folder and with it its own log.
class ProcessProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.sub("fake.log");
    setenv("FAKE_LOG", log_.c_str(), 1);
    pr::set_tool("/bin/ps", std::string(QUORSEL_FAKES_BIN) + "/ps");
    pr::set_tool("/bin/ls", std::string(QUORSEL_FAKES_BIN) + "/ls");
    pr::set_tool("/usr/bin/pgrep", std::string(QUORSEL_FAKES_BIN) + "/pgrep");
  }
  // The overrides live outside the fixture object. Left in place, they would also redirect tests
  // that mean to run the system's own tools.
  void TearDown() override { pr::clear_tools(); }

  std::string log() const { return quorsel::test::read_file(log_); }

  TempDir dir_;
  std::string log_;
};

TEST_F(ProcessProbes, RunningApplications) {
  // The listing covers uneven padding, a path with spaces and a line that has a pid but no
  // command.
  setenv("FAKE_PS_OUTPUT",
         "    1 /sbin/launchd\n"
         "  312 /Applications/SlackBeta.app/Contents/MacOS/Slack\n"
         "  420   /Applications/Visual Studio Code.app/Contents/MacOS/Electron\n"
         "  500\n",
         1);
  // The match goes by the bundle folder, not the executable: pid 420 runs a program with a
  // different name, and pid 312's program is called "Slack" inside SlackBeta.app, yet "Slack" is
  // not running.
  EXPECT_TRUE(sf::is_app_running("Visual Studio Code"));
  EXPECT_FALSE(sf::is_app_running("Slack"));  // only SlackBeta runs
  EXPECT_TRUE(sf::is_app_running("SlackBeta"));
  EXPECT_TRUE(sf::app_bundle_running("/Applications/Visual Studio Code.app"));
  // A trailing slash is accepted, but a bundle with an empty name or a path without the ".app"
  // ending is never reported as running.
  EXPECT_TRUE(sf::app_bundle_running("/Applications/SlackBeta.app/"));
  EXPECT_FALSE(sf::app_bundle_running("/Applications/.app"));
  EXPECT_FALSE(sf::app_bundle_running("/Applications/Slack"));
#if defined(__APPLE__)
  EXPECT_EQ(log().substr(0, log().find('\n')), "ps -Ao pid=,comm=");
#else
  EXPECT_EQ(log().substr(0, log().find('\n')), "ps -Ao pid=,exe=");
#endif

  // When ps cannot be started the answer is "not running", even for an app that was found just
  // before.
  pr::set_tool("/bin/ps", dir_.sub("no-such-ps"));
  EXPECT_FALSE(sf::is_app_running("Visual Studio Code"));
}

TEST_F(ProcessProbes, SimulatorProcesses) {
  EXPECT_FALSE(sf::is_simulator_running());
  // With no match all five probes run, in this order. The whole log is compared, so this check has
  // to come before any further probing.
  EXPECT_EQ(log(),
            "pgrep -x Xcode\npgrep -x Simulator\npgrep -x CoreSimulatorService\npgrep -x simdiskimaged\n"
            "pgrep -f com.apple.CoreSimulator\n");
  // None of the four exact names fits this entry, so the match must come from the -f probe, which
  // looks at the full command line.
  setenv("FAKE_PGREP_RUNNING", "launchd /Library/Developer/PrivateFrameworks/com.apple.CoreSimulator.x", 1);
  EXPECT_TRUE(sf::is_simulator_running());
  setenv("FAKE_PGREP_RUNNING", "Simulator", 1);
  EXPECT_TRUE(sf::is_simulator_running());
  // Status 0 without a pid printed is no match.
  setenv("FAKE_PGREP_NO_PID", "1", 1);
  EXPECT_FALSE(sf::is_simulator_running());
  unsetenv("FAKE_PGREP_NO_PID");
  // "Simulator" is still set as running and the fake prints pids again, so the false below can
  // only come from the tool that is missing.
  pr::set_tool("/usr/bin/pgrep", dir_.sub("no-such-pgrep"));
  EXPECT_FALSE(sf::is_simulator_running());
}

TEST_F(ProcessProbes, AccessControlListsReadOnlyTheEntryLines) {
  struct Case {
    const char* listing;
    bool denied;
  };
  // Only lines after the first are access entries. The first line carries the file name, where the
  // word "deny" means nothing, and an entry that allows does not protect.
  const Case cases[] = {
      {"drwxr-xr-x+ 3 a staff 96 Jan  1 00:00 /x/Folder\n 0: group:everyone deny delete\n", true},
      {"drwxr-xr-x+ 3 a staff 96 Jan  1 00:00 /x/Folder\n 0: user:a allow list,search\n", false},
      {"-rw-r--r--  1 a staff 0 Jan  1 00:00 /x/deny: me\n", false},  // the name says "deny"
      {"-rw-r--r--  1 a staff 0 Jan  1 00:00 /x/deny\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    setenv("FAKE_LS_OUTPUT", c.listing, 1);
    EXPECT_EQ(sf::path_is_acl_protected("/x/deny: me"), c.denied) << c.listing;
  }
  // The "--" ends the options, so a name such as "-deny" reaches ls as a path and is not read as
  // flags.
  EXPECT_EQ(log().substr(0, log().find('\n')), "ls -lde -- /x/deny: me");
  setenv("FAKE_LS_OUTPUT", "-rw-r--r--  1 a staff 0 Jan  1 00:00 -deny\n", 1);
  EXPECT_FALSE(sf::path_is_acl_protected("-deny"));
  EXPECT_NE(log().find("ls -lde -- -deny"), std::string::npos);

  pr::set_tool("/bin/ls", dir_.sub("no-such-ls"));
  EXPECT_FALSE(sf::path_is_acl_protected("/x"));
}

// The answer of the system's pgrep to the five simulator probes.
bool pgrep_sees_a_simulator() {
  // These must stay the same five probes as is_simulator_running makes, or the comparison in the
  // next test loses its meaning.
  for (const auto& [flag, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"-x", "Xcode"}, {"-x", "Simulator"}, {"-x", "CoreSimulatorService"}, {"-x", "simdiskimaged"},
           {"-f", "com.apple.CoreSimulator"}}) {
    // pgrep exits with 0 when at least one process matched.
    if (quorsel::test::run_program({"/usr/bin/pgrep", flag, pattern}).exit_code == 0) return true;
  }
  return false;
}

TEST(ProjectRules, SimulatorProbeReadsTheProcessTableAsPgrepDoes) {
  if (::access("/usr/bin/pgrep", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/pgrep to compare with";
  const bool before = pgrep_sees_a_simulator();
  EXPECT_EQ(sf::is_simulator_running(), before);
  // With a match already present, starting another process could not change either answer.
  if (before) GTEST_SKIP() << "a simulator-named process already runs here";
  // A process named "Simulator", then one whose command line holds
  // "com.apple.CoreSimulator" with other bytes where the pattern has dots.
  TempDir dir;
  // pgrep takes its pattern as a regular expression in which a dot stands for any character, so
  // "comXappleX" fits "com.apple.".
  for (const char* name : {"Simulator", "comXappleXCoreSimulator-helper"}) {
    SCOPED_TRACE(name);
    const std::string program = dir.sub(name);
    // Running a copy of sleep under the wanted name gives the process that name. Its 600 seconds
    // far exceed the polling below.
    std::filesystem::copy_file("/bin/sleep", program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    std::string error;
    const auto pid = quorsel::core::base::process::spawn_attached({program, "600"}, -1, -1, -1, error);
    ASSERT_TRUE(pid) << error;
    // The new process may not show its name at once, so this polls up to 3000 times with pauses of
    // 10 ms, about 30 seconds plus the time pgrep takes.
    for (int k = 0; k < 3000 && !pgrep_sees_a_simulator(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(pgrep_sees_a_simulator());
    EXPECT_TRUE(sf::is_simulator_running());
    ::kill(*pid, SIGKILL);
    // A killed child stays in the process table until it is waited for. After that the two answers
    // are compared with each other, not with false, as an unrelated process may match by now.
    quorsel::core::base::process::wait_for(*pid);
    EXPECT_EQ(sf::is_simulator_running(), pgrep_sees_a_simulator());
  }
}

TEST(ProjectRules, InProcessAclAnswerEqualsTheListing) {
  // Against the system's own ls: entries of every kind, a name that says
  // "deny", and a folder carrying POSIX ACL entries (when setfacl is here).
  TempDir dir;
  write_file(dir.sub("file"), "x");
  std::filesystem::create_directories(dir.sub("folder/sub"));
  std::filesystem::create_directories(dir.sub("-deny: me"));
  std::filesystem::create_directories(dir.sub("acl"));
  ASSERT_EQ(::symlink(dir.sub("folder").c_str(), dir.sub("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.sub("gone").c_str(), dir.sub("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0600), 0);
  if (::access("/usr/bin/setfacl", X_OK) == 0) {
    // Adds an entry that gives one named user no rights, and a default entry that new files in the
    // folder inherit.
    const auto set = quorsel::core::base::process::run({"/usr/bin/setfacl", "-m", "u:nobody:---,d:u:nobody:---", dir.sub("acl")});
    EXPECT_TRUE(set.success()) << set.err;
  }
  // No fixed answer is expected, only agreement between the two functions. The names include a
  // link to a folder, a link to nothing and a path that does not exist.
  for (const char* name : {"file", "folder", "folder/sub", "-deny: me", "acl", "link", "dangling", "fifo", "missing"}) {
    EXPECT_EQ(sf::acl_denies_deletion(dir.sub(name)), sf::path_is_acl_protected(dir.sub(name))) << name;
  }
}

TEST(ProjectRules, InaccessiblePaths) {
  TempDir dir;
  make_dirs(dir.sub("folder"));
  write_file(dir.sub("file"), "x");
  ASSERT_EQ(mkfifo(dir.sub("daemon.pid").c_str(), 0600), 0);
  ASSERT_EQ(symlink(dir.sub("missing").c_str(), dir.sub("broken").c_str()), 0);
  ASSERT_EQ(symlink(dir.sub("folder").c_str(), dir.sub("to-folder").c_str()), 0);
  // Links are judged by their target: "to-folder" is accessible, "broken" is not. A FIFO counts as
  // inaccessible, and the answer must come without waiting for a writer.
  const std::pair<std::string, bool> cases[] = {
      {dir.sub("folder"), false}, {dir.sub("file"), false},  {dir.sub("to-folder"), false},
      {dir.sub("missing"), true}, {dir.sub("broken"), true}, {dir.sub("daemon.pid"), true},
  };
  for (const auto& [p, want] : cases) {
    EXPECT_EQ(returns_promptly([p = p] { return sf::path_is_inaccessible(p); }), want) << p;
  }
  if (geteuid() != 0) {  // root reads everything
    make_dirs(dir.sub("locked"));
    write_file(dir.sub("secret"), "x");
    // Mode 0 takes away all permissions, the owner's included, so both the folder and the file
    // must be reported.
    chmod(dir.sub("locked").c_str(), 0);
    chmod(dir.sub("secret").c_str(), 0);
    EXPECT_TRUE(sf::path_is_inaccessible(dir.sub("locked")));
    EXPECT_TRUE(sf::path_is_inaccessible(dir.sub("secret")));
  }
}

}  // namespace
