// quorsel-cli invoke runs the folder-analysis, system, settings, login-item
// and log commands as the page does: HOME, QUORSEL_LOG_DIR and the fake tools
// first on PATH set the scene.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>

#include "core/base/config.hpp"
#include "shell/commands/login_item.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_home.hpp"

using quorsel::test::run_cli;
using Json = nlohmann::ordered_json;

namespace {

// The answer as JSON text, or "error: " and the text.
std::string invoke(const std::string& name, const std::string& args = "{}") {
  const auto r = run_cli({"invoke", name, args});
  auto last_line = [](std::string s) {
    while (s.ends_with("\n")) s.pop_back();
    return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
  };
  // The log writes to standard error too; the error text is its last line.
  return r.exit_code == 0 ? last_line(r.out) : "error: " + last_line(r.err);
}

TEST(CliInvokeSystem, CommandsAnswerThroughTheTable) {
  quorsel::test::TempHome home;
  quorsel::test::FakeTools tools;
  setenv("QUORSEL_LOG_DIR", home.sub("logs").c_str(), 1);

  EXPECT_EQ(invoke("disk_info"), R"({"total_bytes":1024000,"free_bytes":512000,"used_bytes":512000,"usage_pct":50.0})");

  // Openers: refusals run nothing; an accepted address reaches xdg-open as given.
  EXPECT_EQ(invoke("open_external_url", R"({"url":"https://quorsel.app\\.evil.example/"})"),
            "error: 仅可打开官方网站链接");
  EXPECT_EQ(invoke("open_external_url", R"({"url":"http://quorsel.app/"})"), "error: 仅支持 https 链接");
  EXPECT_EQ(invoke("open_external_url", R"({"url":"https://docs.quorsel.app/a?b=1#c"})"), "null");
  EXPECT_EQ(invoke("open_full_disk_access_settings"), "null");
  EXPECT_EQ(tools.calls("xdg-open"),
            (std::vector<std::string>{
                "xdg-open\thttps://docs.quorsel.app/a?b=1#c",
                "xdg-open\tx-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles"}));

  // Settings: a refused patch writes nothing; the status item is headless.
  EXPECT_EQ(invoke("settings_set", R"({"patch":{"schedule_interval_days":7.0}})"),
            "error: schedule_interval_days 必须是非负整数");
  EXPECT_FALSE(std::filesystem::exists(quorsel::core::base::config::config_path()));
  EXPECT_EQ(invoke("settings_set", R"({"patch":{"lang_en":true,"schedule_interval_days":30}})"), "null");
  EXPECT_EQ(invoke("menu_bar_set", R"({"show":false})"), "null");
  EXPECT_EQ(invoke("menu_bar_status"), "false");
  const auto settings = Json::parse(invoke("settings_get"));
  EXPECT_EQ(settings["lang_en"], true);
  EXPECT_EQ(settings["schedule_interval_days"], 30);
  EXPECT_EQ(settings["settings_menubar_icon"], false);
  EXPECT_EQ(invoke("menu_bar_set", R"({"show":"yes"})"),
            "error: invalid argument `show` of command `menu_bar_set`: expected a boolean, found a string");

  // The login item.
  setenv("FAKE_ID_OUTPUT", "0", 1);
  EXPECT_EQ(invoke("launch_at_login_get"), "false");
  EXPECT_EQ(invoke("launch_at_login_set", R"({"enabled":true})"), "null");
  EXPECT_EQ(invoke("launch_at_login_get"), "true");
  const std::string agent = home.sub("Library/LaunchAgents/com.quorsel.desktop.plist");
  EXPECT_NE(quorsel::test::read_file(agent).find("<string>" QUORSEL_CLI "</string>"), std::string::npos);
  EXPECT_EQ(tools.calls("launchctl"), (std::vector<std::string>{"launchctl\tbootstrap\tgui/0\t" + agent}));

  // Logs.
  quorsel::test::write_file(home.sub("logs/quorsel_2024-06-01.log"), "one\ntwo\n");
  EXPECT_EQ(invoke("logs_list"), R"([{"name":"quorsel_2024-06-01.log","size_bytes":8}])");
  EXPECT_EQ(invoke("logs_read", R"({"name":null})"), R"("one\ntwo\n")");
  EXPECT_EQ(invoke("logs_read", R"({"name":"quorsel_2024-06-01.log"})"), R"("one\ntwo\n")");
  EXPECT_EQ(invoke("logs_read", R"({"name":"../quorsel_2024-06-01.log"})"), "error: 没有可查看的日志文件");

  // Folder analysis.
  EXPECT_EQ(invoke("analyze_directory", R"({"path":"/etc"})"), "error: 仅可分析主目录内的路径");
  EXPECT_EQ(invoke("analyze_directory", R"({"path":")" + home.path() + R"("})"), "[]");
}

}  // namespace
