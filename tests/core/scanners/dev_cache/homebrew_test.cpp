/*
 * Checks the Homebrew sub-scan against a cache and cask folders built below a temporary home and
 * root prefix. One test follows the download cache as files are added and a network mount is
 * declared; the others build cask version folders and read back the groups of old versions. Sizes
 * are allocated blocks placed at and just above the 10 MiB limit, so a single extra block decides
 * whether an item appears. The scan runs again after a change, and its items are held against
 * exact paths, sizes and texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scanners/dev_cache.hpp"
#include "tests/core/scanners/dev_cache/fixture.hpp"
#include "tests/support/disk.hpp"

namespace dc = quorsel::core::scanners::dev_cache;
using quorsel::domain::Recommend;
using quorsel::domain::ScanItem;
using quorsel::test::allocate_file;
using quorsel::test::write_file;

namespace {

constexpr uint64_t kMiB = 1'048'576;
// The smallest step used to cross a limit: 10 MiB is 10,485,760 bytes, and one block more makes
// 10,489,856.
constexpr uint64_t kBlock = 4096;

class Homebrew : public quorsel::test::DevCacheTools {
 protected:
  std::string cask(const std::string& rel) const { return sys("opt/homebrew/Caskroom/" + rel); }

  // Keeps the cask groups in the order the scan gave them and drops its cache and download items,
  // so that the tests can count groups alone.
  std::vector<ScanItem> groups() const {
    std::vector<ScanItem> out;
    for (auto& item : dc::scan_homebrew(options_)) {
      if (item.category == "Homebrew旧版") out.push_back(item);
    }
    return out;
  }
};

void expect_common(const ScanItem& item) {
  EXPECT_FALSE(item.selected);
  EXPECT_TRUE(item.deletable);
  EXPECT_EQ(item.recommend, Recommend::Safe);
  EXPECT_TRUE(item.undeletable_reason.empty());
}

TEST_F(Homebrew, DownloadCacheAlwaysAndDownloadsAboveTenMiB) {
  EXPECT_TRUE(dc::scan_homebrew(options_).empty());
  // An empty cache folder is enough for an item of size 0; without the folder, as in the scan
  // above, there is none.
  mkdirs(h("Library/Caches/Homebrew"));
  auto items = dc::scan_homebrew(options_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, h("Library/Caches/Homebrew"));
  EXPECT_EQ(items[0].size_bytes, 0u);
  EXPECT_EQ(items[0].category, "Homebrew缓存");
  EXPECT_EQ(items[0].description, "Homebrew 下载缓存，可安全删除");
  expect_common(items[0]);

  allocate_file(h("Library/Caches/Homebrew/downloads/a.tar.gz"), 10 * kMiB);
  EXPECT_EQ(dc::scan_homebrew(options_).size(), 1u);  // exactly 10 MiB
  allocate_file(h("Library/Caches/Homebrew/downloads/b.json"), kBlock);
  items = dc::scan_homebrew(options_);
  ASSERT_EQ(items.size(), 2u);
  // The downloads lie inside the cache, so both items show the same 10,489,856 bytes; their sizes
  // overlap and do not add up.
  EXPECT_EQ(items[0].size_bytes, 10 * kMiB + kBlock);
  EXPECT_EQ(items[1].path, h("Library/Caches/Homebrew/downloads"));
  EXPECT_EQ(items[1].size_bytes, 10 * kMiB + kBlock);
  EXPECT_EQ(items[1].category, "Homebrew下载");
  EXPECT_EQ(items[1].description, "Homebrew 已下载的安装包，可安全删除");
  expect_common(items[1]);

  // On a network mount the cache counts 0 and the downloads are not looked at.
  remote({h("Library/Caches/Homebrew")});
  items = dc::scan_homebrew(options_);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].size_bytes, 0u);
}

TEST_F(Homebrew, OldCaskVersionsAsOneGroupBesideTheNewest) {
  // Versions compare by number: 10 is above 2, so 1.10.0 is the newest and 1.2.0 is old, the
  // reverse of text order. The .metadata folder and both spellings of "latest" hold 30 MiB each
  // and must show up neither in the size nor among the batch paths.
  allocate_file(cask("firefox/1.2.0/Firefox.app/x"), 11 * kMiB);
  allocate_file(cask("firefox/1.10.0/Firefox.app/x"), 20 * kMiB);
  allocate_file(cask("firefox/.metadata/2.0/x"), 30 * kMiB);
  allocate_file(cask("firefox/latest/x"), 30 * kMiB);
  allocate_file(cask("firefox/LATEST/x"), 30 * kMiB);
  // A file counts by its own blocks, a link as nothing.
  allocate_file(cask("tool2/2.0rc1"), 6 * kMiB);
  // The old versions of tool2 sum to 6 MiB for the file, 5 MiB here and 0 for the link 1.5, so 11
  // MiB. Following the link would add 50 MiB.
  allocate_file(cask("tool2/1.9/bin"), 5 * kMiB);
  allocate_file(elsewhere("big/x"), 50 * kMiB);
  link(elsewhere("big"), cask("tool2/1.5"));
  allocate_file(cask("tool2/2.0/bin"), kBlock);
  // A lone version has nothing older beside it. A version folder with a leading dot is not
  // counted, which leaves "hidden" with a lone version too, so neither cask gives a group despite
  // its 50 MiB.
  allocate_file(cask("single/1.0/x"), 50 * kMiB);
  allocate_file(cask("hidden/.1.0/x"), 50 * kMiB);
  allocate_file(cask("hidden/2.0/x"), 50 * kMiB);
  allocate_file(sys("usr/local/Caskroom/slack/4.0/x"), 12 * kMiB);
  allocate_file(sys("usr/local/Caskroom/slack/4.1/x"), kBlock);

  const auto items = groups();
  ASSERT_EQ(items.size(), 3u);
  // Listing order decides between the casks of one root; the roots keep theirs.
  const ScanItem& firefox = items[0].path.starts_with("firefox") ? items[0] : items[1];
  const ScanItem& tool = items[0].path.starts_with("firefox") ? items[1] : items[0];
  // For a group, the path is a text to show; the folders it stands for are in batch_paths.
  EXPECT_EQ(firefox.path, "firefox (1个旧版本)");
  EXPECT_EQ(firefox.size_bytes, 11 * kMiB);
  EXPECT_EQ(firefox.description, "firefox 的旧版本，最新版已保留");
  EXPECT_EQ(firefox.batch_paths, (std::vector<std::string>{cask("firefox/1.2.0")}));
  EXPECT_TRUE(firefox.batch_mtimes.empty());
  expect_common(firefox);

  // compare_versions order: 1.5 < 1.9 < 2.0rc1 < 2.0; the last stays.
  EXPECT_EQ(tool.path, "tool2 (3个旧版本)");
  EXPECT_EQ(tool.size_bytes, 11 * kMiB);
  EXPECT_EQ(tool.batch_paths, (std::vector<std::string>{cask("tool2/1.5"), cask("tool2/1.9"), cask("tool2/2.0rc1")}));

  EXPECT_EQ(items[2].path, "slack (1个旧版本)");
  EXPECT_EQ(items[2].batch_paths, (std::vector<std::string>{sys("usr/local/Caskroom/slack/4.0")}));
}

TEST_F(Homebrew, AGroupOfExactlyTenMiBIsLeftOut) {
  // The old versions hold 6 + 4 = 10 MiB, which is not above the limit, and the 50 MiB of the
  // newest version must not help them over it.
  allocate_file(cask("app/1.0/x"), 6 * kMiB);
  allocate_file(cask("app/2.0/x"), 4 * kMiB);
  allocate_file(cask("app/3.0/x"), 50 * kMiB);
  EXPECT_TRUE(groups().empty());
  allocate_file(cask("app/2.0/y"), kBlock);
  const auto items = groups();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].path, "app (2个旧版本)");
  EXPECT_EQ(items[0].size_bytes, 10 * kMiB + kBlock);
  EXPECT_EQ(items[0].batch_paths, (std::vector<std::string>{cask("app/1.0"), cask("app/2.0")}));
}

}  // namespace
