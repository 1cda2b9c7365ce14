/*
 * Runs the application commands against a fixture root and home, once through invoke and once
 * through the scanner and apps forms. Fixture lays out the bundles and their data, its cli method
 * adds the root to a command, and parse checks for success before reading the JSON. The two
 * applications share a name and identifier prefix, so the expectations show whether one is
 * credited with the other's files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/bundles.hpp"
#include "tests/support/run.hpp"

using Json = nlohmann::ordered_json;
using quorsel::test::run_cli;
using quorsel::test::write_bundle;
using quorsel::test::write_file;

namespace {

// A fixture root with two applications (one with a beta sibling's data
// around) and a home with their files and a leftover.
struct Fixture : quorsel::test::AppsFixture {
  // Member initializers run before the constructor body, so both bundles exist by the time it
  // writes into the editor's.
  std::string editor = app("Acme Editor", "com.acme.editor");
  std::string beta = app("Acme Editor Beta", "com.acme.editor-beta", /*binary=*/true);

  Fixture() {
    write_file(editor + "/Contents/MacOS/editor", std::string(30000, 'e'));
    write_file(home.sub("Library/Application Support/Acme Editor/d"), std::string(9000, 'd'));
    write_file(home.sub("Library/Application Support/Acme Editor Beta/d"), std::string(5000, 'd'));
    write_file(home.sub("Library/Caches/com.acme.editor/c"), std::string(3000, 'c'));
    write_file(home.sub("Library/LaunchAgents/com.acme.editor-beta.sync.plist"), "x");
    write_file(root + "/Library/LaunchDaemons/com.acme.editor.helper.plist", "x");
    // Neither application's name or identifier matches this folder, which makes it the one
    // leftover expected below.
    write_file(home.sub("Library/Application Support/Forgotten/f"), std::string(7000, 'f'));
  }
  std::vector<std::string> cli(std::vector<std::string> args) const {
    // The option goes after the subcommand: "scanner apps" becomes "scanner apps --root-prefix R",
    // while "invoke apps_inventory" becomes "invoke --root-prefix R apps_inventory". Commands
    // starting with scanner or apps therefore need at least two words, or the insertion point lies
    // past the end.
    args.insert(args.begin() + (args[0] == "scanner" ? 2 : args[0] == "apps" ? 2 : 1), {"--root-prefix", root});
    return args;
  }
};

Json parse(const quorsel::test::Output& r) {
  // EXPECT does not stop the test, so after a failed command the parse still runs and throws if
  // the output is not JSON.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return Json::parse(r.out);
}

TEST(CliApps, InvokeAnswersTheApplicationCommandsOnAFixtureRoot) {
  Fixture f;
  const auto apps = parse(run_cli(f.cli({"invoke", "apps_inventory"})));
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0]["name"], "Acme Editor");
  EXPECT_EQ(apps[1]["name"], "Acme Editor Beta");
  EXPECT_EQ(apps[1]["bundle_id"], "com.acme.editor-beta");

  const auto sized = run_cli(f.cli({"invoke", "apps_sizes", Json{{"paths", {f.editor}}}.dump()}));
  const auto sizes = parse(sized);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0]["path"], f.editor);
  EXPECT_GE(sizes[0]["app_size"].get<uint64_t>(), 30000u);
  // With the beta's 5000 bytes wrongly added, 9000 would become at least 14000, so the two bounds
  // together tell the folders apart.
  EXPECT_GE(sizes[0]["data_size"].get<uint64_t>(), 9000u);
  EXPECT_LT(sizes[0]["data_size"].get<uint64_t>(), 14000u);  // the beta's folder is not the editor's
  EXPECT_GE(sizes[0]["cache_size"].get<uint64_t>(), 3000u);
  // Each event is one line on standard error.
  const Json event = {{"event", "app-size"}, {"payload", sizes[0]}};
  EXPECT_NE(sized.err.find(event.dump() + "\n"), std::string::npos) << sized.err;

  const auto open = run_cli({"invoke", "app_open", R"({"bundleId":"com.acme.editor"})"});
  EXPECT_EQ(open.exit_code, 1);
  // Only the start of the message is fixed; the cause that follows it is left open.
  EXPECT_EQ(open.err.rfind("无法启动打开操作: ", 0), 0u) << open.err;
  EXPECT_EQ(run_cli({"invoke", "app_open", R"({"bundleId":"a/b"})"}).err, "非法的应用标识\n");
}

TEST(CliApps, ScannerAssociatedAndLeftoversForms) {
  Fixture f;
  const auto items = parse(run_cli(f.cli({"scanner", "apps"})));
  std::vector<std::string> categories;
  for (const auto& it : items) {
    // ordered_json keeps the keys in the order they were printed, so begin() is the first one in
    // the output.
    EXPECT_EQ(it.begin().key(), "path");
    categories.push_back(it["category"]);
  }
  for (const char* c : {"Acme Editor (卸载)", "Acme Editor 数据", "Acme Editor 缓存", "Acme Editor Beta (卸载)",
                        "Acme Editor Beta 数据", "App残留"}) {
    EXPECT_EQ(std::count(categories.begin(), categories.end(), c), 1) << c;
  }

  // Array comparison also fixes the order: the home's cache and data first, then the daemon from
  // the fixture root. The helper's identifier continues with a dot after "com.acme.editor" and is
  // included; the beta's continues with a hyphen and is not.
  const auto associated = parse(run_cli(f.cli({"apps", "associated", "com.acme.editor", "Acme Editor"})));
  EXPECT_EQ(associated, Json({f.home.sub("Library/Caches/com.acme.editor"),
                              f.home.sub("Library/Application Support/Acme Editor"),
                              f.root + "/Library/LaunchDaemons/com.acme.editor.helper.plist"}));
  // The other direction: the beta gets its own folder and agent, and nothing of the editor's.
  const auto beta = parse(run_cli(f.cli({"apps", "associated", "com.acme.editor-beta", "Acme Editor Beta"})));
  EXPECT_EQ(beta, Json({f.home.sub("Library/Application Support/Acme Editor Beta"),
                        f.home.sub("Library/LaunchAgents/com.acme.editor-beta.sync.plist")}));

  const auto leftovers = parse(run_cli(f.cli({"apps", "leftovers"})));
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_EQ(leftovers[0]["path"], f.home.sub("Library/Application Support/Forgotten"));
  EXPECT_EQ(leftovers[0]["category"], "App残留");

  // Missing, unknown and surplus arguments, and an option without its value, are usage errors with
  // exit code 2. They go to run_cli directly, because cli() would add a valid prefix and cannot
  // take the lone "apps".
  for (const auto& bad : std::vector<std::vector<std::string>>{{"apps"},
                                                               {"apps", "associated", "only-one"},
                                                               {"apps", "bogus"},
                                                               {"apps", "leftovers", "extra"},
                                                               {"apps", "leftovers", "--root-prefix"},
                                                               {"scanner", "apps", "extra"},
                                                               {"scanner", "apps", "--root-prefix"}}) {
    EXPECT_EQ(run_cli(bad).exit_code, 2) << bad.back();
  }
}

}  // namespace
