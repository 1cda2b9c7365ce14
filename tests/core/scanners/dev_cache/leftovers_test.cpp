/*
 * Checks the sub-scans for leftover launchd jobs and for large installers, along with the name and
 * quoting helpers that go with them. The launchd tests write property lists into agent and daemon
 * folders below a temporary home and root prefix, then compare which jobs are reported and with
 * what advice. The installer tests place sparse files in Downloads and on the Desktop beside fake
 * application bundles, and check listing, order and the recommendation. Helpers are tested through
 * tables of input and expected output. The last test covers files with several hard links, where
 * removing the names found may free nothing.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/safety/provenance.hpp"
#include "core/scanners/dev_cache.hpp"
#include "tests/core/scanners/dev_cache/fixture.hpp"
#include "tests/support/bundles.hpp"
#include "tests/support/child.hpp"

namespace dc = quorsel::core::scanners::dev_cache;
using quorsel::domain::Recommend;
using quorsel::domain::ScanItem;
using quorsel::test::write_file;

namespace {

// The least length at which an installer is listed: a file of this length counts, one a byte
// shorter does not.
constexpr off_t kFloor = 52'428'800;  // 50 MiB

class Installers : public quorsel::test::DevCacheTools {
 protected:
  // The listed paths in the order of the scan, for tests that check the order alone.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& item : dc::scan_installers(options_)) out.push_back(item.path);
    return out;
  }
};

// A launchd job with an optional "Program" and "ProgramArguments", as an XML
// or a binary property list.
std::string job_plist(const std::optional<std::string>& program, const std::vector<std::string>& args, bool binary) {
  // Values set into the dictionary or appended to the array become part of that tree, so they are
  // not freed one by one.
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "Label", plist_new_string("com.example.job"));
  // An empty string still writes the key. That keeps "Program is empty" apart from "no Program",
  // which the table of cases below relies on.
  if (program) plist_dict_set_item(dict, "Program", plist_new_string(program->c_str()));
  // An empty list writes no key at all, so a job with an empty "ProgramArguments" array cannot be
  // built here.
  if (!args.empty()) {
    plist_t array = plist_new_array();
    for (const auto& a : args) plist_array_append_item(array, plist_new_string(a.c_str()));
    plist_dict_set_item(dict, "ProgramArguments", array);
  }
  return quorsel::test::plist_text(dict, binary);
}

class LaunchdOrphans : public quorsel::test::DevCacheTools {};

TEST_F(LaunchdOrphans, UserAndSystemJobsWhoseProgramIsGone) {
  // Nothing creates this path, so a job that names it is an orphan.
  const std::string gone = elsewhere("Gone.app/Contents/MacOS/Gone");
  const std::string user = h("Library/LaunchAgents/com.gone.plist");
  const std::string daemon = sys("Library/LaunchDaemons/com.gone.daemon.plist");
  const std::string agent = sys("Library/LaunchAgents/it's $(x).plist");
  write_file(user, job_plist(gone, {}, false));
  write_file(daemon, job_plist(gone, {}, true));
  // Without "Program" the arguments decide: "node" is relative and is passed over, and the
  // absolute path after it is the program.
  write_file(agent, job_plist(std::nullopt, {"node", gone}, true));

  const auto items = dc::scan_launchd_orphans(options_);
  ASSERT_EQ(items.size(), 3u);
  // The items come as user agents, system agents, system daemons, although the daemon was written
  // before the system agent.
  EXPECT_EQ(items[0].path, user);
  EXPECT_EQ(items[0].size_bytes, std::filesystem::file_size(user));
  EXPECT_EQ(items[0].category, "孤儿服务-用户级");
  EXPECT_EQ(items[0].description, "指向 " + gone + " 的服务已失效（程序已被卸载），可安全删除此 plist");
  // A user job can be deleted by the program itself, while a system job is listed as not
  // deletable, with a sudo command to run by hand.
  EXPECT_TRUE(items[0].deletable);
  EXPECT_FALSE(items[0].selected);
  EXPECT_EQ(items[0].recommend, Recommend::Safe);

  EXPECT_EQ(items[1].path, agent);
  // The file name holds a quote and "$(x)". In double quotes the shell would run x, so the path is
  // put in single quotes and its own quote becomes '\''. The daemon's plain path below gets double
  // quotes.
  EXPECT_EQ(items[1].description,
            "指向 " + gone + " 的服务已失效（程序已被卸载），需手动清理：sudo rm '" +
                sys("Library/LaunchAgents/it'\\''s $(x).plist'"));
  EXPECT_EQ(items[2].path, daemon);
  EXPECT_EQ(items[2].size_bytes, std::filesystem::file_size(daemon));
  EXPECT_EQ(items[2].category, "孤儿服务-系统级");
  EXPECT_EQ(items[2].description,
            "指向 " + gone + " 的服务已失效（程序已被卸载），需手动清理：sudo rm \"" + daemon + "\"");
  EXPECT_FALSE(items[2].deletable);
  EXPECT_EQ(items[2].undeletable_reason, "系统级 LaunchDaemon/Agent，需在终端用 sudo 手动删除");
  EXPECT_EQ(items[2].recommend, Recommend::Advanced);
}

TEST_F(LaunchdOrphans, WhichProgramAJobNamesAndWhetherItIsGone) {
  const std::string gone = elsewhere("missing/tool");
  // A regular file used as a folder makes the lookup of "file/tool" fail, and this counts as a
  // missing program, as does a link to a target that does not exist.
  write_file(elsewhere("file"), "x");
  link(elsewhere("nowhere"), elsewhere("dangling"));
  // "Program" decides whenever the key is there, even if it is empty or relative; the arguments
  // are then not consulted, and the job is no orphan. Without the key, the first argument that
  // starts with "/" is the program, and later ones do not matter: {"node", gone, "/bin/sh"} is an
  // orphan although /bin/sh exists.
  const struct {
    const char* name;
    std::optional<std::string> program;
    std::vector<std::string> args;
    std::optional<std::string> orphan;  // the program shown, or no item
  } cases[] = {
      {"program gone", gone, {}, gone},
      {"program present", "/bin/sh", {}, std::nullopt},
      {"program wins over arguments", "/bin/sh", {gone}, std::nullopt},
      {"gone program wins over arguments", gone, {"/bin/sh"}, gone},
      {"empty program names nothing", "", {gone}, std::nullopt},
      {"relative program names nothing", "gone-tool", {gone}, std::nullopt},
      {"program with a space in front is relative", " " + gone, {}, std::nullopt},
      {"arguments present", std::nullopt, {"/bin/sh", "-c", gone}, std::nullopt},
      {"first absolute argument", std::nullopt, {"node", gone, "/bin/sh"}, gone},
      {"no absolute argument", std::nullopt, {"node", "x.js"}, std::nullopt},
      {"neither key", std::nullopt, {}, std::nullopt},
      {"a file as a folder", elsewhere("file/tool"), {}, elsewhere("file/tool")},
      {"a dangling link", elsewhere("dangling"), {}, elsewhere("dangling")},
  };
  for (const auto& c : cases) {
    for (bool binary : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (binary ? " (binary)" : " (XML)"));
      // Clearing the folder leaves one job per round, so the item count speaks for this case and
      // this format alone.
      std::filesystem::remove_all(h("Library/LaunchAgents"));
      write_file(h("Library/LaunchAgents/job.plist"), job_plist(c.program, c.args, binary));
      const auto items = dc::scan_launchd_orphans(options_);
      ASSERT_EQ(items.size(), c.orphan ? 1u : 0u);
      if (c.orphan) {
        EXPECT_EQ(items[0].description, "指向 " + *c.orphan + " 的服务已失效（程序已被卸载），可安全删除此 plist");
      }
    }
  }
}

TEST_F(LaunchdOrphans, OnlyReadablePropertyListFilesCount) {
  const std::string gone = job_plist(elsewhere("gone"), {}, false);
  // The ending is matched case-sensitively, so upper.PLIST is passed over like a file without an
  // ending. The broken and empty lists name no program. The fifo has no writer, so a plain
  // blocking open for reading would hang the scan.
  write_file(h("Library/LaunchAgents/upper.PLIST"), gone);
  write_file(h("Library/LaunchAgents/noext"), gone);
  write_file(h("Library/LaunchAgents/broken.plist"), "<?xml version=\"1.0\"?><plist><dict><key>Program");
  write_file(h("Library/LaunchAgents/empty.plist"), "");
  ASSERT_EQ(::mkfifo(h("Library/LaunchAgents/fifo.plist").c_str(), 0644), 0);  // never waited on
  mkdirs(h("Library/LaunchAgents/folder.plist"));
  write_file(elsewhere("real.plist"), gone);
  // A link to a property list counts like the list itself, and is reported under the link's path.
  link(elsewhere("real.plist"), h("Library/LaunchAgents/linked.plist"));
  write_file(sys("Library/LaunchAgents/.plist"), gone);  // six bytes is long enough

  const auto items = dc::scan_launchd_orphans(options_);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, h("Library/LaunchAgents/linked.plist"));
  // The link's own length: removing it frees only the link.
  EXPECT_EQ(items[0].size_bytes, elsewhere("real.plist").size());
  EXPECT_EQ(items[1].path, sys("Library/LaunchAgents/.plist"));
}

TEST_F(LaunchdOrphans, AProgramThatCannotBeExaminedIsNotAnOrphan) {
  // A program behind a folder the scan may not search is not known to be
  // gone; one plainly missing beside it is.
  const std::string locked = elsewhere("locked");
  write_file(locked + "/tool", "x");
  write_file(h("Library/LaunchAgents/locked.plist"), job_plist(locked + "/tool", {}, false));
  // This job shows that the scan did run and report: without it, an empty result could also mean
  // that nothing was read.
  write_file(h("Library/LaunchAgents/gone.plist"), job_plist(elsewhere("gone"), {}, true));
  // With mode 0 the folder cannot be searched, so looking up the tool fails for lack of permission
  // and not because it is missing.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  ASSERT_EQ(::chmod(home_.outside(".").c_str(), 0755), 0);  // nobody reads the home
  // Gives 0 or 1 in place of test assertions, so that the direct call and the run as another user
  // report in the same way.
  const auto scan = [&] {
    const auto items = dc::scan_launchd_orphans(options_);
    return items.size() == 1 && items[0].path == h("Library/LaunchAgents/gone.plist") ? 0 : 1;
  };
  // Root passes permission checks and would see the tool behind the locked folder, so as root the
  // scan has to run as another user.
  const int status = geteuid() == 0 ? quorsel::test::as_nobody(scan) : scan();
  ::chmod(locked.c_str(), 0755);
  // The folder's mode is restored before this line, since the skip leaves the test at once.
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "cannot run as another user here";
  EXPECT_EQ(status, 0);
}

TEST(InstallerNames, KindsAndApplicationNames) {
  // The names come in lower case. A .zip counts only when its name hints at an installer, as
  // "setup", "download", "pkg" and "installer" do here; the other kinds go by their ending, dot
  // included. "foo.tar" is out while "foo.tar.gz" is in.
  const struct {
    const char* lower;
    bool installer;
  } kinds[] = {
      {"foo.dmg", true},          {"foo.pkg", true},          {"foo.iso", true},
      {"foo.tar.gz", true},       {"foo.tgz", true},          {"foo.7z", true},
      {"photos.zip", false},      {"setup_tool.zip", true},   {"tool-download.zip", true},
      {"mypkg.zip", true},        {"installer.zip", true},    {"foo.tar", false},
      {"foo.dmg.part", false},    {"foo.gz", false},          {"dmg", false},
  };
  for (const auto& k : kinds) EXPECT_EQ(dc::is_installer_name(k.lower), k.installer) << k.lower;

  // The last extension goes first, then the platform marks, then outer spaces. "App-macos-x64.zip"
  // becomes "App-macos-x64" and then "App-x64": the mark is cut from the middle and "-x64" stays.
  // "App-osx-mac" loses both marks. The result may be empty, as for "-mac.dmg".
  const struct {
    const char* file;
    const char* app;
  } names[] = {
      {"Foo-1.2-darwin-arm64.dmg", "Foo-1.2"},
      {"archive.tar.gz", "archive.tar"},
      {"Tool-darwin-universal.pkg", "Tool"},
      {"App-macos-x64.zip", "App-x64"},
      {"App-osx-mac.dmg", "App"},
      {"App-MAC.dmg", "App-MAC"},  // the suffixes are case-sensitive
      {" Spaced -mac.dmg", "Spaced"},
      {".dmg", ".dmg"},            // only a leading dot: its own stem
      {"-mac.dmg", ""},
  };
  for (const auto& n : names) EXPECT_EQ(dc::installer_app_name(n.file), n.app) << n.file;
}

TEST(LaunchdHint, PathsBecomeOneShellWord) {
  // Double quotes are the normal form. A character that is special inside them, or a control
  // character, switches the word to single quotes, where a quote is written as '\'': close,
  // escaped quote, open again. Other non-ASCII letters such as "é" do not force the switch.
  const struct {
    const char* path;
    const char* word;
  } cases[] = {
      {"/Library/LaunchDaemons/com.x.plist", "\"/Library/LaunchDaemons/com.x.plist\""},
      {"/L/a b (1).plist", "\"/L/a b (1).plist\""},
      {"/L/$(touch x).plist", "'/L/$(touch x).plist'"},
      {"/L/`id`.plist", "'/L/`id`.plist'"},
      {"/L/a\"b.plist", "'/L/a\"b.plist'"},
      {"/L/a\\b.plist", "'/L/a\\b.plist'"},
      {"/L/!x.plist", "'/L/!x.plist'"},
      {"/L/it's.plist", "'/L/it'\\''s.plist'"},
      {"/L/a\nb.plist", "'/L/a\nb.plist'"},
      {"/L/a\x7f.plist", "'/L/a\x7f.plist'"},
      {"/L/a\xc2\x85.plist", "'/L/a\xc2\x85.plist'"},  // U+0085, a C1 control
      {"/L/é.plist", "\"/L/é.plist\""},
  };
  for (const auto& c : cases) EXPECT_EQ(dc::shell_word(c.path), c.word) << c.path;
}

TEST_F(Installers, LargeInstallersAdvisedByWhatIsInstalled) {
  sparse(h("Downloads/Foo-1.2-darwin-arm64.dmg"), 60'000'000);
  sparse(h("Desktop/tools/Bar.pkg"), kFloor);           // exactly 50 MiB counts
  sparse(h("Desktop/tools/Bar-small.pkg"), kFloor - 1);
  // Long enough to be listed, but a level too deep; Bar.pkg, two levels down, is still reached.
  sparse(h("Desktop/a/b/Baz.dmg"), 3 * kFloor);         // three levels down
  sparse(h("Downloads/photos.zip"), 200'000'000);
  sparse(h("Downloads/Setup_Tool.zip"), 200'000'000);
  sparse(h("Downloads/archive.tar.gz"), 300'000'000);
  sparse(elsewhere("Linked.dmg"), 400'000'000);
  link(elsewhere("Linked.dmg"), h("Downloads/Linked.dmg"));
  mkdirs(sys("Applications/Foo-1.2.app"));

  const auto items = dc::scan_installers(options_);
  // Left out are the file one byte short, the one too deep, photos.zip for its name, and the link,
  // whose target is large enough.
  ASSERT_EQ(items.size(), 4u);
  // The limit and the order go by file length, 300,000,000 first, while size_bytes reports
  // allocated blocks, which a sparse file hardly has. Reported sizes therefore need not fall from
  // item to item.
  EXPECT_EQ(items[0].path, h("Downloads/archive.tar.gz"));
  EXPECT_EQ(items[0].size_bytes, allocated(h("Downloads/archive.tar.gz")));  // sparse: what removing it frees
  EXPECT_EQ(items[0].description, "archive.tar.gz 的安装包，删除后需重新下载安装");
  EXPECT_EQ(items[0].recommend, Recommend::Caution);
  // The mixed-case name is recognised, although the name test itself is given lower-case names.
  EXPECT_EQ(items[1].path, h("Downloads/Setup_Tool.zip"));
  EXPECT_EQ(items[2].path, h("Downloads/Foo-1.2-darwin-arm64.dmg"));
  EXPECT_EQ(items[2].category, "安装包");
  EXPECT_EQ(items[2].description, "Foo-1.2-darwin-arm64.dmg 已安装，安装包可安全删除");
  EXPECT_EQ(items[2].recommend, Recommend::Safe);
  EXPECT_TRUE(items[2].deletable);
  EXPECT_EQ(items[3].path, h("Desktop/tools/Bar.pkg"));
  EXPECT_EQ(items[3].size_bytes, allocated(h("Desktop/tools/Bar.pkg")));

  // With the bundle gone, the same installer at the same place turns to Caution, so each scan has
  // to look at the applications folder afresh.
  std::filesystem::remove(sys("Applications/Foo-1.2.app"));
  EXPECT_EQ(dc::scan_installers(options_)[2].recommend, Recommend::Caution);
}

TEST_F(Installers, EqualSizesKeepDownloadsBeforeDesktop) {
  // The Desktop file is made first, so creation order would give the reverse of what is expected.
  sparse(h("Desktop/Zed.dmg"), kFloor);
  sparse(h("Downloads/Alpha.dmg"), kFloor);
  EXPECT_EQ(paths(), (std::vector<std::string>{h("Downloads/Alpha.dmg"), h("Desktop/Zed.dmg")}));
}

TEST_F(Installers, InstalledTestByNameAndByLikeness) {
  // Names are compared without regard to case, and either may contain the other. An empty name is
  // contained in any text, so it has to be ruled out on both sides, as the cases ".app" and
  // "-mac.dmg" check.
  const struct {
    const char* bundle;  // in the applications folder or, with "~/", in the home's
    const char* installer;
    bool installed;
  } cases[] = {
      {"Slack Beta.app", "Slack.dmg", true},         // "slack beta" holds "slack"
      {"Go.app", "GoogleChrome.dmg", true},          // "googlechrome" holds "go"
      {"~/Applications/Foo.app", "Foo.pkg", true},
      {"~/Applications/Visual Studio Code.app", "code.dmg", true},
      {"Zoom.APP", "Zoom.dmg", false},               // ".app" is matched case-sensitively
      {"Other.app", "Zoom.dmg", false},
      {".app", "Zoom.dmg", false},                   // a name that reduces to nothing matches nothing
      {"Notes.app.app", "Notes.dmg", true},
      {"Foo.app", "-mac.dmg", false},                // no application name at all
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(sys("Applications"));
    std::filesystem::remove_all(h("Applications"));
    std::filesystem::remove_all(h("Downloads"));
    const std::string bundle = c.bundle;
    // For a bundle in the home, cutting the first two characters turns "~/Applications/Foo.app"
    // into "Applications/Foo.app", which is then placed below the test's home.
    mkdirs(bundle.starts_with("~/") ? h(bundle.substr(2)) : sys("Applications/" + bundle));
    sparse(h(std::string("Downloads/") + c.installer), kFloor);
    const auto items = dc::scan_installers(options_);
    ASSERT_EQ(items.size(), 1u) << c.installer;
    EXPECT_EQ(items[0].recommend, c.installed ? Recommend::Safe : Recommend::Caution) << c.bundle;
  }
}

// Many installers of one scan are judged against the same applications
// folders, each by its own name.
TEST_F(Installers, EachOfManyInstallersJudgedOnItsOwn) {
  mkdirs(sys("Applications/Slack Beta.app"));
  mkdirs(h("Applications/Visual Studio Code.app"));
  const struct {
    const char* installer;
    bool installed;
  } cases[] = {
      {"Downloads/Slack.dmg", true},     {"Downloads/Zoom.dmg", false}, {"Desktop/code.pkg", true},
      {"Desktop/sub/beta.iso", true},    {"Desktop/Other.dmg", false},  {"Downloads/studio-setup.zip", false},
  };
  off_t size = kFloor;
  // Each file is one byte longer than the one before, from kFloor to kFloor + 5, so no two tie and
  // the expected order is the table read backwards.
  for (const auto& c : cases) sparse(h(c.installer), size++);
  const auto items = dc::scan_installers(options_);
  ASSERT_EQ(items.size(), std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    // For k = 0 this picks index 5, studio-setup.zip, the longest. It stays at Caution because
    // "studio-setup" as a whole is not part of "visual studio code".
    const auto& c = cases[std::size(cases) - 1 - k];  // largest first
    EXPECT_EQ(items[k].path, h(c.installer));
    EXPECT_EQ(items[k].recommend, c.installed ? Recommend::Safe : Recommend::Caution) << c.installer;
  }
}

}  // namespace

namespace {

// A file with many names is one installer, with all of them; one with a name
// the walk does not meet is listed but not offered: removing the names in
// Downloads and on the Desktop would free nothing.
TEST_F(Installers, AFileWithSeveralNamesIsOneInstaller) {
  const std::string iso = h("Downloads/base.iso");
  sparse(iso, 105'906'176);  // 101 MiB
  std::vector<std::string> names{iso};
  for (int k = 1; k < 300; ++k) {
    // Even numbers go below Downloads and odd ones to the Desktop, so the names of one file have
    // to be brought together across both folders.
    names.push_back(h(k % 2 == 0 ? "Downloads/copies/base-" + std::to_string(k) + ".iso"
                                 : "Desktop/base-" + std::to_string(k) + ".iso"));
    mkdirs(std::filesystem::path(names.back()).parent_path());
    ASSERT_EQ(::link(iso.c_str(), names.back().c_str()), 0);
  }
  sparse(h("Downloads/Tool.dmg"), 60'000'000);
  // This second name lies outside Downloads and the Desktop. The file has two links but the walk
  // meets one, which leaves one name unaccounted for.
  mkdirs(h("Archive"));
  ASSERT_EQ(::link(h("Downloads/Tool.dmg").c_str(), h("Archive/Tool.dmg").c_str()), 0);

  // The scanner vouches for both folders before its sub-scans run.
  quorsel::core::safety::provenance::register_root(h("Downloads"));
  quorsel::core::safety::provenance::register_root(h("Desktop"));
  const auto items = dc::scan_installers(options_);
  ASSERT_EQ(items.size(), 2u);
  const ScanItem& base = items[0];
  // The blocks are counted once, not once for each of the 300 names.
  EXPECT_EQ(base.size_bytes, allocated(iso));
  ASSERT_EQ(base.batch_paths.size(), 300u);
  EXPECT_EQ(base.path, "~" + base.batch_paths[0].substr(h("").size() - 1) + " 等 300 个名称");
  EXPECT_TRUE(base.batch_mtimes.empty());
  // The walk decides the order of the names, so both lists are sorted before they are compared,
  // and the texts are built from whichever name came first.
  auto listed = base.batch_paths;
  std::sort(listed.begin(), listed.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listed, names);
  EXPECT_TRUE(base.deletable);
  const std::string shown = std::filesystem::path(base.batch_paths[0]).filename();
  EXPECT_EQ(base.description, shown + " 的安装包，删除后需重新下载安装 · 共 300 个名称（硬链接），删除时一并删除");

  EXPECT_EQ(items[1].path, h("Downloads/Tool.dmg"));
  EXPECT_EQ(items[1].size_bytes, allocated(h("Downloads/Tool.dmg")));
  EXPECT_TRUE(items[1].batch_paths.empty());
  // Without the second name being found, deleting the listed one would leave the data in place, so
  // the item is shown but cannot be deleted.
  EXPECT_FALSE(items[1].deletable);
  EXPECT_EQ(items[1].undeletable_reason, "此文件另有 1 个名称（硬链接）不在扫描范围内，删除列出的名称不会释放空间");
}

}  // namespace
