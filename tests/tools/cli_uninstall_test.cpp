// Uninstalls and cleans through quorsel-cli against one fixture that holds
// what tells applications apart: sibling editions (top level and one folder
// down), another product whose name begins like one of them, a web app named
// like a vendor, a two-letter and a "com" display name, another
// application's uninstaller beside a bundle, a downloaded bundle holding an
// uninstall script, and links where caches and downloads are expected. Each
// step compares the whole tree before and after (find), so every change is
// one that was asked for.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/bundles.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/run.hpp"

using Json = nlohmann::ordered_json;
using quorsel::test::entry_exists;
using quorsel::test::run_cli;
using quorsel::test::write_bundle;
using quorsel::test::write_file;

namespace {

struct Fixture : quorsel::test::AppsFixture {
  quorsel::test::FakeTools tools;  // PATH and FAKE_LOG: every tool started is recorded
  std::string out = home.outside("outside");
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

  std::string bundle(const std::string& p, const std::string& id, const std::string& name) const {
    write_bundle(p, {{"CFBundleIdentifier", id}, {"CFBundleName", name}});
    write_file(p + "/Contents/MacOS/exe", "bin");
    return p;
  }

  // Every entry of the fixture (links not followed) with its kind and size,
  // as find prints them; the program's own data folder aside.
  std::set<std::string> tree() const {
    const auto r = quorsel::test::run_program(
        {"/usr/bin/find", root, home.path(), out, "-printf", "%p\t%y\t%s\t%l\n"});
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

  Json invoke(const std::string& name, const Json& args) const {
    const auto r = run_cli({"invoke", "--root-prefix", root, name, args.dump()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Json::parse(r.out, nullptr, false);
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

}  // namespace
