#include "core/apps/uninstall_app.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/apps/uninstall.hpp"
#include "core/base/fault_points.hpp"
#include "core/base/process.hpp"
#include "core/safety/fold.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/engine/sizecache.hpp"
#include "core/platform/mounts.hpp"
#include "tests/support/bundles.hpp"
#include "tests/support/child.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/run.hpp"

namespace un = quorsel::core::apps::uninstall_app;
namespace fs = std::filesystem;
using quorsel::test::read_file;
using quorsel::test::entry_exists;
using quorsel::test::write_file;

namespace {

// Every entry below `dir` (links not followed) with its content for files.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string p = it->path().string();
    out[p] = it->is_regular_file() && !it->is_symlink() ? read_file(p) : std::string("<entry>");
  }
  return out;
}

struct GenVendor;  // the generated families' vendors, below

// Two editions installed side by side, each with its data and caches; fake
// system tools only.
class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string fakes = QUORSEL_FAKES_BIN;
    setenv("PATH", (fakes + ":/usr/bin:/bin").c_str(), 1);
    setenv("FAKE_LOG", log.c_str(), 1);
    quorsel::test::use_fake_removal_tools();
    for (const char* tool : {"/bin/ps", "/usr/bin/osascript", "/usr/bin/sudo", "/usr/bin/pgrep", "/bin/ls",
                             "/usr/bin/bioutil", "/usr/bin/script"}) {
      const std::string t(tool);
      quorsel::core::base::process::set_tool(t, fakes + t.substr(t.rfind('/')));
    }
    for (const char* v : {"FAKE_PS_OUTPUT", "FAKE_SUDO_CACHED", "FAKE_OSASCRIPT_STATUS", "FAKE_OPEN_STATUS"}) {
      unsetenv(v);
    }
    stable = f.app("Acme Editor", "com.acme.editor");
    beta = f.app("Acme Editor Beta", "com.acme.editor-beta");
    write_file(elsewhere + "/notes.txt", "n");
    write_file(stable + "/Contents/MacOS/Acme Editor", "bin");
    write_file(beta + "/Contents/MacOS/Acme Editor Beta", "bin");
    for (const auto& [id, name] : {std::pair{"com.acme.editor", "Acme Editor"}, {"com.acme.editor-beta", "Acme Editor Beta"}}) {
      f.touch(std::string("Containers/") + id + "/Data/db", "data");
      f.touch(std::string("Application Support/") + name + "/state", std::string(5000, 's'));
      f.touch(std::string("Caches/") + id + "/blob", "cache");
      f.touch(std::string("Preferences/") + id + ".plist", "p");
    }
  }
  void TearDown() override {
    quorsel::core::platform::set_mount_table("/proc/self/mounts");
    quorsel::core::engine::fs_guard::set_mount_source("/proc/self/mounts");
  }

  // Removal of these paths fails: each holds a mount.
  void busy(const std::vector<std::string>& paths) {
    std::string table = "/dev/root / ext4 rw 0 0\n";
    for (const auto& p : paths) {
      std::string field = p + "/in";
      for (size_t at; (at = field.find(' ')) != std::string::npos;) field.replace(at, 1, "\\040");
      table += "none " + field + " tmpfs rw 0 0\n";
    }
    write_file(f.home.outside("mounts"), table);
    quorsel::core::platform::set_mount_table(f.home.outside("mounts"));
  }
  std::vector<std::string> calls(const std::string& tool) const {
    std::vector<std::string> out;
    const std::string text = entry_exists(log) ? read_file(log) : "";
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = text.substr(at, nl - at);
      if (line.rfind(tool, 0) == 0) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> beta_files() const {
    return {f.lib("Containers/com.acme.editor-beta"), f.lib("Application Support/Acme Editor Beta"),
            f.lib("Caches/com.acme.editor-beta"), f.lib("Preferences/com.acme.editor-beta.plist")};
  }

  // Every entry of the fixture root, the home (our own data folder aside)
  // and a folder outside both.
  std::map<std::string, std::string> tree() const {
    auto all = snapshot(f.root);
    all.merge(snapshot(f.home.path()));
    all.merge(snapshot(elsewhere));
    std::erase_if(all, [&](const auto& e) { return e.first.rfind(f.home.sub(".quorsel"), 0) == 0; });
    return all;
  }

  // Uninstalls `bundle` and checks that exactly the bundle and `gone` (each
  // with everything below it) went from the whole tree.
  un::UninstallAppReport expect_takes_only(const std::string& bundle, std::vector<std::string> gone,
                                           bool prefer = false, bool en = true) {
    gone.push_back(bundle);
    auto expected = tree();
    for (const auto& g : gone) EXPECT_TRUE(expected.contains(g)) << "not in the fixture: " << g;
    const auto r = un::uninstall_app(bundle, en, prefer);
    std::erase_if(expected, [&](const auto& e) {
      return std::any_of(gone.begin(), gone.end(),
                         [&](const std::string& g) { return e.first == g || e.first.rfind(g + "/", 0) == 0; });
    });
    const auto after = tree();
    std::vector<std::string> wrong;
    for (const auto& [p, content] : expected) {
      const auto it = after.find(p);
      if (it == after.end()) wrong.push_back("removed: " + p);
      else if (it->second != content) wrong.push_back("changed: " + p);
    }
    for (const auto& [p, content] : after) {
      if (!expected.contains(p)) wrong.push_back("kept: " + p);
    }
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
    return r;
  }

  void uninstall_generated_families(std::span<const GenVendor> vendors, uint32_t seeds, bool bare_siblings,
                                    bool as_user = false);

  quorsel::test::AppsFixture f;
  std::string log = f.home.outside("tools.log");
  std::string elsewhere = f.home.outside("elsewhere");
  std::string stable, beta;
};

TEST_F(Uninstall, RemovesExactlyTheBundleAndItsOwnFiles) {
  namespace sc = quorsel::core::engine::sizecache;
  const auto data_size = sc::dir_size_accurate_cached(f.lib("Application Support/Acme Editor Beta")).bytes;
  (void)sc::dir_size_accurate_cached(f.lib("Application Support/Acme Editor"));
  ASSERT_GT(data_size, 0u);
  write_file(f.home.sub("Documents/keep.txt"), "k");
  auto before = snapshot(f.root);
  auto home_before = snapshot(f.home.path());
  for (const auto& gone : beta_files()) {
    for (auto it = home_before.begin(); it != home_before.end();) {
      it = (it->first == gone || it->first.rfind(gone + "/", 0) == 0) ? home_before.erase(it) : std::next(it);
    }
  }
  std::erase_if(before, [&](const auto& e) { return e.first.rfind(beta, 0) == 0; });

  const auto r = un::uninstall_app(beta, true, false);
  EXPECT_EQ(r.status, "done");
  EXPECT_EQ(r.message, "Uninstalled Acme Editor Beta: 5 item(s) deleted (not recoverable)");
  EXPECT_EQ(r.deleted, 5u);
  EXPECT_EQ(r.intercepted, 0u);
  EXPECT_EQ(r.skipped, 0u);
  EXPECT_TRUE(r.backup_id.has_value());
  EXPECT_EQ(r.restorable, 0u);
  EXPECT_EQ(r.freed_bytes, data_size + 1);  // the folders never measured count 0, the preferences file 1 byte
  EXPECT_FALSE(r.needs_full_disk_access || r.needs_app_management || r.needs_running);

  EXPECT_FALSE(entry_exists(beta));
  for (const auto& p : beta_files()) EXPECT_FALSE(entry_exists(p)) << p;
  EXPECT_EQ(snapshot(f.root), before);
  auto home_after = snapshot(f.home.path());
  std::erase_if(home_after, [&](const auto& e) { return e.first.rfind(f.home.sub(".quorsel"), 0) == 0; });
  std::erase_if(home_before, [&](const auto& e) { return e.first.rfind(f.home.sub(".quorsel"), 0) == 0; });
  EXPECT_EQ(home_after, home_before);
  EXPECT_EQ(sc::dir_size_peek_cached(f.lib("Application Support/Acme Editor")), std::nullopt);
  EXPECT_TRUE(calls("osascript").empty());  // not running: no quit request
}

TEST_F(Uninstall, ReportsFailuresWithAdviceInOrder) {
  // Containers and Caches fail; the bundle fails and the administrator retry removes it.
  busy({f.lib("Containers/com.acme.editor-beta"), f.lib("Caches/com.acme.editor-beta"), beta});
  setenv("FAKE_SUDO_CACHED", "1", 1);
  auto r = un::uninstall_app(beta, true, false);
  EXPECT_EQ(r.status, "done");
  EXPECT_EQ(r.deleted, 3u);      // two data paths, and the bundle through the retry
  EXPECT_EQ(r.intercepted, 2u);  // Containers, Caches
  EXPECT_FALSE(entry_exists(beta));
  EXPECT_TRUE(r.needs_full_disk_access);
  EXPECT_FALSE(r.needs_app_management);
  EXPECT_EQ(r.message,
            "Uninstalled Acme Editor Beta: 2 item(s) blocked or failed — some data is protected by macOS: enable "
            "quorsel under System Settings → Privacy & Security → Full Disk Access, quit and relaunch quorsel, then "
            "retry.");

  // The stable edition: the administrator prompt fails too; only Caches fails besides.
  busy({f.lib("Caches/com.acme.editor"), stable});
  unsetenv("FAKE_SUDO_CACHED");
  setenv("FAKE_OSASCRIPT_STATUS", "1", 1);
  r = un::uninstall_app(stable, false, false);
  EXPECT_EQ(r.intercepted, 2u);
  EXPECT_TRUE(entry_exists(stable));
  EXPECT_TRUE(r.needs_app_management);
  EXPECT_FALSE(r.needs_full_disk_access);  // a failure in Caches asks for nothing
  // The bundle stayed: not told as uninstalled, and only the password prompt that was shown is named.
  EXPECT_EQ(r.message,
            "未能卸载 Acme Editor：应用本体等 2 项仍保留，3 项已永久删除（不可恢复） —— 应用本体需要管理员授权：请在系统弹窗里输入密码确认"
            "（或到「系统设置 → 隐私与安全性 → App 管理」为 quorsel 打开开关）后重试。");

  // Both hints: App Management before Full Disk Access.
  const std::string other = f.app("Other", "com.other.app");
  f.make("Containers/com.other.app/x");
  busy({f.lib("Containers/com.other.app"), other});
  r = un::uninstall_app(other, true, false);
  EXPECT_TRUE(r.needs_app_management && r.needs_full_disk_access);
  EXPECT_LT(r.message.find("administrator authorization"), r.message.find("Full Disk Access"));

  // No administrator prompt can be shown at all: no prompt is named.
  const std::string locked = f.app("Locked", "com.locked.app");
  busy({locked});
  quorsel::core::base::process::set_tool("/usr/bin/osascript", f.home.outside("no-such-tool"));
  r = un::uninstall_app(locked, true, false);
  EXPECT_TRUE(entry_exists(locked));
  EXPECT_TRUE(r.needs_app_management);
  EXPECT_EQ(r.message,
            "Locked was not uninstalled: 1 item(s) remain, the app itself among them; 0 item(s) deleted (not "
            "recoverable) — the app bundle could not be removed and no administrator prompt was shown: a file inside "
            "it may be locked; unlock it, then retry.");
}

