// Uninstalls and cleans through quorsel-cli against one fixture that holds
// what tells applications apart: sibling editions (top level and one folder
// down), another product whose name begins like one of them, a web app named
// like a vendor, a two-letter and a "com" display name, another
// application's uninstaller beside a bundle, a downloaded bundle holding an
// uninstall script, and links where caches and downloads are expected. Each
// step compares the whole tree before and after (find), so every change is
// one that was asked for. Then the cases of one uninstall each: a found
// folder its owner cannot read, and another application kept on a mounted
// volume.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bundles.hpp"
#include "tests/support/child.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/run.hpp"

using Json = nlohmann::ordered_json;
using quorsel::test::entry_exists;
using quorsel::test::run_cli;
using quorsel::test::write_bundle;
using quorsel::test::write_file;

namespace {

// A fixture home and root, the fake tools, and a folder outside both.
struct Base : quorsel::test::AppsFixture {
  quorsel::test::FakeTools tools;  // PATH and FAKE_LOG: every tool started is recorded
  std::string out = home.outside("outside");

  Base() { std::filesystem::create_directories(out); }

  std::string bundle(const std::string& p, const std::string& id, const std::string& name) const {
    write_bundle(p, {{"CFBundleIdentifier", id}, {"CFBundleName", name}});
    write_file(p + "/Contents/MacOS/exe", "bin");
    return p;
  }

