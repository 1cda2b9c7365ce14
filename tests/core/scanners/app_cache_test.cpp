/*
 * Builds throwaway home folders on disk, runs the application-cache scans over them and compares
 * the listed items exactly: paths, order, sizes, advice and user-visible texts. Tests on the
 * AppCacheHome fixture share one pattern: fill folders to chosen sizes, add links, bundles or a
 * mount table, then scan and reduce the items to paths or tuples for one comparison. The setup
 * must be complete before the scan it is meant for. Many sizes sit on a threshold or one block
 * under it, so a kept and a dropped folder can differ by 4096 bytes. The name rules, the final
 * dedupe and sort, and scans without a home need no fixture.
 */
#include "core/scanners/app_cache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <tuple>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/fs_guard.hpp"
#include "core/scanners/named_catalog.hpp"
#include "tests/support/bundles.hpp"
#include "tests/support/disk.hpp"
#include "tests/support/run.hpp"

namespace ac = quorsel::core::scanners::app_cache;
namespace nc = quorsel::core::scanners::named_catalog;
using quorsel::domain::Recommend;
using quorsel::domain::ScanItem;
using quorsel::test::allocate_file;
using quorsel::test::write_bundle;
using quorsel::test::write_file;

namespace {

// Sizes are given in allocated bytes, which grow by whole blocks. 10 * kMiB - kBlock is therefore
// the largest size below a 10 MiB floor: 10,481,664 against 10,485,760.
constexpr uint64_t kMiB = 1'048'576;
constexpr uint64_t kBlock = 4096;

// Matching ignores ASCII case but does no wider Unicode folding, and a name that merely ends in
// "cache" is not enough: "MyCache" fails where "photos.CACHE" passes.
TEST(AppCache, CacheDirNames) {
  // The literals with byte escapes are split in two because a hex escape takes in each hex digit
  // that follows. Joined, the "ca" of "cache" would become part of the preceding escape.
  const std::pair<std::string_view, bool> cases[] = {
      {"Caches", true},
      {"CACHES", true},
      {"code cache", true},
      {"Code Cache", true},
      {"gpucache", true},
      {"t", true},
      {"T", true},
      {"photos.CACHE", true},
      {"Media Cache Files", true},
      {"Caches.db", false},
      {"Cache2", true},  // "cache2" is listed
      {"Cache3", false},
      {"MyCache", false},
      {" Cache", false},
      {"", false},
      {"\xC4\xB0"
       "cache",
       false},  // dotted capital I lower-cases to "i" + combining dot
      {"\xE2\x84\xAA"
       "ache",
       false},
      {"Ca\xCC\x81"
       "che",
       false},
      {"\xFF", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ac::is_cache_dir_name(name), want) << name;
}

// A fixture home with its system places below a fixture root.
class AppCacheHome : public testing::Test {
 protected:
  std::string h(const std::string& rel) const { return f_.home.sub(rel); }
  // A folder at `rel` holding one file of `bytes` allocated bytes.
  void fill(const std::string& rel, uint64_t bytes) const { allocate_file(h(rel) + "/blob", bytes); }
  // Arguments follow symlink(2): first what the link points at, then where it lies below the home.
  // The parents are made first because symlink() does not create them, and the call fails if
  // something already lies at `rel`. The ASSERT leaves just this helper, so the calling test goes
  // on after a failure.
  void link(const std::string& target, const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(h(rel)).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), h(rel).c_str()), 0) << rel;
  }
  // current_roots() gets no argument, so the fixture's home reaches it through state outside this
  // class. It is asked anew for each scan.
  ac::Roots roots() const { return ac::current_roots(); }
  // Keeps the order of the items, so comparing the result checks the listing order as well as
  // which folders were found.
  static std::vector<std::string> paths(const std::vector<ScanItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.path);
    return out;
  }
  // Joins the segments' results in table order without passing them through finish_items, so a
  // folder offered by two segments would show up twice.
  std::vector<ScanItem> all_segments() const {
    std::vector<ScanItem> all;
    for (const auto& s : ac::SEGMENTS) {
      auto items = s.scan(roots());
      all.insert(all.end(), items.begin(), items.end());
    }
    return all;
  }

  // The test framework builds a new fixture object for each test, so no folder, link or bundle
  // carries over from one test to the next.
  quorsel::test::AppsFixture f_;
};

