// The startup, maintenance and uninstall commands through the command table.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/process.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/outbox.hpp"
#include "tests/support/bundles.hpp"
#include "tests/support/fs_probe.hpp"

namespace cmd = quorsel::shell::commands;
namespace fs = std::filesystem;
using cmd::Json;
using quorsel::test::info_plist;
using quorsel::test::entry_exists;
using quorsel::test::write_file;

namespace {

struct Commands {
  quorsel::test::AppsFixture f;
  cmd::Dispatcher d{cmd::AppHandle(std::make_shared<cmd::Outbox>())};

  Commands() {
    setenv("PATH", QUORSEL_FAKES_BIN ":/usr/bin:/bin", 1);
    setenv("FAKE_LOG", f.home.outside("tools.log").c_str(), 1);
    for (const char* v : {"FAKE_LAUNCHCTL_LIST", "FAKE_LAUNCHCTL_PRINT", "FAKE_LAUNCHCTL_STATUS", "FAKE_OPEN_STATUS"}) {
      unsetenv(v);
    }
  }
  cmd::Reply call(const std::string& name, const Json& args) {
    auto done = std::make_shared<std::promise<cmd::Reply>>();
    auto future = done->get_future();
    EXPECT_TRUE(d.dispatch(name, args.dump(), [done](const cmd::Reply& r) { done->set_value(r); }));
    return future.get();
  }
};

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(StartupCommands, ListSwitchOffAndOnByLabel) {
  Commands c;
  const std::string agent = c.f.home.sub("Library/LaunchAgents/a.plist");
  write_file(agent, info_plist({{"Label", "com.example.a"}}));
  setenv("FAKE_LAUNCHCTL_LIST", "PID\tStatus\tLabel\n1\t0\tcom.example.a\n", 1);

  const auto list = c.call("startups_list", Json::object());
  ASSERT_TRUE(list.ok) << list.json;
  const auto items = Json::parse(list.json);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(keys_of(items[0]), (std::vector<std::string>{"label", "plist", "scope", "enabled"}));
  EXPECT_EQ(items[0]["plist"], agent);
  EXPECT_EQ(items[0]["enabled"], true);

  const std::string backup = c.f.home.sub(".quorsel/disabled_launchd/user/LaunchAgents/a.plist");
  auto r = c.call("startup_set_enabled", {{"label", "com.example.a"}, {"plist", agent}, {"scope", "user"}, {"enabled", false}});
  EXPECT_EQ(r.json, Json(backup).dump());
  EXPECT_TRUE(entry_exists(backup));
  EXPECT_EQ(Json::parse(c.call("startups_list", Json::object()).json).size(), 0u);

  // Switching on takes only the label: the page's plist and scope play no part.
  r = c.call("startup_set_enabled",
             {{"label", "com.example.a"}, {"plist", "/etc/passwd"}, {"scope", "../../x"}, {"enabled", true}});
  EXPECT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, Json(agent).dump());
  EXPECT_TRUE(entry_exists(agent));

  r = c.call("startup_set_enabled", {{"label", "com.none"}, {"plist", ""}, {"scope", ""}, {"enabled", true}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, Json("备份中未找到启动项: com.none").dump());
  r = c.call("startup_set_enabled", {{"label", "x"}, {"plist", "/etc/passwd"}, {"scope", "system"}, {"enabled", false}});
  EXPECT_EQ(r.json, Json("不是可切换的启动项: /etc/passwd").dump());

  // Without a usable home nothing is switched.
  setenv("HOME", "/", 1);
  r = c.call("startup_set_enabled", {{"label", "com.example.a"}, {"plist", agent}, {"scope", "user"}, {"enabled", false}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(entry_exists(agent));
}

TEST(OptimizeCommands, ListAndRun) {
  Commands c;
  const auto list = c.call("optimize_list", Json::object());
  ASSERT_TRUE(list.ok);
  const auto tasks = Json::parse(list.json);
  ASSERT_EQ(tasks.size(), 14u);
  EXPECT_EQ(tasks[0]["path"], "dns_cache_flush");
  EXPECT_EQ(c.call("optimize_run", {{"path", "nope"}, {"langEn", true}}).json,
            Json("⚠️ Unknown optimization task: nope").dump());
  EXPECT_EQ(c.call("optimize_run", {{"path", "finder_service_restart"}, {"langEn", false}}).json,
            Json("Finder 已重启").dump());
  EXPECT_FALSE(c.call("optimize_run", {{"path", "x"}}).ok);
}

TEST(UninstallCommand, ReportAndTheSettingReadAtEachCall) {
  Commands c;
  quorsel::core::process::set_tool("/bin/ps", QUORSEL_FAKES_BIN "/ps");
  unsetenv("FAKE_PS_OUTPUT");
  const std::string bundle = c.f.app("Tool", "com.example.tool");
  fs::create_directories(bundle + "/Contents/Resources/Uninstall Tool.app");

  auto r = c.call("app_uninstall", {{"appPath", bundle}, {"langEn", true}});
  ASSERT_TRUE(r.ok) << r.json;
  auto report = Json::parse(r.json);
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"status", "message", "deleted", "intercepted", "skipped", "restorable", "total",
                                      "backup_id", "freed_bytes", "needs_full_disk_access", "needs_app_management",
                                      "needs_running"}));
  EXPECT_EQ(report["status"], "delegated");
  EXPECT_TRUE(report["backup_id"].is_null());

  auto config = quorsel::core::config::load_config();
  config.settings_prefer_official_uninstaller = false;
  quorsel::core::config::save_config(config);
  report = Json::parse(c.call("app_uninstall", {{"appPath", bundle}, {"langEn", true}}).json);
  EXPECT_EQ(report["status"], "done");
  EXPECT_FALSE(entry_exists(bundle));
}

}  // namespace
