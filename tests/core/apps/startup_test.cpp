/*
 * Exercises launchd startup items from reading to switching: parsing launchctl output, reading
 * labels, scanning the launchd folders, and moving a job's property list into a backup tree and
 * back. The Launchd fixture gives each test its own folders and a fake launchctl, whose output and
 * exit status the tests steer through environment variables. A switch goes from
 * disable_startup_item to find_backup_plist, restore_origin_from_backup and enable_startup_item,
 * and the backup path itself records scope and folder. Refusals are checked twice over, by message
 * and by the files left untouched.
 */
#include "core/apps/startup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/bundles.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/temp_dir.hpp"

namespace st = quorsel::core::apps::startup;
namespace fs = std::filesystem;
using quorsel::test::info_plist;
using quorsel::test::read_file;
using quorsel::test::entry_exists;
using quorsel::test::write_file;

namespace {

std::string path_parent(const std::string& p) { return fs::path(p).parent_path().string(); }

// A home and a system root with the three launchd folders, launchctl faked.
struct Launchd {
  // Declared first because members are initialised in declaration order and the paths below are
  // built from it.
  quorsel::test::AppsFixture f;
  std::string user = f.home.sub("Library/LaunchAgents");
  std::string agents = f.root + "/Library/LaunchAgents";
  std::string daemons = f.root + "/Library/LaunchDaemons";
  // Only named here, not created, so a test can tell whether a switch made the folder.
  std::string backup = f.home.sub(".quorsel/disabled_launchd");

