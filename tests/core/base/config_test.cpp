/*
 * Checks the settings module as text and as a file under a temporary home. The text tests hand
 * JSON to parse_config and compare its result or error, then check render_config against exact
 * bytes. The file tests build a Home first, since it redirects the home folder before anything is
 * loaded or saved; they then plant bytes at config.json, call the load, save and update functions,
 * and look at the settings returned, the log lines on stderr and the names left in the folder.
 * Text that reads but does not parse is kept, while content that cannot be read gets replaced.
 */
#include "core/base/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/bounded.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace cf = quorsel::core::base::config;
using cf::AppConfig;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

using namespace std::string_literals;

// A fresh home folder for one test. The member is constructed before the constructor body runs, so
// home.path() is ready when set_home is called.
struct Home {
  TempDir home;
  Home() { quorsel::test::set_home(home.path()); }
  std::string dir() const { return home.sub(".quorsel/config"); }
  std::string file() const { return home.sub(".quorsel/config/config.json"); }
  // Lists hidden entries too, so a leftover temporary file such as .config.json.tmp.4242.1.0 shows
  // up in a comparison. The iterator throws when the folder does not exist, so something must have
  // been written first.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir())) out.insert(e.path().filename().string());
    return out;
  }
};

// Each row goes through parse_config alone, with no file involved. A row that succeeds is compared
// as a whole AppConfig, so it also shows that the keys it leaves out got their defaults.
TEST(Config, ReaderTable) {
  const std::string bom = "\xEF\xBB\xBF";
  const struct {
    // A std::string and not a C string, because two rows hold a NUL byte that must not end the
    // text; their s suffix keeps what follows it. The object {"lang_en":true} is 16 bytes long, so
    // the NUL after it is reported at column 17.
    std::string text;
    // Limits are tested from both sides: 4294967295 is the largest 32-bit unsigned value and is
    // taken, 4294967296 is refused; the same goes for 18446744073709551615 with 64 bits. 1e400 is
    // beyond the range of a double (about 1.8e308), so it shows that the value of an unknown key
    // is skipped without a range error.
    std::optional<AppConfig> want;  // none: a parse error containing `error`
    const char* error;
  } cases[] = {
      {"{}", AppConfig{}, ""},
      {"[]", AppConfig{}, ""},
      {"{\"lang_en\":true}", AppConfig{.lang_en = true}, ""},
      {"{}\n\n \t\r\n", AppConfig{}, ""},
      // Unknown keys are skipped with their value, however deep; also twice.
      {R"({"later":{"a":[1,{"b":null}],"c":"d"},"later":0,"dark_mode":true})", AppConfig{.dark_mode = true}, ""},
      {R"({"Lang_en":true})", AppConfig{}, ""},
      {R"({"lang_en":true,"lang_en":true})", std::nullopt, "duplicate field `lang_en`"},
      {R"({"settings_keep_sudo":"yes"})", std::nullopt, "expected a boolean for `settings_keep_sudo`"},
      {R"({"settings_keep_sudo":1})", std::nullopt, "settings_keep_sudo"},
      {R"({"schedule_last_run":null})", std::nullopt, "null"},
      {R"({"schedule_interval_days":1.0})", std::nullopt, "floating point"},
      {R"({"schedule_interval_days":1e1})", std::nullopt, "floating point"},
      {R"({"schedule_interval_days":4294967295})", AppConfig{.schedule_interval_days = 4294967295u}, ""},
      {R"({"schedule_interval_days":4294967296})", std::nullopt, "schedule_interval_days"},
      {R"({"schedule_last_run":18446744073709551615})", AppConfig{.schedule_last_run = 18446744073709551615u}, ""},
      {R"({"schedule_last_run":18446744073709551616})", std::nullopt, "schedule_last_run"},
      {R"({"schedule_last_run":-0})", std::nullopt, "integer `-0`"},
      {R"({"large_file_min_bytes":-1})", std::nullopt, "large_file_min_bytes"},
      {R"({"settings_delete_strategy":"trash"})", AppConfig{.settings_delete_strategy = "trash"}, ""},
      {R"({"settings_delete_strategy":["trash"]})", std::nullopt, "settings_delete_strategy"},
      {R"({"dup_ignore_patterns":["*.iso","a\u00e9"]})", AppConfig{.dup_ignore_patterns = {"*.iso", "a\xC3\xA9"}}, ""},
      {R"({"dup_ignore_patterns":["a",1]})", std::nullopt, "dup_ignore_patterns"},
      {R"({"dup_ignore_patterns":[["a"]]})", std::nullopt, "dup_ignore_patterns"},
      {R"({"dup_ignore_patterns":{}})", std::nullopt, "dup_ignore_patterns"},
      {R"({"dup_ignore_patterns":"a"})", std::nullopt, "dup_ignore_patterns"},
      // The array form: values in field order, missing ones defaulted, at most 18.
      {"[true,false]", AppConfig{.lang_en = true, .settings_menubar_icon = false}, ""},
      {"[false,true,true,true,false,true,false,false,7,0,true,\"smart\",true,true,false,[],1,2]",
       AppConfig{.large_file_min_bytes = 1, .dup_file_min_bytes = 2}, ""},
      {"[false,true,true,true,false,true,false,false,7,0,true,\"smart\",true,true,false,[],1,2,3]", std::nullopt,
       "invalid length"},
      {"[1]", std::nullopt, "lang_en"},
      // Nothing but white space after the object; no byte-order mark; an object or array only.
      {"{} {}", std::nullopt, ""},
      {"{}x", std::nullopt, ""},
      {"{\"lang_en\":true,}", std::nullopt, ""},
      {bom + "{}", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"null", std::nullopt, "AppConfig"},
      {"\"{}\"", std::nullopt, "AppConfig"},
      // A NUL byte outside a string is no white space: what follows it counts.
      {"{\"lang_en\":true}\0{garbage"s, std::nullopt, "NUL byte at line 1 column 17"},
      {"{}\n\0"s, std::nullopt, "NUL byte at line 2 column 1"},
      {"{\"later\":\"a\\u0000b\",\"lang_en\":true}", AppConfig{.lang_en = true}, ""},
      // An unknown key is skipped however large the number it holds.
      {R"({"later":1e400,"lang_en":true})", AppConfig{.lang_en = true}, ""},
      {R"({"later":[-1e400,{"x":9E+999}],"lang_en":true})", AppConfig{.lang_en = true}, ""},
      {"{\"later\":" + std::string(400, '9') + ",\"lang_en\":true}", AppConfig{.lang_en = true}, ""},
      {R"({"later":"1e400 \"1e400","lang_en":true})", AppConfig{.lang_en = true}, ""},
      // A known key is not, and the error names the number as written.
      {R"({"large_file_min_bytes":1e400})", std::nullopt, "floating point `1e400`"},
      {R"({"later":-0E-0,"schedule_last_run":1e999})", std::nullopt, "floating point `1e999`"},
      {R"([false,1e400])", std::nullopt, "floating point `1e400`"},
      {R"({"later":01e400})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto got = cf::parse_config(c.text);
    if (c.want) {
      // The ASSERT ends the whole test at the first row that fails here, since *got must not be
      // read without a value; later rows are then not run.
      ASSERT_TRUE(got.ok()) << c.text << " -> " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.text << " -> " << got.error();
    }
  }
}

