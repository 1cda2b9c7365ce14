/*
 * Checks the scans for things that tools can produce again: .DS_Store files, monorepo
 * node_modules, build folders and Rust targets. Each test builds a small project tree in a
 * temporary home, runs one scan and compares its items, with depths and sizes chosen to fall just
 * inside or just outside a limit. Some items are groups whose path is a text for display, while
 * the real files stand in batch_paths. The monorepo scan also has a side effect, registering roots
 * with the provenance module, which is checked after it has run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/safety/provenance.hpp"
#include "core/safety/safety.hpp"
#include "core/scanners/dev_cache.hpp"
#include "tests/support/disk.hpp"
#include "tests/support/temp_home.hpp"

namespace dc = quorsel::core::scanners::dev_cache;
using quorsel::domain::Recommend;
using quorsel::domain::ScanItem;
using quorsel::test::allocate_file;
using quorsel::test::write_file;

namespace {

constexpr uint64_t kMiB = 1'048'576;
constexpr uint64_t kBlock = 4096;

class BuildOutputs : public testing::Test {
 protected:
  // Only the home is set; the other options keep their defaults.
  BuildOutputs() { options_.home = home_.path(); }
  std::string h(const std::string& rel) const { return home_.sub(rel); }
  void mkdirs(const std::string& rel) const { std::filesystem::create_directories(h(rel)); }
  // Compares the text exactly, so a root spelled differently would not be found. The list is kept
  // in a local so that both iterators come from the same object.
  bool registered(const std::string& p) const {
    const auto roots = quorsel::core::safety::provenance::registered_roots();
    return std::find(roots.begin(), roots.end(), p) != roots.end();
  }

  quorsel::test::TempHome home_;
  dc::DevCacheOptions options_;
};

TEST_F(BuildOutputs, DsStoreFilesBecomeOneGroupOfWhatTheGatePasses) {
  EXPECT_TRUE(dc::scan_ds_store_files(options_).empty());
  // The length is no multiple of a block, which shows that file lengths are added up: 4 * 6148 =
  // 24592, not four times the space taken on disk.
  const std::string finder(6148, 'd');
  // The last path is the deepest that still counts; the same tree one folder further down is in
  // the list of rejects.
  const std::vector<std::string> counted{"Documents/.DS_Store", "Documents/a/.DS_Store", "Desktop/x/.DS_Store",
                                         "Documents/1/2/3/.DS_Store"};
  for (const auto& rel : counted) write_file(h(rel), finder);
  // None of these may enter the group: they lie in hidden folders, in Pictures or Library, inside
  // node_modules or target, too deep, or under a name in the wrong case.
  for (const char* rel : {".config/.DS_Store", "Pictures/.DS_Store", "Library/Caches/x/.DS_Store",
                          "Library/Application Support/App/.DS_Store", "Documents/1/2/3/4/.DS_Store",
                          "Documents/.ds_store", "code/node_modules/.DS_Store", "code/a/target/.DS_Store",
                          "Documents/.hidden/.DS_Store"}) {
    write_file(h(rel), finder);
  }
  std::filesystem::create_directories(h("Documents/folder/.DS_Store"));  // a folder of that name
  // Refused by the gate: not under a place the home rules admit.
  write_file(h("Projects/x/.DS_Store"), finder);
  // Makes sure the gate really refuses this path. Otherwise its absence from the group would prove
  // nothing about the gate being asked.
  ASSERT_FALSE(quorsel::core::safety::gate_decision(h("Projects/x/.DS_Store"), "DS_Store").is_pass());

  const auto items = dc::scan_ds_store_files(options_);
  ASSERT_EQ(items.size(), 1u);
  const ScanItem& g = items[0];
  EXPECT_EQ(g.path, "~/ 下的 .DS_Store 文件 (4 个)");
  EXPECT_EQ(g.size_bytes, 4 * 6148u);
  EXPECT_EQ(g.category, "DS_Store");
  EXPECT_EQ(g.description, "Finder 自动生成的目录元数据文件，共 4 个。\n删除后 Finder 会在访问目录时自动重建，无任何风险。");
  EXPECT_EQ(g.recommend, Recommend::Safe);
  EXPECT_FALSE(g.selected);
  EXPECT_TRUE(g.deletable);
  // Compared as sets because the order in which folders are walked is not part of the contract.
  std::set<std::string> members(g.batch_paths.begin(), g.batch_paths.end());
  std::set<std::string> want;
  for (const auto& rel : counted) want.insert(h(rel));
  EXPECT_EQ(members, want);
  EXPECT_TRUE(g.batch_mtimes.empty());
}

TEST_F(BuildOutputs, MonorepoGroupsWithFloorCountAndCommand) {
  const std::string front = h("FrontProject");
  // web: a pnpm workspace with four package folders (the root included) and
  // node_modules of exactly 50 MiB in all; a nested lerna repo belongs to it.
  write_file(front + "/web/pnpm-workspace.yaml", "packages: ['packages/*']\n");
  // Four of these count: the root, packages/a, packages/b and apps/c. The one in dist is build
  // output and the last one lies too deep.
  for (const char* pkg : {"web", "web/packages/a", "web/packages/b", "web/apps/c", "web/dist/x",
                          "web/packages/a/b/c/d"}) {
    write_file(front + "/" + pkg + "/package.json", "{}");
  }
  write_file(front + "/web/tools/inner/lerna.json", "{}");
  // The three node_modules add up to 48 MiB + (2 MiB - 1 block) + 1 block = 50 MiB. This floor is
  // inclusive, so web is reported, and it would be missed if the nested repo's block were not
  // added.
  allocate_file(front + "/web/node_modules/big", 48 * kMiB);
  allocate_file(front + "/web/packages/a/node_modules/x", 2 * kMiB - kBlock);
  allocate_file(front + "/web/tools/inner/node_modules/y", kBlock);
  // rushy: a rush repo one block over the floor; small: one block under it.
  write_file(front + "/group/rushy/rush.json", "{}");
  allocate_file(front + "/group/rushy/node_modules/z", 50 * kMiB + kBlock);
  write_file(front + "/small/turbo.json", "{}");
  allocate_file(front + "/small/node_modules/z", 50 * kMiB - kBlock);
  // Markers inside node_modules or deeper than level 3 make no monorepo.
  write_file(front + "/lib/node_modules/pkg/nx.json", "{}");
  // Well over the floor, so only the place of the marker can keep this folder and the next one
  // out.
  allocate_file(front + "/lib/node_modules/pkg/node_modules/q", 60 * kMiB);
  write_file(front + "/d1/d2/d3/d4/nx.json", "{}");
  allocate_file(front + "/d1/d2/d3/d4/node_modules/q", 60 * kMiB);

  const auto items = dc::scan_monorepo_caches(options_);
  ASSERT_EQ(items.size(), 2u);
  const ScanItem& rushy = items[0];  // "group/rushy" sorts before "web"
  // There is no package.json in this repo, so the count is 0, yet the node_modules folder alone is
  // enough for an item.
  EXPECT_EQ(rushy.path, "Monorepo: rushy (0 个子包)");
  EXPECT_EQ(rushy.size_bytes, 50 * kMiB + kBlock);
  EXPECT_EQ(rushy.description, "rush monorepo，包含 0 个子包的 node_modules\n删除后需在 root 目录执行 npm install 恢复");
  const ScanItem& web = items[1];
  EXPECT_EQ(web.path, "Monorepo: web (4 个子包)");
  EXPECT_EQ(web.size_bytes, 50 * kMiB);
  EXPECT_EQ(web.category, "Monorepo依赖");
  EXPECT_EQ(web.recommend, Recommend::Safe);
  // The command follows the marker: a pnpm workspace is restored with pnpm, the rush repo above
  // with npm.
  EXPECT_EQ(web.description, "pnpm monorepo，包含 4 个子包的 node_modules\n删除后需在 root 目录执行 pnpm install 恢复");
  EXPECT_EQ(std::set<std::string>(web.batch_paths.begin(), web.batch_paths.end()),
            (std::set<std::string>{front + "/web/node_modules", front + "/web/packages/a/node_modules",
                                   front + "/web/tools/inner/node_modules"}));
  EXPECT_EQ(dc::count_monorepo_packages(front + "/web"), 4u);

  // Every monorepo with node_modules is vouched for, under the floor too.
  for (const char* root : {"/web", "/group/rushy", "/small"}) EXPECT_TRUE(registered(front + root)) << root;
  // The nested repo is part of web and gets no root of its own; the deep one was never recognised
  // as a monorepo.
  EXPECT_FALSE(registered(front + "/web/tools/inner"));
  EXPECT_FALSE(registered(front + "/d1/d2/d3/d4"));
}

TEST_F(BuildOutputs, BuildArtifactsOverTenMiB) {
  allocate_file(h("FrontProject/site/.next/cache"), 10 * kMiB + kBlock);
  // Exactly 10 MiB is left out here, since this floor is exclusive, unlike that of the monorepos.
  allocate_file(h("FrontProject/site2/.next/cache"), 10 * kMiB);
  allocate_file(h("FrontProject/site/dist/app.js"), 11 * kMiB);
  allocate_file(h("FrontProject/app/node_modules/pkg/dist/x"), 11 * kMiB);
  // A folder whose name merely ends in node_modules is passed over as well.
  allocate_file(h("FrontProject/old_node_modules/dist/x"), 11 * kMiB);
  allocate_file(h("FrontProject/a/b/c/d/.turbo/x"), 11 * kMiB);  // five levels down
  allocate_file(h("Downloads/myproject/workspace/android/.gradle/x"), 11 * kMiB);
  const auto items = dc::scan_build_artifacts(options_);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].path, h("Downloads/myproject/workspace/android/.gradle"));
  EXPECT_EQ(items[0].category, "Gradle项目");
  // The order is checked too: dist comes before .next although it would sort after it by name.
  EXPECT_EQ(items[1].path, h("FrontProject/site/dist"));
  EXPECT_EQ(items[1].category, "构建产物");
  EXPECT_EQ(items[1].description, "前端构建产物，npm run build 会重新生成");
  EXPECT_EQ(items[2].path, h("FrontProject/site/.next"));
  EXPECT_EQ(items[2].category, "Next.js");
  EXPECT_EQ(items[2].size_bytes, 10 * kMiB + kBlock);
}

TEST_F(BuildOutputs, RustTargetsWhateverTheirSizeAndTheRegistry) {
  // Empty on purpose: a target has no floor and is reported even with 0 bytes.
  mkdirs("FrontProject/crate/target");
  allocate_file(h("FrontProject/ws/member/target/debug/x"), kBlock);
  // One level deeper than ws/member/target, which is still found.
  mkdirs("FrontProject/a/b/c/target");  // four levels down
  auto items = dc::scan_rust_targets(options_);
  ASSERT_EQ(items.size(), 2u);
  // The loop accepts the two targets in either order and tells them apart by path when it checks
  // the size.
  for (const auto& i : items) {
    EXPECT_EQ(i.category, "Rust编译");
    EXPECT_EQ(i.recommend, Recommend::Safe);
    EXPECT_EQ(i.description, "Rust 编译产物，cargo build 会自动重新生成");
    EXPECT_EQ(i.size_bytes, i.path == h("FrontProject/crate/target") ? 0 : kBlock) << i.path;
  }
  // The registry follows the targets and, like them, is reported while empty. Its advice is more
  // careful because its contents have to be downloaded again, not just compiled.
  mkdirs(".cargo/registry");
  items = dc::scan_rust_targets(options_);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].path, h(".cargo/registry"));
  EXPECT_EQ(items[2].size_bytes, 0u);
  EXPECT_EQ(items[2].recommend, Recommend::Caution);
  EXPECT_EQ(items[2].description, "Cargo 包下载缓存，删除后编译时需重新下载");
}

}  // namespace
