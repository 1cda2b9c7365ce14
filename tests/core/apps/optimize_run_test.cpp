/*
 * Runs the optimize tasks by id against a temporary home and fake system tools, and checks the
 * message, the ok flag, the recorded tool calls and the files left behind. The fixture limits PATH
 * to the fakes, whose calls go to a log that calls() reads and empties, so a check sees only what
 * happened since the previous one. FAKE_..._STATUS variables set a tool's exit status. The file
 * tests place links, mounts and old entries around ~/Library and compare what lies outside it
 * before and after.
 */
#include "core/apps/optimize_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/i18n.hpp"
#include "core/base/process.hpp"
#include "tests/support/child.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/temp_home.hpp"

namespace optimize = quorsel::core::apps::optimize;
namespace fs = std::filesystem;
using quorsel::test::read_file;
using quorsel::test::entry_exists;
using quorsel::test::write_file;

namespace {

// The expected message for a key: English when `en` is true, Chinese otherwise.
std::string t(bool en, const char* key) { return std::string(quorsel::core::base::i18n::t_lang(en, key)); }

// A fixture home; only the fake tools can be found.
class Optimize : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PATH", QUORSEL_FAKES_BIN, 1);
    setenv("FAKE_LOG", log.c_str(), 1);
    // lsregister is started by an absolute path, which PATH does not influence, so its fake is
    // registered for that path separately.
    quorsel::core::base::process::set_tool(std::string(optimize::kLsregisterPaths[0]), QUORSEL_FAKES_BIN "/lsregister");
    fs::create_directories(home.sub("Library/Preferences"));
  }
  // The recorded calls, then the log emptied.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    const std::string text = entry_exists(log) ? read_file(log) : "";
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(text.substr(at, nl - at));
    }
    fs::remove(log);
    return out;
  }
  quorsel::test::TempHome home;
  // Declared after `home` because it is initialised from it. The log lies outside the home, so
  // recording a call does not alter the tree under test.
  std::string log = home.outside("tools.log");
};