  Launchd() {
    for (const auto& d : {user, agents, daemons}) fs::create_directories(d);
    // The fakes come first on the path, so a launchctl looked up by name is the fake one, while
    // ordinary tools are still found.
    setenv("PATH", QUORSEL_FAKES_BIN ":/usr/bin:/bin", 1);
    setenv("FAKE_LOG", f.home.sub("tools.log").c_str(), 1);
    // The environment outlives a test within one process, so a failure status set by an earlier
    // test must not carry over.
    unsetenv("FAKE_LAUNCHCTL_STATUS");
  }
  // Writes a job file and returns its path. An empty label leaves the Label key out altogether
  // instead of writing an empty one, which is how the tests get a job that must be named after its
  // file.
  std::string job(const std::string& folder, const std::string& file, const std::string& label, bool binary = false) {
    const std::string p = folder + "/" + file;
    write_file(p, label.empty() ? info_plist({{"Program", "/bin/true"}}, binary)
                                : info_plist({{"Label", label}, {"Program", "/bin/true"}}, binary));
    return p;
  }
};

TEST(StartupParse, ListAndPrintOutputs) {
  // A "-" in the PID column marks a job that is loaded but not running, and it counts as loaded.
  // The heading row, the line without three tab-separated columns and the empty line give nothing.
  const auto loaded = st::parse_loaded_labels(
      "PID\tStatus\tLabel\n123\t0\tcom.example.agent\n-\t0\tcom.example.other\nonly two\n\n");
  EXPECT_EQ(loaded, (std::set<std::string>{"com.example.agent", "com.example.other"}));

  // Labels are picked word by word, several from one line if need be. Dropped are words without a
  // dot ("nodot"), paths, words with other characters ("com.bad!x") and the hexadecimal
  // "0xabc.def", although it has a dot.
  const auto services = st::parse_system_service_labels(
      "system = {\n\tservices = {\n\t\t0 - com.example.daemon\n\t\t0x1f com.x.y 0xabc.def\n"
      "\t\t/usr/libexec/a.b nodot com.ok-1_2 com.bad!x\n");
  EXPECT_EQ(services, (std::set<std::string>{"com.example.daemon", "com.x.y", "com.ok-1_2"}));
}

TEST(StartupParse, SortPutsEnabledFirstThenLabelBytes) {
  // Labels and states are mixed so that both sort keys matter: "ab" sorts before "b" by label, yet
  // comes after it because it is off. The plist digit tells the two items labelled "a" apart.
  std::vector<st::StartupItem> items = {{"b", "1", "user", true},  {"c", "2", "user", false},
                                        {"a", "3", "user", true},  {"ab", "4", "user", false},
                                        {"a", "5", "system", true}};
  st::finalize_startup_items(items);
  std::vector<std::string> order;
  for (const auto& i : items) order.push_back(i.label + i.plist);
  EXPECT_EQ(order, (std::vector<std::string>{"a3", "a5", "b1", "ab4", "c2"}));
}

TEST(StartupLabel, XmlBinaryMissingEntityAndNonRegular) {
  const quorsel::test::TempDir d;
  // Entities are decoded, so the label is the one launchd knows the job by.
  write_file(d.sub("xml.plist"), info_plist({{"Label", "com.a&b"}}));
  EXPECT_EQ(st::read_label(d.sub("xml.plist")), "com.a&b");
  write_file(d.sub("img.plist"), info_plist({{"Label", "<img src=x onerror=alert(1)>"}}));
  // Text that looks like markup comes back unchanged; the label is plain data at this level.
  EXPECT_EQ(st::read_label(d.sub("img.plist")), "<img src=x onerror=alert(1)>");
  // The first "<string>" after the key is not taken when Label holds no string.
  write_file(d.sub("odd.plist"),
             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><integer>3</integer>"
             "<key>Program</key><string>/bin/evil</string></dict></plist>");
  EXPECT_EQ(st::read_label(d.sub("odd.plist")), std::nullopt);
  // Where read_label finds no label, label_or_stem falls back to the file name without its suffix.
  EXPECT_EQ(st::label_or_stem(d.sub("odd.plist")), "odd");
  write_file(d.sub("bin.plist"), info_plist({{"Label", "com.example.bin"}}, true));
  EXPECT_EQ(st::read_label(d.sub("bin.plist")), "com.example.bin");
  write_file(d.sub("none.plist"), info_plist({{"Program", "x"}}));
  EXPECT_EQ(st::read_label(d.sub("none.plist")), std::nullopt);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a reader that does not rule out non-regular files would hang the test.
  ASSERT_EQ(::mkfifo(d.sub("fifo.plist").c_str(), 0600), 0);
  EXPECT_EQ(st::read_label(d.sub("fifo.plist")), std::nullopt);  // returns at once
  // The padding alone is 1,048,576 bytes, so the file with its markup is larger than 1 MiB. It is
  // refused for its size even though it holds a valid label.
  write_file(d.sub("big.plist"), info_plist({{"Label", "com.big"}, {"Pad", std::string(1024 * 1024, 'x')}}));
  EXPECT_EQ(st::read_label(d.sub("big.plist")), std::nullopt);
}

TEST(StartupScan, FoldersScopesStateAndFileNames) {
  Launchd l;
  l.job(l.user, "com.example.agent.plist", "com.example.agent");
  l.job(l.user, "only-print.plist", "com.print.user");
  // This file and the next have names that do not end in a lower-case ".plist", so neither may
  // appear in the scan.
  l.job(l.user, "x.PLIST", "com.caps");
  l.job(l.user, "x.plist.bak", "com.bak");
  // A folder with a matching name is still listed; it has no label to read, so it appears as "y".
  fs::create_directories(l.user + "/y.plist");
  l.job(l.agents, "nolabel.agent.plist", "");
  l.job(l.daemons, "d.plist", "com.example.daemon", true);
  l.job(l.daemons, "list-only.plist", "com.list.daemon");
  // The two outputs are deliberately split. A system job is on when either one names it:
  // com.list.daemon comes from the list, com.example.daemon from the print. A user job is on only
  // through the list, so com.print.user, named in the print alone, stays off.
  setenv("FAKE_LAUNCHCTL_LIST", "PID\tStatus\tLabel\n1\t0\tcom.example.agent\n1\t0\tcom.list.daemon\n", 1);
  setenv("FAKE_LAUNCHCTL_PRINT", "\t0 - com.example.daemon\n\t0 - com.print.user\n", 1);

  std::vector<std::string> got;
  for (const auto& i : st::scan_startup_items()) {
    got.push_back(i.label + " " + i.scope + " " + (i.enabled ? "on" : "off") + " " + i.plist);
  }
  // The three enabled jobs come first, then the disabled ones, each group by label.
  // "nolabel.agent" shows that only the last suffix is cut from a file name.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "com.example.agent user on " + l.user + "/com.example.agent.plist",
                     "com.example.daemon system on " + l.daemons + "/d.plist",
                     "com.list.daemon system on " + l.daemons + "/list-only.plist",
                     "com.print.user user off " + l.user + "/only-print.plist",
                     "nolabel.agent system off " + l.agents + "/nolabel.agent.plist",
                     "y user off " + l.user + "/y.plist",
                 }));

  // launchctl failing, or missing as on Linux: the loaded state is not known,
  // and every job whose list lies in its launchd folder counts as on.
  setenv("FAKE_LAUNCHCTL_STATUS", "1", 1);
  auto unknown = st::scan_startup_items();
  EXPECT_EQ(unknown.size(), 6u);
  for (const auto& i : unknown) EXPECT_TRUE(i.enabled) << i.label;
  unsetenv("FAKE_LAUNCHCTL_STATUS");
  // With no launchctl on the path the program cannot start at all, which must give the same result
  // as a failing exit status.
  setenv("PATH", "/nonexistent", 1);
  unknown = st::scan_startup_items();
  EXPECT_EQ(unknown.size(), 6u);
  for (const auto& i : unknown) EXPECT_TRUE(i.enabled) << i.label;
  setenv("PATH", QUORSEL_FAKES_BIN ":/usr/bin:/bin", 1);

  // A user launchd folder that is a link is not listed through it.
  fs::rename(l.user, l.f.home.sub("elsewhere"));
  // The link stands at the usual path and its target still holds the user's jobs, so following it
  // would bring user items back into the result.
  fs::create_directory_symlink(l.f.home.sub("elsewhere"), l.user);
  for (const auto& i : st::scan_startup_items()) EXPECT_EQ(i.scope, "system") << i.plist;

  // Without a usable home the user's folder is not listed.
  for (const char* home : {"/", "relative/home", "/x/.."}) {
    // Three unusable forms: the root itself, a relative path, and an absolute path that leads back
    // to the root through "..".
    setenv("HOME", home, 1);
    for (const auto& i : st::scan_startup_items()) EXPECT_EQ(i.scope, "system") << home << " " << i.plist;
  }
  unsetenv("HOME");
  // The three left are the system's: one job in LaunchAgents and two in LaunchDaemons.
  EXPECT_EQ(st::scan_startup_items().size(), 3u);
}