TEST_F(Uninstall, BlockedRequestsTouchNothing) {
  write_file(f.home.outside("Elsewhere/Out.app/Contents/Info.plist"), quorsel::test::info_plist({{"CFBundleIdentifier", "com.out"}}));
  fs::create_directories(f.apps + "/Upper.APP");
  fs::create_directories(f.apps + "/Sub");
  write_file(f.apps + "/File.app", "x");
  fs::create_directories(f.apps + "/NoId.app/Contents");
  fs::create_directory_symlink(beta + "/Contents", f.home.outside("Into.app"));
  f.app("Falcon", "com.crowdstrike.falcon");
  f.app("Browser", "com.apple.Safari");
  f.app("Safari", "com.example.notsafari");
  const std::string helper =
      quorsel::test::write_bundle(beta + "/Contents/Helpers/Helper.app", {{"CFBundleIdentifier", "com.acme.helper"}});
  const std::string invalid = "This path is not an uninstallable app";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {f.home.outside("Elsewhere/Out.app"), invalid},
      {f.apps + "/Upper.APP", invalid},
      {f.apps + "/Sub/../Acme Editor Beta.app", invalid},
      {f.apps + "/File.app", invalid},
      {f.apps + "/Missing.app", invalid},
      {f.home.outside("Into.app"), invalid},  // a link into a bundle, not to one
      {helper, invalid},                      // part of another application
      {f.apps + "/NoId.app", "Cannot read the app bundle identifier"},
      {f.apps + "/Falcon.app", "Protected app — use the CrowdStrike official uninstaller"},
      {f.apps + "/Browser.app", "System-critical app — uninstall blocked"},
      {f.apps + "/Safari.app", "System-critical app — uninstall blocked"},
  };
  const auto before = snapshot(f.root);
  for (const auto& [p, message] : cases) {
    const auto r = un::uninstall_app(p, true, false);
    EXPECT_EQ(r.status, "blocked") << p;
    EXPECT_EQ(r.message, message) << p;
    EXPECT_EQ(r.deleted + r.intercepted + r.total + r.freed_bytes, 0u) << p;
    EXPECT_FALSE(r.backup_id.has_value()) << p;
  }
  EXPECT_EQ(snapshot(f.root), before);
  EXPECT_TRUE(un::is_uninstallable_app_path(beta));
}

TEST_F(Uninstall, ALinkToABundleUninstallsTheBundleItself) {
  fs::create_directory_symlink(beta, f.home.outside("Shortcut.app"));
  const auto r = un::uninstall_app(f.home.outside("Shortcut.app"), true, false);
  EXPECT_EQ(r.status, "done");
  EXPECT_EQ(r.intercepted, 0u);
  EXPECT_FALSE(entry_exists(beta));
  EXPECT_TRUE(entry_exists(f.home.outside("Shortcut.app")));  // the link elsewhere is not touched
  for (const auto& p : beta_files()) EXPECT_FALSE(entry_exists(p)) << p;
}

