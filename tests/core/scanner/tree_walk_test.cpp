#include "core/scanner/tree_walk.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/deep_chain.hpp"
#include "tests/support/temp_dir.hpp"

namespace tw = quorsel::core::scanner::tree_walk;
using quorsel::test::write_file;

namespace {

// Deeper than the levels whose descriptors stay open: the walk reopens
// folders by path on the way back up and still visits every entry that
// follows a subfolder in its folder's listing.
TEST(TreeWalk, DeepChainIsWalkedCompletely) {
  quorsel::test::TempDir tmp;
  const unsigned levels = tw::kHeldDepth + 40;
  std::string dir = tmp.sub("r");
  for (unsigned k = 0; k < levels; ++k) {
    dir += "/d";
    for (const char* name : {"/a", "/m", "/z"}) write_file(dir + name, "x");
  }
  ASSERT_EQ(::symlink(tmp.sub("r").c_str(), tmp.sub("r/d/loop").c_str()), 0);

  std::vector<std::string> files;
  std::vector<unsigned> depths;
  unsigned links = 0;
  tw::Visitor v;
  v.enter_dir = [](const tw::Entry& e) { return e.is_dir && !e.is_file; };
  v.other = [&](const tw::Entry& e) {
    if (e.is_file) {
      struct stat st {};
      EXPECT_TRUE(e.lstat(st)) << e.path;
      files.push_back(e.path);
      depths.push_back(e.depth);
    } else {
      ++links;  // the symbolic link is yielded, never followed
    }
  };
  tw::walk(tmp.sub("r"), v);
  EXPECT_EQ(links, 1u);
  ASSERT_EQ(files.size(), 3 * levels);
  for (size_t k = 0; k < files.size(); ++k) {
    const auto below = files[k].substr(tmp.sub("r").size());
    EXPECT_EQ(depths[k], static_cast<unsigned>(std::count(below.begin(), below.end(), '/'))) << files[k];
  }
}

}  // namespace

namespace {

// Depth costs no thread stack: a chain far deeper than PATH_MAX allows is
// walked to its bottom on a 1 MiB stack.
TEST(TreeWalk, ChainOfTwentyThousandLevelsOnASmallStack) {
  quorsel::test::TempDir tmp;
  const unsigned levels = 20'000;
  const quorsel::test::DeepChain chain(tmp.sub("r"), levels, "bottom");
  unsigned dirs = 0;
  std::vector<std::string> files;
  unsigned deepest = 0;
  tw::Visitor v;
  v.enter_dir = [&](const tw::Entry&) { return ++dirs, true; };
  v.other = [&](const tw::Entry& e) {
    struct stat st {};
    EXPECT_TRUE(e.lstat(st));
    files.push_back(e.path);
    deepest = e.depth;
  };
  quorsel::test::on_small_stack([&] { tw::walk(tmp.sub("r"), v); });
  EXPECT_EQ(dirs, levels);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(deepest, levels + 1);
  EXPECT_EQ(files[0].size(), tmp.sub("r").size() + 2 * levels + 2);
}

}  // namespace