// Takes each job through the full circle of disable, find, rebuild and enable, feeding each step
// with the result of the one before.
TEST(StartupSwitch, RoundTripsUserSystemAndBinary) {
  Launchd l;
  // folder_name is the part of the backup path that records which launchd folder the job came
  // from.
  struct Case {
    std::string folder, file, label, scope, folder_name;
    bool binary;
  };
  const Case cases[] = {{l.user, "com.example.agent.plist", "com.example.agent", "user", "LaunchAgents", false},
                        {l.agents, "com.sys.agent.plist", "com.sys.agent", "system", "LaunchAgents", false},
                        {l.daemons, "com.example.daemon.plist", "com.example.daemon", "system", "LaunchDaemons", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string origin = l.job(c.folder, c.file, c.label, c.binary);
    // Read before the move, so the file that returns can be compared byte for byte, in the binary
    // format too.
    const std::string content = read_file(origin);
    const auto off = st::disable_startup_item({c.label, origin, c.scope, true}, l.backup);
    ASSERT_TRUE(off.ok()) << off.error();
    // The layout is root/scope/folder/file, for example user/LaunchAgents/com.example.agent.plist.
    // Scope keeps the user's agents apart from the system's, and the folder keeps agents apart
    // from daemons, so equal file names do not collide.
    EXPECT_EQ(*off, l.backup + "/" + c.scope + "/" + c.folder_name + "/" + c.file);
    EXPECT_FALSE(entry_exists(origin));

    const auto found = st::find_backup_plist(l.backup, {c.label, origin, c.scope, false});
    ASSERT_EQ(found, *off);
    // Only the backup's path and content are given here; origin, scope and label must all be
    // worked out from them.
    const auto item = st::restore_origin_from_backup(*found, l.backup, l.f.home.path());
    ASSERT_TRUE(item.ok()) << item.error();
    EXPECT_EQ(item->plist, origin);
    EXPECT_EQ(item->scope, c.scope);
    EXPECT_EQ(item->label, c.label);
    fs::remove_all(c.folder);  // the origin folder is created again
    const auto on = st::enable_startup_item(*item, l.backup);
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_EQ(*on, origin);
    EXPECT_EQ(read_file(origin), content);
    EXPECT_FALSE(entry_exists(*off));
  }
}

TEST(StartupSwitch, OldLayoutAndMissingBackups) {
  Launchd l;
  // Old layout: root/system/name; it returns to the folder where that name exists.
  write_file(l.backup + "/system/com.example.daemon.plist", info_plist({{"Label", "com.example.daemon"}}));
  auto item = st::restore_origin_from_backup(l.backup + "/system/com.example.daemon.plist", l.backup, l.f.home.path());
  // The old layout does not record the folder, so a system backup could belong to LaunchAgents or
  // LaunchDaemons. With no file of that name in either, the rebuild gives up instead of guessing.
  EXPECT_EQ(item.error(), "无法推断原路径（旧版备份），请用 GUI 恢复: " + l.backup + "/system/com.example.daemon.plist");
  // With no file of that name anywhere the old backup cannot be placed; an
  // item naming its place finds it through the old-layout fallback.
  const std::string origin = l.daemons + "/com.example.daemon.plist";
  const auto on = st::enable_startup_item({"com.example.daemon", origin, "system", false}, l.backup);
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_TRUE(entry_exists(origin));

  // The message names the old-layout place, user/gone.plist, and not user/LaunchAgents/gone.plist.
  EXPECT_EQ(st::enable_startup_item({"x", l.user + "/gone.plist", "user", false}, l.backup).error(),
            "备份中不存在: " + l.backup + "/user/gone.plist");
  EXPECT_EQ(st::disable_startup_item({"x", l.user + "/gone.plist", "user", true}, l.backup).error(),
            "plist 不存在: " + l.user + "/gone.plist");

  // A name already in the backup folder: nothing moves.
  const std::string job = l.job(l.user, "dup.plist", "com.dup");
  write_file(l.backup + "/user/LaunchAgents/dup.plist", "older");
  EXPECT_EQ(st::disable_startup_item({"com.dup", job, "user", true}, l.backup).error(),
            "备份目录已存在同名文件: " + l.backup + "/user/LaunchAgents/dup.plist");
  EXPECT_TRUE(entry_exists(job));
  // Switching on over a file that is back in place: refused, nothing replaced.
  const auto restore = st::enable_startup_item({"com.dup", job, "user", false}, l.backup);
  // Searching backwards from position 0 tests for a prefix, so the detail after it is not pinned.
  EXPECT_EQ(restore.error().rfind("恢复失败: ", 0), 0u) << restore.error();
  // Both files must keep their own content: the backup is not used up and the job in place is not
  // overwritten.
  EXPECT_EQ(read_file(l.backup + "/user/LaunchAgents/dup.plist"), "older");
  EXPECT_NE(read_file(job), "older");

  // A backup without a label is rebuilt with its file name as label.
  write_file(l.backup + "/user/LaunchAgents/com.example.agent.plist", info_plist({{"Program", "x"}}));
  item = st::restore_origin_from_backup(l.backup + "/user/LaunchAgents/com.example.agent.plist", l.backup,
                                        l.f.home.path());
  ASSERT_TRUE(item.ok()) << item.error();
  // Only ".plist" is cut, so the dots within the name stay part of the label.
  EXPECT_EQ(item->label, "com.example.agent");
  EXPECT_EQ(item->plist, l.user + "/com.example.agent.plist");
}

TEST(StartupSwitch, RefusesWhatIsNotASwitchableJob) {
  Launchd l;
  const std::string ok = l.job(l.user, "a.plist", "com.a");
  const std::string elsewhere = l.f.home.sub("Documents/a.plist");
  write_file(elsewhere, "x");
  fs::create_directories(l.user + "/sub");
  write_file(l.user + "/sub/deep.plist", "x");
  write_file(l.user + "/notes.txt", "x");
  const std::string sys = l.job(l.daemons, "d.plist", "com.d");
  // Each row breaks a rule: a file outside the launchd folders, one a level too deep, a path
  // containing "..", a wrong suffix, a scope that does not fit the folder, a scope that would
  // climb out of the backup root, a system job passed as the user's, and a relative path.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {elsewhere, "user"},
      {l.user + "/sub/deep.plist", "user"},
      {l.user + "/../LaunchAgents/a.plist", "user"},
      {l.user + "/notes.txt", "user"},
      {ok, "system"},
      {ok, "../../x"},
      {sys, "user"},
      {"a.plist", "user"},
  };
  for (const auto& [plist, scope] : refused) {
    // One message covers every reason, so the path and scope are printed to show which row failed.
    EXPECT_EQ(st::disable_startup_item({"x", plist, scope, true}, l.backup).error(), "不是可切换的启动项: " + plist)
        << plist << " " << scope;
  }
  EXPECT_TRUE(entry_exists(ok));
  EXPECT_TRUE(entry_exists(elsewhere));
  // The refusal comes before any backup folder is made, so not even an empty root is left behind.
  EXPECT_FALSE(entry_exists(l.backup));

  // Backups outside the accepted layout are not switched on.
  const std::vector<std::string> bad = {"user/LaunchDaemons/a.plist", "other/LaunchAgents/a.plist",
                                        "system/Preferences/a.plist", "user/LaunchAgents/x/a.plist",
                                        "a.plist"};
  for (const auto& rel : bad) {
    // Each file holds a readable label, so its place alone is what gets it refused.
    write_file(l.backup + "/" + rel, info_plist({{"Label", "com.bad"}}));
    EXPECT_EQ(st::restore_origin_from_backup(l.backup + "/" + rel, l.backup, l.f.home.path()).error(),
              "备份路径结构异常")
        << rel;
  }
  // A path outside the root has its own message, and the check does not need the file: nothing is
  // written at this path.
  EXPECT_EQ(st::restore_origin_from_backup(l.f.home.sub("x.plist"), l.backup, l.f.home.path()).error(),
            "备份文件不在备份根目录内");
}