// Seven folders are pushed and three come out. The floor is inclusive: go-build, one block short
// of 10 MiB, is dropped and uv, at exactly 10 MiB, is kept. A refused or unfinished folder stays
// listed, while a link, a plain file and a missing path leave no item.
TEST_F(AppCacheHome, NamedCacheItemFloorIncompleteGateAndWhatIsNotAFolder) {
  const std::string home = f_.home.path();
  fill("Library/Caches/go-build", 10 * kMiB - kBlock);
  fill("Library/Caches/uv", 10 * kMiB);
  fill("Library/Logs", 10 * kMiB);  // the gate refuses Library/Logs as a whole
  fill("Library/Caches/Remote", 0);
  // A line in the format of the kernel's mount table: source, mount point, type, options. The nfs4
  // type makes an ordinary local folder count as remote.
  write_file(f_.home.outside("mounts"), "server:/x " + h("Library/Caches/Remote") + " nfs4 rw 0 0\n");
  // Has to come before the items are pushed, because the mount table decides whether Remote is
  // measured to the end.
  quorsel::core::engine::fs_guard::set_mount_source(f_.home.outside("mounts"));
  // The link's target and the plain file below both hold 20 MiB, twice the floor, so their absence
  // from the result cannot be put down to their size.
  allocate_file(f_.home.outside("big") + "/blob", 20 * kMiB);
  link(f_.home.outside("big"), "Library/Caches/Linked");
  allocate_file(h("Library/Caches/File"), 20 * kMiB);

  std::vector<ScanItem> items;
  for (const char* rel : {"Library/Caches/go-build", "Library/Caches/uv", "Library/Logs", "Library/Caches/Remote",
                          "Library/Caches/Linked", "Library/Caches/File", "Library/Caches/Missing"}) {
    ac::push_named_cache_item(items, home, h(rel), "测试缓存", "说明", Recommend::CacheOnly);
  }
  // Items appear in the order they were pushed. Remote is here with 0 bytes: an unfinished
  // measurement gives a lower bound, so the floor must not drop it.
  ASSERT_EQ(paths(items), (std::vector<std::string>{h("Library/Caches/uv"), h("Library/Logs"), h("Library/Caches/Remote")}));

  EXPECT_EQ(items[0].size_bytes, 10 * kMiB);
  EXPECT_TRUE(items[0].deletable) << items[0].undeletable_reason;
  EXPECT_EQ(items[0].description, "说明");
  EXPECT_EQ(items[0].category, "测试缓存");
  EXPECT_EQ(items[0].recommend, Recommend::CacheOnly);

  // A refusal by the gate changes whether the item can be deleted and adds a reason, but the size
  // is still measured and the caller's advice is kept.
  EXPECT_FALSE(items[1].deletable);
  EXPECT_FALSE(items[1].selected);
  // Just the fixed prefix is compared, as what follows it is the gate's own wording.
  EXPECT_TRUE(items[1].undeletable_reason.starts_with("受安全闸门保护：")) << items[1].undeletable_reason;
  EXPECT_EQ(items[1].size_bytes, 10 * kMiB);
  EXPECT_EQ(items[1].recommend, Recommend::CacheOnly);

  // The remark is appended to the caller's description, telling the user that the size is a
  // minimum and a new scan may help.
  EXPECT_EQ(items[2].size_bytes, 0u);
  EXPECT_EQ(items[2].description, "说明（本轮统计因磁盘繁忙未完成，体积为至少值，可重新扫描）");
}

TEST(AppCacheFinish, FirstPathWinsThenLargestFirstStable) {
  // Path, size and category are enough here; the category works as a label that tells two items
  // with the same path apart.
  const auto item = [](std::string path, uint64_t size, std::string category) {
    ScanItem i;
    i.path = std::move(path);
    i.size_bytes = size;
    i.category = std::move(category);
    return i;
  };
  // Duplicates go first, then the sort runs. The second "/a" is dropped although its 50 would lead
  // the list, which leaves /a 5, /b 9, /c 5 and /a/ 7. Sorted by falling size that is /b, /a/, /a,
  // /c: the tie at 5 keeps input order, and "/a/" counts as a path of its own because paths are
  // compared as written.
  const auto out = ac::finish_items({item("/a", 5, "first"), item("/b", 9, "b"), item("/a", 50, "later"),
                                     item("/c", 5, "c"), item("/a/", 7, "slash")});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& i : out) got.emplace_back(i.path, i.category);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"/b", "b"}, {"/a/", "slash"}, {"/a", "first"}, {"/c", "c"}}));
}