TEST_F(Optimize, ToolTasksSucceedOnlyOnExitZero) {
  // The path is the one the gatekeeper_cleanup row expects as sqlite3's argument.
  write_file(home.sub("Library/Preferences/com.apple.LaunchServices.QuarantineEventsV2"), "db");
  const std::string db = home.sub("Library/Preferences/com.apple.LaunchServices.QuarantineEventsV2");
  struct Case {
    const char* id;
    std::vector<const char*> status_vars;  // every one must be 0 for success
    const char* ok;
    const char* fail;
    std::vector<std::string> argv;  // the recorded calls (tab-separated)
  };
  const std::string ls = "lsregister\t-gc";
  const std::vector<Case> cases = {
      {"dns_cache_flush", {"FAKE_DSCACHEUTIL_STATUS", "FAKE_KILLALL_STATUS"}, "opt_dns_success", "opt_dns_fail",
       {"dscacheutil\t-flushcache", "killall\t-HUP\tmDNSResponder"}},
      {"quicklook_rebuild", {"FAKE_QLMANAGE_STATUS"}, "opt_quicklook_success", "opt_quicklook_fail",
       {"qlmanage\t-r\tcache"}},
      {"launchservices_rebuild", {"FAKE_LSREGISTER_STATUS"}, "opt_launchservices_success", "opt_launchservices_fail",
       {ls}},
      {"gatekeeper_cleanup", {"FAKE_SQLITE3_STATUS"}, "opt_gatekeeper_success", "opt_gatekeeper_fail",
       {"sqlite3\t" + db + "\tDELETE FROM LSQuarantineEvent; VACUUM;"}},
      {"memory_pressure_release", {"FAKE_PURGE_STATUS"}, "opt_memory_success", "opt_memory_fail", {"purge"}},
      {"spotlight_reindex", {"FAKE_MDUTIL_STATUS"}, "opt_spotlight_success", "opt_spotlight_fail",
       {"mdutil\t-E\t/"}},
      {"login_items_audit", {"FAKE_OPEN_STATUS"}, "opt_login_items_opened", "opt_login_items_fail",
       {"open\tx-apple.systempreferences:com.apple.LoginItems-Settings.extension"}},
      {"finder_service_restart", {"FAKE_KILLALL_STATUS"}, "opt_finder_restart_success", "opt_finder_restart_fail",
       {"killall\tFinder"}},
      {"audio_service_restart", {"FAKE_KILLALL_STATUS"}, "opt_audio_restart_success", "opt_audio_restart_fail",
       {"killall\tcoreaudiod"}},
      {"startup_disk_verify", {"FAKE_DISKUTIL_STATUS"}, "opt_startup_disk_success", "opt_startup_disk_fail",
       {"diskutil\tverifyVolume\t/"}},
  };
  // Each task runs once with all its tools succeeding, in English, then once for each tool and
  // failing status, in Chinese, so both languages are covered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Several rows share a variable, FAKE_KILLALL_STATUS for example, so each starts from a clean
    // state.
    for (const char* v : c.status_vars) unsetenv(v);
    const auto done = optimize::execute_macos_optimize_task(c.id, true);
    EXPECT_EQ(done.text, t(true, c.ok));
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(calls(), c.argv);
    // Any one tool failing (a non-zero exit, or a signal's 128+n) fails the task, and every tool still ran.
    for (const char* failing : c.status_vars) {
      // 137 is 128 + 9, the status for a process ended by signal 9.
      for (const char* code : {"1", "137"}) {
        setenv(failing, code, 1);
        const auto failed = optimize::execute_macos_optimize_task(c.id, false);
        EXPECT_EQ(failed.text, t(false, c.fail)) << failing << "=" << code;
        EXPECT_FALSE(failed.ok);
        // The full list is expected even after a failure: when dscacheutil fails, dns_cache_flush
        // still has to run killall.
        EXPECT_EQ(calls(), c.argv);
      }
      // Reset before the next variable is tried, so that just one tool fails at a time.
      unsetenv(failing);
    }
  }
  // No tool at all: every tool task fails.
  setenv("PATH", home.sub("no-tools").c_str(), 1);
  // Drops the registered lsregister fake as well, which changing PATH alone would leave in place.
  quorsel::core::base::process::clear_tools();
  for (const auto& c : cases) EXPECT_EQ(optimize::execute_macos_optimize_task(c.id, true).text, t(true, c.fail)) << c.id;
}