TEST(StartupSwitch, BackupListingAndSearchOrder) {
  Launchd l;
  const std::string b = l.backup;
  // Three scope and folder pairs share the label com.same, so a lookup by label alone is ambiguous
  // and the search order decides.
  write_file(b + "/user/LaunchAgents/a.plist", info_plist({{"Label", "com.same"}}));
  write_file(b + "/user/LaunchAgents/nolabel.plist", info_plist({{"Program", "x"}}));
  write_file(b + "/system/LaunchAgents/s.plist", info_plist({{"Label", "com.same"}}));
  write_file(b + "/system/LaunchDaemons/d.plist", info_plist({{"Label", "com.same"}}, true));
  write_file(b + "/system/old.plist", info_plist({{"Label", "com.old"}}));
  // Neither this file nor the next may be listed: the first has an upper-case suffix, the second
  // lies in a folder that the user scope does not have.
  write_file(b + "/system/LaunchDaemons/X.PLIST", info_plist({{"Label", "com.caps"}}));
  write_file(b + "/user/LaunchDaemons/u.plist", info_plist({{"Label", "com.misplaced"}}));
  // Links inside the backup root are never followed to what they hold.
  const std::string outside = l.f.home.outside("outside");
  write_file(outside + "/LaunchAgents/x.plist", info_plist({{"Label", "com.linked"}}));
  // One link sits beside the launchd folders and the other inside one, so both levels of the
  // listing meet a link. The label com.linked exists only behind them.
  fs::create_directory_symlink(outside, b + "/user/loop");
  fs::create_directory_symlink(outside + "/LaunchAgents", b + "/system/LaunchAgents/inner");

  std::vector<std::string> listed;
  for (const auto& i : st::scan_backup_items(b)) {
    EXPECT_FALSE(i.enabled);
    listed.push_back(i.scope + " " + i.label + " " + i.plist.substr(b.size()));
  }
  // Sorted here so that the test pins which backups are listed, not the order in which the folders
  // are read.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "system com.old /system/old.plist",
                        "system com.same /system/LaunchAgents/s.plist",
                        "system com.same /system/LaunchDaemons/d.plist",
                        "user com.same /user/LaunchAgents/a.plist",
                        "user nolabel /user/LaunchAgents/nolabel.plist",
                    }));

  // The row's own backup first, then its scope, then the other scope.
  const auto find = [&](const std::string& label, const std::string& plist, const std::string& scope) {
    const auto got = st::find_backup_plist(b, {label, plist, scope, true});
    return got ? got->substr(b.size()) : std::string("none");
  };
  // These three share a label and are told apart by the item's plist path, which leads to its own
  // backup first.
  EXPECT_EQ(find("com.same", l.daemons + "/d.plist", "system"), "/system/LaunchDaemons/d.plist");
  EXPECT_EQ(find("com.same", l.agents + "/s.plist", "system"), "/system/LaunchAgents/s.plist");
  EXPECT_EQ(find("com.same", l.user + "/a.plist", "user"), "/user/LaunchAgents/a.plist");
  // With no plist path only label and scope are left to search by.
  EXPECT_EQ(find("com.same", "", "user"), "/user/LaunchAgents/a.plist");
  // No backup is named renamed.plist, so the label decides within the system scope. Two files
  // there carry it and either is accepted, hence only the first eight characters, "/system/", are
  // compared.
  EXPECT_EQ(find("com.same", l.daemons + "/renamed.plist", "system").substr(0, 8), "/system/");
  // The system scope has no such backup, so the search moves on to the user's, where the file name
  // stands in for the missing label.
  EXPECT_EQ(find("nolabel", l.agents + "/nolabel.plist", "system"), "/user/LaunchAgents/nolabel.plist");
  // Backups in the old layout are found as well, here from the other scope.
  EXPECT_EQ(find("com.old", "", "user"), "/system/old.plist");
  // What the listing leaves out cannot be found by label either: a linked file, a wrong suffix and
  // a misplaced folder, along with a label that does not exist.
  for (const char* label : {"com.linked", "com.caps", "com.misplaced", "com.missing"}) {
    EXPECT_EQ(find(label, "", "user"), "none") << label;
  }
}