// One tree walked by Lark (5 levels, nested matches kept) and by Application
// Support (4 levels, only the outermost match).
void cache_tree(const std::string& root) {
  // Each folder here is above the floor, so a missing one was left out for its place in the tree.
  // Levels count from the root's children: 1/2/3/Cache is level 4, 1/2/3/4/Cache level 5 and
  // 1/2/3/4/5/Cache level 6, one past the deeper walk. The hidden .h is entered at the top but not
  // below A, and node_modules is not entered.
  for (const char* rel : {"A/Cache", "A/Cache/Cache_Data", ".h/Cache", "A/.h/Cache", "A/node_modules/p/Cache", "1/2/3/Cache",
                          "1/2/3/4/Cache", "1/2/3/4/5/Cache"}) {
    allocate_file(root + "/" + rel + "/blob", 11 * kMiB);
  }
  // One block under the floor at a depth both walks reach, so neither may list it.
  allocate_file(root + "/A/Small/Cache/blob", 10 * kMiB - kBlock);
}

TEST_F(AppCacheHome, WalksStopAtTheirLevelsAndSkipHiddenAndManagedFolders) {
  cache_tree(h("Library/Application Support/LarkShell"));
  std::vector<ScanItem> lark;
  ac::scan_lark_caches(lark, f_.home.path());
  const std::string l = h("Library/Application Support/LarkShell/");
  auto got = paths(lark);
  // The walk follows the file system's listing order, which is not fixed, so the paths are sorted
  // before they are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{l + ".h/Cache", l + "1/2/3/4/Cache", l + "1/2/3/Cache", l + "A/Cache",
                                           l + "A/Cache/Cache_Data"}));
  for (const auto& i : lark) {
    // The outer cache counts 22 MiB: 11 of its own and 11 from the Cache_Data inside it. Since
    // Cache_Data is listed as well, the sizes of nested Lark items overlap and must not be added
    // up as space to be freed.
    if (i.path == l + "A/Cache") {
      EXPECT_EQ(i.size_bytes, 22 * kMiB);
      EXPECT_EQ(i.category, "飞书渲染缓存");
      EXPECT_EQ(i.description,
                "飞书（Lark）的网页 / 代码 / 图形渲染缓存（Cache），删除后可自动重建；消息、文件、工作区与登录态不受影响。清理前请退出飞书。");
    }
  }

  // Application Support itself: LarkShell is now level 1.
  std::filesystem::rename(h("Library/Application Support/LarkShell"), f_.home.outside("lark"));
  // The same tree, now one folder higher. The Lark copy was moved out of the home first, otherwise
  // its caches would be found here too.
  cache_tree(h("Library/Application Support"));
  const auto support = ac::scan_app_support_caches(roots());
  const std::string s = h("Library/Application Support/");
  // Compared without sorting, as the order is part of the result. A/Cache leads with 22 MiB; the
  // other two tie at 11 MiB and are expected in this fixed order, which is also the byte order of
  // their paths.
  ASSERT_EQ(paths(support), (std::vector<std::string>{s + "A/Cache", s + ".h/Cache", s + "1/2/3/Cache"}));
  EXPECT_EQ(support[0].size_bytes, 22 * kMiB);
  // The application's name in both texts is the first folder below Application Support.
  EXPECT_EQ(support[0].category, "A 缓存");
  EXPECT_EQ(support[0].description, "A 的 Cache 目录，删除后自动重建");
  EXPECT_EQ(support[0].recommend, Recommend::Safe);
}

// No segment measures or offers anything through a link, whatever it points at.
TEST_F(AppCacheHome, NoSegmentFollowsALinkBelowTheHome) {
  // The target offers something at each depth a scan might look: loose data, a Cache folder, and
  // install/cache for the link that replaces .bun. Its 120 MiB is more than the 100 MiB of the
  // real folder that does get listed, so a followed link would show.
  const std::string big = f_.home.outside("big");
  allocate_file(big + "/blob", 120 * kMiB);
  allocate_file(big + "/Cache/blob", 120 * kMiB);
  allocate_file(big + "/install/cache/blob", 20 * kMiB);
  const std::string wechat = "Library/Containers/com.tencent.xinWeChat/Data/";
  // Makes Documents a real folder, so the links placed in it are tested themselves and not a link
  // above them.
  write_file(h(wechat + "Documents/keep"), "x");
  link(big, "Library/Caches/go-build");                           // a rule path
  link(big, "Library/Caches/Linked");                             // in Library/Caches
  link(big, "Library/Logs");                                      // a root
  link(big, ".bun");                                              // a component on a rule's way
  link(big, wechat + "Documents/Cache");                          // a whole WeChat cache
  link(big, wechat + "Documents/plain");                          // a folder WeChat looks into
  link(big, "Library/Application Support/Google/Chrome/Default");  // a browser profile
  link(big, "Library/Application Support/Firefox/Profiles/p");
  link(big, "Library/Application Support/App/Cache");
  // Chat folders are listed even when they cannot be deleted, so a followed link would produce an
  // item here too.
  link(big, "Library/Containers/com.tencent.qq/Data/Documents");
  // A real cache beside them shows the scan does look.
  fill("Library/Caches/Real", 100 * kMiB);

  const auto items = all_segments();
  // Comparing the whole list also shows that no second segment offers the same real folder.
  EXPECT_EQ(paths(items), (std::vector<std::string>{h("Library/Caches/Real")}));
}

