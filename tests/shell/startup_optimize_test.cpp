// The startup, maintenance and uninstall commands through the command table.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/config.hpp"
#include "core/base/path.hpp"
#include "core/base/process.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/outbox.hpp"
#include "tests/support/bundles.hpp"
#include "tests/support/fs_probe.hpp"

namespace cmd = quorsel::shell::commands;
namespace fs = std::filesystem;
using cmd::Json;
using quorsel::test::info_plist;
using quorsel::test::PlistKeys;
using quorsel::test::tree_state;
namespace path = quorsel::core::base::path;
using quorsel::test::entry_exists;
using quorsel::test::write_file;

namespace {

// The fixture member stands before the dispatcher, so the temporary home and the moved system
// places are set up by the time the dispatcher is built. The environment it changes belongs to the
// whole process.
struct Commands {
  quorsel::test::AppsFixture f;
  cmd::Dispatcher d{cmd::AppHandle(std::make_shared<cmd::Outbox>())};

  Commands() {
    // The folder of fakes comes first, so a tool looked up by name is found there before the real
    // one in /usr/bin or /bin.
    setenv("PATH", QUORSEL_FAKES_BIN ":/usr/bin:/bin", 1);
    setenv("FAKE_LOG", f.home.outside("tools.log").c_str(), 1);
    // Settings made with setenv outlive the test that made them, such as FAKE_KILLALL_STATUS=1 in
    // ListAndRun, so each new fixture starts by clearing them.
    for (const char* v : {"FAKE_LAUNCHCTL_LIST", "FAKE_LAUNCHCTL_PRINT", "FAKE_LAUNCHCTL_STATUS", "FAKE_OPEN_STATUS",
                        "FAKE_KILLALL_STATUS"}) {
      unsetenv(v);
    }
  }
  // Sends one command with its arguments as JSON text and blocks until the reply has come, on
  // whichever thread that is. The promise cannot be copied, so the callback shares it through a
  // pointer. A command must reply exactly once: without a reply get() would not return, and a
  // second set_value would throw.
  cmd::Reply call(const std::string& name, const Json& args) {
    auto done = std::make_shared<std::promise<cmd::Reply>>();
    auto future = done->get_future();
    EXPECT_TRUE(d.dispatch(name, args.dump(), [done](const cmd::Reply& r) { done->set_value(r); }));
    return future.get();
  }
};

// The names come in the object's own iteration order, so comparing them with a list checks the
// order of the fields as well as their presence.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The steps build on each other: the job is listed, moved to the backup folder, listed there,
// moved back, and then a few requests that must be turned down are tried.
TEST(StartupCommands, ListSwitchOffAndOnByLabel) {
  Commands c;
  const std::string agent = c.f.home.sub("Library/LaunchAgents/a.plist");
  write_file(agent, info_plist({{"Label", "com.example.a"}}));
  // The fake answers with a header line and one tab-separated row, which makes the label count as
  // loaded.
  setenv("FAKE_LAUNCHCTL_LIST", "PID\tStatus\tLabel\n1\t0\tcom.example.a\n", 1);

  const auto list = c.call("startups_list", Json::object());
  ASSERT_TRUE(list.ok) << list.json;
  const auto items = Json::parse(list.json);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(keys_of(items[0]), (std::vector<std::string>{"label", "plist", "scope", "enabled"}));
  EXPECT_EQ(items[0]["plist"], agent);
  EXPECT_EQ(items[0]["enabled"], true);

  // The backup path is made of the scope, the launchd folder's name and the file name, here
  // user/LaunchAgents/a.plist.
  const std::string backup = c.f.home.sub(".quorsel/disabled_launchd/user/LaunchAgents/a.plist");
  auto r = c.call("startup_set_enabled", {{"label", "com.example.a"}, {"plist", agent}, {"scope", "user"}, {"enabled", false}});
  EXPECT_EQ(r.json, Json(backup).dump());
  EXPECT_TRUE(entry_exists(backup));
  // The fake launchctl still reports the label as loaded, yet the job must read as off, and must
  // appear once, at its backup path and no longer at its old one.
  const auto after = Json::parse(c.call("startups_list", Json::object()).json);
  EXPECT_EQ(after, Json::parse(R"([{"label":"com.example.a","plist":")" + backup +
                               R"(","scope":"user","enabled":false}])"));

  // Switching on takes only the label: the page's plist and scope play no part.
  r = c.call("startup_set_enabled",
             {{"label", "com.example.a"}, {"plist", "/etc/passwd"}, {"scope", "../../x"}, {"enabled", true}});
  EXPECT_TRUE(r.ok) << r.json;
  // The reply to switching on is the place the job went back to, although the request named
  // /etc/passwd.
  EXPECT_EQ(r.json, Json(agent).dump());
  EXPECT_TRUE(entry_exists(agent));

  // A label without a backup fails, and the text repeats the label that was asked for.
  r = c.call("startup_set_enabled", {{"label", "com.none"}, {"plist", ""}, {"scope", ""}, {"enabled", true}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, Json("备份中未找到启动项: com.none").dump());
  // Switching off does look at the plist: a file outside the launchd folders is refused, even
  // under the scope "system".
  r = c.call("startup_set_enabled", {{"label", "x"}, {"plist", "/etc/passwd"}, {"scope", "system"}, {"enabled", false}});
  EXPECT_EQ(r.json, Json("不是可切换的启动项: /etc/passwd").dump());

  // Without a usable home nothing is switched.
  setenv("HOME", "/", 1);
  r = c.call("startup_set_enabled", {{"label", "com.example.a"}, {"plist", agent}, {"scope", "user"}, {"enabled", false}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(entry_exists(agent));
}

// One job as the page lists it.
struct Row {
  std::string label, plist, scope;
  bool enabled = false;
  // The arguments the page would send for this row, with the wanted state in place of the present
  // one.
  Json args(bool want) const { return {{"label", label}, {"plist", plist}, {"scope", scope}, {"enabled", want}}; }
  std::string text() const { return line(label, plist, scope, enabled); }
  static std::string line(const std::string& l, const std::string& p, const std::string& s, bool on) {
    return l + " " + p + " " + s + (on ? " on" : " off");
  }
};

// Uses EXPECT, since ASSERT needs a function that returns nothing.
std::vector<Row> rows(Commands& c) {
  const auto r = c.call("startups_list", Json::object());
  EXPECT_TRUE(r.ok) << r.json;
  std::vector<Row> out;
  for (const auto& j : Json::parse(r.json)) out.push_back({j["label"], j["plist"], j["scope"], j["enabled"]});
  return out;
}

// Looks by path and not by label, because several jobs may share a label while their paths differ.
std::optional<Row> row_at(Commands& c, const std::string& plist) {
  for (auto& r : rows(c)) {
    if (r.plist == plist) return r;
  }
  return std::nullopt;
}

// A job switched off from the page and on again, from a fresh listing (the
// row then names its backup) or from the page's old row (found by its
// label); after each step a fresh listing still shows it, and the round trip
// leaves the home and the system folders as they were. Run with launchctl
// answering as macOS does (every label loaded) and without launchctl, as on
// Linux, where a job in its launchd folder counts as on.
TEST(StartupCommands, SwitchRoundTrips) {
  // The first part of `folder` picks the place: "home/" is below the fixture home, "root/" below
  // the moved system root. An empty `label` writes a list without the Label key; `shown` is then
  // the file name without its ending, as "nolabel" for nolabel.plist.
  struct Job {
    std::string folder, file, label, shown, scope;  // shown: the label the page sees
    bool binary = false;
  };
  struct Case {
    const char* name;
    std::vector<Job> jobs;  // all switched off in order, then on in reverse order
  };
  // The hardest case is the shared label: three files have the same name and label, and two of
  // them the same scope too, so LaunchDaemons and LaunchAgents are what keeps their backups apart.
  const std::vector<Case> cases = {
      {"agent", {{"home/Library/LaunchAgents", "a.plist", "com.example.agent", "com.example.agent", "user"}}},
      {"daemon", {{"root/Library/LaunchDaemons", "d.plist", "com.example.daemon", "com.example.daemon", "system"}}},
      {"same label in both scopes",
       {{"home/Library/LaunchAgents", "same.plist", "com.same", "com.same", "user"},
        {"root/Library/LaunchDaemons", "same.plist", "com.same", "com.same", "system"},
        {"root/Library/LaunchAgents", "same.plist", "com.same", "com.same", "system"}}},
      {"no Label", {{"home/Library/LaunchAgents", "nolabel.plist", "", "nolabel", "user"}}},
      {"entity-escaped label", {{"root/Library/LaunchAgents", "e.plist", "<img/src=x>&co", "<img/src=x>&co", "system"}}},
      {"binary list", {{"root/Library/LaunchDaemons", "b.plist", "com.example.bin", "com.example.bin", "system", true}}},
  };
  // Two tool settings, two ways of switching on and six cases give 24 runs, each with a fixture of
  // its own.
  for (const bool mac : {true, false}) {
    for (const bool fresh : {true, false}) {
      for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.name) + (mac ? " with launchctl" : " without launchctl") +
                     (fresh ? ", on from a fresh listing" : ", on from the old row"));
        Commands c;
        // Must come after the fixture is built, whose constructor sets PATH itself. With this one
        // folder on PATH, launchctl is not found by name.
        if (!mac) setenv("PATH", QUORSEL_FAKES_BIN "/none", 1);
        std::string loaded = "PID\tStatus\tLabel\n";
        std::vector<std::string> origins;
        for (const auto& j : k.jobs) {
          // Cutting 5 characters drops "home/"; cutting 4 drops "root" and keeps the slash, so
          // "root/Library/LaunchDaemons" becomes the root followed by "/Library/LaunchDaemons".
          const std::string dir = j.folder.starts_with("home/") ? c.f.home.sub(j.folder.substr(5)) : c.f.root + j.folder.substr(4);
          origins.push_back(dir + "/" + j.file);
          // A job without a label still gets a Program key, so that its list is not empty.
          const PlistKeys keys = j.label.empty() ? PlistKeys{{"Program", "/bin/true"}} : PlistKeys{{"Label", j.label}};
          write_file(origins.back(), info_plist(keys, j.binary));
          loaded += "1\t0\t" + j.shown + "\n";
        }
        setenv("FAKE_LAUNCHCTL_LIST", loaded.c_str(), 1);
        // Made before the snapshots are taken, so that this folder does not show up as a
        // difference at the end.
        fs::create_directories(c.f.home.sub(".quorsel/disabled_launchd"));
        const auto home_before = tree_state(c.f.home.path());
        const auto root_before = tree_state(c.f.root);

        std::vector<Row> old_rows, backup_rows;
        // Switches the jobs off one by one. Each must be listed as on beforehand and as off at its
        // backup path afterwards, with its old path gone from the listing. Both rows are kept for
        // the way back.
        for (size_t i = 0; i < k.jobs.size(); ++i) {
          const auto row = row_at(c, origins[i]);
          ASSERT_TRUE(row);
          EXPECT_EQ(row->text(), Row::line(k.jobs[i].shown, origins[i], k.jobs[i].scope, true));
          const auto r = c.call("startup_set_enabled", row->args(false));
          ASSERT_TRUE(r.ok) << r.json;
          const std::string backup = Json::parse(r.json);
          EXPECT_TRUE(path::strictly_under(backup, c.f.home.sub(".quorsel/disabled_launchd"))) << backup;
          const auto listed = row_at(c, backup);
          ASSERT_TRUE(listed) << backup;
          EXPECT_EQ(listed->text(), Row::line(k.jobs[i].shown, backup, k.jobs[i].scope, false));
          EXPECT_FALSE(row_at(c, origins[i]));
          old_rows.push_back(*row);
          backup_rows.push_back(*listed);
        }
        // The test compares before it decrements, so the unsigned counter runs 2, 1, 0 for three
        // jobs and stops without wrapping. For the shared label, the first request is made while
        // all three backups exist, and the reply must still name that job's own place.
        for (size_t i = k.jobs.size(); i-- > 0;) {
          const Row& row = fresh ? backup_rows[i] : old_rows[i];
          const auto r = c.call("startup_set_enabled", row.args(true));
          ASSERT_TRUE(r.ok) << r.json;
          EXPECT_EQ(r.json, Json(origins[i]).dump());
          const auto listed = row_at(c, origins[i]);
          ASSERT_TRUE(listed);
          EXPECT_EQ(listed->text(), Row::line(k.jobs[i].shown, origins[i], k.jobs[i].scope, true));
          EXPECT_FALSE(row_at(c, backup_rows[i].plist));
        }
        // One row for each job: no backup is left in the listing and no job appears twice.
        EXPECT_EQ(rows(c).size(), k.jobs.size());
        // The scope folders made along the way are not part of the earlier snapshot. Removing a
        // path that does not exist is no error, so both lines can run for a case that used one
        // scope.
        fs::remove_all(c.f.home.sub(".quorsel/disabled_launchd/user"));
        fs::remove_all(c.f.home.sub(".quorsel/disabled_launchd/system"));
        EXPECT_EQ(tree_state(c.f.home.path()), home_before);
        EXPECT_EQ(tree_state(c.f.root), root_before);
      }
    }
  }
}