TEST_F(Optimize, SavedStateKeepsThirtyDaysAndNeverEntersLinks) {
  const std::string dir = home.sub("Library/Saved Application State");
  const auto now = std::chrono::system_clock::now();
  const time_t now_s = std::chrono::system_clock::to_time_t(now);
  // File times are set in whole seconds below. Cutting the clock to whole seconds too makes the
  // age an exact number, so the limit can be tested to the second.
  const auto now_at = std::chrono::system_clock::from_time_t(now_s);  // whole seconds
  const auto age = [&](const std::string& p, time_t seconds) {
    const struct utimbuf times {now_s - seconds, now_s - seconds};
    ASSERT_EQ(::utime(p.c_str(), &times), 0) << p;
  };
  // The contents are written before the ages are set, because creating an entry in a folder
  // updates that folder's modification time.
  for (const char* d : {"keep.savedState", "old.savedState", "future.savedState"}) {
    write_file(dir + "/" + d + "/data", "x");
  }
  // 30 days are 30 * 86,400 = 2,592,000 seconds. Exactly that age is kept, and one second more is
  // removed. The negative age below puts the folder's time 100 seconds into the future, which must
  // not count as old.
  age(dir + "/keep.savedState", 2'592'000);
  age(dir + "/old.savedState", 2'592'001);
  age(dir + "/future.savedState", -100);
  // Far beyond the limit, yet kept: it is a plain file without the .savedState ending.
  write_file(dir + "/old-file", "x");
  age(dir + "/old-file", 9'999'999);
  // A link to an old folder elsewhere: the link goes, the folder stays.
  write_file(home.outside("elsewhere/precious"), "x");
  age(home.outside("elsewhere"), 9'999'999);
  // The link is created now, so its own time is recent; its removal cannot come from its own age.
  fs::create_directory_symlink(home.outside("elsewhere"), dir + "/link.savedState");

  const optimize::OptimizeSeams seams{[&] { return now_at; }};
  // The two are old.savedState and link.savedState. The clock is passed in through the seams, so
  // the ages do not shift while the test runs.
  EXPECT_EQ(optimize::execute_macos_optimize_task("saved_state_cleanup", true, seams).text, "✅ Cleaned 2 old saved application states");
  EXPECT_TRUE(entry_exists(dir + "/keep.savedState"));
  EXPECT_TRUE(entry_exists(dir + "/future.savedState"));
  EXPECT_TRUE(entry_exists(dir + "/old-file"));
  EXPECT_FALSE(entry_exists(dir + "/old.savedState"));
  EXPECT_FALSE(entry_exists(dir + "/link.savedState"));
  EXPECT_TRUE(entry_exists(home.outside("elsewhere/precious")));

  // A Saved Application State that is itself a link is not followed.
  fs::remove_all(dir);
  write_file(home.outside("target/old.savedState/x"), "x");
  age(home.outside("target/old.savedState"), 9'999'999);
  fs::create_directory_symlink(home.outside("target"), dir);
  // The old folder behind the link would count as 1 if the link were followed; 0 shows that it was
  // not.
  EXPECT_EQ(optimize::execute_macos_optimize_task("saved_state_cleanup", false, seams).text, "✅ 已清理 0 个旧的应用保存状态");
  EXPECT_TRUE(entry_exists(home.outside("target/old.savedState/x")));
}