TEST_F(Uninstall, OwnUninstallerTakesOverOnlyWhenPreferred) {
  const std::string own = beta + "/Contents/Resources/Uninstall Acme Editor Beta.app";
  fs::create_directories(own);
  auto r = un::uninstall_app(beta, true, true);
  EXPECT_EQ(r.status, "delegated");
  EXPECT_EQ(r.message, "Official uninstaller launched: " + own + ". Finish the remaining steps there.");
  EXPECT_EQ(r.deleted + r.intercepted + r.freed_bytes, 0u);
  EXPECT_TRUE(entry_exists(beta));
  for (int k = 0; k < 100 && calls("open").empty(); ++k) usleep(20'000);  // started, not waited for
  EXPECT_EQ(calls("open"), (std::vector<std::string>{"open\t-a\t" + own}));

  r = un::uninstall_app(beta, true, false);
  EXPECT_EQ(r.status, "done");
  EXPECT_FALSE(entry_exists(beta));
  EXPECT_EQ(calls("open").size(), 1u);

  // The launcher fails at once: nothing was started, so the uninstall goes on.
  const std::string stable_own = stable + "/Contents/Resources/Uninstall Acme Editor.app";
  fs::create_directories(stable_own);
  setenv("FAKE_OPEN_STATUS", "1", 1);
  r = expect_takes_only(stable, {f.lib("Containers/com.acme.editor"), f.lib("Application Support/Acme Editor"),
                                 f.lib("Caches/com.acme.editor"), f.lib("Preferences/com.acme.editor.plist")},
                        /*prefer=*/true);
  EXPECT_EQ(r.status, "done");
  EXPECT_EQ(r.message, "Uninstalled Acme Editor: 5 item(s) deleted (not recoverable)");
  EXPECT_EQ(calls("open"), (std::vector<std::string>{"open\t-a\t" + own, "open\t-a\t" + stable_own}));
}

TEST_F(Uninstall, AnApplicationInstalledFoldersDownKeepsItsFiles) {
  // Foo lies two folders down; its beta sits on top.
  quorsel::test::write_bundle(f.apps + "/Vendor/Suite/Foo.app", {{"CFBundleIdentifier", "com.foo.app"}});
  const std::string foo_beta = f.app("Foo Beta", "com.foo.app-beta");
  for (const char* rel : {"Containers/com.foo.app/db", "Caches/com.foo.app/c", "Preferences/com.foo.app.plist",
                          "Application Support/Foo/state", "Logs/Foo/log", "LaunchAgents/com.foo.app.agent.plist",
                          "Containers/com.foo.app-beta/db", "Application Support/Foo Beta/state"}) {
    f.touch(rel);
  }
  write_file(f.root + "/Library/LaunchDaemons/com.foo.app.helper.plist", "d");
  auto r = expect_takes_only(foo_beta, {f.lib("Containers/com.foo.app-beta"), f.lib("Application Support/Foo Beta")});
  EXPECT_EQ(r.message, "Uninstalled Foo Beta: 3 item(s) deleted (not recoverable)");

  // Acme Pro two folders down in the home's applications folder; Acme on top.
  quorsel::test::write_bundle(f.home.sub("Applications/Tools/Pro/Acme Pro.app"),
                              {{"CFBundleIdentifier", "com.acme.app.pro"}});
  const std::string acme = f.app("Acme", "com.acme.app");
  for (const char* rel : {"LaunchAgents/com.acme.app.pro.plist", "LaunchAgents/com.acme.app.plist", "Caches/com.acme.app/c"}) {
    f.touch(rel);
  }
  r = expect_takes_only(acme, {f.lib("LaunchAgents/com.acme.app.plist"), f.lib("Caches/com.acme.app")});
  EXPECT_EQ(r.intercepted, 0u);
}

TEST_F(Uninstall, AnEditionCutThatNamesAFamilyTakesNothingByIt) {
  f.app("Acme Studio", "com.acme.studio");
  const std::string tools = f.app("Acme Developer Tools", "com.acme.devtools");  // cut at "Dev": "Acme"
  for (const char* rel : {"Application Support/Acme/studio.db", "Caches/Acme/c", "Logs/Acme/l",
                          "Application Support/Acme Developer Tools/s"}) {
    f.touch(rel);
  }
  expect_takes_only(tools, {f.lib("Application Support/Acme Developer Tools")});

  f.app("Acme Tools Lite", "com.acme.toolslite");
  const std::string tools_beta = f.app("Acme Tools Beta", "com.acme.tools-beta");  // cut: "Acme Tools"
  for (const char* rel : {"Application Support/Acme Tools/lite.db", "Logs/Acme Tools/l", "Caches/com.acme.tools-beta/c"}) {
    f.touch(rel);
  }
  expect_takes_only(tools_beta, {f.lib("Caches/com.acme.tools-beta")});
}

// An edition cut that is the vendor's name. "Notes" of the same
// vendor keeps its data in the vendor's folder beside the updater's state;
// in Caches the vendor's folder holds the updater's state alone, so only the
// rule on cuts keeps it, and the message tells them as the vendor's.
TEST_F(Uninstall, ACutThatNamesTheVendorTakesNoVendorFolder) {
  f.app("Notes", "com.zephyr.notes");
  for (const char* rel : {"Application Support/Zephyr/Updater/state.json", "Application Support/Zephyr/Notes/notes.db",
                          "Caches/Zephyr/Updater/feed", "Logs/Zephyr/updater.log", "Containers/com.zephyr.notes/d",
                          "LaunchAgents/com.zephyr.updater.plist"}) {
    f.touch(rel);
  }
  struct Case {
    const char* name;
    const char* id;
    bool cut;  // to "Zephyr"
  };
  // An edition word as the product, a word that only begins with one, one in the middle.
  for (const Case c : {Case{"Zephyr Edge", "com.zephyr.edgemac", true}, Case{"Zephyr Devices", "com.zephyr.devices", false},
                       Case{"Zephyr Beta Tools", "com.zephyr.betatools", true}}) {
    const std::string bundle = f.app(c.name, c.id);
    const std::string id = c.id;
    f.touch("Containers/" + id + "/d");
    f.touch("Caches/" + id + "/c");
    f.touch(std::string("Application Support/") + c.name + "/s");
    const auto r = expect_takes_only(bundle, {f.lib("Containers/" + id), f.lib("Caches/" + id),
                                              f.lib(std::string("Application Support/") + c.name)});
    std::string message = std::string("Uninstalled ") + c.name + ": 4 item(s) deleted (not recoverable)";
    if (c.cut) {
      message += " — kept as the vendor's, because another app of the same vendor is still installed: " +
                 f.lib("Application Support/Zephyr") + " (Notes); " + f.lib("Logs/Zephyr") + " (Notes); " +
                 f.lib("Caches/Zephyr") + " (Notes)";
    }
    EXPECT_EQ(r.message, message);
  }
}

// A sibling known by its CFBundleName. "Tools.app" shows "Tools"
// and keeps its data under its CFBundleName "Zephyr Tools", the cut name of
// "Zephyr Tools Beta".
TEST_F(Uninstall, EveryNameOfAnotherApplicationCounts) {
  quorsel::test::write_bundle(
      f.apps + "/Tools.app",
      {{"CFBundleIdentifier", "com.zephyr.tools"}, {"CFBundleName", "Zephyr Tools"}, {"CFBundleDisplayName", "Tools"}});
  const std::string tools_beta = f.app("Zephyr Tools Beta", "com.zephyr.tools-beta");
  for (const char* rel : {"Application Support/Zephyr Tools/tools.db", "Logs/Zephyr Tools/l", "Caches/Zephyr Tools/c",
                          "Application Support/Zephyr Tools Beta/s", "Containers/com.zephyr.tools-beta/d",
                          "Containers/com.zephyr.tools/d", "Preferences/ZephyrTools/p"}) {
    f.touch(rel);
  }
  const auto r = expect_takes_only(
      tools_beta, {f.lib("Containers/com.zephyr.tools-beta"), f.lib("Application Support/Zephyr Tools Beta")});
  EXPECT_EQ(r.message, "Uninstalled Zephyr Tools Beta: 3 item(s) deleted (not recoverable)");

  // The leftover finder knows it by that name too.
  std::vector<quorsel::domain::ScanItem> leftovers;
  quorsel::core::apps::uninstall::scan_app_leftovers(leftovers);
  for (const auto& item : leftovers) EXPECT_EQ(item.path.find("Zephyr Tools"), std::string::npos) << item.path;
}

// The application's own folder holds a sibling's folder. It stays
// whole, and the message says which and why; a folder whose name only
// begins a sibling's name is still the application's own.
TEST_F(Uninstall, AFolderHoldingAnotherApplicationsFolderStays) {
  f.app("Zephyr Tools Pro", "com.zephyr.toolspro");
  const std::string tools = f.app("Zephyr Tools", "com.zephyr.tools");
  for (const char* rel :
       {"Application Support/Zephyr Tools/Pro/pro.db", "Logs/Zephyr Tools/Pro/l", "Caches/Zephyr Tools/Pro/c",
        "Application Support/Zephyr Tools/tools.db", "Caches/Zephyr Tools/t", "Containers/com.zephyr.tools/d",
        "Containers/com.zephyr.toolspro/d"}) {
    f.touch(rel);
  }
  f.touch("Preferences/com.zephyr.tools.plist");
  auto r =
      expect_takes_only(tools, {f.lib("Containers/com.zephyr.tools"), f.lib("Preferences/com.zephyr.tools.plist")});
  EXPECT_EQ(r.message,
            "Uninstalled Zephyr Tools: 3 item(s) deleted (not recoverable) — kept, because they hold data "
            "of other installed apps: " +
                f.lib("Application Support/Zephyr Tools") + " (Pro: Zephyr Tools Pro); " + f.lib("Logs/Zephyr Tools") +
                " (Pro: Zephyr Tools Pro); " + f.lib("Caches/Zephyr Tools") + " (Pro: Zephyr Tools Pro)");

  // Named as its vendor: "Orbit Projects" keeps its data in "Orbit/Projects", two levels down in Caches.
  f.app("Orbit Projects", "com.orbit.projects");
  const std::string orbit = f.app("Orbit", "com.orbit.app");
  for (const char* rel : {"Application Support/Orbit/Projects/p.db", "Application Support/Orbit/orbit.db",
                          "Caches/Orbit/Shared/Projects/c", "Caches/Orbit/o", "Containers/com.orbit.app/d"}) {
    f.touch(rel);
  }
  r = expect_takes_only(orbit, {f.lib("Containers/com.orbit.app")}, /*prefer=*/false, /*en=*/false);
  EXPECT_EQ(r.message, "已卸载 Orbit：2 项已永久删除（不可恢复） —— 以下文件夹中有其他已安装应用的数据，已保留：" +
                           f.lib("Application Support/Orbit") + "（Projects：Orbit Projects）；" +
                           f.lib("Caches/Orbit") + "（Shared/Projects：Orbit Projects）");

  // "Quill" takes its own folder; the installed "Quill Beta" keeps its.
  f.app("Quill Beta", "com.quill.app-beta");
  const std::string quill = f.app("Quill", "com.quill.app");
  for (const char* rel : {"Application Support/Quill/q.db", "Application Support/Quill Beta/b.db", "Caches/Quill/c",
                          "Caches/Quill Beta/c"}) {
    f.touch(rel);
  }
  r = expect_takes_only(quill, {f.lib("Application Support/Quill"), f.lib("Caches/Quill")});
  EXPECT_EQ(r.message, "Uninstalled Quill: 3 item(s) deleted (not recoverable)");
}

TEST_F(Uninstall, AnotherCopyKeepsTheData) {
  const std::string home_copy =
      quorsel::test::write_bundle(f.home.sub("Applications/Acme Editor.app"), {{"CFBundleIdentifier", "com.acme.editor"}});
  const std::string second = quorsel::test::write_bundle(f.apps + "/Acme Editor 2.app", {{"CFBundleIdentifier", "com.acme.editor"}});
  const std::string kept = " — its data and caches were kept because another copy is still installed: ";
  auto r = expect_takes_only(stable, {});
  EXPECT_EQ(r.deleted, 1u);
  EXPECT_TRUE(r.message == "Uninstalled Acme Editor: 1 item(s) deleted (not recoverable)" + kept + home_copy ||
              r.message == "Uninstalled Acme Editor: 1 item(s) deleted (not recoverable)" + kept + second)
      << r.message;
  r = expect_takes_only(second, {});
  EXPECT_EQ(r.message, "Uninstalled Acme Editor 2: 1 item(s) deleted (not recoverable)" + kept + home_copy);

  // A link to the last copy is that copy, not another one: the data goes with it.
  fs::create_directory_symlink(home_copy, f.home.sub("Applications/Shortcut.app"));
  r = expect_takes_only(home_copy, {f.lib("Containers/com.acme.editor"), f.lib("Application Support/Acme Editor"),
                                    f.lib("Caches/com.acme.editor"), f.lib("Preferences/com.acme.editor.plist")});
  EXPECT_EQ(r.message, "Uninstalled Acme Editor: 5 item(s) deleted (not recoverable)");
}

TEST_F(Uninstall, ARunningApplicationIsAskedToQuitByIdentifierArgument) {
  const std::string runner =
      quorsel::test::write_bundle(f.home.sub("Applications/Runner.app"), {{"CFBundleIdentifier", "com.runner"}});
  f.make("Caches/com.runner/c");
  setenv("FAKE_PS_OUTPUT", ("4242 " + runner + "/Contents/MacOS/Runner\n").c_str(), 1);
  const auto r = un::uninstall_app(runner, true, false);
  EXPECT_EQ(calls("osascript"),
            (std::vector<std::string>{"osascript\t-e\ton run argv\t-e\ttell application id (item 1 of argv) to quit\t-e\t"
                                      "end run\tcom.runner"}));
  // Still running after the wait: the rest goes, the bundle stays with advice.
  EXPECT_EQ(r.status, "done");
  EXPECT_FALSE(entry_exists(f.lib("Caches/com.runner")));
  EXPECT_TRUE(entry_exists(runner));
  EXPECT_TRUE(r.needs_running);
  EXPECT_FALSE(r.needs_app_management);
  EXPECT_EQ(r.message,
            "Runner was not uninstalled: 1 item(s) remain, the app itself among them; 1 item(s) deleted (not "
            "recoverable) — the app is still running: quit it first (for a web app, close its browser window), then "
            "retry.");
}

// Another application's data at any depth of a folder found by a name,
// under that application's name or identifier, keeps the whole folder; a
// folder of the application's own is still taken whole, links in it
// removed and never their targets.
TEST_F(Uninstall, DataAtAnyDepthKeepsTheFolder) {
  f.app("Acme Notes", "com.acme.notes");
  const std::string acme = f.app("Acme", "com.acme.acme");
  for (const char* rel : {"Application Support/Acme/Shared/Profiles/Acme Notes/notes.db",
                          "Caches/Acme/Shared/Profiles/Cache/com.acme.notes/c", "Application Support/Acme/acme.db",
                          "Containers/com.acme.acme/d", "Group Containers/group.com.acme.shared/shared.db"}) {
    f.touch(rel);
  }
  auto r = expect_takes_only(acme, {f.lib("Containers/com.acme.acme")});
  EXPECT_EQ(r.message, "Uninstalled Acme: 2 item(s) deleted (not recoverable) — kept, because they hold data of other "
                       "installed apps: " +
                           f.lib("Application Support/Acme") + " (Shared/Profiles/Acme Notes: Acme Notes); " +
                           f.lib("Caches/Acme") + " (Shared/Profiles/Cache/com.acme.notes: Acme Notes)");

  // Inside the folder named after the application itself, six levels down.
  const std::string tools = f.app("Acme Tools", "com.acme.tools");
  f.touch("Application Support/Acme Tools/Plugins/Installed/Bundles/Current/Acme Notes/n");
  f.touch("Application Support/Acme Tools/tools.db");
  expect_takes_only(tools, {});

  // Quill's own folder goes whole at every depth; a link in it goes, its target stays.
  const std::string quill = f.app("Quill", "com.quill.app");
  f.touch("Application Support/Quill/a/b/c/d/e/f/q.db");
  f.touch("Caches/Quill/c");
  fs::create_directory_symlink(elsewhere, f.lib("Application Support/Quill/a/linked"));
  r = expect_takes_only(quill, {f.lib("Application Support/Quill"), f.lib("Caches/Quill")});
  EXPECT_EQ(r.message, "Uninstalled Quill: 3 item(s) deleted (not recoverable)");

  // The same on a network volume (a home on a server).
  std::string field = f.lib("Application Support");
  for (size_t at; (at = field.find(' ')) != std::string::npos;) field.replace(at, 1, "\\040");
  write_file(f.home.outside("remote"), "server:/homes " + field + " nfs4 rw 0 0\n");
  quorsel::core::engine::fs_guard::set_mount_source(f.home.outside("remote"));
  ASSERT_TRUE(quorsel::core::engine::fs_guard::is_remote_path(f.lib("Application Support/Acme")));
  const std::string writer = f.app("Acme Writer", "com.acme.writer");
  f.touch("Application Support/Acme Writer/Shared/Profiles/Acme Notes/w.db");
  f.touch("Application Support/Acme Writer/writer.db");
  expect_takes_only(writer, {});
}

// A folder too large to check whole, or with an entry that cannot be
// checked, stays whole, and the message says why.
TEST_F(Uninstall, AFolderNotCheckedWholeStays) {
  const std::string quill = f.app("Quill", "com.quill.app");
  for (int k = 0; k < 12; ++k) f.touch("Application Support/Quill/d" + std::to_string(k % 3) + "/f" + std::to_string(k));
  f.touch("Caches/Quill/c");
  auto& limits = quorsel::core::apps::uninstall::claim_limits();
  const auto saved = limits;
  limits.entries = 10;
  const auto r = expect_takes_only(quill, {f.lib("Caches/Quill")});
  limits = saved;
  EXPECT_EQ(r.message, "Uninstalled Quill: 2 item(s) deleted (not recoverable) — kept whole, because not everything "
                       "in them could be checked against the other installed apps: " +
                           f.lib("Application Support/Quill") + " (too many entries: stopped after 10)");
}

// Names compared in one spelling: NFD and NFC, any case.
TEST_F(Uninstall, NamesInAnotherUnicodeFormAreTheSameName) {
  const std::string nfc = "Caf\xC3\xA9", nfd = "Cafe\xCC\x81";
  const std::string cafe = f.app(nfc, "com.cafe.app");
  f.app(nfc + " Notes", "com.cafe.notes");
  for (const std::string& rel : {"Application Support/" + nfc + "/" + nfd + " Notes/notes.db",
                                 "Caches/" + nfc + "/Shared/" + nfd + " NOTES/c", std::string("Containers/com.cafe.app/d")}) {
    f.touch(rel);
  }
  auto r = expect_takes_only(cafe, {f.lib("Containers/com.cafe.app")});
  EXPECT_EQ(r.intercepted, 0u);

  // "Café Beta" in NFD: its cut "Café" is the installed "Café", whose folder (in NFD on disk) stays.
  f.app(nfc, "com.cafe.app");
  const std::string cafe_beta = quorsel::test::write_bundle(
      f.apps + "/" + nfd + " Beta.app", {{"CFBundleIdentifier", "com.cafe.app-beta"}, {"CFBundleName", nfd + " Beta"}});
  for (const std::string& rel : {"Application Support/" + nfd + "/cafe.db", "Logs/" + nfd + "/l",
                                 "Application Support/" + nfd + " Beta/b", std::string("Containers/com.cafe.app-beta/d")}) {
    f.touch(rel);
  }
  r = expect_takes_only(cafe_beta,
                        {f.lib("Application Support/" + nfd + " Beta"), f.lib("Containers/com.cafe.app-beta")});
  EXPECT_EQ(r.message, "Uninstalled " + nfd + " Beta: 3 item(s) deleted (not recoverable)");
}

// Applications inside a suite folder linked to another volume, and old
// tools without an identifier, are installed applications too.
TEST_F(Uninstall, EveryInstalledBundleCounts) {
  const std::string volume = elsewhere + "/Volume/Acme Suite";
  quorsel::test::write_bundle(volume + "/Acme Notes.app", {{"CFBundleIdentifier", "com.acme.notes"}});
  fs::create_directory_symlink(volume, f.apps + "/Acme Suite");
  quorsel::test::write_bundle(f.apps + "/Acme Sync.app", {{"CFBundleName", "Acme Sync"}});
  const std::string acme = f.app("Acme", "com.acme.acme");
  for (const char* rel : {"Application Support/Acme/Acme Notes/notes.db", "Caches/Acme/Acme Sync/s",
                          "Containers/com.acme.acme/d"}) {
    f.touch(rel);
  }
  const auto r = expect_takes_only(acme, {f.lib("Containers/com.acme.acme")});
  EXPECT_EQ(r.message, "Uninstalled Acme: 2 item(s) deleted (not recoverable) — kept, because they hold data of other "
                       "installed apps: " +
                           f.lib("Application Support/Acme") + " (Acme Notes: Acme Notes); " + f.lib("Caches/Acme") +
                           " (Acme Sync: Acme Sync)");
}

// An application named as a folder macOS keeps takes nothing by its name.
TEST_F(Uninstall, FoldersMacOSKeepsAreNoKeys) {
  struct Case {
    const char* name;
    const char* id;
    const char* folder;
  };
  for (const Case c : {Case{"Knowledge", "com.knowhow.knowledge", "Application Support/Knowledge/knowledgeC.db"},
                       Case{"DiskImages", "com.imager.diskimages", "Caches/DiskImages/c"},
                       Case{"Animoji", "com.faces.animoji", "Application Support/Animoji/a"},
                       Case{"DiagnosticReports", "com.crashes.reports", "Logs/DiagnosticReports/x.crash"},
                       Case{"iCloud", "com.cloudy.icloud", "Application Support/iCloud/c"}}) {
    const std::string bundle = f.app(c.name, c.id);
    f.touch(c.folder);
    f.touch(std::string("Containers/") + c.id + "/d");
    expect_takes_only(bundle, {f.lib(std::string("Containers/") + c.id)});
  }
}

// The cut key that names the vendor in another spelling, or begins its
// vendor part, takes none of the vendor's folders.
TEST_F(Uninstall, ACutThatBeginsOrSpellsTheVendorTakesNothingByIt) {
  f.app("Canvas", "com.lyra.canvas");
  struct Case {
    std::string name, id, vendor_folder;
  };
  for (const Case& c : {Case{"Orbit Canary", "com.orbithq.browser-canary", "Orbit"},
                        Case{"Se\xC3\xB1" "al Beta", "com.senal.messenger-beta", "Se\xC3\xB1" "al"},
                        Case{"Se\xC3\xB1" "al Beta", "com.SENAL.messenger-beta", "Sen\xCC\x83" "al"},
                        // Letters without a decomposition, another script: spelt in Latin letters.
                        Case{"\xC3\x86r\xC3\xB8 Canary", "com.aero.app-canary", "\xC3\x86r\xC3\xB8"},
                        Case{"\xC5\x81\xC4\x85" "cka Beta", "com.lackasoft.sync-beta", "\xC5\x81\xC4\x85" "cka"},
                        Case{"\xD0\xA1\xD0\xB5\xD0\xB2\xD0\xB5\xD1\x80\xD1\x81\xD0\xBE\xD1\x84\xD1\x82 Dev",
                             "com.seversoft.ledger-dev",
                             "\xD0\xA1\xD0\xB5\xD0\xB2\xD0\xB5\xD1\x80\xD1\x81\xD0\xBE\xD1\x84\xD1\x82"},
                        // The vendor part of another installed identifier.
                        Case{"\xCE\x9B\xCF\x8D\xCF\x81\xCE\xB1 Beta", "com.other.lyra-beta",
                             "\xCE\x9B\xCF\x8D\xCF\x81\xCE\xB1"}}) {
    const std::string bundle = f.app(c.name, c.id);
    for (const std::string& rel : {"Application Support/" + c.vendor_folder + "/Updater/state.json",
                                   "Logs/" + c.vendor_folder + "/updater.log", "Containers/" + c.id + "/d",
                                   "Application Support/" + c.name + "/s"}) {
      f.touch(rel);
    }
    expect_takes_only(bundle, {f.lib("Containers/" + c.id), f.lib("Application Support/" + c.name)});
  }
}

// Bundles identified as Apple's prefix, or cut to it, take nothing of the
// system's: not its launchd jobs in the home's and the system's folders,
// not what Apple keeps in the Library.
TEST_F(Uninstall, ApplesPrefixTakesNothingOfTheSystem) {
  for (const std::string& p :
       {f.lib("LaunchAgents/com.apple.photoanalysisd.plist"), f.root + "/Library/LaunchAgents/com.apple.AirPlayUIAgent.plist",
        f.root + "/Library/LaunchDaemons/com.apple.installer.cleanup.plist",
        f.root + "/Library/LaunchDaemons/com.apple.mdmclient.daemon.plist", f.lib("Containers/com.apple.mail/Data/m"),
        f.lib("Group Containers/group.com.apple.notes/n"), f.lib("Preferences/com.apple.finder.plist"),
        f.lib("Caches/com.apple.Safari/c")}) {
    write_file(p, "apple");
  }
  struct Case {
    const char* name;
    const char* id;
  };
  // Apple's group containers, by a group identifier, with a team identifier in front or not.
  write_file(f.lib("Group Containers/group.com.apple.notes/NoteStore.sqlite"), "apple");
  write_file(f.lib("Group Containers/243LU875E5.groups.com.apple.podcasts/p"), "apple");
  write_file(f.lib("Containers/group.com.apple.notes/d"), "apple");
  for (const Case c : {Case{"Acme Bridge", "com.apple"}, Case{"Acme Bridge Beta", "com.apple-beta"},
                       Case{"Acme Helper", "com.apple.acmehelper"}, Case{"Relay", "COM.APPLE.relay"},
                       Case{"Notes Sync", "group.com.apple.notes"},
                       Case{"Podcasts Sync", "243LU875E5.groups.com.apple.podcasts"},
                       Case{"Group Bridge", "Group.COM.apple"}}) {
    const std::string bundle = f.app(c.name, c.id);
    f.touch(std::string("Application Support/") + c.name + "/s");
    expect_takes_only(bundle, {f.lib(std::string("Application Support/") + c.name)});
  }
}

// A key cut from the name finds nothing while another application of the
// same vendor is installed, however the vendor's folder is spelt; what it
// would have found stays and the message says so. Alone of its vendor, the
// edition still takes what its cut names, unless the cut spells the vendor
// part (ACutThatBeginsOrSpellsTheVendorTakesNothingByIt).
TEST_F(Uninstall, ACutKeyTakesNoVendorsFolderWhileTheVendorStaysInstalled) {
  struct Case {
    std::string name, id, cut, sibling, sibling_id;
    bool spells_vendor;
  };
  for (const Case& c :
       {Case{"\xC3\x86r\xC3\xB8 Insiders", "com.aero.app.insiders", "\xC3\x86r\xC3\xB8", "Player", "com.aero.player", true},
        Case{"\xD0\xA1\xD0\xB5\xD0\xB2\xD0\xB5\xD1\x80\xD1\x81\xD0\xBE\xD1\x84\xD1\x82 Beta",
             "com.seversoft.app-beta", "\xD0\xA1\xD0\xB5\xD0\xB2\xD0\xB5\xD1\x80\xD1\x81\xD0\xBE\xD1\x84\xD1\x82",
             "Ledger", "com.seversoft.ledger-nightly", true},
        Case{"Zephyr Beta", "com.zephyr.app-beta", "Zephyr", "Notes", "com.zephyr.notes", true},
        // The stable edition's folder, while another product of the vendor is installed.
        Case{"Zephyr Tools Beta", "com.zephyr.tools-beta", "Zephyr Tools", "Notes", "com.zephyr.notes", false}}) {
    const std::string sibling = f.app(c.sibling, c.sibling_id);
    const std::string bundle = f.app(c.name, c.id);
    for (const std::string& rel : {"Application Support/" + c.cut + "/Updater/state", "Caches/" + c.cut + "/updater.cache",
                                   "Containers/" + c.id + "/d", "Application Support/" + c.name + "/s"}) {
      f.touch(rel);
    }
    const auto r = expect_takes_only(bundle, {f.lib("Containers/" + c.id), f.lib("Application Support/" + c.name)});
    EXPECT_EQ(r.message, "Uninstalled " + c.name + ": 3 item(s) deleted (not recoverable) — kept as the vendor's, "
                         "because another app of the same vendor is still installed: " +
                             f.lib("Application Support/" + c.cut) + " (" + c.sibling + "); " +
                             f.lib("Caches/" + c.cut) + " (" + c.sibling + ")");

    // Without another application of the vendor, the cut is the edition's
    // own when it does not spell the vendor.
    fs::remove_all(sibling);
    const std::string again = f.app(c.name, c.id);
    if (c.spells_vendor) {
      expect_takes_only(again, {});
      fs::remove_all(f.lib("Application Support/" + c.cut));
      fs::remove_all(f.lib("Caches/" + c.cut));
    } else {
      expect_takes_only(again, {f.lib("Application Support/" + c.cut), f.lib("Caches/" + c.cut)});
    }
  }
}

// Another application's folder in full-width letters or with a variation
// selector is that application's, either way round; the application's own
// folder in those spellings is still its own.
TEST_F(Uninstall, NamesInCompatibilityFormsAreTheSameName) {
  const std::string fw_acme = "\xEF\xBC\xA1\xEF\xBD\x83\xEF\xBD\x8D\xEF\xBD\x85";  // "Ａｃｍｅ"
  const std::string vs16 = "\xEF\xB8\x8F";
  struct Case {
    std::string installed, folder;
  };
  for (const Case& c : {Case{"Acme Notes", fw_acme + " Notes"}, Case{"Acme Notes", "Acme Notes" + vs16},
                        Case{"Acme Notes", "\xEF\xBC\xA1\xEF\xBC\xA3\xEF\xBC\xAD\xEF\xBC\xA5 NOTES"},
                        Case{fw_acme + " Notes", "Acme Notes"}, Case{"Acme Notes" + vs16, "Acme Notes"}}) {
    const std::string notes = f.app(c.installed, "com.acme.notes");
    const std::string acme = f.app("Acme", "com.acme.acme");
    f.touch("Application Support/Acme/" + c.folder + "/notes.db");
    f.touch("Caches/Acme/Shared/" + c.folder + "/c");
    f.touch("Containers/com.acme.acme/d");
    const auto r = expect_takes_only(acme, {f.lib("Containers/com.acme.acme")});
    EXPECT_NE(r.message.find(f.lib("Application Support/Acme") + " (" + c.folder + ": " + c.installed + ")"),
              std::string::npos)
        << r.message;
    fs::remove_all(f.lib("Application Support/Acme"));
    fs::remove_all(f.lib("Caches/Acme"));
    fs::remove_all(notes);
  }
  f.app("Acme Notes", "com.acme.notes");
  for (const std::string& own : {fw_acme, "Acme" + vs16, "ACME" + vs16}) {
    const std::string acme = f.app("Acme", "com.acme.acme");
    f.touch("Application Support/Acme/" + own + "/state");
    f.touch("Caches/Acme/" + own + "/c");
    expect_takes_only(acme, {f.lib("Application Support/Acme"), f.lib("Caches/Acme")});
  }
}

// The leftovers offer nothing of an installed family's shared files, in
// any spelling, nor a folder that holds an installed application's data.
TEST_F(Uninstall, LeftoversOfferNoInstalledMembersFiles) {
  f.app("Acme Tools", "com.acme.tools");
  f.app("Acme Notes", "com.acme.notes");
  f.app("Acme Sync", "com.acme.sync");
  for (const char* rel : {"Preferences/com.acme.shared.plist", "Preferences/group.com.acme.shared.plist",
                          "Preferences/COM.Acme.Shared2.plist", "Application Support/com.acme.shared/accounts.db",
                          "Caches/ABCDE12345.com.acme.shared/c", "Application Support/Old Suite/a/b/c/Acme Sync/s",
                          "Preferences/Group.com.acme.shared.plist",
                          "Application Support/Google/com.acme.shared/a", "Caches/Google/Old Thing/a/b/c/Acme Sync/s",
                          "Application Support/Gone Tool/g", "Preferences/com.gone.tool.plist",
                          "Application Support/Google/Gone Thing/g"}) {
    f.touch(rel);
  }
  std::vector<quorsel::domain::ScanItem> items;
  quorsel::core::apps::uninstall::scan_app_leftovers(items);
  std::set<std::string> offered;
  for (const auto& item : items) {
    if (item.path.find("/Library/") != std::string::npos) offered.insert(item.path);
  }
  EXPECT_EQ(offered, (std::set<std::string>{f.lib("Application Support/Gone Tool"),
                                            f.lib("Preferences/com.gone.tool.plist"),
                                            f.lib("Application Support/Google/Gone Thing")}));
}

// ===== A sibling racing the uninstall =======================================

// Every entry below `dirs` (links not followed) as find prints it: path ->
// type, inode, mode, owner, group and, but for a folder, size and link target.
std::map<std::string, std::string> find_state(const std::vector<std::string>& dirs) {
  std::vector<std::string> argv{"/usr/bin/find"};
  argv.insert(argv.end(), dirs.begin(), dirs.end());
  argv.insert(argv.end(), {"(", "-type", "d", "-printf", "%p\t%y %i %m %U %G\n", ")", "-o", "-printf",
                           "%p\t%y %i %m %U %G %s %l\n"});
  const auto r = quorsel::test::run_program(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> out;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = r.out.substr(at, nl - at);
    const size_t tab = line.find('\t');
    out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

// What the sibling does to "Application Support/Acme".
enum class RaceAct {
  Write,     // saves its data into it by path
  Lock,      // the same, then makes the folder 000
  Swap,      // exchanges it for its own store beside it (or, once it is gone, moves the store there)
  HeldLock,  // through the folder held open since before the run, writes its data and makes that folder 000
};

// The sibling, as a fault hook (a plain function, hence global): acts once,
// at the `nth` reach of `point`, and when `aside` only once the folder has
// left its path.
struct Racer {
  std::string acme, store;
  std::string point;
  unsigned nth = 1;
  bool aside = false;
  RaceAct act = RaceAct::Write;
  int held = -1;
  unsigned reached = 0;
  bool done = false;
};
Racer g_racer;

void race(Racer& r) {
  switch (r.act) {
    case RaceAct::Write:
    case RaceAct::Lock:
      write_file(r.acme + "/Acme Notes/notes.db", "notes");
      if (r.act == RaceAct::Lock) ::chmod(r.acme.c_str(), 0);
      break;
    case RaceAct::Swap:
      if (::renameat2(AT_FDCWD, r.store.c_str(), AT_FDCWD, r.acme.c_str(), RENAME_EXCHANGE) != 0) {
        ::rename(r.store.c_str(), r.acme.c_str());
      }
      break;
    case RaceAct::HeldLock: {
      ::mkdirat(r.held, "Acme Notes", 0755);
      const int fd = ::openat(r.held, "Acme Notes/notes.db", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)::write(fd, "notes", 5);
        ::close(fd);
      }
      ::fchmodat(r.held, "Acme Notes", 0, 0);
      break;
    }
  }
}

bool racer_hook(std::string_view point) {
  Racer& r = g_racer;
  if (point == "delete.item" && r.act == RaceAct::HeldLock && r.held < 0) {
    r.held = ::open(r.acme.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (r.done || point != r.point || (r.aside && entry_exists(r.acme)) || ++r.reached < r.nth) return false;
  r.done = true;
  race(r);
  return false;
}

using Json = nlohmann::ordered_json;

// Gives everything below `dir` to the user nobody, or to root (a home is
// used only by its owner).
void give_to(const std::string& dir, bool user) {
  const std::string owner = std::to_string(user ? quorsel::test::kNobody : 0);
  EXPECT_EQ(quorsel::test::run_program({"/bin/chown", "-R", owner + ":" + owner, dir}).exit_code, 0);
}

// Uninstalls `bundle` as the user nobody, in a child forked from this
// process, with `hook` as the fault hook there; the report as JSON, written
// through `report_file`; null when nobody cannot be. This process must not
// have started a thread yet (an uninstall here starts some), or the child
// would inherit locks no thread of its own will ever release.
Json uninstall_as_nobody(const std::string& bundle, const std::string& report_file,
                         quorsel::core::base::fault_points::Hook hook) {
  size_t threads = 0;
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++threads;
  if (threads != 1) {
    ADD_FAILURE() << "this process runs " << threads << " threads: run the case in a process of its own (as ctest does)";
    return Json();
  }
  const int status = quorsel::test::as_nobody([&] {
    quorsel::core::base::fault_points::set_hook(hook);
    write_file(report_file, Json(un::uninstall_app(bundle, true, false)).dump());
    return 0;
  });
  if (status == quorsel::test::kChildUnavailable) return Json();
  EXPECT_EQ(status, 0);
  return Json::parse(read_file(report_file));
}

// The race rows share this: "Acme" (com.acme.acme) is uninstalled while
// "Acme Notes" (com.acme.notes) stays installed; Acme's own folder
// "Application Support/Acme" is found and holds only acme.db; Notes keeps
// its store beside it.
class UninstallRace : public Uninstall {
 protected:
  void SetUp() override {
    Uninstall::SetUp();
    f.app("Acme Notes", "com.acme.notes");
    support = f.lib("Application Support");
    g_racer = Racer{};
    g_racer.acme = support + "/Acme";
    g_racer.store = support + "/Acme Notes Store";
  }
  void TearDown() override {
    quorsel::core::base::fault_points::set_hook(nullptr);
    if (g_racer.held >= 0) ::close(g_racer.held);
    Uninstall::TearDown();
  }

  // Acme afresh: its bundle, its own folder and its container; Notes' store.
  void fresh_acme(size_t bundle_files = 0) {
    for (const std::string& p : {support + "/Acme", support + "/Acme Notes Store", f.apps + "/Acme.app"}) fs::remove_all(p);
    acme = f.app("Acme", "com.acme.acme");
    for (size_t k = 0; k < bundle_files; ++k) {
      const std::string folder = acme + "/Contents/Resources/r" + std::to_string(k / 1000);
      if (k % 1000 == 0) fs::create_directories(folder);
      const int fd = ::open((folder + "/f" + std::to_string(k % 1000)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    f.touch("Application Support/Acme/acme.db", "acme");
    f.touch("Containers/com.acme.acme/d");
    f.touch("Application Support/Acme Notes Store/notes.db", "store");
  }

  void own_by(bool user) const { give_to(f.home.outside(""), user); }

  // Uninstalls Acme with the racer hooked, as root or as the user nobody
  // (to whom the fixture should belong); the report as JSON, null when
  // nobody cannot be.
  Json uninstall_raced(bool as_user) {
    if (as_user) return uninstall_as_nobody(acme, f.home.outside("report.json"), racer_hook);
    quorsel::core::base::fault_points::set_hook(racer_hook);
    const auto r = un::uninstall_app(acme, true, false);
    quorsel::core::base::fault_points::set_hook(nullptr);
    return Json(r);
  }

  // The whole tree: the fixture root, the home (our own data folder aside)
  // and the folder outside both.
  std::map<std::string, std::string> state() const {
    auto all = find_state({f.root, f.home.path(), elsewhere});
    std::erase_if(all, [&](const auto& e) { return e.first.starts_with(f.home.sub(".quorsel")); });
    return all;
  }
  // The race's zone: Acme's folder and Notes' store, each entry as "d" (a
  // folder, with its mode) or its content.
  std::map<std::string, std::string> zone() const {
    std::map<std::string, std::string> out;
    for (const auto& [p, line] : state()) {
      if (!in_zone(p)) continue;
      struct stat st {};
      ::lstat(p.c_str(), &st);
      out[p.substr(support.size() + 1)] =
          S_ISDIR(st.st_mode) ? fmt::format("d{:o}", st.st_mode & 07777) : read_file(p);
    }
    return out;
  }
  bool in_zone(const std::string& p) const {
    for (const std::string& z : {support + "/Acme", support + "/Acme Notes Store"}) {
      if (p == z || p.starts_with(z + "/")) return true;
    }
    return false;
  }

  std::string support, acme;
};

// Right after the search, before anything is removed; right after the last
// check of the folder, once it lies under its stage name; and, where the
// folder was held open, right before that last check or after it. Whatever
// the sibling did, its data stays and what was kept is named; everything
// else in the whole tree but Acme's own stays as it was (modes, owners,
// inodes, sizes).
TEST_F(UninstallRace, TheSiblingsDataStaysWhateverItDoesToTheFoundFolder) {
  const std::string kept_shared = " — kept, because they hold data of other installed apps: {s}/Acme (Acme Notes: Acme Notes)";
  const std::string kept_locked =
      " — kept whole, because not everything in them could be checked against the other installed apps: {s}/Acme "
      "(Acme could not be read, lies on another volume or is nested too deep)";
  const std::string kept_changed =
      " — kept whole, because not everything in them could be checked against the other installed apps: {s}/Acme "
      "(replaced by another folder or file after it was checked)";
  using Zone = std::map<std::string, std::string>;
  const Zone whole_with_notes = {{"Acme", "d755"}, {"Acme/acme.db", "acme"}, {"Acme/Acme Notes", "d755"},
                                 {"Acme/Acme Notes/notes.db", "notes"}, {"Acme Notes Store", "d755"},
                                 {"Acme Notes Store/notes.db", "store"}};
  Zone locked_with_notes = whole_with_notes;
  locked_with_notes["Acme"] = "d0";
  const Zone swapped = {{"Acme", "d755"}, {"Acme/notes.db", "store"}, {"Acme Notes Store", "d755"},
                        {"Acme Notes Store/acme.db", "acme"}};
  const Zone notes_anew = {{"Acme", "d755"}, {"Acme/Acme Notes", "d755"}, {"Acme/Acme Notes/notes.db", "notes"},
                           {"Acme Notes Store", "d755"}, {"Acme Notes Store/notes.db", "store"}};
  Zone notes_anew_locked = notes_anew;
  notes_anew_locked["Acme"] = "d0";
  const Zone store_moved = {{"Acme", "d755"}, {"Acme/notes.db", "store"}};
  Zone held_whole = whole_with_notes;
  held_whole["Acme/Acme Notes"] = "d0";
  Zone held_left = held_whole;
  held_left.erase("Acme/acme.db");

  const struct {
    const char* what;
    RaceAct act;
    const char* point;
    bool aside;
    bool root, user;
    Zone zone;
    std::string why, why_user;  // after the count; why_user when it differs for the user
    bool acme_kept;             // the folder Acme stays, the same folder
    unsigned deleted;
    bool failed = false;  // Acme's removal failed part-way, and it went back
  } rows[] = {
      {"writes after the search", RaceAct::Write, "delete.item", false, true, true, whole_with_notes, kept_shared, "", true, 2},
      {"writes and locks after the search", RaceAct::Lock, "delete.item", false, true, true, locked_with_notes,
       kept_shared, kept_locked, true, 2},
      {"swaps after the search", RaceAct::Swap, "delete.item", false, true, true, swapped, kept_changed, "", false, 2},
      {"writes after the last check", RaceAct::Write, "uninstall.rechecked", true, true, true, notes_anew, "", "", false, 3},
      {"writes and locks after the last check", RaceAct::Lock, "uninstall.rechecked", true, true, true,
       notes_anew_locked, "", "", false, 3},
      {"swaps after the last check", RaceAct::Swap, "uninstall.rechecked", true, true, true, store_moved, "", "", false, 3},
      {"writes and locks through the held folder before the last check", RaceAct::HeldLock, "stage.checked", true,
       true, true, held_whole, kept_shared, "", true, 2},
      // Root removes whatever lies in the folder it removes; the user's
      // removal gives access only to what the last check saw.
      {"writes and locks through the held folder after the last check", RaceAct::HeldLock, "uninstall.rechecked",
       true, false, true, held_left, "", "", true, 2, true},
  };
  // The user's rows first: each runs in a child forked from this process,
  // which must not have started a thread before.
  for (const bool as_user : {true, false}) {
    for (const auto& row : rows) {
      if (!(as_user ? row.user : row.root)) continue;
      SCOPED_TRACE(std::string(row.what) + (as_user ? " as the user" : " as root"));
      fresh_acme();
      g_racer = Racer{g_racer.acme, g_racer.store, row.point, 1, row.aside, row.act};
      own_by(as_user);
      const auto before = state();
      const Json r = uninstall_raced(as_user);
      if (r.is_null()) GTEST_SKIP() << "cannot run as another user here";
      EXPECT_TRUE(g_racer.done || as_user) << "the racer never ran";

      std::string why = as_user && !row.why_user.empty() ? row.why_user : row.why;
      if (const auto at = why.find("{s}"); at != std::string::npos) why.replace(at, 3, support);
      const std::string head = row.failed ? "Uninstalled Acme: 1 item(s) blocked or failed"
                                          : "Uninstalled Acme: " + std::to_string(row.deleted) +
                                                " item(s) deleted (not recoverable)";
      EXPECT_EQ(r["message"], head + why);
      EXPECT_EQ(r["deleted"], row.deleted);
      EXPECT_EQ(r["intercepted"], row.failed ? 1u : 0u);
      EXPECT_EQ(zone(), row.zone);

      // Outside the zone only Acme's bundle and container went; inside it,
      // a folder kept is the same folder.
      const auto after = state();
      std::map<std::string, std::string> want, got;
      for (const auto& [p, line] : before) {
        if (!in_zone(p) && !p.starts_with(acme) && !p.starts_with(f.lib("Containers/com.acme.acme"))) want[p] = line;
      }
      for (const auto& [p, line] : after) {
        if (!in_zone(p)) got[p] = line;
      }
      EXPECT_EQ(got, want);
      if (row.acme_kept && row.act != RaceAct::Swap) {
        const auto ino = [](const auto& state, const std::string& p) {
          const auto it = state.find(p);
          return it == state.end() ? std::string("gone") : it->second.substr(0, it->second.find(' ', 2));
        };
        EXPECT_EQ(ino(after, support + "/Acme"), ino(before, support + "/Acme"));
      }
    }
  }
}

// Acme's bundle holds 100,000 files; Acme Notes saves its data into Acme's
// folder while the bundle is being removed, halfway through it: the save
// stays, with the whole folder, named as kept; as root and as the user.
TEST_F(UninstallRace, ASiblingSavingWhileALargeBundleIsRemovedKeepsItsData) {
  for (const bool as_user : {true, false}) {  // the user first: see above
    SCOPED_TRACE(as_user ? "as the user" : "as root");
    fresh_acme(100'000);
    g_racer = Racer{g_racer.acme, g_racer.store, "remove.files", 50, false, RaceAct::Write};
    own_by(as_user);
    const auto before = state();
    const Json r = uninstall_raced(as_user);
    if (r.is_null()) GTEST_SKIP() << "cannot run as another user here";
    EXPECT_EQ(r["message"], "Uninstalled Acme: 2 item(s) deleted (not recoverable) — kept, because they hold data of "
                            "other installed apps: " +
                                support + "/Acme (Acme Notes: Acme Notes)");
    EXPECT_EQ(read_file(support + "/Acme/Acme Notes/notes.db"), "notes");
    EXPECT_EQ(read_file(support + "/Acme/acme.db"), "acme");
    auto after = state();
    std::erase_if(after, [&](const auto& e) { return e.first.starts_with(support + "/Acme/Acme Notes"); });
    std::erase_if(after, [&](const auto& e) { return e.first == support + "/Acme"; });
    auto want = before;
    std::erase_if(want, [&](const auto& e) {
      return e.first.starts_with(acme) || e.first.starts_with(f.lib("Containers/com.acme.acme")) ||
             e.first == support + "/Acme";
    });
    EXPECT_EQ(after, want);
  }
}

// Acme Notes lies on a volume that is mounted only once the uninstall has
// begun, after the search: it is installed when Acme's folder is checked
// again, and its data there stays.
bool g_mount_later = false;
std::string g_table, g_volume;
bool mount_later_hook(std::string_view point) {
  if (point == "delete.item" && !g_mount_later) {
    g_mount_later = true;
    write_file(g_table, "/dev/root / ext4 rw 0 0\n/dev/sdz1 " + g_volume + " ext4 rw 0 0\n");
  }
  return false;
}

TEST_F(Uninstall, AVolumeMountedDuringTheUninstallCounts) {
  g_volume = f.root + "/Volumes/Ext";
  g_table = f.home.outside("mounts");
  write_file(g_table, "/dev/root / ext4 rw 0 0\n");
  quorsel::core::platform::set_mount_table(g_table);
  quorsel::test::write_bundle(g_volume + "/Applications/Acme Notes.app", {{"CFBundleIdentifier", "com.acme.notes"}});
  const std::string acme = f.app("Acme", "com.acme.acme");
  f.touch("Application Support/Acme/Acme Notes/notes.db", "notes");
  f.touch("Containers/com.acme.acme/d");
  quorsel::core::base::fault_points::set_hook(mount_later_hook);
  const auto r = expect_takes_only(acme, {f.lib("Containers/com.acme.acme")});
  quorsel::core::base::fault_points::set_hook(nullptr);
  EXPECT_TRUE(g_mount_later);
  EXPECT_EQ(r.message, "Uninstalled Acme: 2 item(s) deleted (not recoverable) — kept, because they hold data of other "
                       "installed apps: " +
                           f.lib("Application Support/Acme") + " (Acme Notes: Acme Notes)");
}

// ===== Generated families ===================================================
//
// Families of applications from one vendor, built from a vocabulary with
// fixed seeds: names with and without edition words (at the end, in the
// middle, as the whole product, at the start of a longer word), display names
// that differ from CFBundleName, vendors with accented names and identifiers
// whose vendor part is not the vendor's folder name ("Orbit", "orbithq"),
// names and folders spelt in NFD, bundles in both applications folders at
// depths 0 to 2 and in a suite folder linked to another volume, members
// without an identifier, data in folders named after the application, in the
// vendor's folder ("Vendor/Product"), nested below a sibling's folder
// ("Vendor Product/Pro"), three to six levels down below the vendor's or a
// sibling's folder (by name or identifier) and under the identifier, and the
// vendor's updater state, which no bundle owns; members on a volume mounted
// in the volumes folder (at its top or in its Applications, now and then
// named in bytes that are not UTF-8), members identified as Apple's or as
// one of Apple's group containers, a member's folder the account cannot
// read (000), and beside every family what macOS and Apple's applications
// keep. Every member that can be uninstalled is, in turn, on a fresh copy of
// its family, while a sibling saves its data into the chosen member's folder
// after the search or right after a found folder's last check; nothing of
// any other member, nor the updater's state, nor macOS's, may go, nor the
// sibling's save.

struct GenVendor {
  const char* name;
  const char* label;  // the identifier's vendor part
};
constexpr GenVendor kGenVendors[] = {
    {"Zephyr", "zephyr"},       {"Orbit", "orbithq"},         {"Quill", "quill"},     {"Blue Fin", "bluefinapps"},
    {"Kestrel", "kestrelsoft"}, {"Nimbus Labs", "nimbuslabs"}, {"Tally", "tally"},     {"Marlow", "marlow"},
    {"Se\xC3\xB1" "al", "senal"},   {"Caf\xC3\xA9", "cafe"},          {"Zo\xC3\xAB Labs", "zoelabs"},
    {"\xC3\x85kerman", "akerman"}};
// Vendors spelt with letters that have no decomposition, or in another
// script than their identifiers: no fold shows such a name to be the vendor part.
constexpr GenVendor kGenForeignVendors[] = {
    {"\xC3\x86r\xC3\xB8", "aero"},                                // Ærø
    {"\xC3\x98stergaard", "ostergaard"},                           // Østergaard
    {"\xC5\x81\xC4\x85" "cka Soft", "lackasoft"},                 // Łącka Soft
    {"Wei\xC3\x9F" "feld", "weissfeld"},                             // Weißfeld
    {"Gro\xC3\x9F", "gross"},                                       // Groß
    {"\xD0\xA1\xD0\xB5\xD0\xB2\xD0\xB5\xD1\x80\xD1\x81\xD0\xBE\xD1\x84\xD1\x82", "seversoft"},  // Северсофт
    {"\xCE\x9B\xCF\x8D\xCF\x81\xCE\xB1", "lyra"},                  // Λύρα
    {"\xE9\x9D\x92\xE6\x9C\xA8", "aoki"},                           // 青木
    {"\xED\x95\x9C\xEB\xB9\x9B", "hanbit"},                          // 한빛
};
constexpr const char* kGenProducts[] = {"Tools", "Projects", "Studio", "Sync",   "Writer",
                                        "Beam",  "Ledger",   "Atlas",  "Canvas", "Relay"};
constexpr const char* kGenEditions[] = {"Beta", "Dev", "Nightly", "Canary", "Preview", "Insiders", "RC", "LTS", "Edge"};
// Words that begin with an edition word without being one.
constexpr const char* kGenEditionLike[] = {"Devices",     "Edgeworth", "Betamax", "Previewer",
                                           "Canaryville", "Alphabet",  "Stables", "Releases"};
constexpr const char* kGenExtras[] = {"Pro", "Lite", "Max", "Plus"};
constexpr const char* kGenLibs[] = {"Application Support", "Caches", "Logs"};
constexpr const char* kGenMiddles[] = {"Shared", "Profiles", "Data", "Store", "Plugins", "Installed"};

// `s` with its accented letters decomposed (NFD), as HFS+ stored names.
std::string gen_nfd(std::string s) {
  const std::pair<const char*, const char*> marks[] = {{"\xC3\xA9", "e\xCC\x81"},
                                                       {"\xC3\xB1", "n\xCC\x83"},
                                                       {"\xC3\xAB", "e\xCC\x88"},
                                                       {"\xC3\x85", "A\xCC\x8A"}};
  for (const auto& [nfc, nfd] : marks) {
    for (size_t at; (at = s.find(nfc)) != std::string::npos;) s.replace(at, std::string(nfc).size(), nfd);
  }
  return s;
}

// How a member is named.
enum class GenName {
  Vendor,          // "Zephyr"
  Product,         // "Zephyr Tools"
  EditionEnd,      // "Zephyr Tools Beta"
  EditionMiddle,   // "Zephyr Beta Tools"
  Extended,        // "Zephyr Tools Pro", its data often in "Zephyr Tools/Pro"
  EditionLike,     // "Zephyr Devices"
  EditionProduct,  // "Zephyr Edge"
  ShortDisplay,    // "Tools", CFBundleName "Zephyr Tools"
  Plain,           // "Notes" alone
};
// Where its files named after it lie.
enum class GenLayout { Any, OwnName, Vendor, Nested, IdOnly, Deep };

struct GenApp {
  std::string display, cf_name, file_name, id;
  std::string data_name;               // the name its own folders use
  std::string nest_parent, nest_leaf;  // "V P" and "X" of a name "V P X"
  std::string bundle;
  std::string describe;
  bool no_id = false;  // its Info.plist has no CFBundleIdentifier
  bool linked = false;  // it lies in a suite folder linked to another volume
  bool on_volume = false;  // it lies on a volume mounted in the volumes folder
  bool apple_id = false;   // its identifier is Apple's ("com.apple.x", "group.com.apple.x", ...)
  std::string data_rel;    // its first folder by name, below the Library; empty when none
};

struct GenFamily {
  std::string vendor, label;
  std::vector<GenApp> apps;
  size_t chosen = 0;
  std::map<std::string, std::string> owner;  // data file -> "app K", "updater" or "macos"
  std::vector<std::string> locked;           // folders (below the Library) made 000 before the uninstall
  std::string describe() const {
    std::string out = "vendor " + vendor + ", chosen [" + std::to_string(chosen) + "]:";
    for (size_t k = 0; k < apps.size(); ++k) out += "\n  [" + std::to_string(k) + "] " + apps[k].describe;
    return out;
  }
};

class GenRandom {
 public:
  explicit GenRandom(uint32_t seed) : rng_(seed) {}
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool chance(size_t in) { return below(in) == 0; }
  template <class T, size_t N>
  const T& pick(const T (&list)[N]) {
    return list[below(N)];
  }

 private:
  std::mt19937 rng_;
};

std::string gen_lower(const std::string& s) { return quorsel::core::safety::fold::name_fold(s); }
std::string gen_compact(const std::string& s) { return quorsel::core::safety::fold::name_compact(s); }

class GenFamilyBuilder {
 public:
  GenFamilyBuilder(uint32_t seed, const quorsel::test::AppsFixture& f, std::string volume, std::string mounted,
                   std::span<const GenVendor> vendors, bool bare_siblings)
      : r_(seed), f_(f), volume_(std::move(volume)), mounted_(std::move(mounted)), bare_siblings_(bare_siblings) {
    const GenVendor& v = vendors[r_.below(vendors.size())];
    fam_.vendor = v.name;
    fam_.label = v.label;
    product_ = r_.pick(kGenProducts);
  }

  // The whole family, written into the fixture. Every fourth family mixes
  // names freely; the others lean towards one of the shapes that once took
  // another's files: an edition cut down to the vendor's name, a sibling
  // known by its CFBundleName, a folder that holds a sibling's below it.
  GenFamily build(uint32_t seed) {
    const size_t count = 3 + r_.below(3);
    std::vector<std::pair<GenName, GenLayout>> plan;
    size_t chosen = 0;
    switch (seed % 4) {
      case 1: {  // the chosen member's edition cut is the vendor's name
        if (bare_siblings_ && r_.chance(2)) {
          // ... and the others go by their product names alone, their data
          // outside the vendor's folder: only the vendor part is shared.
          const GenName cuts[] = {GenName::EditionProduct, GenName::EditionMiddle};
          plan.push_back({r_.pick(cuts), GenLayout::OwnName});
          while (plan.size() < count) plan.push_back({GenName::Plain, r_.chance(2) ? GenLayout::OwnName : GenLayout::IdOnly});
          break;
        }
        const GenName cuts[] = {GenName::EditionProduct, GenName::EditionMiddle, GenName::EditionLike,
                                GenName::EditionEnd};
        plan.push_back({r_.pick(cuts), GenLayout::Any});
        const GenName others[] = {GenName::Plain, GenName::ShortDisplay, GenName::Plain, GenName::Product,
                                  GenName::Vendor};
        while (plan.size() < count) plan.push_back({r_.pick(others), GenLayout::Any});
        break;
      }
      case 2: {  // a sibling known as "Tools" with CFBundleName "Zephyr Tools"
        plan.push_back({GenName::EditionEnd, GenLayout::Any});
        plan.push_back({GenName::ShortDisplay, GenLayout::OwnName});
        while (plan.size() < count) plan.push_back({random_name(), GenLayout::Any});
        break;
      }
      case 3: {  // "Zephyr" or "Zephyr Tools" holds a sibling's folder
        plan.push_back({r_.chance(2) ? GenName::Vendor : GenName::Product, GenLayout::OwnName});
        while (plan.size() < count) {
          plan.push_back(r_.chance(2) ? std::pair{GenName::Extended, GenLayout::Nested}
                                      : std::pair{random_name(), GenLayout::Vendor});
        }
        break;
      }
      default:
        while (plan.size() < count) plan.push_back({random_name(), GenLayout::Any});
        chosen = r_.below(count);
        break;
    }
    // Write the members in a shuffled order so that the chosen one is not always first.
    std::vector<size_t> order(plan.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    for (size_t k = order.size(); k > 1; --k) std::swap(order[k - 1], order[r_.below(k)]);
    for (const size_t k : order) {
      if (!add_member(plan[k].first, plan[k].second)) {
        if (k == chosen) return build_mixed();  // the planned shape cannot be named here
        continue;
      }
      if (k == chosen) fam_.chosen = fam_.apps.size() - 1;
    }
    fill_to_three();
    write_files();
    return fam_;
  }

 private:
  void fill_to_three() {
    for (int attempts = 0; fam_.apps.size() < 3 && attempts < 1000; ++attempts)
      add_member(random_name(), GenLayout::Any);
  }

  GenName random_name() { return static_cast<GenName>(r_.below(9)); }

  // A folder name written in NFD now and then.
  std::string spelt(const std::string& name) { return r_.chance(3) ? gen_nfd(name) : name; }

  GenFamily build_mixed() {
    fam_.apps.clear();
    taken_.clear();
    layouts_.clear();
    fill_to_three();
    fam_.chosen = r_.below(fam_.apps.size());
    write_files();
    return fam_;
  }

  // Names a member of the given shape; false when its names would clash with
  // a member's already there.
  bool add_member(GenName shape, GenLayout layout) {
    const std::string V = fam_.vendor;
    GenApp a;
    const std::string p = r_.chance(3) ? std::string(r_.pick(kGenProducts)) : product_;
    const std::string e = r_.pick(kGenEditions);
    const std::string pl = gen_compact(p), el = gen_compact(e);
    const auto id_of = [&](const std::string& last) { return "com." + fam_.label + "." + last; };
    switch (shape) {
      case GenName::Vendor: a.display = V, a.id = id_of(r_.chance(2) ? "app" : fam_.label); break;
      case GenName::Product: a.display = V + " " + p, a.id = id_of(pl); break;
      case GenName::EditionEnd: a.display = V + " " + p + " " + e, a.id = id_of(pl + "-" + el); break;
      case GenName::EditionMiddle: a.display = V + " " + e + " " + p, a.id = id_of(el + pl); break;
      case GenName::Extended: {
        const std::string x = r_.pick(kGenExtras);
        a.display = V + " " + p + " " + x, a.id = id_of(pl + gen_compact(x));
        a.nest_parent = V + " " + p, a.nest_leaf = x;
        break;
      }
      case GenName::EditionLike: {
        const std::string w = r_.pick(kGenEditionLike);
        a.display = V + " " + w, a.id = id_of(gen_compact(w));
        break;
      }
      case GenName::EditionProduct: a.display = V + " " + e, a.id = id_of(el + "mac"); break;
      case GenName::ShortDisplay: a.display = p, a.cf_name = V + " " + p, a.id = id_of(pl + "app"); break;
      case GenName::Plain: a.display = p, a.cf_name = p, a.id = id_of(pl); break;
    }
    if (r_.chance(12)) {
      // An identifier of Apple's, or one that only begins like it.
      const std::string apple[] = {"com.apple", "com.apple." + pl, "group.com.apple." + pl,
                                   "243LU875E5.groups.com.apple." + pl, "group.com.apple.notes", "COM.APPLE." + pl};
      a.id = apple[r_.below(std::size(apple))];
      a.apple_id = true;
    }
    if (a.cf_name.empty()) {
      // Sometimes CFBundleName is another spelling or the bare product.
      const size_t k = r_.below(5);
      a.cf_name = a.display;
      if (k == 0) std::erase(a.cf_name, ' ');  // "ZephyrTools"
      if (k == 1 && a.display.rfind(V + " ", 0) == 0) a.cf_name = a.display.substr(V.size() + 1);
    }
    // The bundle's file name: one of its names, or the bare product.
    switch (r_.below(4)) {
      case 0: a.file_name = a.cf_name; break;
      case 1: a.file_name = a.display.rfind(V + " ", 0) == 0 ? a.display.substr(V.size() + 1) : a.display; break;
      default: a.file_name = a.display; break;
    }
    a.data_name = layout == GenLayout::OwnName && shape == GenName::ShortDisplay ? a.cf_name
                  : r_.chance(3)                                                 ? a.cf_name
                                                                                 : a.display;
    const std::vector<std::string> names = {a.display, a.cf_name, a.file_name, a.id, a.data_name};
    for (const auto& n : names) {
      if (taken_.contains(gen_compact(n)) || taken_.contains(gen_lower(n))) return false;
    }
    for (const auto& n : names) {
      taken_.insert(gen_compact(n));
      taken_.insert(gen_lower(n));
    }
    layouts_.push_back(layout);
    fam_.apps.push_back(std::move(a));
    return true;
  }

  void write_files() {
    const std::string V = fam_.vendor;
    for (size_t k = 0; k < fam_.apps.size(); ++k) {
      GenApp& a = fam_.apps[k];
      const std::string tag = "m" + std::to_string(k);
      const auto own = [&](const std::string& rel, const std::string& content) {
        f_.touch(rel, content);
        fam_.owner[f_.lib(rel)] = "app " + std::to_string(k);
      };
      // Where the bundle sits: either applications folder, 0 to 2 folders
      // down, or the vendor's suite folder on another volume, linked from
      // the applications folder.
      const bool home = r_.chance(2);
      const std::string root = home ? f_.home.sub("Applications") : f_.apps;
      const size_t depth = r_.below(3);
      std::string folders = depth == 0 ? "" : depth == 1 ? V + "/" : V + "/Suite/";
      a.linked = r_.chance(6);
      a.on_volume = !a.linked && r_.chance(8);
      if (a.on_volume) {
        // At the volume's top or in its Applications, now and then named in bytes that are not UTF-8.
        folders = r_.chance(2) ? "" : "Applications/" + folders;
        a.bundle = mounted_ + "/" + folders + a.file_name + (r_.chance(3) ? "\xff" : "") + ".app";
      } else if (a.linked) {
        const std::string suite = V + " Suite";
        fs::create_directories(volume_ + "/" + suite);
        if (!fs::is_symlink(root + "/" + suite)) fs::create_directory_symlink(volume_ + "/" + suite, root + "/" + suite);
        folders = suite + "/";
        a.bundle = volume_ + "/" + suite + "/" + a.file_name + ".app";
      } else {
        a.bundle = root + "/" + folders + a.file_name + ".app";
      }
      // An old tool now and then: names, no identifier.
      a.no_id = r_.chance(8);
      const bool nfd_names = r_.chance(4);
      const auto name_text = [&](const std::string& n) { return nfd_names ? gen_nfd(n) : n; };
      quorsel::test::PlistKeys keys = {{"CFBundleName", name_text(a.cf_name)}};
      if (!a.no_id) keys.push_back({"CFBundleIdentifier", a.id});
      if (a.display != a.cf_name || r_.chance(2)) keys.push_back({"CFBundleDisplayName", name_text(a.display)});
      quorsel::test::write_bundle(a.bundle, keys);
      write_file(a.bundle + "/Contents/MacOS/" + a.file_name, "bin");

      // Its files under the identifier (not under one of Apple's: those are the system's below).
      if (!a.no_id && !a.apple_id) {
        own("Containers/" + a.id + "/Data/" + tag, "c");
        own("Preferences/" + a.id + ".plist", "p");
        if (r_.chance(2)) own("Caches/" + a.id + "/" + tag, "cc");
        if (r_.chance(3)) own("Application Support/" + a.id + "/" + tag, "s");
        if (r_.chance(3)) own("LaunchAgents/" + a.id + ".agent.plist", "l");
      }

      // Its files by name: own-name folders, the vendor's folder, or below a sibling's folder.
      const bool in_vendor = a.data_name.rfind(V + " ", 0) == 0;
      const std::string rest = a.data_name == V ? "" : in_vendor ? a.data_name.substr(V.size() + 1) : a.data_name;
      GenLayout layout = layouts_[k];
      if (layout == GenLayout::Nested && a.nest_parent.empty()) layout = GenLayout::Vendor;
      if (layout == GenLayout::Any) {
        const GenLayout any[] = {GenLayout::OwnName, GenLayout::Vendor, GenLayout::IdOnly, GenLayout::Deep,
                                 GenLayout::Nested};
        layout = any[r_.below(a.nest_parent.empty() ? 4 : 5)];
      }
      if ((a.no_id || a.apple_id) && layout == GenLayout::IdOnly) layout = GenLayout::OwnName;
      std::string folder;
      switch (layout) {
        case GenLayout::OwnName: folder = spelt(a.data_name); break;
        case GenLayout::Vendor: folder = spelt(V) + (rest.empty() ? "" : "/" + spelt(rest)); break;
        case GenLayout::Nested: folder = spelt(a.nest_parent) + "/" + a.nest_leaf; break;
        case GenLayout::Deep: {
          // Three to six levels down below the vendor's folder or a sibling's
          // own, in a folder named after it or after its identifier.
          folder = k > 0 && r_.chance(2) ? spelt(fam_.apps[r_.below(k)].data_name) : spelt(V);
          for (size_t m = 2 + r_.below(4); m > 0; --m) folder += "/" + std::string(r_.pick(kGenMiddles));
          folder += "/" + (a.no_id || a.apple_id || !r_.chance(3) ? spelt(a.data_name) : a.id);
          break;
        }
        default: break;
      }
      a.describe = "\"" + a.display + "\" cf \"" + a.cf_name + "\" file \"" + a.file_name + ".app\" " +
                   (a.no_id ? "no id" : "id " + a.id) + (nfd_names ? " (NFD)" : "") + " in " +
                   (a.on_volume ? "volume/" : home ? "~/Applications/" : "/Applications/") + folders +
                   (a.linked ? " (linked)" : "") + (folder.empty() ? "" : ", data in " + folder);
      if (!folder.empty()) {
        bool any = false;
        for (const char* lib : kGenLibs) {
          if (r_.chance(2) && (any || std::string(lib) != "Logs")) continue;
          own(std::string(lib) + "/" + folder + "/" + tag, "d");
          if (a.data_rel.empty()) a.data_rel = std::string(lib) + "/" + folder;
          any = true;
        }
      }
    }
    // Now and then a member's folder that the account cannot read (made 000
    // before the uninstall).
    if (r_.chance(4)) {
      const GenApp& a = fam_.apps[r_.below(fam_.apps.size())];
      if (!a.data_rel.empty()) fam_.locked.push_back(a.data_rel);
    }
    // What macOS and Apple's applications keep.
    for (const char* rel :
         {"Group Containers/group.com.apple.notes/NoteStore.sqlite", "Group Containers/243LU875E5.groups.com.apple.podcasts/p",
          "Containers/com.apple.mail/Data/m", "Preferences/com.apple.finder.plist", "Caches/com.apple.Safari/c",
          "Application Support/Knowledge/knowledgeC.db", "LaunchAgents/com.apple.photoanalysisd.plist"}) {
      f_.touch(rel, "apple");
      fam_.owner[f_.lib(rel)] = "macos";
    }
    // The vendor's updater: state in the vendor's folder and a launch agent, no bundle.
    if (!r_.chance(4)) {
      const std::string v = spelt(V);
      for (const std::string& rel :
           {"Application Support/" + v + "/Updater/state.json", "Caches/" + v + "/Updater/feed", "Logs/" + v + "/updater.log",
            "LaunchAgents/com." + fam_.label + ".updater.plist"}) {
        f_.touch(rel, "u");
        fam_.owner[f_.lib(rel)] = "updater";
      }
    }
  }

  GenRandom r_;
  const quorsel::test::AppsFixture& f_;
  std::string volume_;   // another volume, where linked suites lie
  std::string mounted_;  // a volume mounted in the volumes folder
  GenFamily fam_;
  std::string product_;          // the family's main product
  bool bare_siblings_ = false;   // cut families now and then with siblings named by product alone
  std::set<std::string> taken_;  // every name of the members, compact and lower-cased
  std::vector<GenLayout> layouts_;
};

// Uninstalls every member of the families of seeds 1 to `seeds`, each on a
// fresh copy of its family, and fails on anything of another member (or the
// updater's state) that went. With `bare_siblings`, some of the families
// whose chosen member is cut to the vendor's name have siblings known by
// their product names alone.
// The sibling of a generated family: at the first reach of `point` (after
// the search, or right after a found folder's last check), saves its data
// into the chosen member's folder, in a folder named after itself, and says
// so in `flag` (when it could save at all).
struct GenRacer {
  std::string file, point, flag;
  bool done = false;
};
GenRacer g_gen_racer;
bool gen_racer_hook(std::string_view point) {
  GenRacer& r = g_gen_racer;
  if (!r.done && !r.file.empty() && point == r.point) {
    r.done = true;
    try {
      write_file(r.file, "raced");
      write_file(r.flag, "1");
    } catch (const std::exception&) {
      // A folder of the chosen member's that the account cannot write: no save.
    }
  }
  return false;
}

// Uninstalls every member of the families of seeds 1 to `seeds`, each on a
// fresh copy of its family, as root or as the user nobody (who then owns
// the whole fixture), while a sibling saves its data into the chosen
// member's folder during the uninstall; and fails on anything of another
// member, of the updater or of macOS that went, and on the sibling's data
// going. With `bare_siblings`, some of the families whose chosen member is
// cut to the vendor's name have siblings known by their product names alone.
void Uninstall::uninstall_generated_families(std::span<const GenVendor> vendors, uint32_t seeds, bool bare_siblings,
                                             bool as_user) {
  const std::string volume = elsewhere + "/Volume";
  const std::string mounted = f.root + "/Volumes/Disk";
  write_file(f.home.outside("gen-mounts"), "/dev/root / ext4 rw 0 0\n/dev/sdz1 " + mounted + " ext4 rw 0 0\n");
  quorsel::core::platform::set_mount_table(f.home.outside("gen-mounts"));
  const auto reset = [&] {
    for (const std::string& dir :
         {f.apps, f.home.sub("Applications"), f.home.sub("Library"), f.root + "/Library", volume, mounted}) {
      fs::remove_all(dir);
    }
    fs::create_directories(f.apps);
    fs::create_directories(f.home.sub("Applications"));
  };
  size_t failed = 0, kept_somewhere = 0, families = 0, apps = 0, uninstalls = 0, raced = 0;
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    reset();
    const size_t members = GenFamilyBuilder(seed, f, volume, mounted, vendors, bare_siblings).build(seed).apps.size();
    ASSERT_GE(members, 3u) << seed;
    ++families;
    apps += members;
    for (size_t chosen_k = 0; chosen_k < members; ++chosen_k) {
      // The same family afresh, for each member in turn.
      reset();
      GenFamily fam = GenFamilyBuilder(seed, f, volume, mounted, vendors, bare_siblings).build(seed);
      fam.chosen = chosen_k;
      const GenApp& chosen = fam.apps[chosen_k];
      // Not uninstallable: outside the applications folders, or no identifier.
      if (chosen.linked || chosen.on_volume || chosen.no_id) continue;
      ++uninstalls;
      const bool named_as_vendor = gen_lower(chosen.display) == gen_lower(fam.vendor);
      g_gen_racer = GenRacer{};
      if (!chosen.data_rel.empty()) {
        const GenApp& sibling = fam.apps[(chosen_k + 1) % members];
        g_gen_racer.file = f.lib(chosen.data_rel + "/" + sibling.display + "/raced.db");
        g_gen_racer.point = (seed + chosen_k) % 2 == 0 ? "delete.item" : "uninstall.rechecked";
        g_gen_racer.flag = f.home.outside("raced.flag");
        fs::remove(g_gen_racer.flag);
      }
      if (as_user) give_to(f.home.outside(""), true);
      for (const auto& rel : fam.locked) fs::permissions(f.lib(rel), fs::perms::none);
      const auto before = tree();
      Json r;
      if (as_user) {
        r = uninstall_as_nobody(chosen.bundle, f.home.outside("report.json"), gen_racer_hook);
        if (r.is_null()) GTEST_SKIP() << "cannot run as another user here";
      } else {
        quorsel::core::base::fault_points::set_hook(gen_racer_hook);
        r = Json(un::uninstall_app(chosen.bundle, true, false));
        quorsel::core::base::fault_points::set_hook(nullptr);
      }
      const auto after = tree();

      std::vector<std::string> wrong;
      const std::string message = r["message"];
      if (r["status"] != "done") wrong.push_back("status " + r["status"].get<std::string>() + ": " + message);
      if (entry_exists(chosen.bundle)) wrong.push_back("the chosen bundle stayed");
      if (!chosen.apple_id && entry_exists(f.lib("Containers/" + chosen.id))) wrong.push_back("its container stayed");
      const bool sibling_saved = !g_gen_racer.file.empty() && entry_exists(g_gen_racer.flag);
      raced += sibling_saved ? 1 : 0;
      if (sibling_saved && (!entry_exists(g_gen_racer.file) || read_file(g_gen_racer.file) != "raced")) {
        wrong.push_back("the sibling's data saved during the uninstall went: " + g_gen_racer.file);
      }
      for (const auto& [p, content] : before) {
        if (after.contains(p)) {
          if (after.at(p) != content) wrong.push_back("changed: " + p);
          continue;
        }
        if (p == chosen.bundle || p.rfind(chosen.bundle + "/", 0) == 0 || content == "<entry>") continue;
        const auto it = fam.owner.find(p);
        const std::string who = it == fam.owner.end() ? "nobody" : it->second;
        if (who == "app " + std::to_string(chosen_k)) continue;
        if (who == "updater" && named_as_vendor) continue;
        wrong.push_back("removed " + who + "'s " + p.substr(f.home.path().size()));
      }
      for (const auto& [p, content] : after) {
        const bool sibling_s = sibling_saved && (p == g_gen_racer.file || g_gen_racer.file.starts_with(p + "/"));
        if (!before.contains(p) && !sibling_s) wrong.push_back("new: " + p);
      }
      // The uninstalls whose message tells of a folder kept for another application.
      kept_somewhere += message.find(" — kept, because") != std::string::npos ? 1 : 0;
      if (!wrong.empty()) {
        ++failed;
        ADD_FAILURE() << "seed " << seed << (as_user ? " as the user" : " as root") << ": " << fam.describe()
                      << "\n" << ::testing::PrintToString(wrong);
      }
    }
  }
  EXPECT_EQ(failed, 0u) << "of " << uninstalls << " uninstalls";
  EXPECT_GE(families, seeds * 2 / 3);
  EXPECT_GT(uninstalls, 2 * families);
  EXPECT_GT(kept_somewhere, 0u);  // the families do reach shared folders
  EXPECT_GT(raced, uninstalls / 3);  // and the sibling does save during the uninstall
  std::cout << families << " families of " << apps << " applications; " << uninstalls << " uninstalls, "
            << kept_somewhere << " kept a shared folder, " << raced << " raced by a sibling\n";
}

TEST_F(Uninstall, GeneratedFamiliesKeepEveryOtherMembersFiles) { uninstall_generated_families(kGenVendors, 150, false); }

TEST_F(Uninstall, GeneratedFamiliesOfVendorsSpeltApartFromTheirIdentifiers) {
  uninstall_generated_families(kGenForeignVendors, 120, true);
}

// The same families uninstalled by the user who owns the home: the found
// folders it cannot read are its own to judge, and nothing it can give
// itself access to is taken unseen.
TEST_F(Uninstall, GeneratedFamiliesAsTheHomesOwner) { uninstall_generated_families(kGenVendors, 50, false, true); }

}  // namespace
