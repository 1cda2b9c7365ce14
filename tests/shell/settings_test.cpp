// Settings commands: the patch's rules in their fixed order, an error that
// writes nothing, a failed save that answers its text, and the status-item
// switch.

#include "shell/commands/settings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/config.hpp"
#include "tests/support/temp_home.hpp"

namespace cmd = quorsel::shell::commands;
namespace cfg = quorsel::core::base::config;
using cmd::Json;
using quorsel::test::read_file;
using quorsel::test::write_file;

namespace {

std::string answer_of(const quorsel::Result<void>& r) { return r ? "null" : r.error(); }

ino_t inode_of(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A settings file whose values all differ from the defaults.
cfg::AppConfig stored() {
  cfg::AppConfig c;
  c.lang_en = true;
  c.settings_keep_sudo = false;
  c.settings_delete_strategy = "trash";
  c.schedule_interval_days = 14;
  c.schedule_last_run = 99;
  c.dark_mode = true;
  c.dup_ignore_patterns = {"*.tmp"};
  return c;
}

struct SettingsFile {
  quorsel::test::TempHome home;
  SettingsFile() { write_file(cfg::config_path(), cfg::render_config(stored())); }
};

TEST(SettingsSet, PatchRulesInTheirFixedOrder) {
  struct Case {
    const char* patch;
    std::string want;                                       // "null" or the error text
    std::function<void(cfg::AppConfig&)> change = nullptr;  // what an accepted patch stores
  };
  const std::vector<Case> cases = {
      {R"({})", "null"},
      {R"({"lang_en":null,"schedule_last_run":null,"settings_delete_strategy":null})", "null"},
      {R"({"lang_en":false,"settings_prevent_lid_close":false})", "null",
       [](auto& c) {
         c.lang_en = false;
         c.settings_prevent_lid_close = false;
       }},
      {R"({"settings_keep_sudo":true,"lang_en":"yes"})", "lang_en 必须是布尔值"},
      {R"({"schedule_last_run":"x","lang_en":1})", "lang_en 必须是布尔值"},
      {R"({"schedule_enabled":"x","settings_menubar_icon":1})", "settings_menubar_icon 必须是布尔值"},
      {R"({"settings_scan_all_disks":[],"settings_confirm_advanced":{}})", "settings_confirm_advanced 必须是布尔值"},
      {R"({"settings_delete_strategy":"Trash"})", "null"},
      {R"({"settings_delete_strategy":" smart"})", "null"},
      {R"({"settings_delete_strategy":"smart","schedule_enabled":true})", "null",
       [](auto& c) {
         c.settings_delete_strategy = "smart";
         c.schedule_enabled = true;
       }},
      {R"({"settings_delete_strategy":1})", "settings_delete_strategy 必须是字符串"},
      // The longest interval the schedule can count is kept; one day more,
      // or any larger number, is refused with the range, in the language
      // the settings hold.
      {R"({"schedule_interval_days":3650})", "null", [](auto& c) { c.schedule_interval_days = 3650; }},
      {R"({"schedule_interval_days":0})", "null", [](auto& c) { c.schedule_interval_days = 0; }},
      {R"({"schedule_interval_days":3651})", "schedule_interval_days must be a whole number of days from 0 to 3650"},
      {R"({"schedule_interval_days":86298})", "schedule_interval_days must be a whole number of days from 0 to 3650"},
      {R"({"schedule_interval_days":4294967295})",
       "schedule_interval_days must be a whole number of days from 0 to 3650"},
      {R"({"schedule_interval_days":4294967296})",
       "schedule_interval_days must be a whole number of days from 0 to 3650"},
      {R"({"lang_en":false,"schedule_interval_days":3651})", "schedule_interval_days 必须是 0 到 3650 之间的整数天数"},
      {R"({"schedule_interval_days":-1})", "schedule_interval_days 必须是非负整数"},
      {R"({"schedule_interval_days":7.0})", "schedule_interval_days 必须是非负整数"},
      {R"({"schedule_interval_days":1e3})", "schedule_interval_days 必须是非负整数"},
      {R"({"schedule_interval_days":"7"})", "schedule_interval_days 必须是非负整数"},
      {R"({"schedule_last_run":18446744073709551615})", "null",
       [](auto& c) { c.schedule_last_run = 18446744073709551615u; }},
      {R"({"schedule_last_run":18446744073709551616})", "schedule_last_run 必须是非负整数"},
      {R"({"schedule_last_run":-5})", "schedule_last_run 必须是非负整数"},
      {R"({"dark_mode":false,"no_such_key":1,"dup_ignore_patterns":[]})", "null"},
      {R"([])", "settings patch 必须是对象"},
      {R"(null)", "settings patch 必须是对象"},
      {R"("lang_en")", "settings patch 必须是对象"},
  };
  for (const auto& c : cases) {
    SettingsFile file;
    const std::string before = read_file(cfg::config_path());
    const ino_t inode = inode_of(cfg::config_path());
    EXPECT_EQ(answer_of(cmd::settings_set(Json::parse(c.patch))), c.want) << c.patch;
    cfg::AppConfig want = stored();
    if (c.change) c.change(want);
    EXPECT_EQ(cfg::render_config(cfg::load_config()), cfg::render_config(want)) << c.patch;
    if (c.want != "null") {
      // An error writes nothing: the very same file, byte for byte.
      EXPECT_EQ(read_file(cfg::config_path()), before) << c.patch;
      EXPECT_EQ(inode_of(cfg::config_path()), inode) << c.patch;
    } else {
      EXPECT_NE(inode_of(cfg::config_path()), inode) << c.patch << ": the file is rewritten";
    }
  }

  // Each of the ten flags refuses what is not a boolean, under its own name.
  for (const char* key :
       {"lang_en", "settings_menubar_icon", "settings_keep_sudo", "settings_scan_cache", "settings_scan_all_disks",
        "settings_prefer_official_uninstaller", "settings_show_protected_items", "settings_confirm_advanced",
        "settings_prevent_lid_close", "schedule_enabled"}) {
    SettingsFile file;
    EXPECT_EQ(answer_of(cmd::settings_set(Json{{key, 0}})), std::string(key) + " 必须是布尔值");
  }
}

TEST(SettingsSet, AFailedSaveAnswersItsTextAndKeepsTheFile) {
  quorsel::test::TempHome home;
  // A file that does not parse is kept for the user to repair.
  write_file(cfg::config_path(), "{\"lang_en\": tru");
  const auto broken = cmd::settings_set(Json{{"lang_en", true}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("config.json 已损坏，拒绝覆盖以保护原文件（如需重置请调用 reset_config）: "))
      << broken.error();
  EXPECT_EQ(read_file(cfg::config_path()), "{\"lang_en\": tru");

  // A settings folder that cannot be made.
  std::filesystem::remove_all(cfg::config_dir());
  write_file(cfg::config_dir(), "not a folder");
  const auto unwritable = cmd::settings_set(Json{{"lang_en", true}});
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().starts_with("原子写用户设置失败: ")) << unwritable.error();
  EXPECT_EQ(read_file(cfg::config_dir()), "not a folder");
}

// A status item that records what it was asked and answers as told.
class FakeStatusItem final : public cmd::StatusItemControl {
 public:
  explicit FakeStatusItem(std::string error = {}) : error_(std::move(error)) {}
  quorsel::Result<void> apply(bool show) noexcept override {
    calls.push_back(show);
    if (error_.empty()) return {};
    return quorsel::Err{error_};
  }
  std::vector<bool> calls;

 private:
  std::string error_;
};

TEST(MenuBarSet, StoresThePreferenceThenShowsOrHidesTheItem) {
  SettingsFile file;
  auto item = std::make_shared<FakeStatusItem>();
  const cmd::AppHandle app(cmd::null_sink(), item);
  EXPECT_EQ(answer_of(cmd::menu_bar_set(false, app)), "null");
  EXPECT_FALSE(cmd::menu_bar_status());
  EXPECT_EQ(answer_of(cmd::menu_bar_set(true, app)), "null");
  EXPECT_EQ(answer_of(cmd::menu_bar_set(true, app)), "null");
  EXPECT_TRUE(cmd::menu_bar_status());
  EXPECT_EQ(item->calls, (std::vector<bool>{false, true, true}));
  // Only the preference changed.
  cfg::AppConfig want = stored();
  EXPECT_EQ(cfg::load_config(), want);

  // The item cannot be created: its error is the answer, the preference stays stored.
  auto failing = std::make_shared<FakeStatusItem>("创建菜单栏图标失败：no tray");
  EXPECT_EQ(answer_of(cmd::menu_bar_set(false, app)), "null");
  EXPECT_EQ(answer_of(cmd::menu_bar_set(true, cmd::AppHandle(cmd::null_sink(), failing))),
            "创建菜单栏图标失败：no tray");
  EXPECT_TRUE(cmd::menu_bar_status());

  // A save that fails answers its error and leaves the item alone.
  write_file(cfg::config_path(), "[");
  auto untouched = std::make_shared<FakeStatusItem>();
  const auto r = cmd::menu_bar_set(false, cmd::AppHandle(cmd::null_sink(), untouched));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("config.json 已损坏")) << r.error();
  EXPECT_TRUE(untouched->calls.empty());
  // Without a desktop, showing succeeds and shows nothing.
  write_file(cfg::config_path(), cfg::render_config(stored()));
  EXPECT_EQ(answer_of(cmd::menu_bar_set(true, cmd::AppHandle(cmd::null_sink()))), "null");
}

}  // namespace
