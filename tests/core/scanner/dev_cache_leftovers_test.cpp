/*
 * Tests the advice on leftover installer files and the quoting of paths for a shell command. The
 * first two tests feed plain strings to the name and quoting helpers. The Installers tests lay out
 * files and application bundles through the fixture, run scan_installers with its options_ and
 * check which files are reported, in what order and with which advice. A file is advised as safe
 * to delete when a matching application is installed, and with caution otherwise.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scanner/dev_cache.hpp"
#include "tests/core/scanner/dev_cache_fixture.hpp"

namespace dc = quorsel::core::scanner::dev_cache;
using quorsel::domain::Recommend;
using quorsel::domain::ScanItem;
using quorsel::test::write_file;

namespace {

// Has to agree with the scanner's own minimum, which is inclusive: the tests place files at
// exactly this size and one byte below it.
constexpr off_t kFloor = 52'428'800;  // 50 MiB

class Installers : public quorsel::test::DevCacheTools {
 protected:
  // Keeps the scan's order, so a test can compare ranking and content in one go.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& item : dc::scan_installers(options_)) out.push_back(item.path);
    return out;
  }
};

TEST(InstallerNames, KindsAndApplicationNames) {
  // Names are given in lower case. A `.zip` needs a hint such as `setup`, `download`, `pkg` or
  // `installer` in its name, while the other accepted endings suffice alone. `foo.tar.gz` counts
  // although neither `foo.tar` nor `foo.gz` does.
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

  // The last extension goes first, then platform markers, then surrounding spaces.
  // `App-osx-mac.dmg` loses `.dmg`, `-mac` and `-osx` and leaves `App`. In `App-macos-x64.zip` the
  // marker is removed from the middle, and `-x64` stays.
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
  // Double quotes are the default. Characters that a shell may still act on inside them (`$`,
  // backtick, `"`, `\`, `!`) and control characters switch the word to single quotes, as does a
  // single quote itself. That one is written by closing the quotes, adding `\'` and reopening
  // them, so `it's` becomes `'it'\''s'`.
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
  // Eight files, four of which are reported. Left out are the one a byte too small, the one three
  // levels down, the zip without a hint and the linked one, which at 400,000,000 bytes would
  // otherwise come first.
  sparse(h("Downloads/Foo-1.2-darwin-arm64.dmg"), 60'000'000);
  sparse(h("Desktop/tools/Bar.pkg"), kFloor);           // exactly 50 MiB counts
  sparse(h("Desktop/tools/Bar-small.pkg"), kFloor - 1);
  sparse(h("Desktop/a/b/Baz.dmg"), 3 * kFloor);         // three levels down
  sparse(h("Downloads/photos.zip"), 200'000'000);
  sparse(h("Downloads/Setup_Tool.zip"), 200'000'000);
  sparse(h("Downloads/archive.tar.gz"), 300'000'000);
  sparse(elsewhere("Linked.dmg"), 400'000'000);
  link(elsewhere("Linked.dmg"), h("Downloads/Linked.dmg"));
  // Matches `Foo-1.2`, the name left once `-darwin-arm64.dmg` is removed.
  mkdirs(sys("Applications/Foo-1.2.app"));

  const auto items = dc::scan_installers(options_);
  // Asserted rather than expected, because the lines below index up to items[3]. The order is by
  // size, largest first.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].path, h("Downloads/archive.tar.gz"));
  EXPECT_EQ(items[0].size_bytes, 300'000'000u);
  EXPECT_EQ(items[0].description, "archive.tar.gz 的安装包，删除后需重新下载安装");
  EXPECT_EQ(items[0].recommend, Recommend::Caution);
  EXPECT_EQ(items[1].path, h("Downloads/Setup_Tool.zip"));
  EXPECT_EQ(items[2].path, h("Downloads/Foo-1.2-darwin-arm64.dmg"));
  EXPECT_EQ(items[2].category, "安装包");
  EXPECT_EQ(items[2].description, "Foo-1.2-darwin-arm64.dmg 已安装，安装包可安全删除");
  EXPECT_EQ(items[2].recommend, Recommend::Safe);
  EXPECT_TRUE(items[2].deletable);
  EXPECT_EQ(items[3].path, h("Desktop/tools/Bar.pkg"));
  EXPECT_EQ(items[3].size_bytes, static_cast<uint64_t>(kFloor));

  // The sizes have not changed, so the same file is still at index 2 and only its advice differs.
  std::filesystem::remove(sys("Applications/Foo-1.2.app"));
  EXPECT_EQ(dc::scan_installers(options_)[2].recommend, Recommend::Caution);
}

TEST_F(Installers, EqualSizesKeepDownloadsBeforeDesktop) {
  // The Desktop file is created first, so creation order would give the opposite result.
  sparse(h("Desktop/Zed.dmg"), kFloor);
  sparse(h("Downloads/Alpha.dmg"), kFloor);
  EXPECT_EQ(paths(), (std::vector<std::string>{h("Downloads/Alpha.dmg"), h("Desktop/Zed.dmg")}));
}

TEST_F(Installers, InstalledTestByNameAndByLikeness) {
  // Names are compared without case, and either may contain the other. An empty name is contained
  // in every string, so `.app` and `-mac.dmg` would match everything if they were not excluded.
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
    // Clears the previous case: a leftover bundle could match this installer, and a leftover
    // installer would break the count of one.
    std::filesystem::remove_all(sys("Applications"));
    std::filesystem::remove_all(h("Applications"));
    std::filesystem::remove_all(h("Downloads"));
    const std::string bundle = c.bundle;
    // substr(2) drops the `~/`, so `~/Applications/Foo.app` is created as `Applications/Foo.app`
    // below the home.
    mkdirs(bundle.starts_with("~/") ? h(bundle.substr(2)) : sys("Applications/" + bundle));
    sparse(h(std::string("Downloads/") + c.installer), kFloor);
    const auto items = dc::scan_installers(options_);
    ASSERT_EQ(items.size(), 1u) << c.installer;
    EXPECT_EQ(items[0].recommend, c.installed ? Recommend::Safe : Recommend::Caution) << c.bundle;
  }
}

}  // namespace