TEST(Config, RenderedInFieldOrderAndReadBack) {
  // Compared byte for byte: two spaces of indentation, an empty list as [] and no newline after
  // the closing brace. A new field or a changed default has to be entered here as well.
  EXPECT_EQ(cf::render_config(AppConfig{}),
            "{\n"
            "  \"lang_en\": false,\n"
            "  \"settings_menubar_icon\": true,\n"
            "  \"settings_keep_sudo\": true,\n"
            "  \"settings_scan_cache\": true,\n"
            "  \"settings_scan_all_disks\": false,\n"
            "  \"settings_prefer_official_uninstaller\": true,\n"
            "  \"settings_show_protected_items\": false,\n"
            "  \"schedule_enabled\": false,\n"
            "  \"schedule_interval_days\": 7,\n"
            "  \"schedule_last_run\": 0,\n"
            "  \"settings_confirm_advanced\": true,\n"
            "  \"settings_delete_strategy\": \"smart\",\n"
            "  \"settings_prevent_lid_close\": true,\n"
            "  \"settings_auto_restore_point\": true,\n"
            "  \"dark_mode\": false,\n"
            "  \"dup_ignore_patterns\": [],\n"
            "  \"large_file_min_bytes\": 104857600,\n"
            "  \"dup_file_min_bytes\": 204800\n"
            "}");
  // Six fields differ from the defaults and the other twelve keep them. The pattern with quotation
  // marks makes the round trip depend on escaping.
  const AppConfig changed{.lang_en = true,
                          .schedule_interval_days = 30,
                          .schedule_last_run = 1700000000,
                          .settings_delete_strategy = "trash",
                          .dup_ignore_patterns = {"*.iso", "\"q\""},
                          .dup_file_min_bytes = 1};
  const auto back = cf::parse_config(cf::render_config(changed));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, changed);
  // The command reply: the same keys in the same order, without white space.
  const std::string compact = nlohmann::ordered_json(changed).dump();
  EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos);
  // ordered_json stores an object as a sequence of pairs, so this comparison also fails when the
  // keys come in a different order.
  EXPECT_EQ(nlohmann::ordered_json::parse(compact), nlohmann::ordered_json::parse(cf::render_config(changed)));
}