// Uses lstat, so a link reports its own mode and not its target's. The mask removes the file type
// and keeps the permission and special bits.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Permission repair gives the owner access to everything in ~/Library and
// changes nothing a link points to, nor anything mounted inside ~/Library.
TEST_F(Optimize, PermissionRepairStaysInsideLibrary) {
  const std::string lib = home.sub("Library");
  const std::string out = home.outside("outside");
  struct Entry {
    std::string rel;
    mode_t before, after;
    bool folder;
  };
  // Folders gain 0700 and files 0600, with all other bits kept: 0444 | 0600 = 0644, 0511 | 0600 =
  // 0711, 0040 | 0600 = 0640. 0604 already has both owner bits and stays as it is. The folder with
  // mode 0000 has to be repaired before an ordinary owner can reach the files in it.
  const std::vector<Entry> entries = {
      {"Prefs", 0500, 0700, true},        {"Prefs/a.plist", 0444, 0644, false},
      {"Prefs/deep", 0000, 0700, true},   {"Prefs/deep/tool", 0511, 0711, false},
      {"Prefs/deep/data", 0040, 0640, false}, {"Caches/x", 0604, 0604, false},
  };
  for (const auto& e : entries) {
    if (e.folder) {
      fs::create_directories(lib + "/" + e.rel);
    } else {
      write_file(lib + "/" + e.rel, "x");
    }
  }
  write_file(out + "/file", "x");
  write_file(out + "/dir/inner", "x");
  fs::create_symlink(out + "/file", lib + "/Prefs/link-to-file");
  fs::create_directory_symlink(out + "/dir", lib + "/Caches/link-to-dir");
  // These modes would visibly change if the repair followed a link: 0444 would become 0644, and
  // the folder's 0500 would become 0700.
  for (const auto& p : {out + "/file", out + "/dir/inner"}) ASSERT_EQ(::chmod(p.c_str(), 0444), 0);
  ASSERT_EQ(::chmod((out + "/dir").c_str(), 0500), 0);
  // Backwards, so that contents come before their folder: once Prefs/deep has mode 0000, an
  // ordinary user can no longer reach the files in it. The Library folder itself follows last for
  // the same reason.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    ASSERT_EQ(::chmod((lib + "/" + it->rel).c_str(), it->before), 0);
  }
  ASSERT_EQ(::chmod(lib.c_str(), 0500), 0);
  // Taken after the modes above are set, since it is the reference for every later comparison.
  const auto outside_before = quorsel::test::tree_state(out);

  EXPECT_EQ(optimize::execute_macos_optimize_task("user_permissions_repair", true).text, t(true, "opt_permissions_repair_success"));
  EXPECT_EQ(mode_of(lib), 0700u);
  for (const auto& e : entries) EXPECT_EQ(mode_of(lib + "/" + e.rel), e.after) << e.rel;
  EXPECT_EQ(quorsel::test::tree_state(out), outside_before);
  EXPECT_TRUE(calls().empty());  // no chmod tool

  // A folder and a file bind-mounted into ~/Library: neither entered nor changed.
  const int status = quorsel::test::in_mount_namespace([&] {
    fs::create_directories(lib + "/Mounted");
    write_file(lib + "/Prefs/mounted-file", "x");
    if (!quorsel::test::bind_mount(out + "/dir", lib + "/Mounted") ||
        !quorsel::test::bind_mount(out + "/file", lib + "/Prefs/mounted-file")) {
      return quorsel::test::kChildUnavailable;
    }
    ::chmod((lib + "/Prefs").c_str(), 0500);
    const bool ok = optimize::execute_macos_optimize_task("user_permissions_repair", true).text ==
                    t(true, "opt_permissions_repair_success");
    // The first repair had already left Prefs at 0700. It was set back to 0500 just before this
    // run, so 0700 here proves that the second repair did its work despite the mounts.
    return ok && mode_of(lib + "/Prefs") == 0700 ? 0 : 1;
  });
  // Skipping returns from the test, so the checks below do not run in that case.
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "mounting is refused here";
  EXPECT_EQ(status, 0);
  // A bind mount shows the same files, not copies, so a mode changed through the mount would
  // appear here.
  EXPECT_EQ(quorsel::test::tree_state(out), outside_before);

  // A Library that is a link is not followed.
  fs::remove_all(lib);
  fs::create_directory_symlink(out + "/dir", lib);
  EXPECT_EQ(optimize::execute_macos_optimize_task("user_permissions_repair", true).text, t(true, "opt_permissions_repair_fail"));
  EXPECT_EQ(quorsel::test::tree_state(out), outside_before);
}

TEST_F(Optimize, LegacyOverridesKeepTheFileWithoutABackup) {
  const std::string file = home.sub("Library/Preferences/com.apple.LaunchServices.plist");
  write_file(file, "prefs");
  // A folder occupies the backup's path. The original must survive, because it may be removed only
  // once a copy exists.
  fs::create_directories(file + ".quorsel.bak");  // the backup cannot be written
  const auto failed = optimize::execute_macos_optimize_task("legacy_overrides_clean", true);
  EXPECT_EQ(failed.text, t(true, "opt_legacy_overrides_fail"));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(read_file(file), "prefs");

  fs::remove(file + ".quorsel.bak");
  EXPECT_EQ(optimize::execute_macos_optimize_task("legacy_overrides_clean", true).text, t(true, "opt_legacy_overrides_success"));
  EXPECT_FALSE(entry_exists(file));
  EXPECT_EQ(read_file(file + ".quorsel.bak"), "prefs");
  // The log was not read after the failed attempt, so this single entry covers both runs: the
  // failed one must not have restarted cfprefsd.
  EXPECT_EQ(calls(), (std::vector<std::string>{"killall\tcfprefsd"}));
  const auto empty = optimize::execute_macos_optimize_task("legacy_overrides_clean", false);
  EXPECT_EQ(empty.text, t(false, "opt_legacy_overrides_empty"));
  EXPECT_TRUE(empty.ok);  // nothing to do is no failure
  // With no file left to save, the second run must leave the earlier backup as it was.
  EXPECT_EQ(read_file(file + ".quorsel.bak"), "prefs");
}

