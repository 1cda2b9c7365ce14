/*
 * Checks how the large-file finder and the folder breakdown pick, weigh, name and offer what they
 * list. The fixture tests build real files, holes, symlinks and hard links in a temporary home,
 * run the code over it and compare with what the disk reports. They enter at three depths: the raw
 * walk that returns paths and sizes, the functions that turn those into ScanItems, and
 * LargeFileScanner, which puts large files first, then the breakdown of the home, with the gate's
 * verdict on what may be removed. The tests without the fixture feed literal paths and sizes to
 * functions that classify or describe.
 */
#include "core/finders/large_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/engine/fs_guard.hpp"
#include "core/engine/scanner.hpp"
#include "core/safety/container_tools.hpp"
#include "tests/support/deep_tree.hpp"
#include "tests/support/disk.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_home.hpp"

namespace lf = quorsel::core::finders::large_files;
namespace engine = quorsel::core::engine;
using quorsel::domain::Recommend;
using quorsel::domain::ScanItem;
using quorsel::test::allocated_bytes;
using quorsel::test::write_file;

namespace {

// Thresholds here are binary, while the texts shown to the user are decimal: 2 * kMiB is 2,097,152
// bytes and reads "2.1M".
constexpr uint64_t kMiB = 1'048'576;

// GoogleTest builds a new fixture object for each test, so each one starts with its own home and
// sees no files left by another.
class LargeFiles : public testing::Test {
 protected:
  std::string h(const std::string& rel) const { return home_.sub(rel); }
  // A file of `bytes` real bytes (allocated on disk).
  std::string mk(const std::string& rel, size_t bytes) const {
    write_file(h(rel), std::string(bytes, 'q'));
    return h(rel);
  }
  // A file of length `bytes` with no blocks allocated.
  std::string sparse(const std::string& rel, off_t bytes) const {
    // The file is created empty and then only lengthened, so its length and its allocated size
    // differ as widely as possible. That tells apart code that weighs by length from code that
    // weighs by blocks.
    write_file(h(rel), "");
    EXPECT_EQ(::truncate(h(rel).c_str(), bytes), 0);
    return h(rel);
  }
  // Runs the raw walk over the home and flattens the result to relative names. A file with several
  // hard links comes back as one record with its further names in other_names, so both are
  // collected. The result is sorted, so that a test can compare it without depending on the order
  // of the walk.
  std::vector<std::string> found(uint64_t min) const {
    std::vector<std::string> paths;
    for (const auto& f : lf::collect_large_files_under_with(home_.path(), min, lf::physical_size)) {
      paths.push_back(f.path.substr(home_.path().size() + 1));
      for (const auto& other : f.other_names) paths.push_back(other.substr(home_.path().size() + 1));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  quorsel::test::TempHome home_;
};

TEST_F(LargeFiles, WalkPrunesWhatItMustAndFindsTheRest) {
  const size_t big = 40'000;
  // Every file here is large enough to be reported, so its absence can only come from its folder
  // being pruned. Bundle suffixes match in any case, as Foo.APP shows.
  for (const char* rel : {".hidden/big", "a/.x/big", "Library/big", "Sites/big", "Public/big", "Applications/big",
                          "a/Foo.APP/big", "a/Photos.photoslibrary/big", "a/Proj.xcodeproj/big", "go/pkg/mod/big",
                          "a/node_modules/big", "a/b/target/big", "a/venv/big", "a/Pods/big", "a/__pycache__/big",
                          "a/site-packages/big"}) {
    mk(rel, big);
  }
  // Near misses of the pruned names, all to be found: a dot file is not a dot folder, Library and
  // go/pkg/mod count only directly under the home, and "Target" is not "target".
  for (const char* rel : {"a/.big", "a/Library/big", "proj/go/pkg/mod/big", "go/pkg/big", "a/Target/big", "top"}) {
    mk(rel, big);
  }
  mk("a/small", 100);
  // 50 MiB long but without blocks, so weighing by physical size must leave it below the minimum.
  sparse("a/sparse", 50 * kMiB);
  // Neither link may be followed: the first would report "top" under a second path, the second
  // would lead into a pruned folder. The hard link below is different, being a full name of the
  // same file, and is expected in the result.
  ASSERT_EQ(::symlink(h("top").c_str(), h("a/link-to-top").c_str()), 0);
  ASSERT_EQ(::symlink(h(".hidden").c_str(), h("a/link-to-hidden").c_str()), 0);
  ASSERT_EQ(::link(h("top").c_str(), h("a/hard-top").c_str()), 0);

  // In byte order, as found() sorts: '.' comes before capitals, and capitals before small letters.
  const std::vector<std::string> want{"a/.big", "a/Library/big",       "a/Target/big", "a/hard-top",
                                      "go/pkg/big", "proj/go/pkg/mod/big", "top"};
  // The minimum is taken from one of the files instead of being written as 40,000, since the
  // allocated size is rounded to the blocks of the file system in use.
  EXPECT_EQ(found(allocated_bytes(h("top"))), want);
}

TEST_F(LargeFiles, MinimumIsInclusiveOnAllocatedSize) {
  const auto at = allocated_bytes(mk("exact", 40'000));
  const auto list = lf::collect_large_files_under_with(home_.path(), at, lf::physical_size);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].size, at);
  // One byte above the allocated size is enough to drop the file, which pins the comparison as "at
  // least".
  EXPECT_TRUE(lf::collect_large_files_under_with(home_.path(), at + 1, lf::physical_size).empty());
}

// The list is cut at 200, the count and the total are not: the files left
// out are counted and summed, so listed and unlisted make up all there is.
TEST_F(LargeFiles, KeepsTheTwoHundredLargestAndCountsTheRest) {
  uint64_t on_disk = 0;
  // Multiples of 5 get 8192 bytes: 50 larger files and 200 smaller ones.
  for (int k = 0; k < 250; ++k) on_disk += allocated_bytes(mk("f/" + std::to_string(k), k % 5 == 0 ? 8192 : 4096));
  const uint64_t small = allocated_bytes(h("f/1"));
  // The counts below need two distinct sizes on disk. Where blocks are so large that both kinds
  // occupy the same space, the test stops here instead of failing in a misleading way.
  ASSERT_LT(small, allocated_bytes(h("f/0")));
  engine::Unlisted unlisted;
  const auto items = lf::scan_large_files(small, unlisted);
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(std::count_if(items.begin(), items.end(), [&](const ScanItem& i) { return i.size_bytes > small; }), 50);
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end(),
                             [](const ScanItem& a, const ScanItem& b) { return a.size_bytes > b.size_bytes; }));
  // All 50 larger files take a place, leaving 150 of the 200 for smaller ones, so 200 - 150 = 50
  // smaller files remain unlisted.
  EXPECT_EQ(unlisted, (engine::Unlisted{50, 50 * small}));
  uint64_t listed = 0;
  for (const auto& i : items) listed += i.size_bytes;
  EXPECT_EQ(listed + unlisted.bytes, on_disk);