TEST(Config, MissingFileGivesDefaultsAndFirstSaveCreatesIt) {
  Home h;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cf::load_config(), AppConfig{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Loading alone creates nothing, not even the parent folder.
  EXPECT_FALSE(std::filesystem::exists(h.home.sub(".quorsel")));

  testing::internal::CaptureStderr();
  cf::save_config(AppConfig{.lang_en = true});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[INFO] 用户设置已保存\n");
  EXPECT_EQ(read_file(h.file()), cf::render_config(AppConfig{.lang_en = true}));
  EXPECT_EQ(h.names(), std::set<std::string>{"config.json"});

  // A key of a later version is ignored on load and gone after the next save.
  write_file(h.file(), R"({"lang_en":true,"from_the_future":1})");
  // The callback receives the stored settings and returns true to have them written back, so
  // lang_en survives although only dark_mode is set.
  cf::update_config([](AppConfig& c) {
    c.dark_mode = true;
    return true;
  });
  EXPECT_EQ(read_file(h.file()), cf::render_config(AppConfig{.lang_en = true, .dark_mode = true}));
}

TEST(Config, DamagedFileIsKeptByteForByte) {
  Home h;
  // Well-formed JSON with one value of the wrong type. The valid lang_en shows that nothing is
  // salvaged from such a file.
  const std::string damaged = "{\n  \"settings_keep_sudo\": \"yes\",\n  \"lang_en\": true\n}\n";
  write_file(h.file(), damaged);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cf::load_config(), AppConfig{});  // all defaults, not only the bad key's
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[ERROR] config.json 解析失败：保留原文件、拒绝写回默认（请手动修复或重置）: config.json 解析失败: "
            "invalid type: string \"yes\", expected a boolean for `settings_keep_sudo`\n");
  const auto checked = cf::load_config_checked();
  ASSERT_FALSE(checked.ok());
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(checked.error().rfind("config.json 解析失败: ", 0), 0u);

  testing::internal::CaptureStderr();
  cf::save_config(AppConfig{.dark_mode = true});
  bool changed = false;
  // The callback still runs on a damaged file, so changed turns true, but its result is not
  // stored. A caller cannot take the callback having run as a sign of success.
  cf::update_config([&](AppConfig& c) {
    changed = true;
    c.dark_mode = true;
    return true;
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(changed);
  EXPECT_NE(err.find("[ERROR] config.json 已损坏，拒绝覆盖以保护原文件（如需重置请调用 reset_config）: invalid type"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("用户设置已保存"), std::string::npos) << err;
  EXPECT_EQ(read_file(h.file()), damaged);
  EXPECT_EQ(h.names(), std::set<std::string>{"config.json"});
}

TEST(Config, UnreadableFileIsReplacedOnSave) {
  Home h;
  // The byte 0xFF never occurs in valid UTF-8, so this counts as a failed read and not as a failed
  // parse, which is what lets the next save replace the file.
  write_file(h.file(), "{\"lang_en\":\"\xFF\"}");
  const auto checked = cf::load_config_checked();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().rfind("读取 config.json 失败: ", 0), 0u) << checked.error();
  cf::save_config(AppConfig{.lang_en = true});
  EXPECT_EQ(cf::load_config(), AppConfig{.lang_en = true});

  // A folder where the file should be: reading fails, and so does the write,
  // which leaves no temporary file behind.
  std::filesystem::remove(h.file());
  // config.json becomes a folder here, with x inside it so that it is not empty.
  write_file(h.file() + "/x", "");
  EXPECT_EQ(cf::load_config_checked().error().rfind("读取 config.json 失败: ", 0), 0u);
  testing::internal::CaptureStderr();
  cf::save_config(AppConfig{});
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[ERROR] 原子写用户设置失败: ", 0), 0u);
  EXPECT_EQ(h.names(), std::set<std::string>{"config.json"});
}

// Whatever stands under the settings file's name, loading and saving end in
// time and in bounded memory: anything but a regular file of at most 1 MiB
// is unreadable, is logged, gives the defaults, and the next save replaces it.
TEST(Config, HostileFilesAreUnreadableAndReplaced) {
  // Each file strains the reader in its own way: opening a FIFO with no writer blocks by default,
  // /dev/zero never ends, and the last file is valid JSON of kMaxConfigBytes + 2 bytes, so nothing
  // but its size can rule it out.
  const struct {
    const char* name;
    // Returns void because ASSERT_EQ needs a void function. A failed ASSERT in here leaves only
    // the lambda, and the test goes on.
    std::function<void(const std::string&)> make;
    const char* error;
  } cases[] = {
      {"a FIFO", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to /dev/zero", [](const std::string& f) { ASSERT_EQ(::symlink("/dev/zero", f.c_str()), 0); },
       "not a regular file"},
      {"a file over 1 MiB", [](const std::string& f) { write_file(f, "{}" + std::string(cf::kMaxConfigBytes, ' ')); },
       "file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    std::filesystem::create_directories(h.dir());
    c.make(h.file());
    // At most 30 seconds and 64 MiB (64 << 20 bytes), so an endless read ends as an empty result
    // and not as a stuck test run.
    const auto load = quorsel::test::run_bounded(
        [] {
          const auto r = cf::load_config_checked();
          return r.ok() ? std::string("loaded") : r.error();
        },
        std::chrono::seconds(30), 64 << 20);
    ASSERT_TRUE(load) << "loading hung or ran out of memory";
    EXPECT_EQ(*load, std::string("读取 config.json 失败: ") + c.error);
    const auto update = quorsel::test::run_bounded(
        [] {
          testing::internal::CaptureStderr();
          cf::update_config([](AppConfig& config) {
            config.dark_mode = true;
            return true;
          });
          return testing::internal::GetCapturedStderr();
        },
        std::chrono::seconds(30), 64 << 20);
    ASSERT_TRUE(update) << "saving hung or ran out of memory";
    // Both log lines are expected: the load fails and is logged, yet the change is applied to the
    // defaults and stored.
    EXPECT_NE(update->find("[ERROR] config.json 解析失败：保留原文件、拒绝写回默认（请手动修复或重置）: 读取 config.json 失败: " +
                           std::string(c.error)),
              std::string::npos)
        << *update;
    EXPECT_NE(update->find("用户设置已保存"), std::string::npos) << *update;
    EXPECT_EQ(cf::load_config(), AppConfig{.dark_mode = true});
    // symlink_status does not follow links, so this shows that the link itself was replaced and
    // not written through.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(h.file())));
  }
  // The cap itself still reads.
  Home h;
  const std::string head = "{\"lang_en\":true}";
  // Exactly kMaxConfigBytes in all: the head's 16 bytes plus newlines for the rest, which count as
  // trailing white space.
  write_file(h.file(), head + std::string(cf::kMaxConfigBytes - head.size(), '\n'));
  EXPECT_EQ(cf::load_config(), AppConfig{.lang_en = true});
}

// A writer killed between creating its temporary file and the rename leaves
// it behind; the next save removes such files once they are an hour old.
TEST(Config, OrphanedTemporaryFilesGoAtTheNextSave) {
  Home h;
  const std::string old_temp = h.dir() + "/.config.json.tmp.4242.1.0";
  const std::string young_temp = h.dir() + "/.config.json.tmp.4242.2.0";
  write_file(old_temp, "{\"lang");
  write_file(young_temp, "{\"lang");
  // Three hours back, well past the one-hour limit; the other file keeps the time of its creation.
  const time_t t = time(nullptr) - 3 * 3600;
  const timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::lutimes(old_temp.c_str(), tv), 0);
  cf::save_config(AppConfig{.lang_en = true});
  // The young file stays, as its writer might still be at work. The extra parentheses stop the
  // macro from splitting its arguments at the comma in the braces.
  EXPECT_EQ(h.names(), (std::set<std::string>{"config.json", ".config.json.tmp.4242.2.0"}));
  EXPECT_EQ(cf::load_config(), AppConfig{.lang_en = true});
}

TEST(Config, ConcurrentUpdatesOfDifferentKeysKeepBoth) {
  Home h;
  cf::update_config([](AppConfig&) { return false; });  // nothing to store: nothing written
  EXPECT_FALSE(std::filesystem::exists(h.file()));
  constexpr uint64_t kRounds = 60;
  // One thread sets only schedule_last_run, the other only large_file_min_bytes. If an update were
  // not one undivided load, change and store, b could load 59, let a store 60 and then write 59
  // back, and the check against kRounds could fail.
  std::thread a([] {
    for (uint64_t i = 1; i <= kRounds; ++i)
      cf::update_config([i](AppConfig& c) {
        c.schedule_last_run = i;
        return true;
      });
  });
  std::thread b([] {
    for (uint64_t i = 1; i <= kRounds; ++i)
      cf::update_config([i](AppConfig& c) {
        c.large_file_min_bytes = i;
        return true;
      });
  });
  a.join();
  b.join();
  const AppConfig stored = cf::load_config();
  EXPECT_EQ(stored.schedule_last_run, kRounds);
  EXPECT_EQ(stored.large_file_min_bytes, kRounds);
}

TEST(Config, CliPrintsTheLoadedSettings) {
  Home h;
  write_file(h.file(), R"({"dark_mode":true})");
  const auto out = quorsel::test::run_cli({"config"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // The file held one key; the output has all the fields, with defaults filled in, as compact JSON
  // on one line.
  EXPECT_EQ(out.out, nlohmann::ordered_json(AppConfig{.dark_mode = true}).dump() + "\n");
}

}  // namespace
