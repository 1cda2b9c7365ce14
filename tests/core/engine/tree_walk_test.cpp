#include "core/engine/tree_walk.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/deep_tree.hpp"
#include "tests/support/temp_dir.hpp"

namespace tw = quorsel::core::engine::tree_walk;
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

size_t open_descriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Far deeper than a path can name, on a thread with a 512 KiB stack: every
// level is walked, every folder goes on after its subfolder (reopened
// through ".." where its path is too long to open), and the walk holds no
// more descriptors than its held levels.
TEST(TreeWalk, TwentyThousandLevelsOnASmallStack) {
  quorsel::test::prefer_memory_tmpdir();
  quorsel::test::TempDir tmp;
  constexpr unsigned kLevels = 20'000;
  const quorsel::test::DeepChain chain(tmp.path(), kLevels,
                                      [](int fd, unsigned) { quorsel::test::write_at(fd, "f", ""); });

  std::vector<unsigned> depths;
  size_t held_at_bottom = 0;
  const size_t before = open_descriptors();
  tw::Visitor v;
  v.other = [&](const tw::Entry& e) {
    depths.push_back(e.depth);
    if (e.depth == kLevels + 1) held_at_bottom = open_descriptors() - before;
  };
  quorsel::test::set_default_thread_stack(512 * 1024);
  std::thread([&] { tw::walk(tmp.path(), v); }).join();

  ASSERT_EQ(depths.size(), kLevels);
  std::sort(depths.begin(), depths.end());
  for (unsigned k = 0; k < kLevels; ++k) ASSERT_EQ(depths[k], k + 2) << "the file of level " << k + 1;
  EXPECT_GT(held_at_bottom, 0u);
  EXPECT_LE(held_at_bottom, tw::kHeldDepth + 2);
}

// A deep folder whose subtree is being walked is moved away and another put
// in its place: the walk does not go on in the stranger under the old path.
TEST(TreeWalk, ADeepFolderReplacedMeanwhileIsNotContinued) {
  quorsel::test::TempDir tmp;
  std::string dir = tmp.sub("r");
  for (unsigned k = 0; k < tw::kHeldDepth + 5; ++k) dir += "/d";
  // Files beside the subfolder, so that some follow it in listing order.
  write_file(dir + "/sub/x", "x");
  write_file(tmp.sub("stranger/sub/x"), "x");
  for (int k = 0; k < 20; ++k) {
    write_file(dir + "/f" + std::to_string(k), "x");
    write_file(tmp.sub("stranger/f") + std::to_string(k), "x");
  }

  std::vector<std::string> seen;
  bool swapped = false;
  tw::Visitor v;
  v.other = [&](const tw::Entry& e) {
    seen.push_back(e.path);
    if (!swapped && e.path == dir + "/sub/x") {
      swapped = true;
      ASSERT_EQ(::rename(dir.c_str(), tmp.sub("moved").c_str()), 0);
      ASSERT_EQ(::rename(tmp.sub("stranger").c_str(), dir.c_str()), 0);
    }
  };
  tw::walk(tmp.sub("r"), v);
  ASSERT_TRUE(swapped);
  // What was seen before the swap was the original's; nothing after it.
  const auto at = std::find(seen.begin(), seen.end(), dir + "/sub/x");
  EXPECT_EQ(at + 1, seen.end()) << "went on with " << *(at + 1);
}

}  // namespace