// Eight folders are filled and six are listed: Guest Profile is not taken for a profile, and
// Default/Cache is one block too small. Advice depends on the place: the cache in the browser's
// root and the shared WebKit cache get Caution, those inside a profile Safe.
TEST_F(AppCacheHome, BrowserProfilesProbesAndAdvice) {
  const std::string chrome = "Library/Application Support/Google/Chrome/";
  fill(chrome + "Default/Service Worker/CacheStorage", 20 * kMiB);
  fill(chrome + "Safe Browsing", 20 * kMiB);
  fill(chrome + "Profile 2/Cache", 10 * kMiB);
  fill(chrome + "Guest Profile/Cache", 20 * kMiB);  // not a profile
  fill(chrome + "Default/Cache", 10 * kMiB - kBlock);
  fill("Library/Application Support/Firefox/Profiles/x.default/cache2", 20 * kMiB);
  fill("Library/Caches/WebKit", 20 * kMiB);
  fill("Library/Caches/com.apple.Safari", 20 * kMiB);

  const auto items = ac::scan_browser_caches(roots());
  std::vector<std::tuple<std::string, Recommend, std::string>> got;
  for (const auto& i : items) {
    EXPECT_EQ(i.category, "浏览器缓存");
    EXPECT_TRUE(i.deletable);
    got.emplace_back(i.path, i.recommend, i.description);
  }
  using T = std::tuple<std::string, Recommend, std::string>;
  const std::vector<T> want = {
      {h(chrome + "Safe Browsing"), Recommend::Caution, "Google Chrome (根目录) 的 Safe Browsing 缓存，删除后浏览器会自动重建"},
  };
  // Stops the test on a wrong count, because the fixed indexes up to got[5] below would otherwise
  // read past the end.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], want[0]);
  // The two profiles come in listing order; each holds one item.
  std::vector<T> profiles = {got[1], got[2]};
  // Sorting just these two takes the listing order out of the comparison while the places of the
  // other four stay checked.
  std::sort(profiles.begin(), profiles.end());
  EXPECT_EQ(profiles, (std::vector<T>{
                          {h(chrome + "Default/Service Worker/CacheStorage"), Recommend::Safe,
                           "Google Chrome (Default) 的 Service Worker/CacheStorage 缓存，删除后浏览器会自动重建"},
                          {h(chrome + "Profile 2/Cache"), Recommend::Safe,
                           "Google Chrome (Profile 2) 的 Cache 缓存，删除后浏览器会自动重建"},
                      }));
  EXPECT_EQ(got[3], T(h("Library/Application Support/Firefox/Profiles/x.default/cache2"), Recommend::Safe,
                      "Firefox (x.default) 的 cache2 缓存，可安全清理"));
  EXPECT_EQ(got[4], T(h("Library/Caches/com.apple.Safari"), Recommend::Safe, "Safari 缓存文件，可安全清理"));
  EXPECT_EQ(got[5], T(h("Library/Caches/WebKit"), Recommend::Caution, "WebKit 网络缓存（被 Safari 等 App 共享），可安全清理"));
}