  // Every entry of the fixture (links not followed) with its kind, size,
  // mode and owner, as find prints them; the program's own data folder aside.
  std::set<std::string> tree() const {
    const auto r = quorsel::test::run_program(
        {"/usr/bin/find", root, home.path(), out, "-printf", "%p\t%y\t%s\t%m\t%U\t%l\n"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::set<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) {
      if (!l.starts_with(home.sub(".quorsel"))) lines.insert(l);
    }
    return lines;
  }

  // The lines of `before` at or below one of `gone`.
  static std::set<std::string> below(const std::set<std::string>& before, const std::vector<std::string>& gone) {
    std::set<std::string> out;
    for (const auto& l : before) {
      const std::string p = l.substr(0, l.find('\t'));
      for (const auto& g : gone) {
        if (p == g || p.starts_with(g + "/")) out.insert(l);
      }
    }
    return out;
  }

  std::vector<std::string> invoke_argv(const std::string& name, const Json& args) const {
    return {QUORSEL_CLI, "invoke", "--root-prefix", root, name, args.dump()};
  }
  Json invoke(const std::string& name, const Json& args) const {
    const auto r = run_cli({"invoke", "--root-prefix", root, name, args.dump()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Json::parse(r.out, nullptr, false);
  }
};

struct Fixture : Base {
  std::string marker = home.outside("outside/ran");  // written by any downloaded script that runs

  std::string beta = bundle(apps + "/Foo Beta.app", "com.foo.app-beta", "Foo Beta");
  std::string foo = bundle(apps + "/Vendor/Foo.app", "com.foo.app", "Foo");
  std::string foobar = bundle(apps + "/FooBar.app", "com.foobar", "FooBar");
  std::string google =
      bundle(home.sub("Applications/Chrome Apps.localized/Google.app"), "com.google.Chrome.app.abcdef", "Google");
  std::string com = bundle(apps + "/Com.app", "org.example.comtool", "com");
  std::string ab = bundle(apps + "/Ab.app", "net.example.ab", "Ab");

  Fixture() {
    std::filesystem::create_directories(apps + "/Vendor/Uninstall FooBar.app");  // FooBar's, beside Foo
    for (const char* rel : {"Containers/com.foo.app/f", "Caches/com.foo.app/f", "Application Support/Foo/f",
                            "Logs/Foo/f", "Preferences/com.foo.app.plist", "LaunchAgents/com.foo.app.agent.plist",
                            "Containers/com.foo.app-beta/f", "Application Support/Foo Beta/f",
                            "LaunchAgents/com.foo.app-beta.plist", "Application Support/FooBar/f",
                            "LaunchAgents/com.foobar.agent.plist", "Application Support/Google/Default/f",
                            "Caches/Google/f", "Logs/Google/f", "LaunchAgents/com.google.keystone.agent.plist",
                            "Containers/com.google.Chrome.app.abcdef/f", "LaunchAgents/com.other.agent.plist",
                            "Application Support/Ab/f"}) {
      touch(rel);
    }
    const std::string script = "#!/bin/sh\necho ran >> '" + marker + "'\n";
    for (const std::string& p :
         {home.sub("Downloads/Tool.app/Contents/Resources/uninstall.sh"), home.sub("Downloads/Uninstall Other helper")}) {
      write_file(p, script);
      ::chmod(p.c_str(), 0755);
    }
    write_file(out + "/big/x", std::string(100000, 'x'));
    std::filesystem::create_directories(home.sub("go/pkg"));
    std::filesystem::create_directories(home.sub(".gradle"));
    for (const auto& [target, at] : {std::pair{out + "/big", home.sub("Downloads/Out.app")},
                                     {out + "/big", home.sub("go/pkg/mod")},
                                     {out + "/big", home.sub(".gradle/caches")}}) {
      EXPECT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    }
  }
};

// Removed = before minus after; nothing may appear.
std::set<std::string> removed(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::set<std::string> out;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::inserter(out, out.end()));
  std::vector<std::string> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  EXPECT_TRUE(added.empty()) << ::testing::PrintToString(added);
  return out;
}

TEST(CliUninstall, EachUninstallChangesExactlyTheBundleAndItsOwnFiles) {
  Fixture f;
  const auto lib = [&](const std::string& rel) { return f.lib(rel); };
  const auto associated =
      Json::parse(run_cli({"apps", "associated", "--root-prefix", f.root, "com.foo.app-beta", "Foo Beta"}).out);
  EXPECT_EQ(associated, Json({lib("Containers/com.foo.app-beta"), lib("Application Support/Foo Beta"),
                              lib("LaunchAgents/com.foo.app-beta.plist")}));

  const struct {
    std::string bundle;
    std::vector<std::string> own;  // besides the bundle
  } steps[] = {
      // The beta, while the stable edition lies one folder down.
      {f.beta, {lib("Containers/com.foo.app-beta"), lib("Application Support/Foo Beta"),
                lib("LaunchAgents/com.foo.app-beta.plist")}},
      // The stable edition: not FooBar's agent or data, and not handed to FooBar's uninstaller beside it.
      {f.foo, {lib("Containers/com.foo.app"), lib("Caches/com.foo.app"), lib("Application Support/Foo"),
               lib("Logs/Foo"), lib("Preferences/com.foo.app.plist"), lib("LaunchAgents/com.foo.app.agent.plist")}},
      // A web app named like its vendor: its own container only, no vendor folder, no vendor agent.
      {f.google, {lib("Containers/com.google.Chrome.app.abcdef")}},
      // "com" and a two-letter name name nothing but the bundle.
      {f.com, {}},
      {f.ab, {}},
  };
  for (const auto& step : steps) {
    const auto before = f.tree();
    const Json report = f.invoke("app_uninstall", {{"appPath", step.bundle}, {"langEn", true}});
    EXPECT_EQ(report["status"], "done") << step.bundle << report.dump();
    EXPECT_EQ(report["intercepted"], 0u) << step.bundle;
    EXPECT_EQ(report["deleted"], step.own.size() + 1) << step.bundle;
    std::vector<std::string> gone = step.own;
    gone.push_back(step.bundle);
    EXPECT_EQ(removed(before, f.tree()), Fixture::below(before, gone)) << step.bundle;
  }
  EXPECT_FALSE(entry_exists(f.marker));
  EXPECT_TRUE(f.tools.calls("open").empty());
  EXPECT_TRUE(f.tools.calls("xdg-open").empty());
}

TEST(CliUninstall, ACleanStartsNoProgramAndLinksAreNeverOffered) {
  Fixture f;
  // Links in place of a download or a cache are neither measured nor offered.
  const auto apps = Json::parse(run_cli({"scanner", "apps", "--root-prefix", f.root}).out);
  std::vector<std::string> offered;
  for (const auto& it : apps) offered.push_back(it["path"]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), f.home.sub("Downloads/Tool.app")), offered.end());
  EXPECT_EQ(std::find(offered.begin(), offered.end(), f.home.sub("Downloads/Out.app")), offered.end());
  const auto dev = run_cli({"scanner", "devcache", "--only", "go,java", "--root-prefix", f.root});
  EXPECT_EQ(Json::parse(dev.out), Json::array()) << dev.err;