TEST_F(Optimize, IconCacheClearedThenFinderRestarted) {
  const std::string store = home.sub("Library/Caches/com.apple.iconservices.store");
  write_file(store + "/a/b", "x");
  EXPECT_EQ(optimize::execute_macos_optimize_task("icon_cache_rebuild", true).text, t(true, "opt_icon_cache_success"));
  EXPECT_FALSE(entry_exists(store));
  setenv("FAKE_KILLALL_STATUS", "1", 1);
  // The store is already gone, which counts as cleared, so the failed Finder restart is all that
  // separates this from success.
  const auto partial = optimize::execute_macos_optimize_task("icon_cache_rebuild", true);
  EXPECT_EQ(partial.text, t(true, "opt_icon_cache_partial"));
  EXPECT_FALSE(partial.ok);  // Finder still shows the old icons
  // A Caches folder that is a link is not entered: not cleared.
  fs::remove_all(home.sub("Library/Caches"));
  write_file(home.outside("real-caches/com.apple.iconservices.store/x"), "x");
  fs::create_directory_symlink(home.outside("real-caches"), home.sub("Library/Caches"));
  // killall succeeds again, so the failure below can come only from the linked Caches folder.
  unsetenv("FAKE_KILLALL_STATUS");
  EXPECT_EQ(optimize::execute_macos_optimize_task("icon_cache_rebuild", true).text, t(true, "opt_icon_cache_fail"));
  EXPECT_TRUE(entry_exists(home.outside("real-caches/com.apple.iconservices.store/x")));
}

TEST_F(Optimize, WithoutAUsableHomeNothingInTheSystemLibraryIsTouched) {
  write_file(home.sub("Library/Preferences/com.apple.LaunchServices.QuarantineEventsV2"), "db");
  // With "/" as home, "Library" would be the system's own /Library; a relative or empty home would
  // depend on the working directory.
  for (const char* h : {"/", "relative", ""}) {
    SCOPED_TRACE(h);
    setenv("HOME", h, 1);
    // The saved state task reports zero entries for an unusable home, while the other four report
    // failure.
    EXPECT_EQ(optimize::execute_macos_optimize_task("saved_state_cleanup", true).text, "✅ Cleaned 0 old saved application states");
    EXPECT_EQ(optimize::execute_macos_optimize_task("gatekeeper_cleanup", true).text, t(true, "opt_gatekeeper_fail"));
    EXPECT_EQ(optimize::execute_macos_optimize_task("legacy_overrides_clean", true).text, t(true, "opt_legacy_overrides_fail"));
    EXPECT_EQ(optimize::execute_macos_optimize_task("user_permissions_repair", true).text, t(true, "opt_permissions_repair_fail"));
    EXPECT_EQ(optimize::execute_macos_optimize_task("icon_cache_rebuild", true).text, t(true, "opt_icon_cache_fail"));
    // The fakes are still on PATH, so an empty log means that the tasks stopped before starting
    // sqlite3 or killall.
    EXPECT_TRUE(calls().empty());
  }
}

// Ids are matched exactly: a different case or a surrounding space makes a known id unknown. The
// message repeats the id unchanged, spaces included, and an empty id leaves the message ending
// after the colon.
TEST_F(Optimize, UnknownIdsAreNamedInTheirLanguage) {
  for (const char* id : {"DNS_CACHE_FLUSH", " dns_cache_flush", "dns_cache_flush ", "nope", ""}) {
    EXPECT_EQ(optimize::execute_macos_optimize_task(id, true).text, std::string("⚠️ Unknown optimization task: ") + id);
    EXPECT_EQ(optimize::execute_macos_optimize_task(id, false).text, std::string("⚠️ 未知的优化任务: ") + id);
    EXPECT_FALSE(optimize::execute_macos_optimize_task(id, false).ok);
  }
  EXPECT_TRUE(calls().empty());
}

}  // namespace