// The segments measure their folders side by side; each still lists its
// items in its own order (the walk's or the probes', as a one-by-one
// measurement gave them), every item with its own folder's size.
TEST_F(AppCacheHome, SideBySideMeasurementKeepsEachSegmentsOrder) {
  using T = std::tuple<std::string, uint64_t, std::string>;  // path below the home, size, description
  // Cuts the home's path and the slash after it, so expected values can be written relative to the
  // home.
  const auto got = [&](const std::vector<ScanItem>& items) {
    std::vector<T> out;
    for (const auto& i : items) out.emplace_back(i.path.substr(f_.home.path().size() + 1), i.size_bytes, i.description);
    return out;
  };
  // The names in `dir` in listing order.
  const auto listed = [&](const std::string& rel) {
    // The order of directory_iterator is unspecified, so the test reads it from the disk instead
    // of assuming one. It has to be called after the last change to the folder, or the scan may
    // see another order.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(h(rel))) out.push_back(e.path().filename().string());
    return out;
  };

  // Application Support: distinct sizes, so the order is by size alone.
  const std::string sup = "Library/Application Support/";
  // The size comes first in the pair so that sorting the pairs sorts by size.
  std::vector<std::pair<uint64_t, std::string>> by_size;
  // For k = 5 this gives App 5/l0/l1/Cache with 11 + 35 % 24 = 22 MiB. Depth varies with k % 3,
  // and the deepest caches lie on level 4, the last one this walk reaches.
  for (int k = 0; k < 24; ++k) {
    std::string rel = sup + "App " + std::to_string(k);
    for (int l = 0; l < k % 3; ++l) rel += "/l" + std::to_string(l);
    rel += k % 2 ? "/Cache" : "/Code Cache";
    // The sizes do not repeat because 7 and 24 share no factor, so k * 7 % 24 takes each value
    // from 0 to 23 once.
    const uint64_t size = (11 + (k * 7) % 24) * kMiB;  // 11 to 34 MiB, each once
    fill(rel, size);
    // Gives each application a second cache just under the floor, which must not appear in the
    // result.
    fill(sup + "App " + std::to_string(k) + "/Small/Cache", 10 * kMiB - kBlock);
    by_size.emplace_back(size, rel);
  }
  // Sorting through reverse iterators puts the largest first.
  std::sort(by_size.rbegin(), by_size.rend());
  std::vector<T> want_support;
  for (const auto& [size, rel] : by_size) {
    // The name runs from the end of `sup` to the next slash, and the cache's own name follows the
    // last slash: "App 5" and "Cache" in the example above.
    const std::string app = rel.substr(sup.size(), rel.find('/', sup.size()) - sup.size());
    want_support.emplace_back(rel, size, app + " 的 " + rel.substr(rel.rfind('/') + 1) + " 目录，删除后自动重建");
  }

  // Chrome: the root, then its profiles in listing order, each in probe order.
  const std::string chrome = sup + "Google/Chrome/";
  fill(chrome + "Crashpad", 11 * kMiB);
  // The Cache sizes run from 11 MiB for Default to 17 MiB for Profile 6, so a size given to the
  // wrong profile would be noticed. Code Cache stays under the floor.
  for (int p = 0; p < 7; ++p) {
    const std::string profile = chrome + (p == 0 ? "Default" : "Profile " + std::to_string(p)) + "/";
    fill(profile + "Cache", (11 + p) * kMiB);
    fill(profile + "GPUCache", 12 * kMiB);
    fill(profile + "Code Cache", 10 * kMiB - kBlock);
  }
  fill("Library/Caches/com.apple.Safari", 20 * kMiB);
  std::vector<T> want_browser = {
      {chrome + "Crashpad", 11 * kMiB, "Google Chrome (根目录) 的 Crashpad 缓存，删除后浏览器会自动重建"}};
  for (const auto& name : listed(chrome)) {
    // The listing also holds Crashpad, which belongs to the root and is already expected in front.
    if (name != "Default" && !name.starts_with("Profile ")) continue;
    // "Profile " is eight characters long, so the rest of the name is the number: "Profile 3"
    // gives 11 + 3 = 14 MiB.
    const uint64_t cache = (11 + (name == "Default" ? 0 : std::stoi(name.substr(8)))) * kMiB;
    // GPUCache comes before Cache whichever is larger: 12 against 11 MiB in Default, 12 against 17
    // in Profile 6. This list is therefore not ordered by size.
    want_browser.emplace_back(chrome + name + "/GPUCache", 12 * kMiB,
                              "Google Chrome (" + name + ") 的 GPUCache 缓存，删除后浏览器会自动重建");
    want_browser.emplace_back(chrome + name + "/Cache", cache,
                              "Google Chrome (" + name + ") 的 Cache 缓存，删除后浏览器会自动重建");
  }
  want_browser.emplace_back("Library/Caches/com.apple.Safari", 20 * kMiB, "Safari 缓存文件，可安全清理");

  // Lark: the walk's order, an outer cache before the one inside it.
  const std::string lark = sup + "LarkShell/";
  for (int k = 0; k < 6; ++k) {
    fill(lark + "u" + std::to_string(k) + "/Cache", (11 + k) * kMiB);
    fill(lark + "u" + std::to_string(k) + "/Cache/Code Cache", 11 * kMiB);
  }
  std::vector<T> want_lark;
  for (const auto& u : listed(lark)) {
    // For "u4" the outer folder has 15 MiB of its own; with the 11 MiB of the inner cache it is
    // expected at 26 MiB.
    const uint64_t outer = (11 + std::stoi(u.substr(1))) * kMiB;
    const auto text = [](const char* name) {
      return "飞书（Lark）的网页 / 代码 / 图形渲染缓存（" + std::string(name) +
             "），删除后可自动重建；消息、文件、工作区与登录态不受影响。清理前请退出飞书。";
    };
    want_lark.emplace_back(lark + u + "/Cache", outer + 11 * kMiB, text("Cache"));
    want_lark.emplace_back(lark + u + "/Cache/Code Cache", 11 * kMiB, text("Code Cache"));
  }

  // LarkShell and Google lie in Application Support too: the walk finds
  // their caches beside the applications' (Lark's outermost only).
  auto support = got(ac::scan_app_support_caches(roots()));
  // The blank in "/App " matters: it matches "/App 3" but not the "/Application Support" that each
  // of these paths contains.
  std::erase_if(support, [](const T& t) { return std::get<0>(t).find("/App ") == std::string::npos; });
  EXPECT_EQ(support, want_support);
  EXPECT_EQ(got(ac::scan_browser_caches(roots())), want_browser);
  std::vector<ScanItem> lark_items;
  ac::scan_lark_caches(lark_items, f_.home.path());
  EXPECT_EQ(got(lark_items), want_lark);
}

