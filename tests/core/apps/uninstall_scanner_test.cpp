/*
 * Checks which paths the uninstall scan offers and under which category, recommendation, lock and
 * size. Apart from the size text check, the tests build a temporary applications folder and home
 * Library, fill them with bundles and files, scan, and look the items up by path. Leftovers are
 * judged against the set of installed applications and are not looked for while that set is empty,
 * so a test that expects some must first install something. scan_app_leftovers is run alone for
 * the orphan rules. UninstallScanner::scan is run for the full list, which adds installed bundles,
 * the trash and downloads, sorts by size and registers what may be removed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/apps/uninstall.hpp"
#include "core/base/process.hpp"
#include "core/safety/provenance.hpp"
#include "tests/support/bundles.hpp"

namespace uninstall = quorsel::core::apps::uninstall;
using quorsel::domain::Recommend;
using quorsel::domain::ScanItem;
using quorsel::test::write_bundle;
using quorsel::test::write_file;

namespace {

using Fixture = quorsel::test::AppsFixture;

// The items by path.
std::map<std::string, ScanItem> by_path(const std::vector<ScanItem>& items) {
  // emplace keeps the first item of a path and drops later ones, so a path listed twice makes the
  // map smaller than the vector.
  std::map<std::string, ScanItem> out;
  for (const auto& it : items) out.emplace(it.path, it);
  return out;
}

TEST(AppsScanner, SizeTextsUseBinaryUnits) {
  // The unit is chosen before rounding: 1048575 is one byte short of the M step, so it stays in K,
  // and 1023.999 rounds to 1024.0K. G is the largest unit, so 5368709120 * 1024 bytes print as
  // 5120.0G.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0B"},           {1023, "1023B"},          {1024, "1.0K"},          {1536, "1.5K"},
      {1048575, "1024.0K"}, {1048576, "1.0M"},       {1073741823, "1024.0M"}, {1073741824, "1.0G"},
      {5368709120ULL * 1024, "5120.0G"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(uninstall::format_size_local(n), want) << n;
}

TEST(AppLeftovers, OnlyOrphansOfTheLibraryWithTheirRows) {
  Fixture f;
  f.app("Editor", "com.acme.editor");
  // Given no keys at all, so only the bundle's file name tells what it is. The JetBrains folder
  // below must stay off the list.
  write_bundle(f.apps + "/PyCharm.app", {});
  // Counts as installed although it is a plain program and no bundle. The Homebrew folder below
  // must stay off the list.
  write_file(f.root + "/opt/homebrew/bin/brew", "#!/bin/sh\n");

  // Application Support
  for (const char* name : {"com.apple.Safari", "Apple", "CloudKit", ".hidden", "xcode", "Editor", "Homebrew",
                           "JetBrains", "FamilyCircle", "OldTool"}) {
    // All of these are empty folders, and of them only OldTool is expected as a leftover.
    std::filesystem::create_directories(f.lib(std::string("Application Support/") + name));
  }
  // Differs from com.apple.Safari above in the capital A, and that is enough: this one is expected
  // in the list, the other is not.
  write_file(f.lib("Application Support/com.Apple.Foo/data"), std::string(5000, 'a'));
  // Google is judged by its sub-folders and never offered whole: Chrome has data and no installed
  // application, while Editor below carries the name of an installed one.
  write_file(f.lib("Application Support/Google/Chrome/data"), std::string(5000, 'g'));
  std::filesystem::create_directories(f.lib("Application Support/Google/Empty"));
  write_file(f.lib("Application Support/Google/Editor/data"), "e");
  // A fifo is neither a file nor a folder. A plain open for reading would block here, as nothing
  // ever writes to it.
  ASSERT_EQ(::mkfifo(f.lib("Application Support/Pipe").c_str(), 0600), 0);
  // Named after the installed application's identifier: its own, not a leftover.
  write_file(f.lib("Application Support/com.acme.editor/data"), "x");
  // The installed identifier with one more part, .helper, still belongs to the installed
  // application.
  write_file(f.lib("Caches/com.acme.editor.helper/c"), "c");
  // Caches
  write_file(f.lib("Caches/Google/Chrome/c"), std::string(3000, 'c'));
  write_file(f.lib("Caches/com.old.tool/c"), "c");
  std::filesystem::create_directories(f.lib("Caches/FamilyCircle"));
  // Preferences
  for (const char* name : {"com.gone.Writer.plist", "com.gone.KeychainSync.plist",
                           "com.github.git-credential-manager.plist", "com.apple.finder.plist", "familycircle.plist",
                           "notes.txt", "com.acme.editor.plist"}) {
    // Ten bytes each, which the size check further down relies on. notes.txt is no plist and must
    // be passed over.
    write_file(f.lib(std::string("Preferences/") + name), "0123456789");
  }

  std::vector<ScanItem> items;
  uninstall::scan_app_leftovers(items);
  const auto got = by_path(items);
  // Equal counts show that no path was listed twice.
  ASSERT_EQ(got.size(), items.size());

  struct Want {
    std::string path;
    const char* category;
    Recommend recommend;
    std::string description;
  };
  // The folder decides category and recommendation: Advanced in Application Support, CacheOnly in
  // Caches, Safe in Preferences. KeychainSync is raised to Caution with a text about credentials,
  // while the git-credential-manager file stays Safe with a text of its own, although its name
  // speaks of credentials too.
  const std::vector<Want> want = {
      {f.lib("Application Support/com.Apple.Foo"), "App残留", Recommend::Advanced,
       "com.Apple.Foo 的残留数据（App 可能已卸载）"},
      {f.lib("Application Support/OldTool"), "App残留", Recommend::Advanced, "OldTool 的残留数据（App 可能已卸载）"},
      {f.lib("Application Support/Google/Chrome"), "App残留", Recommend::Advanced,
       "Google 中 Chrome 的残留数据（App 可能已卸载）"},
      {f.lib("Application Support/Pipe"), "App残留", Recommend::Advanced, "Pipe 的残留数据（App 可能已卸载）"},
      {f.lib("Caches/Google/Chrome"), "App残留缓存", Recommend::CacheOnly,
       "Google 中 Chrome 的残留数据（App 可能已卸载）"},
      {f.lib("Caches/com.old.tool"), "App残留缓存", Recommend::CacheOnly,
       "com.old.tool 的残留缓存，删除后无影响（App 可能已卸载）"},
      {f.lib("Preferences/com.gone.Writer.plist"), "App残留配置", Recommend::Safe,
       "com.gone.Writer.plist 的偏好设置文件，可安全删除"},
      {f.lib("Preferences/com.gone.KeychainSync.plist"), "App残留配置", Recommend::Caution,
       "com.gone.KeychainSync.plist 可能包含凭证相关偏好设置，删除后对应应用的登录/授权信息可能需要重新配置"},
      {f.lib("Preferences/com.github.git-credential-manager.plist"), "App残留配置", Recommend::Safe,
       "GCM 偏好设置文件，不包含密码，删除后 GCM 配置恢复默认，不影响 Git 凭证"},
  };
  for (const auto& w : want) {
    const auto it = got.find(w.path);
    // Must stop the test, since the lines below dereference the iterator.
    ASSERT_NE(it, got.end()) << w.path;
    EXPECT_EQ(it->second.category, w.category) << w.path;
    EXPECT_EQ(it->second.recommend, w.recommend) << w.path;
    EXPECT_EQ(it->second.description, w.description) << w.path;
    // A leftover starts out unselected and stands for its own path alone, so it has no batch.
    EXPECT_FALSE(it->second.selected);
    EXPECT_TRUE(it->second.batch_paths.empty());
  }
  // All nine wanted paths were found above, so an equal count rules out any other item. This is
  // what proves that the ignored names, such as CloudKit, .hidden and notes.txt, were left out.
  EXPECT_EQ(got.size(), want.size());

  // A top-level entry of 0 bytes is listed; a vendor's empty sub-folder is not.
  EXPECT_EQ(got.at(f.lib("Application Support/OldTool")).size_bytes, 0u);
  // A lower bound is enough for a folder, while a single plist must count exactly its ten bytes.
  EXPECT_GE(got.at(f.lib("Application Support/Google/Chrome")).size_bytes, 5000u);
  EXPECT_EQ(got.at(f.lib("Preferences/com.gone.Writer.plist")).size_bytes, 10u);
  // What cannot be read stays listed, locked with its reason.
  const auto& pipe = got.at(f.lib("Application Support/Pipe"));
  EXPECT_FALSE(pipe.deletable);
  EXPECT_EQ(pipe.undeletable_reason, uninstall::kInaccessibleReason);
  EXPECT_TRUE(got.at(f.lib("Application Support/OldTool")).deletable);

  // The passes come in their order: Application Support, Caches, Preferences.
  const auto pass_of = [&](const ScanItem& it) {
    return it.path.find("/Application Support/") != std::string::npos ? 0
           : it.path.find("/Caches/") != std::string::npos            ? 1
                                                                       : 2;
  };
  // Items of one pass compare as equal, so the order within a pass is left open.
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end(),
                             [&](const ScanItem& a, const ScanItem& b) { return pass_of(a) < pass_of(b); }));
}

TEST(AppLeftovers, NothingIsALeftoverWhenNoApplicationIsInstalled) {
  Fixture f;
  write_file(f.lib("Application Support/OldTool/x"), "x");
  write_file(f.lib("Preferences/com.gone.Writer.plist"), "x");
  std::vector<ScanItem> items;
  uninstall::scan_app_leftovers(items);
  // With nothing known as installed every folder would look orphaned, so the answer must be an
  // empty list and not both entries.
  EXPECT_TRUE(items.empty());
  // The brew program alone makes the set non-empty.
  write_file(f.root + "/usr/local/bin/brew", "#!/bin/sh\n");
  // The vector is still empty at this point, so the two items counted next are OldTool and the
  // Writer preferences.
  uninstall::scan_app_leftovers(items);
  EXPECT_EQ(items.size(), 2u);
}

// A bundle one folder down in the applications folder is installed: its
// folders, by name or identifier, are not leftovers.
TEST(AppLeftovers, BundlesOneFolderDownAreInstalled) {
  Fixture f;
  // Fills the installed set on its own. If the nested bundle were missed, its folders would then
  // show up as leftovers instead of the list being empty.
  f.app("Keeper", "com.keeper");
  // The three names differ on purpose: the folder Zeta can match only through the file name,
  // Qwerty through CFBundleName, and io.zeta.studio through the identifier.
  write_bundle(f.apps + "/Vendor/Zeta.app", {{"CFBundleIdentifier", "io.zeta.studio"}, {"CFBundleName", "Qwerty"}});
  for (const char* rel : {"Application Support/Qwerty/x", "Application Support/Zeta/x", "Caches/io.zeta.studio/x",
                          "Preferences/io.zeta.studio.plist", "Application Support/Orphan/x"}) {
    write_file(f.lib(rel), "x");
  }
  std::vector<ScanItem> items;
  uninstall::scan_app_leftovers(items);
  // Orphan has to be there: it proves that leftovers were looked for at all.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, f.lib("Application Support/Orphan"));
}

// An installed application's every name counts, CFBundleName included, and a
// folder that holds its folder, down to two levels, is no leftover.
TEST(AppLeftovers, EveryNameAndEveryClaimedFolderIsInstalled) {
  Fixture f;
  // Quasar Notebook appears only in CFBundleName, as the file name and the display name are both
  // Zed.
  write_bundle(
      f.apps + "/Zed.app",
      {{"CFBundleIdentifier", "io.zed.editor"}, {"CFBundleName", "Quasar Notebook"}, {"CFBundleDisplayName", "Zed"}});
  // Workbench holds the application's folder one level down and Shared Stuff two levels down,
  // where editor equals the last part of io.zed.editor. Neither outer folder may be offered, since
  // removing it would take the inner one along.
  for (const char* rel : {"Application Support/Quasar Notebook/x", "Application Support/Workbench/Zed/x",
                          "Caches/Shared Stuff/v1/editor/x", "Application Support/Orphan/x"}) {
    write_file(f.lib(rel), "x");
  }
  std::vector<ScanItem> items;
  uninstall::scan_app_leftovers(items);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, f.lib("Application Support/Orphan"));
}

// A vendor's folder is no leftover while an application whose identifier has
// that vendor part stays installed, however the folder is spelt: letters
// without a decomposition, another script, accents, spaces. Once no
// application of the vendor is installed, it is one.
TEST(AppLeftovers, AVendorsFolderInAnySpellingIsNoLeftoverWhileAMemberStaysInstalled) {
  struct Case {
    std::string folder, id;
  };
  // The middle part of each identifier is the folder's name in plain lower-case Latin letters:
  // Weißfeld gives weissfeld, Nimbus Labs gives nimbuslabs, and Cyrillic, Greek and full-width
  // letters become their Latin counterparts. Some literals are split in two because a hex escape
  // takes in every hex digit after it: without the split, the c of cka, the f of feld and the a of
  // al would become part of the byte before them.
  const Case cases[] = {
      {"\xD0\xA1\xD0\xB5\xD0\xB2\xD0\xB5\xD1\x80\xD1\x81\xD0\xBE\xD1\x84\xD1\x82", "com.seversoft.ledger"},  // Северсофт
      {"\xC3\x86r\xC3\xB8", "com.aero.player"},                                                                // Ærø
      {"\xC5\x81\xC4\x85" "cka", "com.lacka.sync"},                                                           // Łącka
      {"\xC3\x98stergaard", "com.ostergaard.atlas"},                                                          // Østergaard
      {"Wei\xC3\x9F" "feld", "com.weissfeld.writer"},                                                         // Weißfeld
      {"\xCE\x9B\xCF\x8D\xCF\x81\xCE\xB1", "com.lyra.canvas"},                                                // Λύρα
      {"\xEF\xBC\xB4\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x8C\xEF\xBD\x99", "com.tally.beam"},                     // Ｔａｌｌｙ
      {"Se\xC3\xB1" "al", "com.senal.messenger"},
      {"Nimbus Labs", "com.nimbuslabs.relay"},
  };
  for (const Case& c : cases) {
    // A new tree for each case, so that one vendor's folders cannot turn up in the next case.
    Fixture f;
    f.app("Keeper", "com.keeper.keeper");  // installed throughout, so leftovers are looked for
    const std::string member = f.app("Member", c.id);
    // The inner names, Updater and updater.cache, match nothing of the member, so only the vendor
    // folder's own name can tie it to the identifier.
    for (const std::string& rel : {"Application Support/" + c.folder + "/Updater/state",
                                   "Caches/" + c.folder + "/updater.cache", std::string("Application Support/Gone/g")}) {
      write_file(f.lib(rel), "x");
    }
    // Scans the disk anew on each call, so the same question can be asked before and after the
    // member is removed. The set leaves the order of the items out of the comparison.
    const auto offered = [] {
      std::vector<ScanItem> items;
      uninstall::scan_app_leftovers(items);
      std::set<std::string> paths;
      for (const auto& it : items) paths.insert(it.path);
      return paths;
    };
    EXPECT_EQ(offered(), std::set<std::string>{f.lib("Application Support/Gone")}) << c.folder;

    // Keeper remains, so the installed set is not empty and the vendor's two folders must now join
    // Gone in the list.
    std::filesystem::remove_all(member);
    EXPECT_EQ(offered(), (std::set<std::string>{f.lib("Application Support/Gone"),
                                                f.lib("Application Support/" + c.folder), f.lib("Caches/" + c.folder)}))
        << c.folder;
  }
}

TEST(AppLeftovers, AccessControlIsAskedInProcessNotOfAChildPerLeftover) {
  Fixture f;
  f.app("Editor", "com.acme.editor");
  for (int i = 0; i < 5; ++i) write_file(f.lib("Application Support/Old" + std::to_string(i) + "/x"), "x");
  // Were ls asked, it would log the call and list a deny entry.
  const std::string log = f.home.outside("ls.log");
  // From here on a call for /bin/ls would start the fake program, which takes its log path and its
  // answer from the two variables below.
  quorsel::core::base::process::set_tool("/bin/ls", std::string(QUORSEL_FAKES_BIN) + "/ls");
  setenv("FAKE_LOG", log.c_str(), 1);
  setenv("FAKE_LS_OUTPUT", "drwxr-xr-x+ 3 a staff 96 Jan  1 00:00 x\n 0: group:everyone deny delete\n", 1);
  std::vector<ScanItem> items;
  uninstall::scan_app_leftovers(items);
  ASSERT_EQ(items.size(), 5u);
  // The deny entry in the fake answer would speak against deletion, so a deletable item shows that
  // the answer was not used. The missing log then shows that the program was never started.
  for (const auto& it : items) EXPECT_TRUE(it.deletable) << it.path;
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(AppsScanner, ItemsOfApplicationsTrashDownloadsAndLeftovers) {
  Fixture f;
  const std::string editor = f.app("Editor", "com.acme.editor");
  write_file(editor + "/Contents/MacOS/editor", std::string(40000, 'e'));
  write_file(f.lib("Application Support/Editor/data"), std::string(20000, 'd'));
  write_file(f.lib("Preferences/com.acme.editor.plist"), "p");
  write_file(f.lib("Caches/com.acme.editor/c"), std::string(12000, 'c'));
  // Spelt in lower case, and with an identifier that is not the system application's, so the name
  // alone must trigger the lock.
  const std::string browser = f.app("safari", "com.example.browser");
  write_file(f.lib("Caches/safari/c"), std::string(7000, 'c'));
  const std::string falcon = f.app("Falcon", "com.crowdstrike.falcon");
  const std::string vault = f.app("Vault", "com.1password.vault");
  // Tied to Vault by the identifier, which is the name of the container folder.
  write_file(f.lib("Containers/com.1password.vault/x"), "x");
  const std::string bare = f.app("Bare", "com.bare.tool");
  // Belongs to no application here, so it must come out of the leftover pass that runs within the
  // full scan.
  std::filesystem::create_directories(f.lib("Application Support/Empty Thing"));
  write_bundle(f.apps + "/Nameless.app", {{"CFBundleName", "Nameless"}});  // no identifier: no item
  // Trash: an installed name is not listed, a file is ignored.
  write_file(f.home.sub(".Trash/Gone.app.app/Contents/x"), std::string(9000, 't'));
  write_file(f.home.sub(".Trash/Editor.app/Contents/x"), "x");
  write_file(f.home.sub(".Trash/File.app"), "not a folder");
  // Downloads: installed name Safe, unknown Caution.
  write_file(f.home.sub("Downloads/Editor.app/Contents/x"), "x");
  write_file(f.home.sub("Downloads/New.app/Contents/x"), "x");
  // A link to a bundle elsewhere is never measured or offered.
  ASSERT_EQ(::symlink(bare.c_str(), f.home.sub("Downloads/Linked.app").c_str()), 0);

  const auto result = uninstall::UninstallScanner{}.scan();
  const auto got = by_path(result.items);
  uint64_t total = 0;
  for (const auto& it : result.items) total += it.size_bytes;
  // The total covers the locked items as well as the removable ones.
  EXPECT_EQ(result.total_bytes, total);
  EXPECT_TRUE(std::is_sorted(result.items.begin(), result.items.end(),
                             [](const ScanItem& a, const ScanItem& b) { return a.size_bytes > b.size_bytes; }));

  const auto& uninstall_item = got.at(editor);
  EXPECT_EQ(uninstall_item.category, "Editor (卸载)");
  EXPECT_EQ(uninstall_item.recommend, Recommend::Caution);
  // Only the bundle is in the batch: uninstalling leaves data and cache to the two separate items
  // below.
  EXPECT_EQ(uninstall_item.batch_paths, std::vector<std::string>{editor});
  // The size text is formatted from the item itself, so the check holds whatever the bundle
  // measures.
  EXPECT_EQ(uninstall_item.description,
            "卸载 Editor 应用本体（" + uninstall::format_size_local(uninstall_item.size_bytes) + "），关联数据不会被删除");
  const auto& data = got.at(f.lib("Application Support/Editor"));
  EXPECT_EQ(data.category, "Editor 数据");
  EXPECT_EQ(data.recommend, Recommend::Advanced);
  // One item covers both entries. It goes by the path of the first, Application Support, and the 2
  // in its description is the length of this batch.
  EXPECT_EQ(data.batch_paths,
            (std::vector<std::string>{f.lib("Application Support/Editor"), f.lib("Preferences/com.acme.editor.plist")}));
  EXPECT_EQ(data.description, "Editor 的应用数据与配置（2 项），删除后可能需要重新登录或配置");
  const auto& cache = got.at(f.lib("Caches/com.acme.editor"));
  EXPECT_EQ(cache.category, "Editor 缓存");
  EXPECT_EQ(cache.recommend, Recommend::CacheOnly);
  EXPECT_EQ(cache.description, "Editor 的缓存/日志，删除后不影响使用，应用会自动重建");

  // A system application's name, any case: one locked item of everything.
  const auto& locked = got.at(browser);
  EXPECT_FALSE(locked.deletable);
  EXPECT_EQ(locked.undeletable_reason, "protection_critical");
  EXPECT_EQ(locked.category, "safari");
  EXPECT_EQ(locked.recommend, Recommend::Advanced);
  // A system name is never a key, not even the application's own: its folder counts to nobody.
  EXPECT_EQ(got.count(f.lib("Caches/safari")), 0u);
  // The bundle itself is small, so a size below 7000 shows that the 7000 bytes in Caches/safari
  // were not added.
  EXPECT_LT(locked.size_bytes, 7000u);
  // rfind from position 0 tests for a prefix, which leaves the size that follows open.
  EXPECT_EQ(locked.description.rfind("系统关键应用 | 应用大小 ", 0), 0u);

  const auto& agent = got.at(falcon);
  EXPECT_FALSE(agent.deletable);
  // The vendor's name follows the colon, so the reason also tells whose uninstaller is meant.
  EXPECT_EQ(agent.undeletable_reason, "protection_official_uninstaller:CrowdStrike");
  EXPECT_EQ(agent.description.rfind("CrowdStrike 安全代理 | 应用大小 ", 0), 0u);

  // Vault's data gets a stronger warning, to make a backup first, than the one given for Editor's
  // data.
  EXPECT_EQ(got.at(f.lib("Containers/com.1password.vault")).description,
            "Vault 的应用数据（含聊天记录/配置等），删除前请务必备份");
  EXPECT_TRUE(got.count(vault));
  // No associated files: the uninstall item alone.
  EXPECT_EQ(got.at(bare).category, "Bare (卸载)");
  for (const auto& it : result.items) {
    // The category may start with the name only in the uninstall item. A data or cache item for
    // Bare would also start with it and fail here.
    EXPECT_EQ(it.category.find("Bare "), it.category == "Bare (卸载)" ? 0u : std::string::npos);
    EXPECT_EQ(it.category.find("Nameless"), std::string::npos);
  }

  const auto& trashed = got.at(f.home.sub(".Trash/Gone.app.app"));
  // Both .app endings are taken off for the category, while the description keeps the full file
  // name.
  EXPECT_EQ(trashed.category, "废纸篓残留-Gone");
  EXPECT_EQ(trashed.description, "废纸篓中的 Gone.app.app 残留，可安全清理释放空间");
  EXPECT_EQ(trashed.recommend, Recommend::Safe);
  EXPECT_EQ(got.count(f.home.sub(".Trash/Editor.app")), 0u);
  EXPECT_EQ(got.count(f.home.sub(".Trash/File.app")), 0u);
  const auto& known = got.at(f.home.sub("Downloads/Editor.app"));
  EXPECT_EQ(known.category, "下载残留-Editor");
  EXPECT_EQ(known.recommend, Recommend::Safe);
  EXPECT_EQ(known.description, "Downloads 中的 Editor.app，同名应用已安装，可安全清理");
  const auto& unknown = got.at(f.home.sub("Downloads/New.app"));
  EXPECT_EQ(unknown.recommend, Recommend::Caution);
  EXPECT_EQ(unknown.description, "Downloads 中的 New.app，未检测到同名已安装应用，请确认后再删除");
  EXPECT_EQ(got.at(f.lib("Application Support/Empty Thing")).category, "App残留");

  // What the scan offered for removal is vouched for, and nothing above it.
  const auto roots = quorsel::core::safety::provenance::registered_roots();
  const auto registered = [&](const std::string& p) { return std::count(roots.begin(), roots.end(), p) > 0; };
  // The preferences file has no item of its own, only a place in Editor's batch, yet it must be
  // registered like the others.
  for (const auto& p : {editor, f.lib("Application Support/Editor"), f.lib("Preferences/com.acme.editor.plist"),
                        f.home.sub(".Trash/Gone.app.app"), f.home.sub("Downloads/New.app"),
                        f.lib("Application Support/Empty Thing")}) {
    EXPECT_TRUE(registered(p)) << p;
  }
  EXPECT_EQ(got.count(f.home.sub("Downloads/Linked.app")), 0u);
  // Locked bundles, the parent folders and the link must all stay unregistered, so that offering
  // one entry never opens up the folder around it.
  for (const auto& p : {browser, falcon, f.lib("Application Support"), f.lib("Caches"), f.home.sub(".Trash"),
                        f.apps, f.home.path(), f.home.sub("Downloads/Linked.app")}) {
    EXPECT_FALSE(registered(p)) << p;
  }
}

TEST(AppsScanner, EqualSizesKeepTheirGatheringOrder) {
  Fixture f;
  f.app("Keeper", "com.keeper");  // installed, so leftovers are looked for
  // Equal content gives the three folders equal sizes, so only the order of gathering can decide
  // between them: trash, downloads, then leftovers. The sort by size must therefore be stable.
  const std::string same(8192, 's');
  write_file(f.home.sub(".Trash/Old.app/f"), same);
  write_file(f.home.sub("Downloads/Fresh.app/f"), same);
  write_file(f.lib("Application Support/Orphan/f"), same);

  const auto result = uninstall::UninstallScanner{}.scan();
  std::vector<std::string> order;
  for (const auto& it : result.items) {
    // The list is sorted with the largest first, so the front item has the size of the three
    // folders, and the smaller Keeper bundle is filtered out.
    if (it.size_bytes == result.items.front().size_bytes) order.push_back(it.path);
  }
  EXPECT_EQ(order, (std::vector<std::string>{f.home.sub(".Trash/Old.app"), f.home.sub("Downloads/Fresh.app"),
                                             f.lib("Application Support/Orphan")}));
}

}  // namespace
