#include "core/engine/dir_size.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/bulkdir.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/engine/io_pool.hpp"
#include "core/engine/load.hpp"
#include "tests/support/child.hpp"
#include "tests/support/disk.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine = quorsel::core::engine;
namespace guard = quorsel::core::engine::fs_guard;
using quorsel::test::allocated_bytes;
using quorsel::test::TempDir;
using quorsel::test::write_file;
using namespace std::chrono_literals;

namespace {

// a/one (5000 B), a/two + a/two-again (one file, two links), b/three (a third
// link to it, in another folder), b/c/four (70000 B), plus symbolic links
// to a file, to a folder and to a folder outside the tree.
struct Fixture {
  TempDir tmp, outside;
  std::string root = tmp.sub("tree");
  Fixture() {
    write_file(root + "/a/one", std::string(5000, 'o'));
    write_file(root + "/a/two", std::string(9000, 't'));
    write_file(root + "/b/c/four", std::string(70000, 'f'));
    write_file(outside.sub("big"), std::string(200000, 'x'));
    EXPECT_EQ(link((root + "/a/two").c_str(), (root + "/a/two-again").c_str()), 0);
    EXPECT_EQ(link((root + "/a/two").c_str(), (root + "/b/three").c_str()), 0);
    EXPECT_EQ(symlink("../a/one", (root + "/b/link-to-file").c_str()), 0);
    EXPECT_EQ(symlink("../b", (root + "/a/link-to-folder").c_str()), 0);
    EXPECT_EQ(symlink(outside.path().c_str(), (root + "/link-outside").c_str()), 0);
  }
  uint64_t expected() {
    // The linked file counts once, however many of its names lie below.
    return allocated_bytes(root + "/a/one") + allocated_bytes(root + "/a/two") + allocated_bytes(root + "/b/c/four");
  }
};

TEST(DirSize, ExactTotalWithHardLinksAndSymbolicLinks) {
  Fixture f;
  const auto r = engine::dir_size_impl(f.root);
  EXPECT_EQ(r.bytes, f.expected());
  EXPECT_FALSE(r.incomplete);
  EXPECT_EQ(engine::dir_size(f.root), f.expected());

  engine::WalkAcc deep;
  engine::walk_tree(f.root, deep, true);
  EXPECT_EQ(deep.result().bytes, f.expected());

  // Many walks at once share the pool and each gets the exact total.
  std::vector<std::thread> walks;
  std::atomic<int> exact{0};
  for (int i = 0; i < 40; ++i) {
    walks.emplace_back([&] {
      const auto each = engine::dir_size_impl(f.root);
      if (each.bytes == f.expected() && !each.incomplete) ++exact;
    });
  }
  for (auto& t : walks) t.join();
  EXPECT_EQ(exact.load(), 40);

  // A root that is a symbolic link is measured at its target.
  ASSERT_EQ(symlink(f.root.c_str(), f.tmp.sub("root-link").c_str()), 0);
  EXPECT_EQ(engine::dir_size_impl(f.tmp.sub("root-link")).bytes, f.expected());
  EXPECT_EQ(engine::bulkdir::take_enum_failures(), std::nullopt) << "a fall-back alone is no failure";
}

// What a folder occupies counts each file once however many of its names
// lie below it (as du does); what removing it frees leaves out every file
// with a name outside it.
TEST(DirSize, AFileCountsOnceAndIsFreedOnlyWithEveryName) {
  TempDir tmp;
  const std::string home = tmp.sub("home");
  write_file(home + "/Documents/one/film.bin", std::string(300000, 'f'));
  for (int k = 2; k <= 10; ++k) {
    const std::string name = home + "/Documents/" + (k % 2 ? "one" : "two") + "/film-" + std::to_string(k) + ".bin";
    std::filesystem::create_directories(std::filesystem::path(name).parent_path());
    ASSERT_EQ(link((home + "/Documents/one/film.bin").c_str(), name.c_str()), 0);
  }
  write_file(home + "/Downloads/setup.bin", std::string(200000, 's'));
  write_file(home + "/Downloads/notes.txt", std::string(9000, 'n'));
  std::filesystem::create_directories(home + "/Downloads/old");
  ASSERT_EQ(link((home + "/Downloads/setup.bin").c_str(), (home + "/Downloads/old/setup.bin").c_str()), 0);
  write_file(home + "/cache/blob", std::string(120000, 'b'));
  write_file(home + "/cache/own", std::string(7000, 'o'));
  ASSERT_EQ(link((home + "/cache/blob").c_str(), (home + "/Documents/blob").c_str()), 0);

  const uint64_t film = allocated_bytes(home + "/Documents/one/film.bin");
  const uint64_t setup = allocated_bytes(home + "/Downloads/setup.bin");
  const uint64_t notes = allocated_bytes(home + "/Downloads/notes.txt");
  const uint64_t blob = allocated_bytes(home + "/cache/blob");
  const uint64_t own = allocated_bytes(home + "/cache/own");
  struct Row {
    const char* what;
    std::string root;
    uint64_t bytes, freed;
  };
  const Row rows[] = {
      {"ten names of one file in one folder", home + "/Documents/one", film, 0},
      {"every name of it, and a file linked from elsewhere", home + "/Documents", film + blob, film},
      {"both names of a file", home + "/Downloads", setup + notes, setup + notes},
      {"a cache holding a file linked from Documents", home + "/cache", blob + own, own},
      {"the whole home", home, film + setup + notes + blob + own, film + setup + notes + blob + own},
  };
  for (const Row& r : rows) {
    const auto got = engine::dir_size_impl(r.root);
    EXPECT_EQ(got.bytes, r.bytes) << r.what;
    EXPECT_EQ(got.freed, r.freed) << r.what;
    EXPECT_FALSE(got.incomplete) << r.what;
    EXPECT_EQ(engine::dir_freed(r.root), r.freed) << r.what;
    engine::WalkAcc deep;
    engine::walk_tree(r.root, deep, true);
    EXPECT_EQ(deep.result(), got) << r.what;
  }
}

// Several entries measured as one item: a file they share counts once and
// is freed when they hold every name of it; a nested entry adds nothing.
TEST(DirSize, EntriesMeasuredTogetherCountASharedFileOnce) {
  TempDir tmp;
  const std::string p = tmp.path();
  write_file(p + "/a/node_modules/lib.js", std::string(100000, 'l'));
  write_file(p + "/a/node_modules/own.js", std::string(5000, 'a'));
  write_file(p + "/b/node_modules/own.js", std::string(6000, 'b'));
  std::filesystem::create_directories(p + "/store");
  ASSERT_EQ(link((p + "/a/node_modules/lib.js").c_str(), (p + "/b/node_modules/lib.js").c_str()), 0);
  write_file(p + "/c/node_modules/dep.js", std::string(40000, 'd'));
  ASSERT_EQ(link((p + "/c/node_modules/dep.js").c_str(), (p + "/store/dep.js").c_str()), 0);
  const uint64_t lib = allocated_bytes(p + "/a/node_modules/lib.js");
  const uint64_t a = allocated_bytes(p + "/a/node_modules/own.js");
  const uint64_t b = allocated_bytes(p + "/b/node_modules/own.js");
  const uint64_t dep = allocated_bytes(p + "/c/node_modules/dep.js");

  const auto r = engine::entries_size({p + "/a/node_modules", p + "/b/node_modules", p + "/c/node_modules",
                                       p + "/a/node_modules/lib.js", p + "/missing", "label text"});
  EXPECT_EQ(r.together, (engine::SizeResult{lib + a + b + dep, false, lib + a + b}));
  ASSERT_EQ(r.each.size(), 6u);
  EXPECT_EQ(r.each[0], (engine::SizeResult{lib + a, false, a}));
  EXPECT_EQ(r.each[1], (engine::SizeResult{lib + b, false, b}));
  EXPECT_EQ(r.each[2], (engine::SizeResult{dep, false, 0}));
  EXPECT_EQ(r.each[3], (engine::SizeResult{lib, false, 0})) << "one name of a file with two";
  EXPECT_EQ(r.each[4], engine::SizeResult{});
  EXPECT_EQ(r.each[5], engine::SizeResult{});
}

// The files chosen items share without one of them holding every name: each
// counts once, in the group of the paths that hold its names.
TEST(DirSize, SharedAcrossChosenItems) {
  TempDir tmp;
  const std::string p = tmp.path();
  write_file(p + "/c1/shared", std::string(100000, 's'));
  write_file(p + "/c1/own", std::string(5000, '1'));
  write_file(p + "/c2/own", std::string(5000, '2'));
  write_file(p + "/c3/whole", std::string(30000, 'w'));
  write_file(p + "/out/half", std::string(20000, 'h'));
  write_file(p + "/named/film", std::string(60000, 'f'));
  ASSERT_EQ(link((p + "/c1/shared").c_str(), (p + "/c2/shared").c_str()), 0);
  std::filesystem::create_directories(p + "/c2/sub");
  ASSERT_EQ(link((p + "/c1/shared").c_str(), (p + "/c2/sub/shared").c_str()), 0);
  ASSERT_EQ(link((p + "/c3/whole").c_str(), (p + "/c3/whole-again").c_str()), 0);
  ASSERT_EQ(link((p + "/out/half").c_str(), (p + "/c3/half").c_str()), 0);
  ASSERT_EQ(link((p + "/named/film").c_str(), (p + "/c3/film").c_str()), 0);
  const uint64_t shared = allocated_bytes(p + "/c1/shared");
  const uint64_t film = allocated_bytes(p + "/named/film");

  // c1 and c2 (with a nested repeat) hold every name of `shared`; c3 holds
  // `whole` alone (its own figure has it) and one name of `half`, whose
  // other name no item holds; `film` lies in c3 and, by name, in a group.
  const auto across = engine::shared_across(
      {{p + "/c1"}, {p + "/c2", p + "/c2/sub"}, {p + "/c3"}, {p + "/named/film", "label"}, {p + "/c1/own"}});
  ASSERT_EQ(across.size(), 2u);
  EXPECT_EQ(across[0].paths, (std::vector<std::string>{p + "/c1", p + "/c2"}));
  EXPECT_EQ(across[0].bytes, shared);
  EXPECT_EQ(across[0].files, 1u);
  EXPECT_EQ(across[1].paths, (std::vector<std::string>{p + "/c3", p + "/named/film"}));
  EXPECT_EQ(across[1].bytes, film);
  EXPECT_TRUE(engine::shared_across({{p + "/c1"}}).empty());
  EXPECT_TRUE(engine::shared_across({{p + "/c1", p + "/c2"}}).empty()) << "one item holding every name";
}

TEST(DirSize, AListingTimeOutLeavesALowerBoundMarkedIncomplete) {
  Fixture f;
  const std::string slow = f.root + "/b";
  // A hung disk: the listing of b returns only when the test lets it go.
  // The limits leave the other listings ample time on a loaded machine.
  struct Hang {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<bool> returned{false};
  };
  auto hang = std::make_shared<Hang>();
  engine::WalkSetup setup{engine::ListingLimits{2s, 2s, 2s, 30s}};
  setup.lister = [slow, hang](const std::string& p) {
    if (p == slow) {
      std::unique_lock lock(hang->m);
      hang->cv.wait_for(lock, 120s, [&] { return hang->released; });
      hang->returned = true;
    }
    return engine::list_folder(p);
  };
  engine::WalkAcc acc;
  engine::walk_tree(f.root, acc, false, setup);
  EXPECT_FALSE(hang->returned.load()) << "the walk does not wait for the hung listing";
  {
    std::lock_guard lock(hang->m);
    hang->released = true;
  }
  hang->cv.notify_all();
  EXPECT_TRUE(acc.incomplete.load());
  EXPECT_EQ(acc.result().bytes, allocated_bytes(f.root + "/a/one") + allocated_bytes(f.root + "/a/two"));
  EXPECT_EQ(engine::bulkdir::take_enum_failures(),
            "1 个目录枚举超时（IO 忙/卡死，下次扫描重试），这部分体积未计入；示例: " + slow);
}

TEST(DirSize, ListingsThatThrowOrNeverStartAreLeftOut) {
  Fixture f;
  // A listing that throws is retried once, then left out.
  engine::WalkSetup setup{engine::ListingLimits{5s, 5s, 5s, 5s}};
  std::atomic<int> tries{0};
  setup.lister = [&, b = f.root + "/b"](const std::string& p) {
    if (p == b) {
      ++tries;
      throw std::runtime_error("listing failed");
    }
    return engine::list_folder(p);
  };
  engine::WalkAcc acc;
  engine::walk_tree(f.root, acc, false, setup);
  EXPECT_EQ(tries.load(), 2);
  EXPECT_TRUE(acc.incomplete.load());
  EXPECT_EQ(acc.result().bytes, allocated_bytes(f.root + "/a/one") + allocated_bytes(f.root + "/a/two"));
  EXPECT_TRUE(engine::bulkdir::take_enum_failures());

  // Every gate slot is taken by jobs that do not end: the walk's listings
  // never start, and the walk still returns, with nothing counted.
  auto gate_open = std::make_shared<std::latch>(1);
  for (unsigned i = 0; i < engine::load::load().current_limit(); ++i) {
    engine::io_pool::pool().tx.send(engine::io_pool::Task([gate_open] { gate_open->wait(); }));
  }
  std::this_thread::sleep_for(50ms);
  engine::WalkAcc stuck;
  const auto start = std::chrono::steady_clock::now();
  engine::walk_tree(f.root, stuck, false, engine::WalkSetup{engine::ListingLimits{5s, 5s, 5s, 150ms}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(stuck.result().bytes, 0u);
  EXPECT_TRUE(stuck.incomplete.load());
  EXPECT_EQ(engine::bulkdir::take_enum_failures(),
            "1 个目录枚举超时（IO 忙/卡死，下次扫描重试），这部分体积未计入；示例: " + f.root);
  gate_open->count_down();
  EXPECT_EQ(engine::dir_size(f.root), f.expected());
}

TEST(DirSize, VanishedFoldersAndFoldersTurnedIntoFiles) {
  Fixture f;
  engine::WalkSetup setup{engine::default_limits(false)};
  setup.lister = [root = f.root](const std::string& p) {
    if (p == root) {  // both subfolders change between the parent's listing and their own
      auto listed = engine::list_folder(p);
      std::filesystem::remove_all(root + "/a");
      std::filesystem::remove_all(root + "/b");
      write_file(root + "/b", "now a file");
      return listed;
    }
    return engine::list_folder(p);
  };
  engine::WalkAcc acc;
  engine::walk_tree(f.root, acc, false, setup);
  EXPECT_EQ(acc.result().bytes, 0u);
  EXPECT_FALSE(acc.incomplete.load()) << "a folder that is gone holds nothing";
  const auto summary = engine::bulkdir::take_enum_failures();
  ASSERT_TRUE(summary);
  EXPECT_EQ(
      summary->rfind("2 个目录未能枚举（权限 0 / 已消失 2 / 其他 0），这部分体积未计入；批量枚举回退 2 次；示例: ", 0),
      0u)
      << *summary;
}

// A folder that could not be listed leaves its bytes out: the total is a
// lower bound unless the folder was simply gone.
TEST(DirSize, ListingFailuresMakeTheTotalIncompleteUnlessTheFolderVanished) {
  struct Row {
    engine::bulkdir::EnumFailure kind;
    bool incomplete;
    const char* counted;
  };
  for (const Row& row : {Row{engine::bulkdir::EnumFailure::Permission, true, "（权限 1 / 已消失 0 / 其他 0）"},
                         Row{engine::bulkdir::EnumFailure::Other, true, "（权限 0 / 已消失 0 / 其他 1）"},
                         Row{engine::bulkdir::EnumFailure::Vanished, false, "（权限 0 / 已消失 1 / 其他 0）"}}) {
    Fixture f;
    engine::WalkSetup setup{engine::default_limits(false)};
    setup.lister = [&, b = f.root + "/b"](const std::string& p) {
      if (p != b) return engine::list_folder(p);
      engine::Listed failed;
      failed.failure = row.kind;
      return failed;
    };
    engine::WalkAcc acc;
    engine::walk_tree(f.root, acc, false, setup);
    EXPECT_EQ(acc.result().bytes, allocated_bytes(f.root + "/a/one") + allocated_bytes(f.root + "/a/two")) << row.counted;
    EXPECT_EQ(acc.incomplete.load(), row.incomplete) << row.counted;
    const auto summary = engine::bulkdir::take_enum_failures();
    ASSERT_TRUE(summary);
    EXPECT_NE(summary->find(row.counted), std::string::npos) << *summary;
  }
}

TEST(DirSize, AFolderThatIsItsOwnAncestorIsNotEnteredAgain) {
  // A bind mount of the root inside itself, as listings report it.
  TempDir tmp;
  engine::WalkSetup setup{engine::default_limits(true)};
  std::map<std::string, int> visits;
  std::mutex mu;
  setup.lister = [&](const std::string& p) {
    {
      std::lock_guard lock(mu);
      ++visits[p];
    }
    engine::Listed l;
    l.listing.bytes = 1000;
    l.listing.dev = 1;
    l.listing.ino = p == "/r" || p == "/r/sub/loop" ? 10 : 20 + static_cast<ino_t>(p.size());
    if (p == "/r") l.listing.dirs = {"/r/sub"};
    if (p == "/r/sub") l.listing.dirs = {"/r/sub/loop"};
    if (p == "/r/sub/loop") l.listing.dirs = {"/r/sub/loop/sub"};
    return l;
  };
  engine::WalkAcc acc;
  engine::walk_tree("/r", acc, true, setup);
  EXPECT_EQ(acc.result().bytes, 2000u);
  EXPECT_FALSE(acc.incomplete.load());
  EXPECT_EQ(visits.count("/r/sub/loop/sub"), 0u);
}

TEST(DirSize, DepthLimitAndLibraryBundles) {
  TempDir tmp;
  std::string p = tmp.sub("deep");
  for (int depth = 0; depth <= 60; ++depth) {
    write_file(p + "/f", "x");
    p += "/d";
  }
  const uint64_t per_level = allocated_bytes(tmp.sub("deep/f"));
  const auto normal = engine::dir_size_impl(tmp.sub("deep"));
  EXPECT_EQ(normal.bytes, 51 * per_level) << "depths 0 to 50";
  EXPECT_FALSE(normal.incomplete);
  engine::WalkAcc deep;
  engine::walk_tree(tmp.sub("deep"), deep, true);
  EXPECT_EQ(deep.result().bytes, 61 * per_level);

  write_file(tmp.sub("Pictures/Photos.PhotosLibrary/db"), std::string(50000, 'p'));
  write_file(tmp.sub("Pictures/keep"), std::string(5000, 'k'));
  const auto bundle = engine::dir_size_impl(tmp.sub("Pictures/Photos.PhotosLibrary"));
  EXPECT_EQ(bundle.bytes, 0u);
  EXPECT_FALSE(bundle.incomplete);
  EXPECT_EQ(engine::dir_size(tmp.sub("Pictures")), allocated_bytes(tmp.sub("Pictures/keep")));
}

TEST(DirSize, RemoteMountsAreLeftOutAndMarkIncomplete) {
  Fixture f;
  const std::string mounts = f.tmp.sub("mounts");
  write_file(mounts,
             "/dev/vda / ext4 rw 0 0\n"
             "//srv/share " +
                 f.root +
                 "/b SMBFS rw 0 0\n"
                 "srv:/x " +
                 f.tmp.sub("nfs\\040dir") +
                 " nfs4 rw 0 0\n"
                 "sshfs#h: " +
                 f.tmp.sub("ssh") +
                 " fuse.sshfs rw 0 0\n"
                 "/dev/sdb1 " +
                 f.tmp.sub("ntfs") +
                 " fuseblk rw 0 0\n"
                 "tmpfs " +
                 f.tmp.sub("ram") + " tmpfs rw 0 0\n");
  guard::set_mount_source(mounts);
  EXPECT_EQ(guard::read_remote_mounts(mounts),
            (std::vector<std::string>{f.root + "/b", f.tmp.sub("nfs dir"), f.tmp.sub("ssh"), f.tmp.sub("ntfs")}));
  EXPECT_TRUE(guard::is_remote_path(f.root + "/b"));
  EXPECT_TRUE(guard::is_remote_path(f.root + "/b/c/"));
  EXPECT_FALSE(guard::is_remote_path(f.root + "/bc"));
  EXPECT_TRUE(guard::is_remote_path(f.tmp.sub("nfs dir/x")));
  EXPECT_FALSE(guard::is_remote_path(f.tmp.sub("ram")));

  const auto r = engine::dir_size_impl(f.root);
  EXPECT_EQ(r.bytes, allocated_bytes(f.root + "/a/one") + allocated_bytes(f.root + "/a/two"));
  EXPECT_TRUE(r.incomplete);
  EXPECT_EQ(engine::bulkdir::take_enum_failures(), std::nullopt) << "a remote subfolder is skipped without a count";

  // A remote root, named directly or through a symbolic link.
  ASSERT_EQ(symlink((f.root + "/b").c_str(), f.tmp.sub("to-share").c_str()), 0);
  for (const std::string& root : {f.root + "/b", f.tmp.sub("to-share")}) {
    const auto remote = engine::dir_size_impl(root);
    EXPECT_EQ(remote.bytes, 0u) << root;
    EXPECT_TRUE(remote.incomplete) << root;
    engine::WalkAcc acc;
    engine::walk_tree(root, acc, true);
    EXPECT_EQ(acc.result().bytes, 0u);
    EXPECT_TRUE(acc.incomplete.load());
  }
  EXPECT_TRUE(engine::bulkdir::take_enum_failures()->find("2 个目录枚举超时") != std::string::npos);
}

TEST(DirSize, SandboxContainersAndReadDir) {
  TempDir home;
  struct Row {
    std::string path;
    bool want;
  };
  for (const Row& r : {Row{home.sub("Library/Containers/com.x/Data"), true}, Row{home.sub("Library/Containers"), true},
                       Row{home.sub("Library/Group Containers/g"), true},
                       Row{home.sub("Library/\xff/Containers/x"), true}, Row{home.sub("Library/Caches"), false},
                       Row{home.path(), false}, Row{"/elsewhere/Library/Containers/x", false}}) {
    EXPECT_EQ(guard::is_tcc_sandbox_container(r.path, home.path()), r.want) << r.path;
  }
  EXPECT_FALSE(guard::is_tcc_sandbox_container(home.sub("Library/Containers"), std::nullopt));

  write_file(home.sub("list/f"), "x");
  ASSERT_EQ(symlink("f", home.sub("list/l").c_str()), 0);
  ASSERT_EQ(mkdir(home.sub("list/d").c_str(), 0755), 0);
  auto names = engine::read_dir_with_timeout(home.sub("list"));
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{home.sub("list/d"), home.sub("list/f"), home.sub("list/l")}));
  // A missing folder is neither retried nor reported; a file in place of a
  // folder fails at once, without a second try.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(engine::read_dir_with_timeout(home.sub("missing")), std::nullopt);
  EXPECT_EQ(engine::read_dir_with_timeout(home.sub("list/f/below")), std::nullopt);
  EXPECT_EQ(engine::read_dir_with_timeout(home.sub("list/f")), std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[dir_watchdog]"), std::string::npos) << err;
  EXPECT_NE(err.find("[read_dir]"), std::string::npos) << err;
}

// Listing small local trees on the calling thread changes where folders are
// listed, never what the walk counts: the same tree, walked both ways.
TEST(DirSize, ListedOnTheCallingThreadOrByTheRunnersTheTotalsAreTheSame) {
  Fixture f;
  // Wider than the calling thread lists before it hands over, deeper than
  // the depth limit, with a library bundle, an unreadable folder and a
  // remote mount inside.
  for (int k = 0; k < 100; ++k) write_file(f.root + "/wide/w" + std::to_string(k) + "/f", std::string(k * 300, 'w'));
  std::string deep = f.root + "/deep";
  for (int d = 0; d <= 55; ++d) {
    write_file(deep + "/f", "d");
    deep += "/d";
  }
  write_file(f.root + "/Music/Old.musiclibrary/db", std::string(30000, 'm'));
  write_file(f.root + "/shut/inside", std::string(4000, 's'));
  ASSERT_EQ(chmod((f.root + "/shut").c_str(), 0), 0);
  const std::string mounts = f.tmp.sub("mounts");
  write_file(mounts, "/dev/vda / ext4 rw 0 0\nsrv:/x " + f.root + "/wide/w7 nfs4 rw 0 0\n");
  guard::set_mount_source(mounts);

  struct Totals {
    uint64_t bytes, entries, files;
    int64_t newest;
    bool incomplete, pruned;
    std::string failures;
    bool operator==(const Totals&) const = default;
  };
  const auto walk = [&](bool deep_mode, bool local_inline) {
    engine::WalkSetup setup{engine::default_limits(deep_mode)};
    setup.local_inline = local_inline;
    engine::WalkAcc acc;
    engine::walk_tree(f.root, acc, deep_mode, setup);
    return Totals{acc.result().bytes,      acc.entries.load(),    acc.files.load(),
                  acc.newest.load(),     acc.incomplete.load(), acc.pruned.load(),
                  engine::bulkdir::take_enum_failures().value_or("")};
  };
  for (const bool deep_mode : {false, true}) {
    const Totals runners = walk(deep_mode, false);
    EXPECT_EQ(walk(deep_mode, true), runners) << "deep " << deep_mode;
    EXPECT_GT(runners.bytes, f.expected());
    EXPECT_TRUE(runners.incomplete) << "the remote folder is left out";
    if (getuid() != 0) {
      EXPECT_NE(runners.failures.find("权限 1"), std::string::npos) << runners.failures;
    }
  }
  ASSERT_EQ(chmod((f.root + "/shut").c_str(), 0755), 0);
  guard::set_mount_source("/proc/self/mounts");
}

// Walks `root` with folders of its own device listed on the calling thread
// where the walk allows it; which folders were (true) and which went to the
// runners (false), and the bytes counted.
struct InlineWalk {
  std::map<std::string, bool> on_caller;
  uint64_t bytes = 0;
};
InlineWalk walk_inline(const std::string& root) {
  std::mutex mu;
  InlineWalk out;
  const auto caller = std::this_thread::get_id();
  engine::WalkSetup setup{engine::default_limits(false)};
  setup.local_inline = true;
  setup.lister = [&](const std::string& p) {
    {
      std::lock_guard lock(mu);
      out.on_caller[p] = std::this_thread::get_id() == caller;
    }
    return engine::list_folder(p);
  };
  engine::WalkAcc acc;
  engine::walk_tree(root, acc, false, setup);
  std::lock_guard lock(mu);
  out.bytes = acc.result().bytes;
  return out;
}

// Which folders the calling thread lists: those on the root's own device,
// outside the sandbox containers, and no more than kInlineListings; the
// runners take the rest.
TEST(DirSize, TheCallingThreadListsOnlyTheFirstLocalFoldersOfItsOwnDevice) {
  TempDir home;
  const std::string root = home.sub("Library");
  for (int k = 0; k < 100; ++k) write_file(root + "/Caches/c" + std::to_string(k) + "/f", "x");
  write_file(root + "/Containers/com.app/Data/f", std::string(8000, 'c'));
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);

  auto [on_caller, bytes] = walk_inline(root);
  if (old_home) setenv("HOME", saved.c_str(), 1);

  EXPECT_EQ(bytes, engine::dir_size(root));
  EXPECT_EQ(on_caller.size(), 105u) << "every folder listed once";
  size_t inline_count = 0;
  for (const auto& [p, here] : on_caller) inline_count += here;
  EXPECT_EQ(inline_count, engine::kInlineListings);
  EXPECT_TRUE(on_caller[root]);
  EXPECT_FALSE(on_caller[root + "/Containers"]) << "a sandbox container goes to the runners, under their time limit";
}

// A file system mounted below the root is another device: its folders go to
// the runners, even when it is a local kind. The walk runs in a forked child,
// so this process starts no walk before the fork: a child forked while the
// walk's threads held their locks would wait on them for ever.
TEST(DirSize, TheFoldersOfAnotherDeviceGoToTheRunners) {
  TempDir home;
  write_file(home.sub("m/local/f"), "x");
  ASSERT_EQ(mkdir(home.sub("m/mnt").c_str(), 0755), 0);
  const int status = quorsel::test::in_mount_namespace([&] {
    const std::string mnt = home.sub("m/mnt");
    if (!quorsel::test::tmpfs_mount(mnt)) return quorsel::test::kChildUnavailable;
    write_file(mnt + "/sub/f", "x");
    auto on_caller = walk_inline(home.sub("m")).on_caller;
    const bool ok = on_caller[home.sub("m")] && on_caller[home.sub("m/local")] && !on_caller[mnt] &&
                    !on_caller[mnt + "/sub"];
    return ok ? 0 : 1;
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "mounting is refused here";
  EXPECT_EQ(status, 0) << "the mounted folder was listed on the calling thread";
}

}  // namespace