// Of seven folders four are offered. xwechat_files is skipped by name although its Cache is large
// enough, and the search inside other folders goes one level deep, so plain/Caches is found and
// plain/deeper/Cache is not. The log and GPUCache folders below app_data are reached despite their
// depth.
TEST_F(AppCacheHome, WeChatWholeCachesSkipWordsAndOneLevelInside) {
  const std::string docs = "Library/Containers/com.tencent.xinWeChat/Data/Documents/";
  fill(docs + "Cache", 10 * kMiB);
  // Needs a case-sensitive file system; elsewhere this and the line above would fill the same
  // folder.
  fill(docs + "cache", 20 * kMiB);  // whole names are case-sensitive: this one is searched, not taken
  fill(docs + "xwechat_files/Cache", 20 * kMiB);
  fill(docs + "plain/Caches", 20 * kMiB);
  fill(docs + "plain/deeper/Cache", 20 * kMiB);
  fill(docs + "app_data/log", 10 * kMiB);
  fill(docs + "app_data/radium/web/profiles/p1/GPUCache", 12 * kMiB);

  auto items = ac::scan_named_app_caches(roots());
  // Byte order puts capitals first, so "Cache" is items[0] and the GPUCache folder items[2], which
  // the description checks below rely on.
  std::sort(items.begin(), items.end(), [](const ScanItem& a, const ScanItem& b) { return a.path < b.path; });
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& i : items) got.emplace_back(i.path.substr(h(docs).size()), i.category);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Cache", "微信缓存"},
                                                                   {"app_data/log", "微信日志"},
                                                                   {"app_data/radium/web/profiles/p1/GPUCache", "微信缓存"},
                                                                   {"plain/Caches", "微信缓存"}}));
  EXPECT_EQ(items[0].description,
            "微信的网页 / 图片 / 视频 / 代码等临时缓存（Cache），删除后可自动重建；聊天记录与收发文件不受影响。清理前请退出微信。");
  EXPECT_EQ(items[2].description,
            "微信内置浏览器的网页 / 代码渲染缓存（GPUCache），删除后可自动重建；聊天记录与收发文件不受影响。清理前请退出微信。");
}