  // The downloaded bundle as the scan offered it, and the link as if it had been.
  const std::string items = f.home.outside("items.json");
  Json list = Json::array();
  for (const std::string& p : {f.home.sub("Downloads/Tool.app"), f.home.sub("Downloads/Out.app")}) {
    list.push_back({{"path", p}, {"category", "下载残留"}, {"size_bytes", 10}, {"recommend", "Caution"},
                    {"use_trash", false}});
  }
  write_file(items, Json{{"langEn", true}, {"items", list}}.dump());
  const auto before = f.tree();
  const size_t earlier_calls = f.tools.calls().size();
  // The scan first, in the same process, so that the gate knows what it offered.
  const auto r = run_cli({"invoke", "--root-prefix", f.root, "--until", "clean-finished", "--timeout-ms", "120000",
                          "--during", "clean_execute", "@" + items, "scan", R"({"scope":"apps"})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Json finished;
  std::istringstream in(r.err);
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with("{")) continue;
    const auto j = Json::parse(l);
    if (j.value("event", "") == "clean-finished") finished = j["payload"];
  }
  ASSERT_TRUE(finished.contains("report")) << r.err;
  EXPECT_EQ(finished["report"]["deleted"], 1u);      // the bundle itself, removed
  EXPECT_EQ(finished["report"]["intercepted"], 1u);  // the link, refused
  EXPECT_EQ(removed(before, f.tree()), Fixture::below(before, {f.home.sub("Downloads/Tool.app")}));

  // Nothing found in or beside the bundle ran; the job started no tool but
  // the disk-usage reads.
  EXPECT_FALSE(entry_exists(f.marker));
  const auto calls = f.tools.calls();
  for (size_t k = earlier_calls; k < calls.size(); ++k) {
    EXPECT_TRUE(calls[k].starts_with("df ")) << calls[k];
  }
}

// The owner of the home, not root: the uninstall runs as this user.
constexpr unsigned kOwner = 4242;

// "Acme" is uninstalled while "Acme Notes" stays installed with its data
// inside Acme's folder, a folder its owner cannot list. Run as the owner,
// the removal could give itself access and take everything; the folder stays
// whole instead, said in the message, and nothing but Acme's own goes (no
// mode changed). Root reads the folder and keeps it for Acme Notes.
TEST(CliUninstall, AFoundFolderThatCannotBeReadStaysWhole) {
  const struct {
    const char* locked;  // below Application Support
    mode_t mode;
    bool as_owner;
    const char* why;  // the message after the count
  } rows[] = {
      {"Acme", 0000, true, "kept whole, because not everything in them could be checked against the other installed "
                           "apps: {support}/Acme (Acme could not be read, lies on another volume or is nested too deep)"},
      {"Acme", 0300, true, "kept whole, because not everything in them could be checked against the other installed "
                           "apps: {support}/Acme (Acme could not be read, lies on another volume or is nested too deep)"},
      {"Acme/Shared", 0000, true,
       "kept whole, because not everything in them could be checked against the other installed apps: {support}/Acme "
       "(Shared could not be read, lies on another volume or is nested too deep)"},
      {"Acme", 0000, false, "kept, because they hold data of other installed apps: {support}/Acme (Shared/Acme Notes: "
                            "Acme Notes)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.locked) + (row.as_owner ? " as the owner" : " as root"));
    Base f;
    f.bundle(f.apps + "/Acme Notes.app", "com.acme.notes", "Acme Notes");
    const std::string acme = f.bundle(f.apps + "/Acme.app", "com.acme.acme", "Acme");
    f.touch("Application Support/Acme/Shared/Acme Notes/notes.db");
    f.touch("Containers/com.acme.acme/d");
    const std::string support = f.lib("Application Support");
    // The home is its owner's (for root, root's own).
    const std::string owner = std::to_string(kOwner) + ":" + std::to_string(kOwner);
    const std::string log_dir = std::filesystem::path(std::getenv("FAKE_LOG")).parent_path();
    for (const std::string& dir : {std::filesystem::path(f.home.path()).parent_path().string(), log_dir}) {
      if (row.as_owner) {
        ASSERT_EQ(quorsel::test::run_program({"/bin/chown", "-R", owner, dir}).exit_code, 0);
      }
    }
    ASSERT_EQ(::chmod((support + "/" + row.locked).c_str(), row.mode), 0);
    const auto before = f.tree();

    std::vector<std::string> argv = f.invoke_argv("app_uninstall", {{"appPath", acme}, {"langEn", true}});
    if (row.as_owner) {
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOwner),
                                 "--regid=" + std::to_string(kOwner), "--clear-groups"});
    }
    const auto r = quorsel::test::run_program(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json report = Json::parse(r.out, nullptr, false);
    std::string why = row.why;
    why.replace(why.find("{support}"), 9, support);
    EXPECT_EQ(report["message"], "Uninstalled Acme: 2 item(s) deleted (not recoverable) — " + why) << report.dump();
    EXPECT_EQ(removed(before, f.tree()), Base::below(before, {acme, f.lib("Containers/com.acme.acme")}));
  }
}

