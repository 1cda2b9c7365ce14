#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/engine/dir_size.hpp"
#include "core/engine/tree_walk.hpp"
#include "core/scanners/app_cache.hpp"
#include "tests/support/deep_tree.hpp"
#include "tests/support/temp_dir.hpp"

namespace ac = quorsel::core::scanners::app_cache;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

void set_mtime(const std::string& path, time_t when) {
  const timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

std::vector<std::string> paths_of(const std::vector<ac::CacheChild>& children) {
  std::vector<std::string> out;
  for (const auto& c : children) out.push_back(c.path);
  return out;
}

// Every kind of entry a cache folder may hold: files by their length (a
// sparse file by its full length), folders by allocated bytes, a link by its
// own length and never walked, nothing for empty entries and a pipe.
TEST(CacheChildren, EachKindOfEntry) {
  TempDir tmp;
  const std::string c = tmp.sub("c");
  write_file(c + "/file", std::string(3000, 'x'));
  write_file(c + "/empty", "");
  write_file(c + "/sparse", "");
  ASSERT_EQ(::truncate((c + "/sparse").c_str(), 10'000'000), 0);
  ASSERT_EQ(::mkdir((c + "/emptydir").c_str(), 0755), 0);
  write_file(c + "/times/new", "n");
  write_file(c + "/times/old", "o");
  write_file(c + "/times/before_epoch", "b");
  set_mtime(c + "/times/new", 1'600'000'000);
  set_mtime(c + "/times/old", 1'000'000'000);
  set_mtime(c + "/times/before_epoch", -100);
  for (int k = 0; k < 50; ++k) write_file(tmp.sub("big/f" + std::to_string(k)), std::string(100'000, 'b'));
  ASSERT_EQ(::symlink(tmp.sub("big").c_str(), (c + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((c + "/fifo").c_str(), 0644), 0);

  const auto got = ac::cache_children(c);
  ASSERT_EQ(paths_of(got), (std::vector<std::string>{c + "/sparse", c + "/times", c + "/file", c + "/link"}));
  EXPECT_EQ(got[0].size_bytes, 10'000'000u);
  EXPECT_EQ(got[0].file_count, 1u);
  EXPECT_EQ(got[1].size_bytes, quorsel::core::engine::dir_size(c + "/times"));
  EXPECT_EQ(got[1].file_count, 3u);
  EXPECT_EQ(got[1].modified, 1'600'000'000);
  EXPECT_EQ(got[2].size_bytes, 3000u);
  EXPECT_EQ(got[3].size_bytes, tmp.sub("big").size());
  EXPECT_EQ(got[3].file_count, 0u);
  EXPECT_EQ(got[3].modified, 0);
}

// The 40 largest of 41, equal sizes in listing order.
TEST(CacheChildren, FortyLargestInStableOrder) {
  TempDir tmp;
  const std::string c = tmp.sub("c");
  for (int k = 1; k <= 38; ++k) write_file(c + "/f" + std::to_string(k), std::string(static_cast<size_t>(k) + 10, 'x'));
  write_file(c + "/tieA", std::string(5, 'x'));
  write_file(c + "/tieB", std::string(5, 'x'));
  std::vector<std::string> ties;  // the two equal files in listing order
  DIR* dir = ::opendir(c.c_str());
  while (const dirent* e = ::readdir(dir)) {
    if (std::string(e->d_name).rfind("tie", 0) == 0) ties.push_back(c + "/" + e->d_name);
  }
  ::closedir(dir);
  write_file(c + "/smallest", "x");

  const auto got = ac::cache_children(c);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got[0].path, c + "/f38");
  EXPECT_EQ(got[38].path, ties[0]);
  EXPECT_EQ(got[39].path, ties[1]);
}

// The counting walk looks at 20,000 entries, the child itself included.
TEST(CacheChildren, CountStopsAfterTwentyThousandEntries) {
  TempDir tmp;
  const std::string c = tmp.sub("c");
  for (int k = 0; k < 30'000; ++k) write_file(c + "/many/f" + std::to_string(k), "");
  write_file(c + "/many/size", "x");
  const auto got = ac::cache_children(c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].file_count, ac::kChildWalkLimit - 1);
}

// A chain of folders reaching exactly the walk's limit: counted to its
// bottom without recursing per level.
TEST(CacheChildren, DeepChainOnASmallStack) {
  quorsel::test::prefer_memory_tmpdir();
  quorsel::test::set_default_thread_stack(1 << 20);  // the pool's threads too
  TempDir tmp;
  const std::string c = tmp.sub("c");
  ASSERT_EQ(::mkdir(c.c_str(), 0755), 0);
  // c/d is the child: itself, the 19,997 folders below it, "top" and "f" make 20,000 entries.
  const quorsel::test::DeepChain chain(c, 19'998, [](int fd, unsigned level) {
    if (level == 1) quorsel::test::write_at(fd, "top", "t");
    if (level == 19'998) quorsel::test::write_at(fd, "f", "bottom");
  });
  std::vector<ac::CacheChild> got;
  std::thread([&] { got = ac::cache_children(c); }).join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].file_count, 2u);
}

// The counts as a walk in listing order takes them, looking at the first
// kChildWalkLimit entries (the child itself included).
std::pair<uint64_t, int64_t> counted_by_walk(const std::string& child) {
  namespace tw = quorsel::core::engine::tree_walk;
  uint64_t files = 0;
  int64_t newest = 0;
  uint64_t seen = 1;
  tw::Visitor v;
  v.enter_dir = [&](const tw::Entry&) { return seen < ac::kChildWalkLimit && ++seen; };
  v.other = [&](const tw::Entry& e) {
    if (seen >= ac::kChildWalkLimit) return;
    ++seen;
    if (!e.is_file) return;
    ++files;
    struct stat st {};
    if (e.lstat(st) && st.st_mtim.tv_sec > newest) newest = st.st_mtim.tv_sec;
  };
  tw::walk(child, v, false);
  return {files, newest};
}

// The counts come from the walk that sizes a child where that walk saw the
// whole tree; they equal those of a walk that counts in listing order, also
// where the sizing walk leaves parts out (a library bundle, the depth limit)
// and around the count's limit.
TEST(CacheChildren, CountsEqualTheCountingWalk) {
  quorsel::test::prefer_memory_tmpdir();
  TempDir tmp;
  const std::string c = tmp.sub("c");
  write_file(c + "/plain/a/b/old", "o");
  write_file(c + "/plain/a/new", "n");
  write_file(c + "/plain/pre1970", "p");
  set_mtime(c + "/plain/a/b/old", 1'000'000'000);
  set_mtime(c + "/plain/a/new", 1'700'000'000);
  set_mtime(c + "/plain/pre1970", -5);
  ASSERT_EQ(::link((c + "/plain/a/new").c_str(), (c + "/plain/a/new2").c_str()), 0);
  ASSERT_EQ(::link((c + "/plain/a/new").c_str(), (c + "/plain/a/b/new3").c_str()), 0);
  ASSERT_EQ(::symlink("a/new", (c + "/plain/lnk").c_str()), 0);
  ASSERT_EQ(::symlink("a", (c + "/plain/dirlnk").c_str()), 0);
  ASSERT_EQ(::mkfifo((c + "/plain/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((c + "/plain/empty").c_str(), 0755), 0);

  write_file(c + "/bundle/x", "x");
  write_file(c + "/bundle/Pics.photoslibrary/inside", "i");
  set_mtime(c + "/bundle/Pics.photoslibrary/inside", 1'800'000'000);

  std::string deep = c + "/deep";
  for (int k = 0; k < 55; ++k) deep += "/d";
  write_file(deep + "/bottom", "b");
  write_file(c + "/deep/top", "t");
  set_mtime(deep + "/bottom", 1'750'000'000);

  // 19,999 entries below the child fit the count; 20,000 do not.
  for (const auto& [name, n] : {std::pair{"fits", 19'999}, std::pair{"over", 20'000}}) {
    ASSERT_EQ(::mkdir((c + "/" + name).c_str(), 0755), 0);
    for (int k = 0; k < n; ++k) {
      const int fd = ::open((c + "/" + name + "/f" + std::to_string(k)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    write_file(c + "/" + name + "/f0", std::string(static_cast<size_t>(n / 100), 's'));
  }

  const auto got = ac::cache_children(c);
  ASSERT_EQ(got.size(), 5u);
  for (const auto& child : got) {
    SCOPED_TRACE(child.path);
    const auto [files, newest] = counted_by_walk(child.path);
    EXPECT_EQ(child.file_count, files);
    EXPECT_EQ(child.modified, newest);
    EXPECT_EQ(child.size_bytes, quorsel::core::engine::dir_size(child.path));
    // Only the bundle and the deep chain are taken in part by the sizing walk.
    const bool part = child.path == c + "/bundle" || child.path == c + "/deep";
    EXPECT_EQ(quorsel::core::engine::dir_size_tallied(child.path).whole, !part);
  }
}

// Paths that cannot be listed, or are not absolute, give nothing.
TEST(CacheChildren, UnlistablePathsGiveNothing) {
  TempDir tmp;
  write_file(tmp.sub("Library/file"), "content");
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);  // relative paths would list from here
  for (const std::string& p : {std::string(), std::string(" "), std::string("Library"), std::string("."),
                               tmp.sub("missing"), tmp.sub("Library/file")}) {
    EXPECT_TRUE(ac::cache_children(p).empty()) << "'" << p << "'";
  }
  EXPECT_EQ(ac::cache_children(tmp.sub("Library")).size(), 1u);
}

}  // namespace
