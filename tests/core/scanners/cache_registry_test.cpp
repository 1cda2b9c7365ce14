/*
 * Checks the cache registry scanner in two ways: the built-in table and its path classifier on
 * plain values, then whole scans over a temporary home. The fixture points both the home and the
 * prefix for absolute paths into temporary folders. A test creates files there, calls scan() and
 * compares the items, their order and their sizes with the rows that should have matched. The
 * expected order comes from the table, so moving a row can break these tests.
 */
#include "core/scanners/cache_registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/engine/fs_guard.hpp"
#include "tests/support/disk.hpp"
#include "tests/support/temp_home.hpp"

namespace reg = quorsel::core::scanners::cache_registry;
using quorsel::domain::Recommend;
using quorsel::domain::ScanItem;
using quorsel::test::allocate_file;
using quorsel::test::write_file;

namespace {

constexpr uint64_t kBlock = 4096;

class Registry : public testing::Test {
 protected:
  Registry() {
    scanner_.home = home_.path();
    // Absolute rows are looked up below this folder, so "/nix/var/nix/db" becomes
    // "root/nix/var/nix/db" here and the machine's own Nix store stays out of the results.
    scanner_.root_prefix = home_.outside("root");
  }
  std::string h(const std::string& rel) const { return home_.sub(rel); }
  const ScanItem* find(const std::vector<ScanItem>& items, const std::string& category) const {
    for (const auto& i : items) {
      if (i.category == category) return &i;
    }
    return nullptr;
  }