// Every folder on the backup path is reached without following a link: a
// link there stops the switch, and nothing is moved outside the home.
TEST(StartupSwitch, BackupPathThroughALinkMovesNothing) {
  Launchd l;
  const std::string outside = l.f.home.outside("outside");
  // The target has a LaunchAgents folder of its own, so a switch that followed the "/user" link
  // would find a usable destination and move the job there.
  fs::create_directories(outside + "/LaunchAgents");
  for (const std::string link : {"/user", "/user/LaunchAgents"}) {
    SCOPED_TRACE(link);
    // Removes a link left by the previous round as a link; the folder it points to is kept.
    fs::remove_all(l.backup);
    fs::create_directories(path_parent(l.backup + link));
    // Either way the backup path would resolve to the same outside folder, whether the link
    // replaces the scope folder or the launchd folder below it.
    fs::create_directory_symlink(link == "/user" ? outside : outside + "/LaunchAgents", l.backup + link);
    const std::string job = l.job(l.user, "a.plist", "com.a");
    const auto off = st::disable_startup_item({"com.a", job, "user", true}, l.backup);
    EXPECT_EQ(off.error().rfind("创建备份目录失败: ", 0), 0u) << off.error();
    EXPECT_TRUE(entry_exists(job));
    EXPECT_TRUE(quorsel::test::names_in(outside + "/LaunchAgents").empty());
  }

  // The same for the way back: a backup reached through a link is not found,
  // nor moved from where the link points.
  fs::remove_all(l.backup);
  // The outside file has the right name and the right label, so being behind a link is the only
  // reason it is not found.
  write_file(outside + "/LaunchAgents/b.plist", info_plist({{"Label", "com.b"}}));
  fs::create_directories(l.backup + "/user");
  fs::create_directory_symlink(outside + "/LaunchAgents", l.backup + "/user/LaunchAgents");
  EXPECT_EQ(st::find_backup_plist(l.backup, {"com.b", l.user + "/b.plist", "user", false}), std::nullopt);
  EXPECT_EQ(st::enable_startup_item({"com.b", l.user + "/b.plist", "user", false}, l.backup).error(),
            "备份中不存在: " + l.backup + "/user/b.plist");
  EXPECT_TRUE(entry_exists(outside + "/LaunchAgents/b.plist"));

  // Folders made for the backup are the user's alone.
  fs::remove_all(l.f.home.sub(".quorsel"));
  // A system job is used so that the path also gains a LaunchDaemons folder. The whole data folder
  // was removed just before, so every folder checked below is newly made.
  const std::string job = l.job(l.daemons, "d.plist", "com.d");
  ASSERT_TRUE(st::disable_startup_item({"com.d", job, "system", true}, l.backup).ok());
  // These are the four levels from the top down; "/.." is the parent of the backup root, the
  // .quorsel folder itself.
  for (const std::string dir : {"/..", "", "/system", "/system/LaunchDaemons"}) {
    struct stat st {};
    ASSERT_EQ(::stat((l.backup + dir).c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits along with the permissions, so the mode must be
    // exactly 0700 with nothing added.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

}  // namespace
