#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/apps/uninstall.hpp"
#include "core/base/minisign.hpp"
#include "core/platform/mounts.hpp"
#include "tests/support/bundles.hpp"
#include "tests/support/icns.hpp"

namespace uninstall = quorsel::core::apps::uninstall;
using quorsel::test::write_bundle;
using quorsel::test::write_file;

namespace {

using Fixture = quorsel::test::AppsFixture;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(AppInventory, BundlesAreFoundInTheApplicationsFolderAndOneLevelInsideTheHomesOnly) {
  Fixture f;
  write_bundle(f.apps + "/A.app", {{"CFBundleIdentifier", "com.a"}});
  std::filesystem::create_directories(f.apps + "/Empty.app");  // a bundle folder even without a property list
  std::filesystem::create_directories(f.apps + "/Foo.APP");    // the suffix is case-sensitive
  write_bundle(f.apps + "/Utilities/Deep.app", {{"CFBundleIdentifier", "com.deep"}});
  write_file(f.apps + "/file.app", "not a folder");
  write_bundle(f.home.outside("elsewhere/Real.app"), {{"CFBundleIdentifier", "com.real"}});
  ASSERT_EQ(::symlink(f.home.outside("elsewhere/Real.app").c_str(), (f.apps + "/Linked.app").c_str()), 0);
  write_bundle(f.home.sub("Applications/Mine.app"), {});
  write_bundle(f.home.sub("Applications/Tools/T.app"), {});
  write_bundle(f.home.sub("Applications/Tools/Sub/S.app"), {});

  const auto paths = uninstall::collect_app_paths();
  ASSERT_EQ(paths.size(), 5u);
  // The applications folder's bundles come first (in listing order), then the home's.
  EXPECT_EQ(sorted({paths[0], paths[1], paths[2]}),
            sorted({f.apps + "/A.app", f.apps + "/Empty.app", f.apps + "/Linked.app"}));
  EXPECT_EQ(sorted({paths[3], paths[4]}),
            sorted({f.home.sub("Applications/Mine.app"), f.home.sub("Applications/Tools/T.app")}));

  // Bundles without an identifier have none to give.
  EXPECT_EQ(uninstall::installed_bundle_id_set(), (std::set<std::string>{"com.a", "com.real"}));

  // What an application's files are told apart from: every bundle below both
  // folders at any depth, never one inside a bundle, through a linked folder
  // right inside either folder (a suite on another volume) and no other link.
  write_bundle(f.apps + "/Vendor/Suite/V.app", {});
  write_bundle(f.apps + "/A.app/Contents/Helpers/H.app", {});
  write_bundle(f.home.outside("elsewhere/dir/X.app"), {});
  ASSERT_EQ(::symlink(f.home.outside("elsewhere/dir").c_str(), (f.apps + "/LinkDir").c_str()), 0);
  ASSERT_EQ(::symlink(f.home.outside("elsewhere/dir").c_str(), f.home.sub("Applications/Tools/LinkDir").c_str()), 0);
  auto expected = paths;
  for (const auto& p : {f.apps + "/Utilities/Deep.app", f.apps + "/Vendor/Suite/V.app",
                        f.home.sub("Applications/Tools/Sub/S.app"), f.apps + "/LinkDir/X.app"}) {
    expected.push_back(p);
  }
  EXPECT_EQ(sorted(uninstall::collect_matching_app_paths()), sorted(expected));
}

// The bundles of a volume mounted in the volumes folder: at its top, whatever
// the bytes of their names, and at any depth below its own Applications. A
// link on the volume is followed only to a folder of the volume itself:
// neither an Applications linked to "/" or to a folder elsewhere, nor a
// linked suite or bundle that leads out of the volume, counts anything
// outside it.
TEST(AppInventory, VolumeBundlesCountEveryNameAndStayOnTheirVolume) {
  Fixture f;
  const std::string volume = f.root + "/Volumes/Ext";
  const std::string out = f.home.outside("elsewhere");
  write_file(f.home.outside("mounts"), "/dev/root / ext4 rw 0 0\n/dev/sdz1 " + volume + " ext4 rw 0 0\n");
  quorsel::core::platform::set_mount_table(f.home.outside("mounts"));
  write_bundle(out + "/Outside.app", {});
  write_bundle(out + "/Suite/InOutsideSuite.app", {});
  const auto link = [](const std::string& target, const std::string& at) {
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  };
  const struct {
    const char* what;
    std::vector<std::string> bundles;      // on the volume, relative
    std::vector<std::pair<std::string, std::string>> links;  // target, at (relative to the volume)
    std::vector<std::string> counted;      // relative to the volume
  } rows[] = {
      {"names in any bytes", {"Acme Notes\xff.app", "Applications/Tools/Caf\xe9.app", "Applications/Plain.app"}, {},
       {"Acme Notes\xff.app", "Applications/Tools/Caf\xe9.app", "Applications/Plain.app"}},
      {"Applications linked to /", {"Top.app"}, {{"/", "Applications"}}, {"Top.app"}},
      {"Applications linked out of the volume", {}, {{out, "Applications"}}, {}},
      {"Applications linked within the volume", {"Store/Apps/In.app"}, {{volume + "/Store/Apps", "Applications"}},
       {"Applications/In.app"}},
      {"suites and bundles linked out of and within the volume",
       {"Applications/Own.app", "Shared/Suite/Inside.app", "Shared/Lone.app"},
       {{out + "/Suite", "Applications/Outside Suite"}, {volume + "/Shared/Suite", "Applications/Inside Suite"},
        {out + "/Outside.app", "Linked.app"}, {volume + "/Shared/Lone.app", "Lone.app"}},
       {"Applications/Own.app", "Applications/Inside Suite/Inside.app", "Lone.app"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(volume);
    std::filesystem::create_directories(volume);
    for (const auto& b : row.bundles) write_bundle(volume + "/" + b, {});
    for (const auto& [target, at] : row.links) link(target, volume + "/" + at);
    std::vector<std::string> want;
    for (const auto& c : row.counted) want.push_back(volume + "/" + c);
    EXPECT_EQ(sorted(uninstall::volume_bundles()), sorted(want));
  }

  // The walk of a volume is bounded: once its listings hold as many entries
  // as the bound, no further folder is listed.
  std::filesystem::remove_all(volume);
  for (int k = 0; k < 20; ++k) write_bundle(volume + "/Applications/d" + std::to_string(k) + "/B.app", {});
  EXPECT_EQ(uninstall::volume_bundles().size(), 20u);
  auto& limits = uninstall::volume_limits();
  const auto saved = limits;
  limits.entries = 10;
  EXPECT_EQ(uninstall::volume_bundles(), std::vector<std::string>{});
  limits = saved;
  quorsel::core::platform::set_mount_table("/proc/self/mounts");
}

// A folder that is not there is no failure: it lists nothing without a word,
// call after call. A folder that is there but cannot be opened is one, tried
// twice and logged at each attempt.
TEST(AppInventory, AMissingFolderListsNothingQuietlyAndAnUnopenableOneWarns) {
  Fixture f;
  write_bundle(f.apps + "/A.app", {{"CFBundleIdentifier", "com.a"}});
  std::filesystem::remove(f.home.sub("Applications"));
  for (int call = 0; call < 3; ++call) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(uninstall::collect_app_paths(f.apps, f.home.path()), std::vector<std::string>{f.apps + "/A.app"});
    EXPECT_EQ(uninstall::collect_app_paths(f.home.sub("NoSystemApps"), f.home.path()), std::vector<std::string>{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }

  // A link to itself cannot be opened.
  ASSERT_EQ(::symlink("Applications", f.home.sub("Applications").c_str()), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(uninstall::collect_app_paths(f.apps, f.home.path()), std::vector<std::string>{f.apps + "/A.app"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string warn = "[WARN] [apps] 直连 read_dir 仍未读到应用目录（Too many levels of symbolic links）: " +
                           f.home.sub("Applications") + "\n";
  const size_t first = err.find(warn);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find(warn, first + warn.size()), std::string::npos) << err;
}

TEST(AppInventory, RecordsAreSortedByNameInByteOrderAndEqualNamesKeepFolderOrder) {
  Fixture f;
  write_bundle(f.apps + "/adobe.app", {{"CFBundleIdentifier", "com.adobe.x"}, {"CFBundleName", "adobe"}}, true);
  write_bundle(f.apps + "/Zoom.app", {{"CFBundleIdentifier", "us.zoom.xos"}, {"CFBundleDisplayName", "Zoom"}});
  write_bundle(f.apps + "/Twin.app", {{"CFBundleIdentifier", "com.twin.first"}});
  write_bundle(f.home.sub("Applications/Twin.app"), {{"CFBundleIdentifier", "com.twin.second"}}, true);
  write_bundle(f.apps + "/NoId.app", {{"CFBundleName", "NoId"}});
  std::filesystem::create_directories(f.apps + "/NoPlist.app/Contents");
  write_file(f.apps + "/Broken.app/Contents/Info.plist", "<plist><dict><key>CFBundleIdentifier</key>");

  const auto apps = uninstall::list_installed_apps_light();
  std::vector<std::string> ids;
  for (const auto& a : apps) ids.push_back(a.bundle_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"com.twin.first", "com.twin.second", "us.zoom.xos", "com.adobe.x"}));
  for (const auto& a : apps) {
    EXPECT_EQ(a.app_size + a.data_size + a.cache_size, 0u) << a.name;
  }
}

// The inspected record of one bundle, written for the case.
uninstall::InstalledApp inspect(const std::string& bundle) {
  auto app = uninstall::inspect_app_meta(bundle, true);
  EXPECT_TRUE(app.has_value()) << bundle;
  return app.value_or(uninstall::InstalledApp{});
}

TEST(AppMeta, NamesVersionsAndTheFieldsOfTheRecord) {
  Fixture f;
  // The binary form reads like the XML one.
  for (const bool binary : {false, true}) {
    const std::string b = write_bundle(f.apps + (binary ? "/Bin.app" : "/Xml.app"),
                                       {{"CFBundleIdentifier", " com.acme.editor\n"},
                                        {"CFBundleDisplayName", "  "},
                                        {"CFBundleName", "Acme \\u00C9diteur \\U001"},
                                        {"CFBundleShortVersionString", ""},
                                        {"CFBundleVersion", "\\ud83d\\ude00 2.1"}},
                                       binary);
    const auto app = inspect(b);
    EXPECT_EQ(app.bundle_id, "com.acme.editor");
    EXPECT_EQ(app.name, "Acme Éditeur \\U001");  // blank display name skipped; a short escape stays
    EXPECT_EQ(app.version, "😀 2.1");
    EXPECT_EQ(app.path, b);
    EXPECT_EQ(app.protection, "none");
    EXPECT_TRUE(app.deletable);
    EXPECT_FALSE(app.is_pwa);
    EXPECT_EQ(app.icon, std::nullopt);
  }
  // No name keys: the file stem. No version keys: empty.
  const auto plain = inspect(write_bundle(f.apps + "/Plain Tool.app", {{"CFBundleIdentifier", "com.plain"}}));
  EXPECT_EQ(plain.name, "Plain Tool");
  EXPECT_EQ(plain.version, "");
  // Not valid UTF-8 and nameless: the fixed text; the path is made valid.
  const std::string odd = write_bundle(f.apps + "/Odd\xff.app", {{"CFBundleIdentifier", "com.odd"}});
  const auto nameless = inspect(odd);
  EXPECT_EQ(nameless.name, "未知应用");
  EXPECT_EQ(nameless.path, f.apps + "/Odd\xEF\xBF\xBD.app");

  EXPECT_EQ(uninstall::inspect_app_meta(write_bundle(f.apps + "/NoId.app", {{"CFBundleName", "x"}}), true),
            std::nullopt);
  EXPECT_EQ(uninstall::inspect_app_meta(f.apps + "/Missing.app", true), std::nullopt);
  EXPECT_EQ(uninstall::inspect_app_meta("/System/Applications/Calculator.app", true), std::nullopt);
}

TEST(AppMeta, EveryProtectionRow) {
  Fixture f;
  struct Case {
    const char* bundle;
    const char* id;
    const char* name;
    const char* protection;
    bool deletable;
    const char* reason;
    bool searched;  // the bundle ships an uninstaller; true when the record should report it
  };
  const Case cases[] = {
      {"Browser.app", "com.example.browser", "safari", "critical", false, "protection_critical", false},
      {"Safari Technology Preview.app", "com.example.stp", "Safari Technology Preview", "none", true, "", true},
      {"Finder.app", "com.apple.finder", "Finder", "critical", false, "protection_critical", false},
      {"Falcon.app", "com.crowdstrike.falcon", "Falcon", "official", false,
       "protection_official_uninstaller:CrowdStrike", true},
      {"Vault.app", "com.1password.vault", "Vault", "data", true, "", true},
      {"Editor.app", "com.acme.editor", "Editor", "none", true, "", true},
  };
  for (const Case& c : cases) {
    const std::string b =
        write_bundle(f.apps + "/" + c.bundle, {{"CFBundleIdentifier", c.id}, {"CFBundleName", c.name}});
    std::filesystem::create_directories(b + "/Contents/Helpers/Uninstaller.app");
    const auto app = inspect(b);
    EXPECT_EQ(app.protection, c.protection) << c.bundle;
    EXPECT_EQ(app.deletable, c.deletable) << c.bundle;
    EXPECT_EQ(app.undeletable_reason, c.reason) << c.bundle;
    EXPECT_EQ(app.has_official_uninstaller, c.searched) << c.bundle;
  }
}

TEST(AppMeta, WebAppKinds) {
  Fixture f;
  const std::string home_apps = f.home.sub("Applications");
  struct Case {
    std::string bundle;
    quorsel::test::PlistKeys keys;
    const char* kind;  // "" for no web app
  };
  const Case cases[] = {
      {f.apps + "/Docs.app", {{"CFBundleIdentifier", "com.google.Chrome.app.abcdef"}}, "chrome"},
      {f.apps + "/Exact.app", {{"CFBundleIdentifier", "com.apple.Safari.WebApp."}}, "safari"},
      {f.apps + "/Case.app", {{"CFBundleIdentifier", "com.google.chrome.app.abcdef"}}, ""},
      {home_apps + "/Chrome Apps.localized/Sheet.app", {{"CFBundleIdentifier", "org.unrelated"}}, "chrome"},
      {home_apps + "/Web Apps.localized/Site.app", {{"CFBundleIdentifier", "org.site"}}, "safari"},
      {home_apps + "/Edge Apps.localized/Mail.app",
       {{"CFBundleIdentifier", "org.mail"},
        {"CFBundleExecutable", "app_mode_loader"},
        {"CrBundleIdentifier", "com.microsoft.edgemac"}},
       "edge"},
      {home_apps + "/Brave Browser Apps.localized/Notes.app",
       {{"CFBundleIdentifier", "org.notes"}, {"CrAppModeShortcutID", "xyz"}, {"CrBundleIdentifier", "com.Brave.Browser"}},
       "brave"},
      {home_apps + "/Shortcuts Apps.localized/Plain.app",
       {{"CFBundleIdentifier", "org.plain"}, {"CFBundleExecutable", "app_mode_loader"}},
       "chromium"},
      {home_apps + "/Other Apps.localized/Tool.app",
       {{"CFBundleIdentifier", "org.tool"}, {"CFBundleExecutable", "tool"}, {"CrBundleIdentifier", "com.google.Chrome"}},
       ""},
      // Not in a ".localized" folder: no shortcut whatever its keys say.
      {f.apps + "/Loose.app", {{"CFBundleIdentifier", "org.loose"}, {"CrAppModeShortcutID", "xyz"}}, ""},
  };
  for (const Case& c : cases) {
    const auto app = inspect(write_bundle(c.bundle, c.keys));
    EXPECT_EQ(app.pwa_kind, c.kind) << c.bundle;
    EXPECT_EQ(app.is_pwa, std::string(c.kind) != "") << c.bundle;
  }
}

// The colour of the icon in a record, or 1 when it has none.
uint32_t icon_colour(const uninstall::InstalledApp& app) {
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  if (!app.icon) return 1;
  EXPECT_EQ(app.icon->rfind(kPrefix, 0), 0u);
  const auto png = quorsel::core::base::minisign::decode_base64(std::string_view(*app.icon).substr(kPrefix.size()));
  EXPECT_TRUE(png.ok());
  const auto image = quorsel::test::decode_image(png.value());
  EXPECT_TRUE(image.has_value());
  if (!image) return 0;
  EXPECT_EQ(image->width, 128);
  return image->centre_rgb;
}

TEST(AppMeta, TheIconFileByKeyByKeyWithIcnsAndByListingRank) {
  Fixture f;
  const std::string red = quorsel::test::make_icns({{64, 0xFF0000}, {256, 0xFF0000}});
  const std::string blue = quorsel::test::make_icns({{32, 0x0000FF}, {512, 0x0000FF}});
  struct Case {
    const char* bundle;
    const char* icon_key;  // nullptr: no key
    std::vector<std::pair<const char*, const std::string*>> resources;
    uint32_t want;  // 1: no icon
  };
  const Case cases[] = {
      {"Key.app", "AppIcon", {{"Other.icns", &red}, {"AppIcon.icns", &blue}}, 0x0000FF},
      {"KeyExact.app", "Custom.icns", {{"Custom.icns", &red}, {"AppIcon.icns", &blue}}, 0xFF0000},
      {"KeyMissing.app", "Gone", {{"Zeta.icns", &red}}, 0xFF0000},
      {"Rank.app", nullptr, {{"Other.icns", &red}, {"appicon-dark.icns", &blue}}, 0x0000FF},
      {"Rank2.app", nullptr, {{"App.icns", &blue}, {"Zed.icns", &red}}, 0x0000FF},
      {"Upper.app", nullptr, {{"ICON.ICNS", &red}}, 1},
      // A key that would lead out of Resources is ignored: the listing decides.
      {"Escape.app", "../../../Outside.icns", {{"Inside.icns", &red}}, 0xFF0000},
      {"Junk.app", "AppIcon", {{"AppIcon.icns", nullptr}}, 1},
  };
  write_file(f.apps + "/Outside.icns", blue);
  for (const Case& c : cases) {
    quorsel::test::PlistKeys keys{{"CFBundleIdentifier", std::string("com.icon.") + c.bundle}};
    if (c.icon_key) keys.emplace_back("CFBundleIconFile", c.icon_key);
    const std::string b = write_bundle(f.apps + "/" + c.bundle, keys);
    for (const auto& [name, content] : c.resources) {
      write_file(b + "/Contents/Resources/" + name, content ? *content : std::string("garbage bytes"));
    }
    EXPECT_EQ(icon_colour(inspect(b)), c.want) << c.bundle;
  }
  // Without the icon asked for, nothing is converted.
  EXPECT_EQ(uninstall::inspect_app_meta(f.apps + "/Key.app", false)->icon, std::nullopt);
}

TEST(AppMeta, UnicodeEscapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"\\U0041\\u00e9", "Aé"},
      {"\\ud83d\\ude00!", "😀!"},
      {"x\\u00G1", "x\\u00G1"},          // not hexadecimal
      {"end\\u004", "end\\u004"},        // three digits only
      {"\\ud83d alone", "\\ud83d alone"},  // a lone first half
      {"\\ude00", "\\ude00"},            // a lone second half
      {"\\ud83d\\u0041", "\\ud83dA"},    // a first half followed by no second half
      {"中\\u6587", "中文"},
      {"\\\\u0041", "\\A"},
      {"plain", "plain"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(uninstall::decode_unicode_escapes(in), want) << in;
}

TEST(AppInstalledTest, NamesAgainstTheInstalledSet) {
  uninstall::InstalledNames names;
  for (const char* n : {"Foo.app", "VisualStudioCode.app", "Utilities"}) names.insert(n);
  const std::pair<const char*, bool> cases[] = {
      {"com.example.Foo", false},  // no hit, "Foo" not in the set, no substring, no prefix
      {"Foo", true},               // foo.app contains foo
      {"Visual Studio Code", true},  // visualstudiocode begins visualstudiocodeapp
      {"com.acme.Utilities", true},  // the last part is in the set
      {"FOO.APP", true},             // lower-cased
      {"utilities-helper", true},    // contains "utilities"
      {"Other", false},
      {"", true},  // every entry contains the empty text
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(uninstall::is_app_installed(name, names), want) << name;
  EXPECT_FALSE(uninstall::is_app_installed("", uninstall::InstalledNames{}));
  EXPECT_FALSE(uninstall::is_app_installed("Foo", uninstall::InstalledNames{}));

  // Full Unicode lower-casing and the letters-and-numerals filter.
  uninstall::InstalledNames unicode;
  unicode.insert("Ünïcode Tool.app");
  EXPECT_TRUE(uninstall::is_app_installed("ÜNÏCODE-TOOL", unicode));
  EXPECT_FALSE(uninstall::is_app_installed("ünïcode_tool2", unicode));
}

TEST(AppInstalledTest, TheNameSetHoldsEveryEntryOfBothFoldersAndOneLevelDown) {
  Fixture f;
  write_bundle(f.apps + "/A.app", {});
  write_file(f.apps + "/.DS_Store", "");
  std::filesystem::create_directories(f.apps + "/Utilities/Deep.app");
  write_bundle(f.home.sub("Applications/Tools/T.app"), {});
  write_file(f.home.sub("Applications/Tools/readme.txt"), "");
  const auto names = uninstall::collect_installed_app_names();
  EXPECT_EQ(names.names(), (std::set<std::string, std::less<>>{"A.app", ".DS_Store", "Utilities", "Tools", "T.app",
                                                               "readme.txt"}));
}

}  // namespace