// "Acme Notes" lies on a volume mounted in the volumes folder: at its top or
// in its own Applications, at any depth, whatever the bytes of its name. It is installed, so Acme's
// uninstall keeps the folders that hold its data. One in the volume's Trash
// is not installed, and its data inside Acme's folders goes with them.
TEST(CliUninstall, AnApplicationOnAMountedVolumeKeepsItsData) {
  const struct {
    const char* at;  // on the volume
    bool installed;
  } rows[] = {
      {"Acme Notes.app", true},
      {"Applications/Acme Notes.app", true},
      {"Applications/Tools/Office/Acme Notes.app", true},
      {"Acme Notes\xff.app", true},  // a name that is not UTF-8
      {".Trashes/501/Acme Notes.app", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at);
    Base f;
    const std::string disk = f.out + "/disk";
    f.bundle(disk + "/" + row.at, "com.acme.notes", "Acme Notes");
    const std::string acme = f.bundle(f.apps + "/Acme.app", "com.acme.acme", "Acme");
    for (const char* rel : {"Application Support/Acme/Acme Notes/notes.db", "Caches/Acme/com.acme.notes/c",
                            "Containers/com.acme.acme/d"}) {
      f.touch(rel);
    }
    const std::string volume = f.root + "/Volumes/Ext";
    std::filesystem::create_directories(volume);
    const auto before = f.tree();

    const std::string report_file = f.home.outside("report.json");
    const int status = quorsel::test::in_mount_namespace([&] {
      if (!quorsel::test::bind_mount(disk, volume)) return quorsel::test::kChildUnavailable;
      const auto r = quorsel::test::run_program(f.invoke_argv("app_uninstall", {{"appPath", acme}, {"langEn", true}}));
      write_file(report_file, r.out);
      return r.exit_code;
    });
    if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "no bind mount here";
    ASSERT_EQ(status, 0);
    const Json report = Json::parse(quorsel::test::read_file(report_file), nullptr, false);
    std::vector<std::string> gone{acme, f.lib("Containers/com.acme.acme")};
    if (row.installed) {
      EXPECT_EQ(report["message"],
                "Uninstalled Acme: 2 item(s) deleted (not recoverable) — kept, because they hold data of other "
                "installed apps: " +
                    f.lib("Application Support/Acme") + " (Acme Notes: Acme Notes); " + f.lib("Caches/Acme") +
                    " (com.acme.notes: Acme Notes)")
          << report.dump();
    } else {
      gone.insert(gone.end(), {f.lib("Application Support/Acme"), f.lib("Caches/Acme")});
      EXPECT_EQ(report["message"], "Uninstalled Acme: 4 item(s) deleted (not recoverable)") << report.dump();
    }
    EXPECT_EQ(removed(before, f.tree()), Base::below(before, gone));
  }
}

}  // namespace