// A backup folder that is a link: switching off moves nothing, and the job
// is still listed where it was; nothing outside the home changes.
TEST(StartupCommands, BackupPathThroughALink) {
  // The link stands once for the scope folder itself and once for the launchd folder one level
  // below it.
  for (const std::string link : {"user", "user/LaunchAgents"}) {
    SCOPED_TRACE(link);
    Commands c;
    const std::string agent = c.f.home.sub("Library/LaunchAgents/a.plist");
    write_file(agent, info_plist({{"Label", "com.example.a"}}));
    const std::string outside = c.f.home.outside("outside");
    // Gives both links a real folder to lead to, so a move that followed the link would find its
    // target and succeed.
    fs::create_directories(outside + "/LaunchAgents");
    fs::create_directories(c.f.home.sub(".quorsel/disabled_launchd/user"));
    // For "user" this takes away the empty folder just made, to free the name for the link. For
    // "user/LaunchAgents" there is nothing to remove, and the call merely returns false.
    fs::remove(c.f.home.sub(".quorsel/disabled_launchd/" + link));
    fs::create_directory_symlink(link == "user" ? outside : outside + "/LaunchAgents",
                                 c.f.home.sub(".quorsel/disabled_launchd/" + link));
    // Taken once the link is in place, so the link itself is part of what must stay the same.
    const auto outside_before = tree_state(outside);
    const auto home_before = tree_state(c.f.home.path());
    // The row's own state is left at its default; the argument of args() is the state asked for.
    const auto r = c.call("startup_set_enabled", Row{"com.example.a", agent, "user"}.args(false));
    EXPECT_FALSE(r.ok);
    // Finding the text at position 0 means it starts the message. What follows is left open, since
    // it may depend on the system's error.
    EXPECT_EQ(Json::parse(r.json).get<std::string>().rfind("创建备份目录失败: ", 0), 0u) << r.json;
    EXPECT_EQ(tree_state(outside), outside_before);
    EXPECT_EQ(tree_state(c.f.home.path()), home_before);
    const auto listed = rows(c);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].plist, agent);
  }
}

