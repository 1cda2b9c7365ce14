// Every scanner's folder item weighs what removing it frees, in a home whose
// stores and caches share files by hard links: a file with a name outside
// the item is not in its figure, and a group counts a file its members share
// once. (tests/tools/cli_freed_test.cpp checks the same figures against the
// space a volume of its own gets back.)

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/engine/dir_size.hpp"
#include "core/scanners/app_cache.hpp"
#include "core/scanners/app_data.hpp"
#include "core/scanners/dev_cache.hpp"
#include "tests/support/linked_home.hpp"
#include "tests/support/temp_home.hpp"

namespace dc = quorsel::core::scanners::dev_cache;
namespace ac = quorsel::core::scanners::app_cache;
namespace ad = quorsel::core::scanners::app_data;
namespace engine = quorsel::core::engine;
using quorsel::domain::ScanItem;

namespace {

const ScanItem* find(const std::vector<ScanItem>& items, const std::string& path) {
  const auto it = std::find_if(items.begin(), items.end(), [&](const ScanItem& i) { return i.path == path; });
  return it == items.end() ? nullptr : &*it;
}

TEST(OfferedFreed, FolderItemsWeighWhatRemovingThemFrees) {
  const quorsel::test::TempHome home;
  const auto fx = quorsel::test::make_linked_home(home.path());
  dc::DevCacheOptions options;
  options.home = home.path();

  const auto node = dc::scan_node_caches(options);
  const auto monorepos = dc::scan_monorepo_caches(options);
  const auto support_caches = ac::scan_app_support_caches(ac::current_roots());
  std::vector<ScanItem> data;
  ad::scan_application_support(home.path(), data);

  struct Row {
    const char* what;
    const std::vector<ScanItem>& items;
    const quorsel::test::Offer& offer;
  };
  for (const Row& r : {Row{"pnpm store linked into a project", node, fx.pnpm_store},
                       Row{"~/.npm, partly linked elsewhere, ten names of one file", node, fx.npm},
                       Row{"an app cache linked from Documents", support_caches, fx.app_cache},
                       Row{"an Application Support folder linked from Documents", data, fx.app_support}}) {
    const ScanItem* item = find(r.items, r.offer.path);
    ASSERT_NE(item, nullptr) << r.what;
    EXPECT_EQ(item->size_bytes, r.offer.freed) << r.what;
    EXPECT_EQ(engine::dir_size(r.offer.path), r.offer.occupied) << r.what;
  }

  // The monorepo's packages share their files: counted once.
  ASSERT_EQ(monorepos.size(), 1u);
  EXPECT_EQ(monorepos[0].size_bytes, fx.monorepo.freed);
  EXPECT_EQ(std::set<std::string>(monorepos[0].batch_paths.begin(), monorepos[0].batch_paths.end()),
            std::set<std::string>(fx.monorepo.members.begin(), fx.monorepo.members.end()));
}

}  // namespace