// The floor for chat data is 50 MiB, inclusive: WeWork, one block short, is not listed. WeChat has
// a bundle and is protected. QQ has none and may be deleted, but it is never preselected and its
// advice stays Advanced.
TEST_F(AppCacheHome, MessagingDataIsProtectedUnlessTheApplicationIsSurelyRemoved) {
  const std::string c = "Library/Containers/";
  fill(c + "com.tencent.xinWeChat/Data/Documents", 50 * kMiB);
  fill(c + "com.tencent.qq/Data/Documents", 50 * kMiB);
  fill(c + "com.tencent.WeWorkMac/Data/Documents", 50 * kMiB - kBlock);
  f_.app("WeChat", "com.tencent.xinWeChat");

  auto items = ac::scan_containers(roots());
  ASSERT_EQ(paths(items), (std::vector<std::string>{h(c + "com.tencent.xinWeChat/Data/Documents"),
                                                    h(c + "com.tencent.qq/Data/Documents")}));
  EXPECT_FALSE(items[0].deletable);
  EXPECT_EQ(items[0].category, "微信 聊天数据（受保护）");
  EXPECT_EQ(items[0].recommend, Recommend::Advanced);
  EXPECT_EQ(items[0].undeletable_reason,
            "微信仍在使用：聊天记录与收发文件受保护，建议在微信「设置 → 通用 → 存储空间」内清理或在访达中自行处理");
  EXPECT_EQ(items[0].description,
            "微信的聊天记录、图片/视频与收到的文件保存在此。建议在微信「设置 → 通用 → 存储空间」中按会话管理；quorsel 只做只读分析，不直接删除这些数据。");
  EXPECT_TRUE(items[1].deletable);
  EXPECT_FALSE(items[1].selected);
  EXPECT_EQ(items[1].category, "QQ 残留数据（App 已卸载）");
  EXPECT_EQ(items[1].recommend, Recommend::Advanced);
  EXPECT_EQ(items[1].size_bytes, 50 * kMiB);

  // A bundle whose identifier cannot be read might be QQ.
  write_bundle(f_.apps + "/Unknown.app", {{"CFBundleName", "Unknown"}});
  // The second scan reads the applications again. The new bundle has a name but no identifier, so
  // QQ's absence is no longer proven and its folder turns from deletable to protected with nothing
  // else changed.
  items = ac::scan_containers(roots());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(items[1].deletable);
  EXPECT_EQ(items[1].category, "QQ 聊天数据（受保护）");
}

TEST(AppCacheNames, HostileNamesAndIdentifiersNeverReachAPath) {
  // The checks run on what is left after the folder and each trailing ".app" are removed: "...app"
  // leaves "..", ".app" leaves nothing, and "Safari.app.app" leaves a name refused in any ASCII
  // case. Control characters and bytes that are not valid UTF-8 are refused too.
  const std::pair<std::string_view, std::optional<std::string>> bundles[] = {
      {"/A/Foo.app", "Foo"},        {"/A/Foo.app.app", "Foo"}, {"/A/...app", std::nullopt},
      {"/A/.app", std::nullopt},    {"/A/SAFARI.app", std::nullopt}, {"/A/Safari.app.app", std::nullopt},
      {"/A/a\nb.app", std::nullopt}, {"/A/\xFF.app", std::nullopt},
  };
  for (const auto& [bundle, want] : bundles) EXPECT_EQ(nc::app_name_of_bundle(bundle), want) << bundle;
  // The name must be a single path component. Just "." and ".." themselves are refused, so "..x"
  // passes. The last entry gives its length because a plain literal would end at the zero byte.
  const std::pair<std::string_view, bool> names[] = {
      {"com.a", true}, {"../../Documents", false}, {"/", false}, {"..", false}, {".", false},
      {"a/b", false},  {"a\nb", false},            {"", false},  {"..x", true},  {std::string_view("a\0b", 3), false},
  };
  for (const auto& [name, want] : names) EXPECT_EQ(nc::is_usable_folder_name(name), want) << name;
}