  // The scanner tells the same; with room for all, nothing is unlisted.
  engine::Unlisted from_scan{7, 7};
  // from_scan starts at {7, 7}, so equality shows that the scan overwrites the caller's value and
  // does not add to it. The second scan reuses it for the same reason: with only the 50 larger
  // files qualifying, it must go back to zero.
  lf::LargeFileScanner{small}.scan(from_scan);
  EXPECT_EQ(from_scan, unlisted);
  lf::LargeFileScanner{allocated_bytes(h("f/0"))}.scan(from_scan);
  EXPECT_EQ(from_scan, engine::Unlisted{});
}

// A file with many names is found once: one item with all its names, its
// space counted once in the list and in what is left beyond it, as du counts
// it. A file with a name the walk does not enter is listed, not offered.
TEST_F(LargeFiles, AFileIsCountedOnceHoweverManyNamesItHas) {
  // The three files weigh 96, 72 and 48 KiB, which fixes their order in the list, so they can be
  // addressed by index below.
  const std::string iso = mk("Downloads/base.iso", 96 * 1024);
  std::vector<std::string> names{iso};
  std::filesystem::create_directories(h("Downloads/links"));
  // 299 links plus the original name make 300 names for one file.
  for (int k = 1; k < 300; ++k) {
    names.push_back(h("Downloads/links/base-" + std::to_string(k) + ".iso"));
    ASSERT_EQ(::link(iso.c_str(), names.back().c_str()), 0);
  }
  const std::string kept = mk("Downloads/kept.bin", 72 * 1024);
  std::filesystem::create_directories(h("Library"));
  // The home's Library is not walked, so the file has two links but the walk meets only one.
  // Removing the name it knows would leave the data in place.
  ASSERT_EQ(::link(kept.c_str(), h("Library/kept.bin").c_str()), 0);
  const std::string single = mk("Downloads/single.bin", 48 * 1024);
  const uint64_t min = allocated_bytes(single);
  ASSERT_LT(min, allocated_bytes(kept));
  ASSERT_LT(allocated_bytes(kept), allocated_bytes(iso));

  engine::Unlisted unlisted;
  const auto items = lf::scan_large_files(min, unlisted);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(unlisted, engine::Unlisted{});
  const ScanItem& base = items[0];
  EXPECT_EQ(base.size_bytes, allocated_bytes(iso));
  ASSERT_EQ(base.batch_paths.size(), 300u);
  // Listed by the first name met, as a text that names no file alone.
  EXPECT_EQ(base.path, "~" + base.batch_paths[0].substr(home_.path().size()) + " 等 300 个名称");
  // The order in which the walk meets the names is not fixed, so both lists are sorted before they
  // are compared.
  auto listed = base.batch_paths;
  std::sort(listed.begin(), listed.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listed, names);
  EXPECT_TRUE(base.deletable);
  EXPECT_EQ(base.description, "磁盘镜像文件 · " + engine::format_size(base.size_bytes) +
                                  " · 共 300 个名称（硬链接），删除时一并删除");

  EXPECT_EQ(items[1].path, kept);
  // batch_paths is filled only when several names were found. With one name, path itself is the
  // real path.
  EXPECT_TRUE(items[1].batch_paths.empty());
  EXPECT_FALSE(items[1].deletable);
  EXPECT_EQ(items[1].undeletable_reason, "此文件另有 1 个名称（硬链接）不在扫描范围内，删除列出的名称不会释放空间");
  EXPECT_EQ(items[2].path, single);
  EXPECT_TRUE(items[2].deletable);

  // The list's total is what du counts for these files.
  uint64_t total = 0;
  for (const auto& it : items) total += it.size_bytes;
  // The folder is passed as $0 of the inline script, which avoids quoting it. Only regular files
  // are handed to du, so folders add nothing, and du counts a file with several links once per
  // run. With -B1 the sum is in bytes and can be compared as text, including the newline.
  const auto du = quorsel::test::run_program(
      {"/bin/sh", "-c", "find \"$0\" -type f -print0 | xargs -0 du -B1 -c | tail -n 1 | cut -f 1", h("Downloads")});
  ASSERT_EQ(du.exit_code, 0) << du.err;
  EXPECT_EQ(std::to_string(total) + "\n", du.out);

  // The scanner offers it after asking the gate about every name.
  const auto scanned = lf::LargeFileScanner{min}.scan().items;
  ASSERT_FALSE(scanned.empty());
  EXPECT_EQ(scanned[0].batch_paths.size(), 300u);
  EXPECT_TRUE(scanned[0].deletable) << scanned[0].undeletable_reason;
}

TEST(FileCategory, KindByLowerCasedLastExtension) {
  // Only the part after the last dot decides: "backup.tar.gz" is judged by "gz". No extension, an
  // empty one after a trailing dot and an unknown one all fall into the same catch-all kind.
  const std::map<std::string, std::string> cases{
      {"movie.MP4", "视频"},      {"song.flac", "音频"},        {"disk.qcow2", "磁盘镜像"},
      {"w.safetensors", "AI模型"}, {"backup.tar.gz", "压缩包"},  {"Setup.PKG", "安装包"},
      {"rows.parquet", "数据集"},  {"README", "其它"},           {"trailing.", "其它"},
      {"notes.txt", "其它"},       {".bashrc", "其它"},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(lf::file_category(name), kind) << name;
}

TEST(IsBundleDir, SuffixesInAnyCase) {
  for (const char* yes : {"Foo.app", "X.APP", "Lib.PhotosLibrary", "a.fcpbundle", "s.logicx", "p.xcworkspace"}) {
    EXPECT_TRUE(lf::is_bundle_dir(yes)) << yes;
  }
  // The suffix needs its dot and must end the name: "app" has no dot, "Foo.apps" runs on, and in
  // "x.app.d" it is not last.
  for (const char* no : {"app", "Foo.apps", "bundle", "x.app.d"}) EXPECT_FALSE(lf::is_bundle_dir(no)) << no;
}

TEST(LargeFileItem, KindHintAdviceAndDescription) {
  // The item is built from the path text and the given size alone, so no such file has to exist.
  // Machine images get the warning in front and the more careful advice.
  const ScanItem vm = lf::large_file_item({"/h/vms/ubuntu.qcow2", 3'000'000'000});
  EXPECT_EQ(vm.category, "磁盘镜像");
  EXPECT_EQ(vm.recommend, Recommend::Caution);
  EXPECT_EQ(vm.description,
            std::string(quorsel::core::safety::container_tools::VM_LIKE_WARNING) + " · 磁盘镜像文件 · 3.0G");

  const ScanItem movie = lf::large_file_item({"/h/films/movie.mkv", 150'000'000});
  EXPECT_EQ(movie.category, "视频");
  EXPECT_EQ(movie.recommend, Recommend::Advanced);
  EXPECT_EQ(movie.description, "视频文件 · 150.0M");
  EXPECT_TRUE(movie.deletable);
  EXPECT_FALSE(movie.selected);
  EXPECT_TRUE(movie.batch_paths.empty());

  // The extension alone would make this a video, but an invalid byte anywhere in the name rules
  // out classification. The byte is replaced by U+FFFD in the path that is shown.
  const ScanItem odd = lf::large_file_item({"/h/bad\xff.mkv", 200'000'000});
  EXPECT_EQ(odd.category, "其它");  // the name is not valid UTF-8: "unknown"
  EXPECT_EQ(odd.path, "/h/bad\xEF\xBF\xBD.mkv");
}

TEST_F(LargeFiles, ScanListsLargeFilesThenTheHomeBreakdown) {
  mk("media/film.mkv", 2 * kMiB);
  mk("notes/a.txt", 1000);
  // The notes folder stays below one mebibyte and appears in neither part of the result.
  const auto r = lf::LargeFileScanner{kMiB}.scan();
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].path, h("media/film.mkv"));
  EXPECT_EQ(r.items[0].category, "视频");
  EXPECT_EQ(r.items[1].path, h("media"));
  EXPECT_EQ(r.items[1].category, "目录");
  // The film counts twice in this total, once as a file and once within its folder, because the
  // total is the plain sum of the listed items.
  EXPECT_EQ(r.total_bytes, r.items[0].size_bytes + r.items[1].size_bytes);
  // The size cache was written back.
  EXPECT_TRUE(std::filesystem::exists(h(".quorsel/cache/dir_sizes.json")));
}

// Nothing is offered that the gate would refuse at removal: a file outside
// the folders the finder vouches for, and the home's own folders, stay listed
// without a tick box, with the gate's reason; what the gate admits is offered.
TEST_F(LargeFiles, OffersOnlyWhatTheGateAdmits) {
  mk("Documents/report.mkv", 2 * kMiB);
  mk("Movies/film.mov", 2 * kMiB);
  mk("workspace/data.bin", 2 * kMiB);
  std::map<std::string, ScanItem> items;
  // The category is part of the key so that a file and a folder are looked up as what they were
  // listed as. Three files and their three parent folders give the six entries expected below.
  for (auto& it : lf::LargeFileScanner{kMiB}.scan().items) items[it.category + " " + it.path] = it;
  struct Case {
    std::string key;
    bool deletable;
    std::string reason_start;
  };
  const std::vector<Case> cases = {
      {"视频 " + h("Documents/report.mkv"), true, ""},
      {"视频 " + h("Movies/film.mov"), false, "路径未通过来源准入"},
      {"其它 " + h("workspace/data.bin"), true, ""},
      {"目录 " + h("Documents"), false, "拒绝删除用户关键目录"},
      {"目录 " + h("Movies"), false, "拒绝删除用户关键目录"},
      {"目录 " + h("workspace"), true, ""},
  };
  ASSERT_EQ(items.size(), cases.size());
  for (const auto& c : cases) {
    ASSERT_TRUE(items.count(c.key)) << c.key;
    const ScanItem& it = items[c.key];
    EXPECT_EQ(it.deletable, c.deletable) << c.key;
    // rfind with position 0 tests for a prefix. An empty prefix matches any text, so items
    // expected to be deletable need the separate check that the reason is empty.
    EXPECT_EQ(it.undeletable_reason.rfind(c.reason_start, 0), 0u) << c.key << ": " << it.undeletable_reason;
    if (c.deletable) {
      EXPECT_EQ(it.undeletable_reason, "") << c.key;
    }
  }
}

// "big\xff" and "big\xfe" can only be shown as "big\uFFFD", the name of
// another file here: they are listed, but not as deletable.
TEST_F(LargeFiles, PathsThatAreNotUtf8AreListedButNotDeletable) {
  const std::string shown = h("n/big\xEF\xBF\xBD.bin");
  // Three different files that all read the same once shown. Only the last really has that name,
  // so acting on the shown path of either of the others would hit the wrong file.
  for (const char* rel : {"n/big\xff.bin", "n/big\xfe.bin", "n/big\xEF\xBF\xBD.bin"}) mk(rel, 2 * kMiB);
  // Large enough for the file list with its minimum of 1, but its folder is too small for the
  // breakdown: hence 4 items in one case and 3 in the other.
  mk("n/\xff/inside.bin", 40'000);
  const std::vector<ScanItem> large = lf::scan_large_files(1);
  const auto breakdown = lf::scan_directory(h("n")).items;
  struct Case {
    const char* what;
    const std::vector<ScanItem>& items;
    size_t listed;
  };
  for (const Case& c : {Case{"large files", large, 4}, Case{"breakdown", breakdown, 3}}) {
    ASSERT_EQ(c.items.size(), c.listed) << c.what;
    size_t deletable = 0;
    for (const ScanItem& it : c.items) {
      if (it.deletable) {
        ++deletable;
        EXPECT_EQ(it.path, shown) << c.what;
        EXPECT_EQ(it.undeletable_reason, "") << c.what;
      } else {
        EXPECT_EQ(it.undeletable_reason, lf::kNotUtf8Reason) << c.what << " " << it.path;
      }
    }
    EXPECT_EQ(deletable, 1u) << c.what;
  }
}

// Deep trees, on the 512 KiB stack some systems give secondary threads: the
// large file at the bottom is found, whatever the length of its path.
TEST_F(LargeFiles, DeepTreesThroughTheScannerDeadline) {
  // The fixture's home_ already exists at this point, so a second home is made after the temporary
  // folder has been chosen.
  quorsel::test::prefer_memory_tmpdir();
  const quorsel::test::TempHome home;  // HOME from here on
  // Must come before the scans, because a default stack size applies only to threads created after
  // it is set.
  quorsel::test::set_default_thread_stack(512 * 1024);
  for (const unsigned levels : {1'000u, 20'000u}) {
    const std::string top = home.sub("deep" + std::to_string(levels));
    std::filesystem::create_directories(top);
    // The file is written relative to the open folder. At 20,000 levels the path has at least
    // 40,000 bytes, a name and a slash per level, far beyond the 4096 that Linux accepts in one
    // call.
    const quorsel::test::DeepChain chain(top, levels, [&](int fd, unsigned level) {
      if (level == levels) quorsel::test::write_at(fd, "bottom.bin", std::string(64 * 1024, 'b'));
    });
    const auto r = engine::scan_with_timeout(std::chrono::minutes(4), [] { return lf::LargeFileScanner{64 * 1024}.scan(); });
    // An empty result would mean that the scan did not finish within the four minutes.
    ASSERT_TRUE(r.has_value()) << levels;
    ASSERT_FALSE(r->items.empty()) << levels;
    EXPECT_EQ(r->items[0].path, chain.path_at(levels) + "/bottom.bin") << levels;
  }
}

// ---- the folder breakdown ----

std::map<std::string, ScanItem> by_name(const quorsel::domain::ScanResult& r) {
  // Keyed by the last path component, so items of the same name would collapse into one, and the
  // order by size is lost. Checks of count and order therefore use the result itself.
  std::map<std::string, ScanItem> out;
  for (const auto& item : r.items) out[std::filesystem::path(item.path).filename().string()] = item;
  return out;
}

TEST_F(LargeFiles, BreakdownListsVisibleChildrenOfAtLeastOneMebibyte) {
  // A file directly in the folder is weighed by its length here, so sparse files are enough to
  // test the limit: kMiB is listed, kMiB - 1 is not.
  sparse("d/two", 2 * kMiB);
  sparse("d/half", 500 * 1024);
  sparse("d/.hidden", 10 * kMiB);
  sparse("d/exact", kMiB);
  sparse("d/short", kMiB - 1);
  // Bundles, installer packages and disk images are left out of the breakdown even when they are
  // above the limit, again in any case of the suffix.
  for (const char* rel : {"d/Foo.app/x", "d/Photos Library.photoslibrary/x"}) mk(rel, 2 * kMiB);
  for (const char* rel : {"d/Install.PKG", "d/disk.dmg", "d/image.iso"}) sparse(rel, 2 * kMiB);
  mk("d/Library/x", 2 * kMiB);  // not the home folder: listed
  mk("elsewhere/big", 3 * kMiB);
  ASSERT_EQ(::symlink(h("elsewhere").c_str(), h("d/link-to-folder").c_str()), 0);

  const auto r = lf::scan_directory(h("d"));
  const auto items = by_name(r);
  std::vector<std::string> names;
  for (const auto& [name, item] : items) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Library", "exact", "two"}));

  const ScanItem& two = items.at("two");
  EXPECT_EQ(two.category, "文件");
  EXPECT_EQ(two.description, "📄 two — 2.1M");
  EXPECT_EQ(two.size_bytes, 2 * kMiB);
  EXPECT_EQ(two.recommend, Recommend::Advanced);
  const ScanItem& lib = items.at("Library");
  EXPECT_EQ(lib.category, "目录");
  // Unlike the plain file above, a folder weighs the blocks allocated below it.
  EXPECT_EQ(lib.size_bytes, allocated_bytes(h("d/Library/x")));
  EXPECT_EQ(lib.description, "📁 Library — " + engine::format_size(lib.size_bytes) + "（展开可查看下级占用）");

  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_TRUE(std::is_sorted(r.items.begin(), r.items.end(),
                             [](const ScanItem& a, const ScanItem& b) { return a.size_bytes > b.size_bytes; }));
  // Only listed children enter the total; "half", "short" and the left-out kinds add nothing.
  EXPECT_EQ(r.total_bytes, two.size_bytes + lib.size_bytes + kMiB);
}

TEST_F(LargeFiles, BreakdownOfTheHomeLeavesOutItsSystemFolders) {
  for (const char* rel : {"Library/x", "Sites/x", "Public/x", "Applications/x", "Documents/x"}) mk(rel, 2 * kMiB);
  const auto names = by_name(lf::scan_directory(home_.path()));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.contains("Documents"));
}

TEST_F(LargeFiles, PartlyMeasuredFolderIsShownAsALowerBound) {
  mk("d/vol/data", 2 * kMiB);
  std::filesystem::create_directories(h("d/vol/remote"));
  // A mount table in the usual text form declares the folder a network mount. On disk it is an
  // ordinary empty folder, so the "at least" wording can only come from this entry.
  write_file(home_.outside("mounts"), "server:/export " + h("d/vol/remote") + " nfs4 rw 0 0\n");
  engine::fs_guard::set_mount_source(home_.outside("mounts"));
  const auto items = by_name(lf::scan_directory(h("d")));
  ASSERT_TRUE(items.contains("vol"));
  const ScanItem& vol = items.at("vol");
  EXPECT_EQ(vol.description, "📁 vol — 至少 " + engine::format_size(vol.size_bytes) +
                                 "（部分内容磁盘忙或被占用、暂时无法访问，真实占用可能更大）");
}

// A folder weighs what it occupies: a file once, however many of its names
// lie below it (as du counts), never more than the volume holds.
TEST_F(LargeFiles, BreakdownCountsAFileOnceWhateverItsNamesBelowAFolder) {
  const std::string film = mk("Documents/film.bin", 2 * kMiB);
  for (int k = 1; k < 10; ++k) {
    // Odd numbers go to a/ and even ones to b/, so the ten names lie in three folders. Counted by
    // name they would make 20 MiB instead of 2.
    const std::string name = h("Documents/" + std::string(k % 2 ? "a" : "b") + "/film-" + std::to_string(k) + ".bin");
    std::filesystem::create_directories(std::filesystem::path(name).parent_path());
    ASSERT_EQ(::link(film.c_str(), name.c_str()), 0);
  }
  const std::string setup = mk("Downloads/setup.bin", 3 * kMiB);
  std::filesystem::create_directories(h("Downloads/old"));
  ASSERT_EQ(::link(setup.c_str(), h("Downloads/old/setup.bin").c_str()), 0);
  const auto items = by_name(lf::scan_directory(home_.path()));
  ASSERT_TRUE(items.contains("Documents") && items.contains("Downloads"));
  EXPECT_EQ(items.at("Documents").size_bytes, allocated_bytes(film));
  EXPECT_EQ(items.at("Downloads").size_bytes, allocated_bytes(setup));
}

// What is offered weighs what removing it frees, with both figures told;
// what frees nothing is not offered; what is not offered keeps its size.
TEST(Breakdown, AnOfferWeighsWhatRemovingItFrees) {
  const auto item = [](bool deletable) {
    ScanItem it;
    it.path = "/h/cache";
    it.size_bytes = 40 * kMiB;
    it.category = "目录";
    it.deletable = deletable;
    it.description = "📁 cache — 41.9M（展开可查看下级占用）";
    return it;
  };
  ScanItem part = item(true);
  // 40 MiB occupied, of which 10 MiB would be freed: the item's size becomes the freed figure, and
  // the text gives both, 41,943,040 bytes as 41.9M and 10,485,760 as 10.5M.
  lf::weigh_as_offer(part, {"/h/cache", 40 * kMiB, 10 * kMiB, true, false});
  EXPECT_TRUE(part.deletable);
  EXPECT_EQ(part.size_bytes, 10 * kMiB);
  EXPECT_EQ(part.description,
            "📁 cache — 删除可释放 10.5M（占用 41.9M，其余是另有名称（硬链接）在此目录外或与其它文件共用数据块的文件）");
  ScanItem none = item(true);
  lf::weigh_as_offer(none, {"/h/cache", 40 * kMiB, 0, true, false});
  EXPECT_FALSE(none.deletable);
  EXPECT_EQ(none.undeletable_reason, lf::kFreesNothingReason);
  EXPECT_EQ(none.size_bytes, 40 * kMiB);
  // Two cases that must pass through unchanged: an item that is not offered, although its figures
  // differ, and an offered one that frees all it occupies.
  for (const auto& [deletable, freed] : {std::pair{false, 10 * kMiB}, std::pair{true, 40 * kMiB}}) {
    ScanItem same = item(deletable);
    lf::weigh_as_offer(same, {"/h/cache", 40 * kMiB, freed, true, false});
    EXPECT_EQ(same.size_bytes, 40 * kMiB);
    EXPECT_EQ(same.deletable, deletable);
    EXPECT_EQ(same.description, item(true).description);
  }
}

TEST_F(LargeFiles, BreakdownOfAMissingFolderIsEmpty) {
  // A path that does not exist gives an empty result with a total of zero, not an exception.
  const auto r = lf::scan_directory(h("nowhere"));
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(r.total_bytes, 0u);
}

}  // namespace
