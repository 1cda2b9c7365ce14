#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/apps/uninstall.hpp"
#include "tests/support/bundles.hpp"

namespace uninstall = quorsel::core::apps::uninstall;
using quorsel::test::write_file;
using uninstall::KeyOrigin;
using Keys = std::vector<uninstall::SearchKey>;

namespace quorsel::core::apps::uninstall {
void PrintTo(const SearchKey& k, std::ostream* os) { *os << '"' << k.text << (k.origin == KeyOrigin::Own ? "\"" : "\"(derived)"); }
}  // namespace quorsel::core::apps::uninstall

namespace {

constexpr KeyOrigin O = KeyOrigin::Own;
constexpr KeyOrigin D = KeyOrigin::Derived;

TEST(AssociatedKeys, NameAndBundleKeysInOrderWithUnsafeOnesDropped) {
  const std::pair<const char*, Keys> names[] = {
      {"Acme Editor Beta",
       {{"Acme Editor Beta", O}, {"AcmeEditorBeta", O}, {"Acme_Editor_Beta", O}, {"Acme-Editor-Beta", O},
        {"acme editor beta", O}, {"Acme Editor", D}, {"AcmeEditor", D}, {"acme editor", D}}},
      // "Dev" begins a word here but is no word of its own: no cut (the Part cut at row 4).
      {"Acme Developer Tools",
       {{"Acme Developer Tools", O}, {"AcmeDeveloperTools", O}, {"Acme_Developer_Tools", O},
        {"Acme-Developer-Tools", O}, {"acme developer tools", O}}},
      {"Zephyr Devices", {{"Zephyr Devices", O}, {"ZephyrDevices", O}, {"Zephyr_Devices", O}, {"Zephyr-Devices", O},
                          {"zephyr devices", O}}},
      // The first whole-word occurrence counts; one in the middle cuts there.
      {"Acme Devices Dev", {{"Acme Devices Dev", O}, {"AcmeDevicesDev", O}, {"Acme_Devices_Dev", O},
                            {"Acme-Devices-Dev", O}, {"acme devices dev", O}, {"Acme Devices", D},
                            {"AcmeDevices", D}, {"acme devices", D}}},
      {"Zephyr Beta Tools", {{"Zephyr Beta Tools", O}, {"ZephyrBetaTools", O}, {"Zephyr_Beta_Tools", O},
                             {"Zephyr-Beta-Tools", O}, {"zephyr beta tools", O}, {"Zephyr", D}, {"zephyr", D}}},
      {"Acme (Beta)", {{"Acme (Beta)", O}, {"Acme(Beta)", O}, {"Acme_(Beta)", O}, {"Acme-(Beta)", O},
                       {"acme (beta)", O}}},  // no space before the word
      // "Insider" comes before "Insiders" in the table.
      {"Code Insiders", {{"Code Insiders", O}, {"CodeInsiders", O}, {"Code_Insiders", O}, {"Code-Insiders", O},
                         {"code insiders", O}, {"Code", D}, {"code", D}}},
      // No space before the edition word: no cut.
      {"Beta Reader", {{"Beta Reader", O}, {"BetaReader", O}, {"Beta_Reader", O}, {"Beta-Reader", O}, {"beta reader", O}}},
      {"Ärger", {{"Ärger", O}, {"ärger", O}}},
      {"", {}},
      {".hidden", {}},
      {"x..y", {}},
      {"a/b c", {}},  // every spelling holds a "/"
  };
  for (const auto& [name, want] : names) EXPECT_EQ(uninstall::name_keys(name), want) << name;

  const std::pair<const char*, Keys> ids[] = {
      {"com.acme.editor-beta", {{"com.acme.editor-beta", O}, {"com.acme.editor", D}}},
      // Row 4's "-dev" stands in no whole word here (the Part removed it, leaving
      // "editoreloper"); row 14 removes the whole edition.
      {"com.acme.editor-developer-edition", {{"com.acme.editor-developer-edition", O}, {"com.acme.editor", D}}},
      {"com.zephyr.tools-devices", {{"com.zephyr.tools-devices", O}}},
      {"com.acme.app-dev.helper", {{"com.acme.app-dev.helper", O}, {"com.acme.app.helper", D}}},
      {"com.Acme.App-Beta", {{"com.Acme.App-Beta", O}, {"com.acme.app", D}}},
      {"com.acme.editor", {{"com.acme.editor", O}}},
      {"", {}},
      {"../x-beta", {}},  // the stripped form still holds ".."
  };
  for (const auto& [id, want] : ids) EXPECT_EQ(uninstall::bundle_keys(id), want) << id;
}

TEST(AssociatedKeys, SafePathSegments) {
  const std::pair<std::string, bool> cases[] = {
      {"com.acme.editor", true}, {"Acme Éditeur", true},  {std::string(255, 'a'), true},
      {std::string(256, 'a'), false}, {"", false},        {".", false},
      {"..", false},            {"x..y", false},          {"a/b", false},
      {"a\\b", false},          {".hidden", false},       {"tab\there", false},
      {"del\x7f", false},       {"c1\xC2\x85", false},    {"nbsp\xC2\xA0ok", true},
      {"bad\xff", false},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(uninstall::is_safe_path_segment(key), want) << key;
  EXPECT_TRUE(uninstall::is_cache_like_path("/h/Library/Caches/x"));
  EXPECT_TRUE(uninstall::is_cache_like_path("/h/library/LOGS/x"));
  EXPECT_TRUE(uninstall::is_cache_like_path("/h/Library/HTTPStorages/x"));
  EXPECT_FALSE(uninstall::is_cache_like_path("/h/Library/Caches"));
  EXPECT_FALSE(uninstall::is_cache_like_path("/h/Library/Application Support/Caches"));
}

using Fixture = quorsel::test::AppsFixture;

TEST(AssociatedFiles, EveryLocationInProbeOrderEachOnceAndOnlyAdmittedOnes) {
  Fixture f;
  f.app("Acme Editor", "com.acme.editor");
  f.make("Preferences/Acme Editor");                    // row 16 (name)
  f.touch("LaunchAgents/com.acme.editor.agent.plist");  // row 15 (home)
  write_file(f.root + "/Library/LaunchDaemons/com.acme.editor.helper.plist", "x");  // row 15 (system)
  write_file(f.root + "/Library/LaunchAgents/acme editor.plist", "x");              // by name
  write_file(f.root + "/Library/LaunchAgents/com.acme.editor.txt", "x");            // not a property list
  f.make("Caches/Acme Editor");                                     // row 14
  f.make("Metadata/com.acme.editor");                               // row 13
  f.make("Application Scripts/com.acme.editor");                    // row 12
  f.make("WebKit/com.acme.editor");                                 // row 11
  f.touch("Cookies/com.acme.editor.binarycookies");                 // row 10
  f.make("HTTPStorages/com.acme.editor");                           // row 9
  f.make("Saved Application State/com.acme.editor.savedState");     // row 8
  f.make("Logs/AcmeEditor");                                        // row 7
  f.make("Preferences/com.acme.editor");                            // row 6
  f.touch("Preferences/com.acme.editor.plist");                     // row 5
  f.make("Application Support/acme editor");                        // row 4 (lower-case key)
  f.make("Caches/com.acme.editor");                                 // row 3
  f.make("Group Containers/group.com.acme.editor");                 // row 2
  f.make("Group Containers/com.acme.editor");                       // row 2, plain key first
  f.make("Containers/com.acme.editor");                             // row 1
  // A link out of the home is not admitted; one inside it is.
  std::filesystem::create_directories(f.home.outside("elsewhere/data"));
  ASSERT_EQ(::symlink(f.home.outside("elsewhere/data").c_str(), f.lib("Application Support/Acme Editor").c_str()), 0);
  f.make("real-support");
  ASSERT_EQ(::symlink(f.lib("real-support").c_str(), f.lib("Application Support/Acme_Editor").c_str()), 0);

  const std::vector<std::string> want = {
      f.lib("Containers/com.acme.editor"),
      f.lib("Group Containers/com.acme.editor"),
      f.lib("Group Containers/group.com.acme.editor"),
      f.lib("Caches/com.acme.editor"),
      f.lib("Application Support/Acme_Editor"),
      f.lib("Application Support/acme editor"),
      f.lib("Preferences/com.acme.editor.plist"),
      f.lib("Preferences/com.acme.editor"),
      f.lib("Logs/AcmeEditor"),
      f.lib("Saved Application State/com.acme.editor.savedState"),
      f.lib("HTTPStorages/com.acme.editor"),
      f.lib("Cookies/com.acme.editor.binarycookies"),
      f.lib("WebKit/com.acme.editor"),
      f.lib("Application Scripts/com.acme.editor"),
      f.lib("Metadata/com.acme.editor"),
      f.lib("Caches/Acme Editor"),
      f.lib("LaunchAgents/com.acme.editor.agent.plist"),
      f.root + "/Library/LaunchAgents/acme editor.plist",
      f.root + "/Library/LaunchDaemons/com.acme.editor.helper.plist",
      f.lib("Preferences/Acme Editor"),
  };
  EXPECT_EQ(uninstall::find_associated_files("com.acme.editor", "Acme Editor"), want);
}

// Launchd property lists match by the identifier followed by "." or "-", or
// by a whole name equal to a key; short keys and bare domain parts name nothing.
TEST(AssociatedFiles, LaunchdFilesMatchByIdentifierPrefixOrWholeName) {
  Fixture f;
  for (const char* name : {"com.foo.plist", "com.foo.agent.plist", "com.foo-helper.plist", "com.foobar.agent.plist",
                           "com.foo.app.plist", "foo.plist", "Foo Tool.plist", "org.ab.tool.plist", "abc.plist",
                           "org.abc.tool.plist", "com.other.plist"}) {
    f.touch(std::string("LaunchAgents/") + name);
  }
  f.make("Application Support/com");
  f.make("Application Support/Ab");
  f.make("Containers/com.x");
  const auto agents = [&](std::vector<std::string> names) {
    for (auto& n : names) n = f.lib("LaunchAgents/" + n);
    return names;
  };
  const struct {
    const char* id;
    const char* name;
    std::vector<std::string> want;
  } cases[] = {
      {"com.foo", "", agents({"com.foo.plist", "com.foo.agent.plist", "com.foo-helper.plist", "com.foo.app.plist"})},
      // A name matches only the whole name: FooBar's and Foo Tool's agents are not Foo's.
      {"", "Foo", agents({"foo.plist"})},
      {"", "abc", agents({"abc.plist"})},
      // Under 3 characters, or a bare domain part: never a key.
      {"", "Ab", {}},
      {"", "com", {}},
      {"com", "App", {}},
      {"io", "", {}},
      {"com.x", "", {f.lib("Containers/com.x")}},
  };
  for (auto c : cases) {
    auto got = uninstall::find_associated_files(c.id, c.name);
    std::sort(got.begin(), got.end());  // a folder's listing order
    std::sort(c.want.begin(), c.want.end());
    EXPECT_EQ(got, c.want) << c.id << " / " << c.name;
  }
}

TEST(AssociatedFiles, UsableKeys) {
  const std::pair<const char*, bool> cases[] = {
      {"Foo", true},   {"Ab", false},     {"微信", false},      {"微信群", true},   {"com", false},
      {"ORG", false},  {"net", false},    {"io", false},      {"App", false},     {"Google", false},
      {"jetbrains", false}, {"Safari", false}, {"CloudKit", false}, {"com.apple.x", false}, {"com.acme", true},
      // Apple's prefixes and every part of them, in any spelling.
      {"com.apple", false}, {"COM.Apple", false}, {"com.apple.", false}, {"apple", false}, {"org.apple", false},
      {"com.icloud", false}, {"icloud", false}, {"com.mobilenetworking", false}, {"mobilenetworking", false},
      {"\xEF\xBD\x83\xEF\xBD\x8F\xEF\xBD\x8D.apple", false},  // full-width "ｃｏｍ"
      {"COM.APPLE.relay", false},
      // Only whole labels are Apple's.
      {"com.appleseed", true}, {"com.apple-beta", true}, {"apple.com", true}, {"pineapple", true},
      // A vendor's shared folder in full-width letters, a bare domain part likewise.
      {"\xEF\xBC\xA7oogle", false}, {"\xEF\xBD\x83om", false},
      // Apple's names after a group prefix and a team identifier, in either order.
      {"group.com.apple.notes", false}, {"243LU875E5.groups.com.apple.podcasts", false}, {"group.com.apple", false},
      {"GROUPS.apple", false}, {"ABCDE12345.com.apple.x", false}, {"group.ABCDE12345.com.icloud", false},
      {"group.Notes", false}, {"ABCDE12345.Knowledge", false}, {"group.com", false},
      {"group.com.acme.shared", true}, {"ABCDE12345.com.acme", true}, {"groupware.com.apple", true},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(uninstall::is_usable_key(key), want) << key;
}

// No key is Apple's prefix, however it was made: an identifier "com.apple",
// the cut of "com.apple-beta", a name cut to "com.apple"; launchd jobs under
// "com.apple." are matched by no key. A third-party identifier below
// "com.apple." names nothing either.
TEST(AssociatedFiles, ApplesPrefixFindsNothing) {
  Fixture f;
  const std::vector<std::string> system = {
      f.lib("LaunchAgents/com.apple.photoanalysisd.plist"),
      f.lib("LaunchAgents/COM.APPLE.relayd.plist"),
      f.root + "/Library/LaunchAgents/com.apple.AirPlayUIAgent.plist",
      f.root + "/Library/LaunchDaemons/com.apple.installer.cleanup.plist",
  };
  for (const auto& p : system) write_file(p, "x");
  const std::string beta_job = f.root + "/Library/LaunchDaemons/com.apple-beta.plist";
  write_file(beta_job, "x");
  for (const char* rel : {"Containers/com.apple", "Group Containers/group.com.apple", "Preferences/com.apple",
                          "Caches/com.apple", "Application Support/com.apple", "Logs/com.apple",
                          "Group Containers/group.com.apple.notes", "Containers/group.com.apple.notes",
                          "Group Containers/243LU875E5.groups.com.apple.podcasts",
                          "Caches/243LU875E5.groups.com.apple.podcasts"}) {
    f.make(rel);
  }
  f.touch("Preferences/com.apple.plist");
  f.make("Containers/com.apple-beta");
  const struct {
    const char* id;
    const char* name;
    std::vector<std::string> want;
  } cases[] = {
      {"com.apple", "Acme Bridge", {}},
      // Its own identifier is its own; the cut "com.apple" names nothing.
      {"com.apple-beta", "Acme Bridge Beta", {f.lib("Containers/com.apple-beta"), beta_job}},
      {"com.acme.bridge-canary", "com.apple Canary", {}},
      {"com.apple.acmehelper", "Acme Helper", {}},
      {"COM.APPLE.relay", "Relay", {}},
      {"group.com.apple.notes", "Notes Helper", {}},
      {"243LU875E5.groups.com.apple.podcasts", "Podcasts Helper", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(uninstall::find_associated_files(c.id, c.name), c.want) << c.id;
}

// A web app named like a vendor takes only what its own identifier names.
TEST(AssociatedFiles, AVendorNamedApplicationTakesNoVendorFolder) {
  Fixture f;
  const std::string id = "com.google.Chrome.app.abcdef";
  quorsel::test::write_bundle(f.home.sub("Applications/Chrome Apps.localized/Google.app"),
                              {{"CFBundleIdentifier", id}, {"CFBundleName", "Google"}});
  for (const char* rel : {"Application Support/Google/Profile", "Caches/Google/x", "Logs/Google/x"}) f.make(rel);
  f.touch("LaunchAgents/com.google.keystone.agent.plist");
  f.make("Containers/" + id);
  f.touch("Preferences/" + id + ".plist");
  EXPECT_EQ(uninstall::find_associated_files(id, "Google"),
            (std::vector<std::string>{f.lib("Containers/" + id), f.lib("Preferences/" + id + ".plist")}));
}

// Every bundle of both applications folders, one folder down included, is
// another application whose name and identifier an edition may not take.
TEST(AssociatedFiles, SiblingsFoldersDownAreInstalledToo) {
  Fixture f;
  const std::string id = "com.foo.app";
  for (const std::string& rel :
       std::vector<std::string>{"Containers/" + id, "Caches/" + id, "Application Support/Foo", "Logs/Foo",
                                "Containers/com.foo.app-beta", "Application Support/Foo Beta"}) {
    f.make(rel);
  }
  f.touch("Preferences/" + id + ".plist");
  f.touch("LaunchAgents/" + id + ".agent.plist");
  f.app("Foo Beta", "com.foo.app-beta");
  const std::vector<std::string> beta_own = {f.lib("Containers/com.foo.app-beta"),
                                             f.lib("Application Support/Foo Beta")};
  for (const std::string& stable : {f.apps + "/Vendor/Foo.app", f.home.sub("Applications/Vendor/Foo.app"),
                                    f.apps + "/Vendor/Sub/Foo.app", f.home.sub("Applications/Vendor/Sub/Deep/Foo.app")}) {
    quorsel::test::write_bundle(stable, {{"CFBundleIdentifier", id}});
    EXPECT_EQ(uninstall::find_associated_files("com.foo.app-beta", "Foo Beta"), beta_own) << stable;
    std::filesystem::remove_all(stable);
  }
  // With the stable edition gone, the edition's cut identifier finds what it
  // left; the cut name "Foo" is the identifiers' vendor part and finds nothing.
  EXPECT_EQ(uninstall::find_associated_files("com.foo.app-beta", "Foo Beta"),
            (std::vector<std::string>{f.lib("Containers/com.foo.app-beta"), f.lib("Containers/com.foo.app"),
                                      f.lib("Caches/com.foo.app"), f.lib("Application Support/Foo Beta"),
                                      f.lib("Preferences/com.foo.app.plist"),
                                      f.lib("LaunchAgents/com.foo.app.agent.plist")}));
}

// An application, its beta edition and a product whose edition cut names a
// vendor folder: each finds only its own files while the others are installed.
TEST(AssociatedFiles, SiblingsAndVendorFoldersKeepTheirOwnFiles) {
  Fixture f;
  // "AcmeEditor" is the stable edition's name in another spelling.
  for (const char* name : {"Acme Editor", "AcmeEditor", "Acme Editor Beta", "Microsoft Edge", "Microsoft"}) {
    f.make(std::string("Application Support/") + name);
  }
  for (const char* id : {"com.acme.editor", "com.acme.editor-beta"}) {
    f.make(std::string("Containers/") + id);
    f.touch(std::string("Preferences/") + id + ".plist");
    f.touch(std::string("LaunchAgents/") + id + ".sync.plist");
  }
  const std::vector<std::string> stable_files = {
      f.lib("Containers/com.acme.editor"), f.lib("Application Support/Acme Editor"),
      f.lib("Application Support/AcmeEditor"), f.lib("Preferences/com.acme.editor.plist"),
      f.lib("LaunchAgents/com.acme.editor.sync.plist")};
  const std::vector<std::string> beta_files = {
      f.lib("Containers/com.acme.editor-beta"), f.lib("Application Support/Acme Editor Beta"),
      f.lib("Preferences/com.acme.editor-beta.plist"), f.lib("LaunchAgents/com.acme.editor-beta.sync.plist")};

  // Only the beta installed: it also takes what its stable edition left (derived keys name nothing installed).
  // The two agents come in listing order, after the other seven in probe order.
  f.app("Acme Editor Beta", "com.acme.editor-beta");
  auto alone = uninstall::find_associated_files("com.acme.editor-beta", "Acme Editor Beta");
  ASSERT_EQ(alone.size(), 9u);
  std::sort(alone.begin() + 7, alone.end());
  EXPECT_EQ(alone, (std::vector<std::string>{f.lib("Containers/com.acme.editor-beta"), f.lib("Containers/com.acme.editor"),
                                             f.lib("Application Support/Acme Editor Beta"),
                                             f.lib("Application Support/Acme Editor"),
                                             f.lib("Application Support/AcmeEditor"),
                                             f.lib("Preferences/com.acme.editor-beta.plist"),
                                             f.lib("Preferences/com.acme.editor.plist"),
                                             f.lib("LaunchAgents/com.acme.editor-beta.sync.plist"),
                                             f.lib("LaunchAgents/com.acme.editor.sync.plist")}));

  f.app("Acme Editor", "com.acme.editor");
  f.app("Microsoft Edge", "com.microsoft.edgemac");
  EXPECT_EQ(uninstall::find_associated_files("com.acme.editor-beta", "Acme Editor Beta"), beta_files);
  // The stable edition's own key matches the beta's agent by substring; that one is the beta's.
  EXPECT_EQ(uninstall::find_associated_files("com.acme.editor", "Acme Editor"), stable_files);
  // "Microsoft" is the vendor's shared folder, never one product's.
  EXPECT_EQ(uninstall::find_associated_files("com.microsoft.edgemac", "Microsoft Edge"),
            std::vector<std::string>{f.lib("Application Support/Microsoft Edge")});
  // The identities can be built once and passed along.
  const auto installed = uninstall::installed_app_identities();
  ASSERT_EQ(installed.size(), 3u);
  EXPECT_EQ(uninstall::find_associated_files("com.acme.editor", "Acme Editor", installed), stable_files);
}

TEST(AssociatedKeys, VendorPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"com.zephyr.edgemac", "zephyr"},
      {"com.Zephyr.Notes", "zephyr"},
      {"com.blue fin.app", "bluefin"},
      {"com.zephyr", "zephyr"},
      {"zephyr", ""},
      {"", ""},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(uninstall::vendor_part(id), want) << id;
}

// What another installed application claims of a folder: by any of its
// names, by the rest of its name after the folder's, by its identifier or
// the identifier's last label, at any depth.
TEST(AssociatedFiles, FolderClaims) {
  Fixture f;
  std::vector<uninstall::AppIdentity> installed = {
      {"/A/Kit.app", "com.zephyr.kit", "Kit", "Kit", "Zephyr Toolkit"},
      {"/A/Zephyr Tools Pro.app", "com.zephyr.toolspro", "Zephyr Tools Pro", "Zephyr Tools Pro", ""},
      {"/A/Notes.app", "com.zephyr.notes", "Notes", "Notes", ""},
      {"/A/Quill Beta.app", "com.quill.app-beta", "Quill Beta", "Quill Beta", ""},
      {"/A/Orbit Projects.app", "com.orbit.projects", "Orbit Projects", "Orbit Projects", ""},
      {"/A/Web.app", "com.web.app", "Web", "Web", ""},
      {"/A/Base.app", "com.acme", "Base", "Base", ""},
      {"/A/Own.app", "com.acme.editor", "Own", "Own", ""},  // the chosen application's other copy
  };
  const uninstall::FolderClaims claims(installed, "com.acme.editor");
  const auto claim = [&](const std::string& rel) -> std::string {
    const auto c = claims.claim_on(f.lib(rel));
    return c ? c->entry + " | " + c->app : "-";
  };
  for (const char* rel :
       {"AS/Zephyr Tools/Pro/x", "AS/Zephyr Tools/own.db", "AS/Deep/Shared/kit/x", "AS/Zephyr/Notes/x",
        "AS/Vendor/a/b/Notes/x", "AS/Quill/q.db", "AS/Holder/com.zephyr.notes.savedState", "AS/Bucket/notes",
        "AS/Orbit/Projects/x", "AS/Mine/app/x", "AS/Mine/Own/x", "AS/Ids/com.acme.editor.cache/x",
        "AS/Ids2/com.acme.other/x", "AS/zephyr_toolkit/x"}) {
    write_file(f.lib(rel), "x");
  }
  write_file(f.lib("AS/Zephyr Tools Pro"), "a file named after another application");
  EXPECT_EQ(claim("AS/Zephyr Tools"), "Pro | Zephyr Tools Pro");         // the rest of its name
  EXPECT_EQ(claim("AS/zephyr_toolkit"), " | Kit");                       // its CFBundleName, in another spelling
  EXPECT_EQ(claim("AS/Zephyr Tools Pro"), " | Zephyr Tools Pro");        // a file: judged by its own name
  EXPECT_EQ(claim("AS/Zephyr"), "Notes | Notes");                        // a name, one level down
  EXPECT_EQ(claim("AS/Deep"), "Shared/kit | Kit");                       // and two levels down
  EXPECT_EQ(claim("AS/Vendor"), "a/b/Notes | Notes");                    // at any depth
  EXPECT_EQ(claim("AS/Quill"), "-");                                     // "Quill" only begins "Quill Beta"
  EXPECT_EQ(claim("AS/Holder"), "com.zephyr.notes.savedState | Notes");  // an identifier and "."
  EXPECT_EQ(claim("AS/Bucket"), "notes | Notes");                        // the identifier's last label
  EXPECT_EQ(claim("AS/Orbit"), "Projects | Orbit Projects");
  EXPECT_EQ(claim("AS/Mine"), "-");  // "app" is no label; the other copy claims nothing
  // "com.acme" begins this application's own identifier: not a claim there, elsewhere it is.
  EXPECT_EQ(claim("AS/Ids"), "-");
  EXPECT_EQ(claim("AS/Ids2"), "com.acme.other | Base");
  EXPECT_EQ(claim("AS/Missing"), "-");
  EXPECT_FALSE(uninstall::FolderClaims({}, "x").claim_on(f.lib("AS/Zephyr")).has_value());

  // A folder whose every entry cannot be checked is claimed by none and
  // still kept: here it nests deeper than the walk goes.
  std::string deep = f.lib("AS/Nest");
  for (int k = 0; k < 300; ++k) deep += "/d";
  std::filesystem::create_directories(deep);
  const auto nest = claims.claim_on(f.lib("AS/Nest"));
  ASSERT_TRUE(nest.has_value());
  EXPECT_EQ(nest->kind, uninstall::FolderClaim::Kind::Unreadable);
  EXPECT_EQ(nest->app, "");
}

// The search keeps what another installed application claims and says so.
TEST(AssociatedFiles, ClaimedFoldersAreKeptAndTold) {
  Fixture f;
  f.app("Zephyr Tools Pro", "com.zephyr.toolspro");
  f.make("Application Support/Zephyr Tools/Pro");
  f.make("Caches/Zephyr Tools/x");
  f.make("Containers/com.zephyr.tools");
  const auto found =
      uninstall::search_associated_files("com.zephyr.tools", "Zephyr Tools", uninstall::installed_app_identities());
  EXPECT_EQ(found.paths,
            (std::vector<std::string>{f.lib("Containers/com.zephyr.tools"), f.lib("Caches/Zephyr Tools")}));
  ASSERT_EQ(found.kept.size(), 1u);
  EXPECT_EQ(found.kept[0].path, f.lib("Application Support/Zephyr Tools"));
  EXPECT_EQ(found.kept[0].claim.entry, "Pro");
  EXPECT_EQ(found.kept[0].claim.app, "Zephyr Tools Pro");
}

TEST(AssociatedFiles, AdmissionRoots) {
  Fixture f;
  const std::string home = f.home.path();
  f.make("Caches/x");
  std::filesystem::create_directories(f.home.outside("out"));
  ASSERT_EQ(::symlink(f.home.outside("out").c_str(), f.lib("Caches/away").c_str()), 0);
  std::filesystem::create_directories(f.root + "/Library/LaunchDaemons");
  const std::pair<std::string, bool> cases[] = {
      {f.lib("Caches/x"), true},
      {f.lib("Caches/away"), false},         // resolves outside every root
      {f.lib("Caches/x/../x"), false},       // a ".." component
      {f.lib("Caches/missing"), true},       // unresolvable: judged as written
      {f.root + "/Library/LaunchDaemons/a.plist", true},
      {f.root + "/Library/Other/a.plist", false},
      {"/etc/passwd", false},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(uninstall::is_allowed_associated_path(p, home), want) << p;
  EXPECT_FALSE(uninstall::is_allowed_associated_path(f.lib("Caches/x"), ""));  // an empty home admits nothing
}

}  // namespace