// Combines three fixed toolchain caches with what follows from the installed bundles. Foo is
// matched by name and by identifier, NoId by its name alone.
TEST_F(AppCacheHome, InstalledApplicationsAndToolchainRules) {
  f_.app("Foo", "com.foo");
  // Appended to Library/Caches, this identifier would climb two folders and end in the home's
  // Documents.
  write_bundle(f_.apps + "/Evil.app", {{"CFBundleIdentifier", "../../Documents"}});
  write_bundle(f_.apps + "/NoId.app", {{"CFBundleName", "NoId"}});
  fill("Documents", 30 * kMiB);  // where the hostile identifier would lead
  fill("Library/Caches/Foo", 10 * kMiB);
  fill("Library/Caches/com.foo", 10 * kMiB);
  fill("Library/Logs/NoId", 10 * kMiB);
  fill("Library/Containers/com.foo/Data/Library/Caches", 10 * kMiB);
  fill("Library/Containers/com.foo/Data/Library/Application Support/Caches", 10 * kMiB);
  // Not expected in the result: inside a container's Application Support, a Caches folder directly
  // below counts, but not one inside another folder.
  fill("Library/Containers/com.foo/Data/Library/Application Support/x/Cache", 10 * kMiB);
  fill(".bun/install/cache", 10 * kMiB);
  fill(".composer/cache", 10 * kMiB);
  fill("Library/Caches/Yarn", 10 * kMiB);

  auto items = ac::scan_named_app_caches(roots());
  auto containers = nc::scan_installed_container_caches(roots());
  // Container items are appended behind the others, so items.back() below is one of them.
  items.insert(items.end(), containers.begin(), containers.end());
  std::vector<std::tuple<std::string, std::string, bool>> got;
  for (const auto& i : items) {
    EXPECT_EQ(i.path.find(".."), std::string::npos) << i.path;
    got.emplace_back(i.path.substr(f_.home.path().size() + 1), i.category, i.deletable);
  }
  using T = std::tuple<std::string, std::string, bool>;
  // The toolchain rules come first, in their order; the applications follow
  // in the order their folder lists them.
  ASSERT_EQ(got.size(), 8u);
  // The expected order, Yarn, Bun, Composer, differs from the order in which the folders were
  // filled, so it comes from the rules and not from the disk.
  EXPECT_EQ(std::vector<T>(got.begin(), got.begin() + 3), (std::vector<T>{
                                                              {"Library/Caches/Yarn", "Yarn缓存", true},
                                                              {".bun/install/cache", "Bun缓存", true},
                                                              {".composer/cache", "Composer缓存", true},
                                                          }));
  // Sorts the part that depends on listing order. `got` is sorted and `items` is not, so items[0]
  // is still Yarn.
  std::sort(got.begin() + 3, got.end());
  EXPECT_EQ(std::vector<T>(got.begin() + 3, got.end()), (std::vector<T>{
                     {"Library/Caches/Foo", "Foo缓存", true},
                     {"Library/Caches/com.foo", "Foo缓存", true},
                     {"Library/Containers/com.foo/Data/Library/Application Support/Caches", "Foo容器缓存", true},
                     {"Library/Containers/com.foo/Data/Library/Caches", "Foo容器缓存", true},
                     {"Library/Logs/NoId", "NoId日志", true},
                 }));
  EXPECT_EQ(items[0].description,
            "Yarn 下载的依赖包缓存，删除后下次安装时重新下载。 清理前请关闭：yarn、node。");
  // Foo has two container items and either may be last; both folders are named Caches, so the text
  // is the same.
  EXPECT_EQ(items.back().description,
            "Foo 沙盒容器内的缓存目录（Caches），删除后应用会自动重建；用户数据不受影响。清理前请退出Foo。");
}

// Runs the command line against the fixture through its root prefix. Without a segment name the
// output covers both the system caches and the logs; with "logs" just the latter.
TEST_F(AppCacheHome, CliRunsAllSegmentsOrOneByName) {
  fill("Library/Caches/Big", 100 * kMiB);
  fill("Library/Logs", 100 * kMiB);
  const auto all = quorsel::test::run_cli({"scanner", "appcache", "--root-prefix", f_.root});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_NE(all.out.find("\"category\":\"系统缓存-Big\""), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("\"category\":\"系统日志\""), std::string::npos) << all.out;
  const auto one = quorsel::test::run_cli({"scanner", "appcache", "logs", "--root-prefix", f_.root});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out.find("系统缓存-Big"), std::string::npos) << one.out;
  // Fixes the start of the JSON array: the logs folder is the first item, path comes before size,
  // and 100 MiB is written as the plain number 104857600.
  EXPECT_TRUE(one.out.starts_with("[{\"path\":\"" + h("Library/Logs") + "\",\"size_bytes\":104857600,")) << one.out;
  // Segment names are case-sensitive, so "Logs" is as unknown as "nope", and both exit with 2.
  for (const char* bad : {"Logs", "nope"}) {
    EXPECT_EQ(quorsel::test::run_cli({"scanner", "appcache", bad}).exit_code, 2) << bad;
  }
}

// A default-made Roots has no home. Each segment must then return an empty list instead of looking
// in some other place.
TEST(AppCacheNoHome, SegmentsWithoutAHomeFindNothing) {
  for (const auto& s : ac::SEGMENTS) {
    EXPECT_TRUE(s.scan(ac::Roots{}).empty()) << s.name;
  }
  EXPECT_TRUE(ac::find_segment("system_caches").has_value());
  EXPECT_FALSE(ac::find_segment("System_caches").has_value());
}

}  // namespace