TEST(OptimizeCommands, ListAndRun) {
  Commands c;
  const auto list = c.call("optimize_list", Json::object());
  ASSERT_TRUE(list.ok);
  const auto tasks = Json::parse(list.json);
  // Adding or dropping a task means changing this count.
  ASSERT_EQ(tasks.size(), 14u);
  EXPECT_EQ(tasks[0]["path"], "dns_cache_flush");
  // An unknown task is still an answered command: the failure is told by "ok" inside the JSON,
  // with the text in the language that langEn picks.
  EXPECT_EQ(c.call("optimize_run", {{"path", "nope"}, {"langEn", true}}).json,
            R"({"message":"⚠️ Unknown optimization task: nope","ok":false})");
  EXPECT_EQ(c.call("optimize_run", {{"path", "finder_service_restart"}, {"langEn", false}}).json,
            R"({"message":"Finder 已重启","ok":true})");
  setenv("FAKE_KILLALL_STATUS", "1", 1);
  EXPECT_EQ(c.call("optimize_run", {{"path", "finder_service_restart"}, {"langEn", false}}).json,
            R"({"message":"Finder 重启失败","ok":false})");
  // Without langEn the command itself fails, which shows in the reply's own flag and not inside
  // the JSON.
  EXPECT_FALSE(c.call("optimize_run", {{"path", "x"}}).ok);
}

// The same bundle is uninstalled twice through one dispatcher, with a setting changed in between.
// A setting remembered from the first call would give "delegated" again.
TEST(UninstallCommand, ReportAndTheSettingReadAtEachCall) {
  Commands c;
  // This tool goes by its absolute path, which PATH does not affect, so it is redirected by name.
  quorsel::core::base::process::set_tool("/bin/ps", QUORSEL_FAKES_BIN "/ps");
  unsetenv("FAKE_PS_OUTPUT");
  const std::string bundle = c.f.app("Tool", "com.example.tool");
  // An empty folder with this name is enough for the bundle to count as having its own
  // uninstaller.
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

  // Loading before saving keeps the other settings as they are.
  auto config = quorsel::core::base::config::load_config();
  config.settings_prefer_official_uninstaller = false;
  quorsel::core::base::config::save_config(config);
  report = Json::parse(c.call("app_uninstall", {{"appPath", bundle}, {"langEn", true}}).json);
  EXPECT_EQ(report["status"], "done");
  EXPECT_FALSE(entry_exists(bundle));
}

}  // namespace
