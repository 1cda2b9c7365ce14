#include "core/apps/uninstall_app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/base/process.hpp"
#include "core/engine/sizecache.hpp"
#include "core/platform/mounts.hpp"
#include "tests/support/bundles.hpp"
#include "tests/support/fs_probe.hpp"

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
  void TearDown() override { quorsel::core::platform::set_mount_table("/proc/self/mounts"); }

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
  un::UninstallAppReport expect_takes_only(const std::string& bundle, std::vector<std::string> gone, bool prefer = false) {
    gone.push_back(bundle);
    auto expected = tree();
    for (const auto& g : gone) EXPECT_TRUE(expected.contains(g)) << "not in the fixture: " << g;
    const auto r = un::uninstall_app(bundle, true, prefer);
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

}  // namespace
