/*
 * Runs the dir-size command on temporary trees and checks the totals it prints, the size cache it
 * writes under the home folder, and how the breakdown command words an incomplete size. Expected
 * totals are taken from the allocated bytes of the fixture files, so they hold whatever the file
 * system's block size is. One test covers a fully readable tree with a hard link; the other runs
 * as an unprivileged user on trees that cannot be walked completely, then reads back the cache
 * those runs left behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/engine/sizecache.hpp"
#include "tests/support/disk.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

using quorsel::test::run_cli;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

TEST(CliDirSize, PrintsTheTotalAndFillsTheCacheWhenAsked) {
  TempDir home;
  // Has to come before the runs, because the cache file checked below is expected under this home.
  quorsel::test::set_home(home.path());
  write_file(home.sub("t/a"), std::string(5000, 'a'));
  write_file(home.sub("t/s/b"), std::string(70000, 'b'));
  // A file with a second name outside: in what the tree occupies, not in
  // what removing it frees.
  write_file(home.sub("t/s/linked"), std::string(30000, 'l'));
  std::filesystem::create_directories(home.sub("out"));
  ASSERT_EQ(::link(home.sub("t/s/linked").c_str(), home.sub("out/linked").c_str()), 0);
  uint64_t freed = 0;
  for (const char* f : {"t/a", "t/s/b"}) freed += quorsel::test::allocated_bytes(home.sub(f));
  // The hard-linked file is added once to the occupied bytes and left out of freed, since its
  // second name in out keeps the data alive after the tree is removed.
  const uint64_t want = freed + quorsel::test::allocated_bytes(home.sub("t/s/linked"));
  const std::string line = "{\"bytes\":" + std::to_string(want) + ",\"incomplete\":false,\"freed\":" +
                           std::to_string(freed) + "}\n";
  for (const auto& args : {std::vector<std::string>{"dir-size", home.sub("t")},
                           std::vector<std::string>{"dir-size", "--deep", home.sub("t")}}) {
    const auto out = run_cli(args);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.out, line);
  }
  // Checked before the --cached run, which creates the file: neither the plain nor the --deep run
  // may write it.
  EXPECT_FALSE(std::filesystem::exists(home.sub(".quorsel/cache/dir_sizes.json")));
  const auto cached = run_cli({"dir-size", "--cached", home.sub("t")});
  EXPECT_EQ(cached.out, line);
  EXPECT_NE(
      quorsel::test::read_file(home.sub(".quorsel/cache/dir_sizes.json")).find("\"bytes\": " + std::to_string(want)),
      std::string::npos);

  EXPECT_EQ(run_cli({"dir-size"}).exit_code, 2);
  EXPECT_EQ(run_cli({"dir-size", "--fast", home.sub("t")}).exit_code, 2);
}

// Run as an unprivileged user (root reads every folder): what the walk
// cannot list makes the size a lower bound, counted in the summary line,
// never cached, and shown with "至少"; what it never follows changes nothing.
TEST(CliDirSize, WhatCannotBeListedIsALowerBoundThatIsNeverCached) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the command as nobody";
  // The same number is given to setpriv below; the two have to agree, or the command could not
  // write its cache into the home.
  constexpr uid_t kNobody = 65534;
  TempDir base;
  // The unprivileged user has to pass through this folder to reach the home inside it.
  ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
  const std::string home = base.sub("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  quorsel::test::set_home(home);

  struct Row {
    const char* name;
    std::function<void(const std::string& tree)> make;
    bool incomplete;
    const char* counted;  // in the summary line
  };
  const std::vector<Row> rows{
      {"unreadable-subfolder",
       [](const std::string& tree) {
         write_file(tree + "/closed/secret", std::string(300'000, 's'));
         // The folder was created by root, so mode 0700 shuts the other user out. That accounts
         // for the one permission failure in the expected line.
         ASSERT_EQ(::chmod((tree + "/closed").c_str(), 0700), 0);
       },
       true, "（权限 1 / 已消失 0 / 其他 0）"},
      {"path-too-long",
       [](const std::string& tree) {
         // Folders whose paths outgrow what the system opens.
         int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         // Eighteen levels of 250 characters plus a slash make 18 * 251 = 4518, more than the 4096
         // Linux accepts in one path, while each name stays within the 255 limit. Working relative
         // to an open folder is what lets the test build such a depth; a full path would fail in
         // mkdir as well.
         const std::string name(250, 'n');
         for (int level = 0; level < 18 && fd >= 0; ++level) {
           ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
           const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
           ::close(fd);
           fd = next;
         }
         ASSERT_GE(fd, 0);
         ::close(fd);
       },
       true, "（权限 0 / 已消失 0 / 其他 1）"},
      {"looping-link",
       [](const std::string& tree) {
         // One link points at itself and the other at the parent folder. Neither may be followed,
         // so the size stays complete and no summary line appears.
         ASSERT_EQ(::symlink("loop", (tree + "/loop").c_str()), 0);
         ASSERT_EQ(::symlink("..", (tree + "/up").c_str()), 0);
       },
       false, nullptr},
  };
  // Clearing the supplementary groups matters as well, since root's groups would otherwise stay
  // with the process.
  const std::vector<std::string> as_nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           QUORSEL_CLI};
  for (const Row& row : rows) {
    const std::string tree = home + "/" + row.name;
    write_file(tree + "/data", std::string(1'200'000, 'd'));  // listed by the breakdown below
    row.make(tree);
    auto argv = as_nobody;
    argv.insert(argv.end(), {"dir-size", "--cached", tree});
    const auto out = quorsel::test::run_program(argv);
    ASSERT_EQ(out.exit_code, 0) << row.name << ": " << out.err;
    const auto result = nlohmann::json::parse(out.out);
    EXPECT_EQ(result["incomplete"], row.incomplete) << row.name;
    // Only a lower limit is checked, as folders and links may add to the total.
    EXPECT_GE(result["bytes"].get<uint64_t>(), quorsel::test::allocated_bytes(tree + "/data")) << row.name;
    if (row.counted) {
      EXPECT_NE(out.err.find(std::string("[dir_size] 1 个目录未能枚举") + row.counted), std::string::npos)
          << row.name << ": " << out.err;
    } else {
      EXPECT_EQ(out.err.find("[dir_size]"), std::string::npos) << row.name << ": " << out.err;
    }
  }

  const auto stored = quorsel::core::engine::sizecache::parse_cache_file(
      quorsel::test::read_file(home + "/.quorsel/cache/dir_sizes.json"));
  // Stops here on a parse error, because the loop below reads through stored.
  ASSERT_TRUE(stored.ok()) << stored.error();
  auto argv = as_nobody;
  argv.insert(argv.end(), {"breakdown", home});
  const auto breakdown = quorsel::test::run_program(argv);
  ASSERT_EQ(breakdown.exit_code, 0) << breakdown.err;
  const auto items = nlohmann::json::parse(breakdown.out);
  for (const Row& row : rows) {
    const std::string tree = home + "/" + row.name;
    // All rows ran with --cached and share one cache file, so a missing entry is due to the
    // incomplete size alone; only looping-link is expected in it.
    EXPECT_EQ(stored->entries.contains(tree), !row.incomplete) << row.name;
    const auto item = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i["path"] == tree; });
    ASSERT_NE(item, items.end()) << row.name;
    const std::string description = (*item)["description"];
    EXPECT_EQ(description.find("至少") != std::string::npos, row.incomplete) << description;
  }
}

}  // namespace