  quorsel::test::TempHome home_;
  reg::RegistryScanner scanner_;
};

TEST(RegistryTable, FortyOneRowsWithTheirAdvice) {
  ASSERT_EQ(reg::TOOL_CACHE_TABLE.size(), 41u);
  EXPECT_EQ(reg::TOOL_CACHE_TABLE.front().name, "RubyGems");
  EXPECT_EQ(reg::TOOL_CACHE_TABLE.back().macos_path, "~/Library/Caches/electron");
  // Rows are addressed by position, so inserting one before index 18 breaks these checks even when
  // the new row is right.
  EXPECT_EQ(reg::TOOL_CACHE_TABLE[18].macos_path, "/nix/var/nix/db");
  EXPECT_EQ(reg::TOOL_CACHE_TABLE[18].recommend, Recommend::Advanced);
  EXPECT_EQ(reg::TOOL_CACHE_TABLE[13].windows_path, "%USERPROFILE%\\.nuget\\packages");
  // Exactly two rows name a whole data folder: Postman and Terraform.
  std::vector<std::string_view> whole;
  for (const auto& row : reg::TOOL_CACHE_TABLE) {
    // Either platform's path is enough, and a row whose two paths both match is still listed once.
    if (reg::is_whole_app_data_dir(row.macos_path) || reg::is_whole_app_data_dir(row.windows_path)) {
      whole.push_back(row.name);
    }
  }
  EXPECT_EQ(whole, (std::vector<std::string_view>{"Postman", "Terraform"}));
}

TEST(IsWholeAppDataDir, MarkersAndLastComponent) {
  struct Case {
    const char* path;
    bool want;
  };
  // The marker folder matches in upper or lower case and with either separator, but the last
  // component can overrule it. "Code Cache", "CachedData", "GPUCache", "Cache_Data" and "Caches"
  // count as caches, while "Cache2" does not, so a name that merely begins with Cache is still
  // taken for a data folder.
  const std::vector<Case> cases{
      {"~/Library/Application Support/Foo/", true},
      {"C:\\Users\\x\\AppData\\Roaming\\Foo", false},
      {"%APPDATA%\\Foo\\Code Cache", false},
      {"%appdata%\\Foo", true},
      {"Library/APPLICATION SUPPORT/Foo", true},
      {"~/Library/Application Support/Code/CachedData", false},
      {"~/Library/Application Support/X/GPUCache", false},
      {"~/Library/Application Support/X/Cache_Data", false},
      {"~/Library/Application Support/X/Caches", false},
      {"~/Library/Application Support/X/Cache2", true},
      {"~/Library/Caches/Foo", false},
      {"Application Support", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reg::is_whole_app_data_dir(c.path), c.want) << c.path;
}

TEST_F(Registry, RowsFoundInTableOrder) {
  allocate_file(h(".gem/specs/x"), kBlock);
  std::filesystem::create_directories(h(".bundle/cache"));  // empty: no item
  // The path exists but is no folder, so its row gives no item.
  write_file(h(".swiftpm"), "a file, not a folder");
  allocate_file(h("Library/Application Support/Code/CachedData/x"), 2 * kBlock);
  allocate_file(h("Library/Application Support/Postman/state"), kBlock);
  allocate_file(h(".terraform.d/plugin-cache/p"), kBlock);
  allocate_file(h("Library/Caches/electron/e.zip"), kBlock);
  allocate_file(home_.outside("root/nix/var/nix/db/db.sqlite"), kBlock);

  const auto result = scanner_.scan();
  std::vector<std::string> categories;
  for (const auto& i : result.items) categories.push_back(i.category);
  EXPECT_EQ(categories,
            (std::vector<std::string>{"RubyGems", "Nix", "VSCode CachedData", "Postman", "Terraform", "Electron"}));
  // One block for each of five items and two for VSCode CachedData: 5 + 2 = 7.
  EXPECT_EQ(result.total_bytes, 7 * kBlock);
  for (const auto& i : result.items) EXPECT_FALSE(i.selected) << i.category;

  const ScanItem& gem = result.items[0];
  EXPECT_EQ(gem.path, h(".gem"));
  EXPECT_EQ(gem.size_bytes, kBlock);
  EXPECT_EQ(gem.recommend, Recommend::Caution);
  EXPECT_TRUE(gem.deletable);
  EXPECT_EQ(gem.description, "Ruby Gem 缓存，删除后安装时需重新下载");

  const ScanItem& nix = result.items[1];
  EXPECT_EQ(nix.path, home_.outside("root/nix/var/nix/db"));
  EXPECT_EQ(nix.recommend, Recommend::Advanced);
  EXPECT_TRUE(nix.deletable);

  const ScanItem& code = result.items[2];
  EXPECT_TRUE(code.deletable);
  EXPECT_EQ(code.recommend, Recommend::Safe);

  const ScanItem& postman = result.items[3];
  EXPECT_FALSE(postman.deletable);
  EXPECT_EQ(postman.undeletable_reason, "完整应用数据目录（含请求历史/配置），仅展示、不可清理");
  EXPECT_EQ(postman.description, "Postman API 工具缓存，可能包含请求历史（仅展示，不可清理）");
  EXPECT_EQ(postman.recommend, Recommend::Caution);

  // Refusing deletion leaves the advice alone: this row stays Safe while deletable is false, so
  // the two fields have to be read together.
  const ScanItem& terraform = result.items[4];
  EXPECT_FALSE(terraform.deletable);
  EXPECT_EQ(terraform.description, "Terraform 插件缓存，可安全删除（仅展示，不可清理）");
  EXPECT_EQ(terraform.recommend, Recommend::Safe);
}

TEST_F(Registry, HomeTextRemoteFoldersAndNoHome) {
  // B stands before A so that table order cannot be mistaken for sorting. The third row has no
  // path for either platform and must give nothing.
  const std::vector<reg::ToolCacheRow> table{
      {"B", "~/b", "N/A", "row b", Recommend::Safe},
      {"A", "~/a", "N/A", "row a", Recommend::Caution},
      {"Skipped", "N/A", "N/A", "never", Recommend::Safe},
  };
  scanner_.table = table;
  allocate_file(h("a/x"), kBlock);
  allocate_file(h("b/x"), kBlock);
  scanner_.home = home_.path() + "/";  // "~" is replaced as text
  auto items = scanner_.scan().items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, home_.path() + "//b");
  EXPECT_EQ(items[1].path, home_.path() + "//a");
  EXPECT_EQ(items[1].description, "row a");

  // The mount entry spells the folder with one slash while the scanner builds it with two, so the
  // network check must treat both spellings as the same folder.
  write_file(home_.outside("mounts"), "server:/x " + h("b") + " nfs4 rw 0 0\n");
  quorsel::core::engine::fs_guard::set_mount_source(home_.outside("mounts"));
  items = scanner_.scan().items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].category, "A");

  // A home that is set but empty must behave like a missing one.
  for (const auto& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
    scanner_.home = none;
    EXPECT_TRUE(scanner_.scan().items.empty());
  }
}

}  // namespace
