#include "core/finders/dup_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.hpp"
#include "core/engine/scanner.hpp"
#include "tests/support/deep_tree.hpp"
#include "tests/support/disk.hpp"
#include "tests/support/temp_home.hpp"

namespace df = quorsel::core::finders::dup_files;
using quorsel::domain::Recommend;
using quorsel::domain::ScanItem;
using quorsel::test::write_file;

namespace {

// Distinct content of `n` bytes for a seed.
std::string blob(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u ^ seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

void set_mtime(const std::string& p, time_t secs) {
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class Dup : public testing::Test {
 protected:
  std::string h(const std::string& rel) const { return home_.sub(rel); }
  std::string mk(const std::string& rel, const std::string& content) const {
    write_file(h(rel), content);
    return h(rel);
  }
  // What removing the file frees: its allocated bytes.
  static uint64_t alloc(const std::string& p) { return quorsel::test::allocated_bytes(p); }
  quorsel::domain::ScanResult scan(uint64_t min = 1, size_t max_groups = 2000) const {
    return df::DuplicateFileScanner{min, max_groups}.scan();
  }

  quorsel::test::TempHome home_;
};

TEST_F(Dup, ThreeCopiesKeepTheLatestAndOfferTheRestInKeepOrder) {
  const std::string content = blob(5000, 1);
  const auto p100 = mk("Library/Caches/a/copy.bin", content);
  const auto p300 = mk(".cache/b/copy.bin", content);
  const auto p200 = mk("Library/Caches/c/copy.bin", content);
  set_mtime(p100, 100);
  set_mtime(p300, 300);
  set_mtime(p200, 200);
  mk("Library/Caches/a/other.bin", blob(5000, 2));  // same length, other content

  const auto r = scan();
  ASSERT_EQ(r.items.size(), 1u);
  const ScanItem& it = r.items[0];
  EXPECT_EQ(it.path, p300);
  EXPECT_EQ(it.category, "重复文件");
  EXPECT_EQ(it.recommend, Recommend::Safe);
  EXPECT_TRUE(it.deletable);
  EXPECT_FALSE(it.selected);
  EXPECT_EQ(it.size_bytes, alloc(p200) + alloc(p100));
  EXPECT_EQ(it.batch_paths, (std::vector<std::string>{p200, p100}));
  EXPECT_EQ(it.batch_mtimes, (std::vector<int64_t>{200, 100}));
  EXPECT_EQ(it.description, "发现 3 个相同文件，保留 copy.bin（mtime 最新），其余 2 个副本移入废纸篓（可恢复）：" + p200 +
                                ", " + p100);
  EXPECT_EQ(r.total_bytes, alloc(p200) + alloc(p100));
}

TEST_F(Dup, LengthFloorIsInclusive) {
  const auto x = mk("Library/Caches/a/x", blob(1000, 3));
  mk("Library/Caches/b/x", blob(1000, 3));
  mk("Library/Caches/a/y", blob(999, 4));
  mk("Library/Caches/b/y", blob(999, 4));
  const auto r = scan(1000);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].size_bytes, alloc(x));
}

TEST_F(Dup, ContentDecidesPastTheFirst64KiB) {
  std::string a = blob(200'000, 5);
  std::string b = a;
  b[150'000] ^= 1;  // same length, same first 64 KiB, differs later
  mk("Library/Caches/late/one", a);
  mk("Library/Caches/late/two", b);
  const std::string c = blob(300'000, 6);  // equal whole files, longer than 64 KiB
  const auto same = mk("Library/Caches/same/one", c);
  mk("Library/Caches/same/two", c);
  const auto tiny = mk("Library/Caches/tiny/one", "0123456789");
  mk("Library/Caches/tiny/two", "0123456789");
  const auto r = scan();
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].size_bytes, alloc(same));
  EXPECT_EQ(r.items[1].size_bytes, alloc(tiny));
  EXPECT_EQ(r.items[1].batch_paths.size(), 1u);
  EXPECT_TRUE(r.items[1].description.starts_with("发现 2 个相同文件"));
}

TEST_F(Dup, OnlyAdmittedFilesInFoldersTheWalkEnters) {
  const std::string c = blob(3000, 6);
  mk("Library/Caches/a/keep.bin", c);
  mk("Documents/copy.bin", c);                         // not a cache folder
  mk("Library/Caches/b/copy.json", c);                 // protected extension
  mk("Library/Caches/node_modules/x/copy.bin", c);     // package-manager tree
  mk("Library/Application Support/Caches/copy.bin", c);
  mk(".cache/b/copy.bin", c);
  ASSERT_EQ(::symlink(h("Library/Caches/a/keep.bin").c_str(), h(".cache/link.bin").c_str()), 0);
  const auto r = scan();
  ASSERT_EQ(r.items.size(), 1u);
  std::vector<std::string> all = r.items[0].batch_paths;
  all.push_back(r.items[0].path);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{h(".cache/b/copy.bin"), h("Library/Caches/a/keep.bin")}));
}

// A copy is a file with every name it has. Removing a hard link of the copy
// that stays frees nothing, and neither does removing one name of a copy
// with another: such a copy is not offered, whichever copy stays.
TEST_F(Dup, ACopyIsTheFileWithEveryName) {
  struct Row {
    const char* what;
    std::string first, link, copy;
  };
  const std::vector<Row> rows{
      {"hard link in one folder", "Library/Caches/one/f", "Library/Caches/one/g", ".cache/one/copy"},
      {"hard link across folders", "Library/Caches/two/f", ".cache/two/g", "Library/Caches/two-copy/copy"},
      {"hard link the walk never meets", "Library/Caches/three/f", "Downloads/g", ".cache/three/copy"},
  };
  for (unsigned k = 0; k < rows.size(); ++k) {
    mk(rows[k].first, blob(4000 + 5000 * k, 7));
    std::filesystem::create_directories(std::filesystem::path(h(rows[k].link)).parent_path());
    ASSERT_EQ(::link(h(rows[k].first).c_str(), h(rows[k].link).c_str()), 0) << rows[k].what;
  }
  EXPECT_TRUE(scan().items.empty());
  EXPECT_EQ(df::find_duplicate_groups({h(rows[0].first), h(rows[0].link)}), std::vector<df::DuplicateSet>{});

  for (unsigned k = 0; k < rows.size(); ++k) mk(rows[k].copy, blob(4000 + 5000 * k, 7));
  // The linked file stays: the copy beside it is offered, at what it frees.
  for (const Row& row : rows) {
    set_mtime(h(row.first), 2000);
    set_mtime(h(row.copy), 1000);
  }
  auto r = scan();
  ASSERT_EQ(r.items.size(), rows.size());
  for (const Row& row : rows) {
    const auto it = std::find_if(r.items.begin(), r.items.end(), [&](const ScanItem& i) {
      return i.batch_paths == std::vector<std::string>{h(row.copy)};
    });
    ASSERT_NE(it, r.items.end()) << row.what;
    EXPECT_TRUE(it->path == h(row.first) || it->path == h(row.link)) << row.what;
    EXPECT_EQ(it->size_bytes, alloc(h(row.copy))) << row.what;
    EXPECT_TRUE(it->deletable) << row.what;
  }
  // The copy stays: the linked file would free nothing and is not offered.
  for (const Row& row : rows) {
    set_mtime(h(row.first), 1000);
    set_mtime(h(row.copy), 2000);
  }
  r = scan();
  EXPECT_TRUE(r.items.empty()) << r.items.front().path;
  EXPECT_EQ(r.total_bytes, 0u);
}

// In a set with more copies, those with a second name stay and the item
// says why.
TEST_F(Dup, ACopyWithASecondNameStaysAndTheSetSaysWhy) {
  const std::string c = blob(6000, 70);
  const auto keep = mk("Library/Caches/k/x", c);
  const auto plain = mk("Library/Caches/p/x", c);
  const auto linked = mk("Library/Caches/l/x", c);
  std::filesystem::create_directories(h("Downloads"));
  ASSERT_EQ(::link(linked.c_str(), h("Downloads/x").c_str()), 0);
  set_mtime(keep, 3000);
  set_mtime(plain, 2000);
  set_mtime(linked, 1000);
  const auto r = scan();
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].path, keep);
  EXPECT_EQ(r.items[0].batch_paths, std::vector<std::string>{plain});
  EXPECT_EQ(r.items[0].size_bytes, alloc(plain));
  EXPECT_TRUE(r.items[0].deletable);
  EXPECT_EQ(r.items[0].undeletable_reason, df::several_names_note(1));
}

// A sparse copy weighs what removing it frees, not its length.
TEST_F(Dup, SparseCopiesWeighTheirAllocatedBytes) {
  const off_t length = 64 << 20;
  std::vector<std::string> copies;
  for (const char* rel : {"Library/Caches/s/a.img", ".cache/s/b.img"}) {
    copies.push_back(mk(rel, blob(5000, 71)));
    ASSERT_EQ(::truncate(copies.back().c_str(), length), 0);
  }
  set_mtime(copies[0], 2000);
  set_mtime(copies[1], 1000);
  const auto r = scan();
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].batch_paths, std::vector<std::string>{copies[1]});
  EXPECT_LT(alloc(copies[1]), static_cast<uint64_t>(length) / 4);
  EXPECT_EQ(r.items[0].size_bytes, alloc(copies[1]));
  EXPECT_EQ(r.total_bytes, alloc(copies[1]));
}

// "n\xff" and "n\xfe" would both be offered as "n\uFFFD", a name that may
// belong to another file (here it does): such paths are never offered.
TEST_F(Dup, PathsThatAreNotUtf8AreNeverOffered) {
  const std::string c = blob(3000, 50);
  mk("Library/Caches/n/n\xff.bin", c);
  mk("Library/Caches/n/n\xfe.bin", c);
  mk("Library/Caches/\xff/x.bin", c);
  const auto real = mk("Library/Caches/n/n\xEF\xBF\xBD.bin", c);
  const auto other = mk(".cache/m.bin", c);
  const auto r = scan();
  ASSERT_EQ(r.items.size(), 1u);
  std::vector<std::string> members = r.items[0].batch_paths;
  members.push_back(r.items[0].path);
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{other, real}));
}

// A copy that changes while its set is hashed is no proven copy: it leaves
// the set and the copies that held still stay.
TEST_F(Dup, CopiesThatChangeWhileHashedLeaveTheirSet) {
  // A file system with coarse times: a rewrite within the same second keeps
  // inode, length and both times.
  const auto no_times = [](const struct stat& st) {
    df::FileId id = df::FileId::of(st);
    id.mtime = {};
    id.ctime = {};
    return id;
  };
  const std::string content = blob(200'000, 60);
  const auto overwrite = [](const std::string& p, off_t at) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::pwrite(fd, "changed!", 8, at), 8);
    ::close(fd);
  };
  struct Row {
    const char* what;
    bool between_stages;  // else after the whole-file digests
    bool coarse_times;
    std::function<void(const std::string&)> change;
  };
  const std::vector<Row> rows{
      {"head rewritten within the same second", true, true, [&](const std::string& p) { overwrite(p, 100); }},
      {"tail rewritten after reading", false, false, [&](const std::string& p) { overwrite(p, 150'000); }},
      {"replaced by an identical file", false, false,
       [&](const std::string& p) {
         write_file(p + ".new", content);
         ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
       }},
      {"truncated", false, false, [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1000), 0); }},
  };
  for (const Row& row : rows) {
    const std::string dir = std::string("Library/Caches/") + row.what + "/";
    const auto a = mk(dir + "a", content);
    const auto b = mk(dir + "b", content);
    const auto c = mk(dir + "c", content);
    df::HashHooks hooks;
    (row.between_stages ? hooks.between_stages : hooks.after_digests) = [&] { row.change(c); };
    if (row.coarse_times) hooks.identity = no_times;
    EXPECT_EQ(df::find_duplicate_groups({a, b, c}, hooks), (std::vector<df::DuplicateSet>{{a, b}})) << row.what;
  }
}

TEST_F(Dup, IgnorePatternsAreSubstringsOfThePathText) {
  const std::string c = blob(3000, 8);
  mk("Library/Caches/a/x", c);
  mk("Library/Caches/b/x", c);
  mk(".cache/a/y", blob(3000, 9));
  mk(".cache/b/y", blob(3000, 9));
  namespace config = quorsel::core::base::config;
  config::update_config([](config::AppConfig& cfg) {
    cfg.dup_ignore_patterns = {"/Caches/"};
    return true;
  });
  auto r = scan();
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_TRUE(r.items[0].path.starts_with(h(".cache/")));

  config::update_config([](config::AppConfig& cfg) {
    cfg.dup_ignore_patterns = {""};
    return true;
  });
  EXPECT_TRUE(scan().items.empty());
}

// The bound keeps the sets that reclaim the most: many copies of a small
// file can outweigh one copy of a larger one, and a dozen small sets never
// push the large ones out, whatever order the sets were found in.
TEST_F(Dup, GroupBoundKeepsTheSetsThatReclaimTheMost) {
  for (unsigned k = 0; k < 12; ++k) {
    const std::string c = blob(1000 + k, 20 + k);
    mk("Library/Caches/a/small" + std::to_string(k), c);
    mk("Library/Caches/b/small" + std::to_string(k), c);
  }
  const std::string big = blob(50'000, 40);
  mk("Library/Caches/a/big", big);
  mk("Library/Caches/b/big", big);  // reclaims one big copy's blocks
  const std::string many = blob(8000, 41);
  for (unsigned k = 0; k < 10; ++k) mk("Library/Caches/m" + std::to_string(k) + "/many", many);  // nine copies' blocks, more

  quorsel::core::engine::Unlisted unlisted;
  const auto r = df::DuplicateFileScanner{1, 2}.scan(unlisted);
  // The twelve small sets fell beyond the bound: counted, with what they reclaim.
  uint64_t small_bytes = 0;
  for (unsigned k = 0; k < 12; ++k) small_bytes += alloc(h("Library/Caches/a/small" + std::to_string(k)));
  EXPECT_EQ(unlisted, (quorsel::core::engine::Unlisted{12, small_bytes}));
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].size_bytes, 9 * alloc(h("Library/Caches/m0/many")));
  EXPECT_EQ(r.items[0].batch_paths.size(), 9u);
  EXPECT_EQ(r.items[1].size_bytes, alloc(h("Library/Caches/a/big")));
  EXPECT_EQ(r.total_bytes, r.items[0].size_bytes + r.items[1].size_bytes);
  // Without a cut every set is listed, largest first.
  const auto all = scan(1, 2000);
  ASSERT_EQ(all.items.size(), 14u);
  EXPECT_TRUE(std::is_sorted(all.items.begin(), all.items.end(),
                             [](const ScanItem& a, const ScanItem& b) { return a.size_bytes > b.size_bytes; }));
}

// Only copies the safety gate lets go are offered, before the bound: a set
// it refuses whole is neither listed nor counted and takes no place in the
// bound; a set it refuses in part is offered with the rest, weighed by them.
TEST_F(Dup, CopiesTheGateRefusesAreNeitherOfferedNorCounted) {
  const std::string refused = blob(20'000, 50);
  mk("Library/Caches/credentials/a.bin", refused);  // "credential": a name the gate never lets go
  mk("Library/Caches/credentials/b.bin", refused);
  const std::string three = blob(9000, 51);
  const auto keep = mk("Library/Caches/a/t.bin", three);
  const auto other = mk("Library/Caches/b/t.bin", three);
  set_mtime(mk("Library/Caches/credentials/t.bin", three), 100);
  set_mtime(keep, 900);
  set_mtime(other, 500);
  const std::string small = blob(3000, 52);
  mk("Library/Caches/a/s.bin", small);
  mk("Library/Caches/b/s.bin", small);

  quorsel::core::engine::Unlisted unlisted;
  const auto r = df::DuplicateFileScanner{1, 1}.scan(unlisted);
  EXPECT_EQ(unlisted, (quorsel::core::engine::Unlisted{1, alloc(h("Library/Caches/a/s.bin"))}));
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].path, keep);
  EXPECT_EQ(r.items[0].batch_paths, std::vector<std::string>{other});
  EXPECT_EQ(r.items[0].size_bytes, alloc(other));
  EXPECT_EQ(r.items[0].description.find("发现 2 个相同文件"), 0u) << r.items[0].description;
}

TEST_F(Dup, WorkTreeCopyStaysAndTwoInWorkTreesAreNotOffered) {
  const std::string c = blob(2000, 30);
  mk("Library/Caches/proj/.git/HEAD", "ref");
  const auto in_tree = mk("Library/Caches/proj/sub/x.bin", c);
  const auto a = mk("Library/Caches/a/x.bin", c);
  const auto b = mk("Library/Caches/b/x.bin", c);
  set_mtime(in_tree, 1);  // oldest, still the one that stays
  set_mtime(a, 500);

  const auto choice = df::select_duplicate_keep({a, in_tree, b}, home_.path());
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(choice->keep, in_tree);
  EXPECT_EQ(choice->others, (std::vector<std::string>{a, b}));

  const auto second = mk("Library/Caches/proj/y.bin", c);
  EXPECT_FALSE(df::select_duplicate_keep({a, in_tree, second}, home_.path()).has_value());
  mk("Library/Caches/other/.git", "gitdir: elsewhere");  // a file counts too
  const auto elsewhere = mk("Library/Caches/other/z.bin", c);
  EXPECT_FALSE(df::select_duplicate_keep({in_tree, elsewhere}, home_.path()).has_value());
  EXPECT_FALSE(df::select_duplicate_keep({a}, home_.path()).has_value());
}

TEST_F(Dup, ScanLabelsTheWorkTreeCopy) {
  // Outside the gate's view of things a work tree is just a folder holding .git.
  const std::string c = blob(2000, 31);
  mk("Library/Caches/proj/.git/HEAD", "ref");
  const auto in_tree = mk("Library/Caches/proj/x.bin", c);
  mk("Library/Caches/a/x.bin", c);
  const auto r = scan();
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].path, in_tree);
  EXPECT_NE(r.items[0].description.find("x.bin（项目内，优先保留）"), std::string::npos);
}

TEST_F(Dup, HomeFolderIsNeverAWorkTree) {
  mk(".git/HEAD", "ref");
  df::GitRootCache cache;
  EXPECT_FALSE(df::git_root_cached(h("copy.bin"), home_.path(), cache).has_value());
  EXPECT_FALSE(df::git_root_cached(h("Library/Caches/a/copy.bin"), home_.path(), cache).has_value());
  mk("Library/Caches/p/.git", "x");
  EXPECT_EQ(df::git_root_cached(h("Library/Caches/p/q/r.bin"), home_.path(), cache), h("Library/Caches/p"));
}

// One cache shared by many look-ups answers as a fresh look-up would, in
// any order, with work trees inside work trees.
TEST_F(Dup, SharedGitRootCacheAnswersAsFreshLookUps) {
  mk("Library/Caches/outer/.git/HEAD", "ref");
  mk("Library/Caches/outer/inner/.git", "gitdir: x");
  const std::vector<std::string> asked = {
      h("Library/Caches/outer/inner/deep/a/f"), h("Library/Caches/outer/b/f"),     h("Library/Caches/outer/f"),
      h("Library/Caches/outer/inner/f"),        h("Library/Caches/outer/inner2/f"), h("Library/Caches/plain/x/f"),
      h("Library/Caches/plain/f"),              h("Library/Caches/outer/inner/deep/f"), h("f")};
  df::GitRootCache shared;
  for (int round = 0; round < 2; ++round) {
    for (size_t k = 0; k < asked.size(); ++k) {
      const auto& p = asked[round == 0 ? k : asked.size() - 1 - k];
      df::GitRootCache fresh;
      EXPECT_EQ(df::git_root_cached(p, home_.path(), shared), df::git_root_cached(p, home_.path(), fresh)) << p;
    }
  }
  EXPECT_EQ(df::git_root_cached(asked[0], home_.path(), shared), h("Library/Caches/outer/inner"));
  EXPECT_EQ(df::git_root_cached(asked[4], home_.path(), shared), h("Library/Caches/outer"));
}

TEST_F(Dup, KeepOrderLatestThenShorterThenByComponents) {
  const auto longer = mk("Library/Caches/aa/f", "x");
  const auto shorter = mk("Library/Caches/b/f", "x");
  const auto same_len = mk("Library/Caches/a/fz", "x");
  const auto newest = mk("Library/Caches/zzzz/f", "x");
  for (const auto& p : {longer, shorter, same_len}) set_mtime(p, 1000);
  set_mtime(newest, 2000);
  const std::string missing = h("Library/Caches/gone");  // unreadable: the epoch
  EXPECT_EQ(df::sort_by_keep_order({missing, longer, same_len, shorter, newest}),
            (std::vector<std::string>{newest, shorter, same_len, longer, missing}));
}

TEST_F(Dup, VerifiedCopiesLeaveOutWhatVanished) {
  const auto a = mk("Library/Caches/a/x", "12345");
  set_mtime(a, 42);
  const auto copies = df::verified_duplicates({h("Library/Caches/gone"), a});
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].path, a);
  EXPECT_EQ(copies[0].size, alloc(a));
  EXPECT_EQ(copies[0].mtime, 42);
  EXPECT_EQ(copies[0].links, 1u);
  EXPECT_TRUE(df::verified_duplicates({h("Library/Caches/gone")}).empty());
}

// Deep trees, on the 512 KiB stack some systems give secondary threads: the
// walk reaches every level; copies whose paths can still be opened are found.
TEST_F(Dup, DeepTreesThroughTheScannerDeadline) {
  // On disk, not in memory (/dev/shm): only copies the gate lets go are
  // offered, and it lets nothing below /dev go.
  const quorsel::test::TempHome home;  // HOME from here on
  quorsel::test::set_default_thread_stack(512 * 1024);
  struct Row {
    unsigned levels;
    unsigned pair_at;  // the level of a pair of copies
  };
  for (const Row row : {Row{1'000, 1'000}, Row{20'000, 1'000}}) {
    const std::string top = home.sub("Library/Caches/deep" + std::to_string(row.levels));
    std::filesystem::create_directories(top);
    const std::string c = blob(2000, row.levels);
    const quorsel::test::DeepChain chain(top, row.levels, [&](int fd, unsigned level) {
      if (level == row.pair_at || level == row.levels) {
        quorsel::test::write_at(fd, "a.bin", c + std::to_string(level));
        quorsel::test::write_at(fd, "b.bin", c + std::to_string(level));
      }
    });
    const auto r = quorsel::core::engine::scan_with_timeout(std::chrono::minutes(4), [] {
      return df::DuplicateFileScanner{1, 2000}.scan();
    });
    ASSERT_TRUE(r.has_value()) << row.levels;
    const std::string at = chain.path_at(row.pair_at);
    // The pair at the bottom of 20,000 levels has a path longer than any
    // system call takes: it cannot be named, so it is not offered.
    ASSERT_EQ(r->items.size(), 1u) << row.levels;
    std::vector<std::string> members = r->items[0].batch_paths;
    members.push_back(r->items[0].path);
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{at + "/a.bin", at + "/b.bin"})) << row.levels;
  }
}

TEST(ShouldSkipDir, PrefixesAndTopLevelNames) {
  const std::string root = "/home/u";
  const std::vector<std::pair<std::string, bool>> cases{
      {"/home/u", false},
      {"/home/u/Downloads", true},
      {"/home/u/Downloads/a", true},
      {"/home/u/Library/Application Support/x", true},
      {"/home/u/Library/WebKit", true},
      {"/home/u/Library/WebKit/x", true},
      {"/home/u/Library/WebKitX", false},
      {"/home/u/Library", false},
      {"/home/u/.cargo/registry/x", true},
      {"/home/u/.cargo", true},
      {"/home/u/Desktop", true},
      {"/home/u/Documents/Desktop", false},
      {"/home/u/Library/Caches/Desktop", false},
      {"/home/u/Library/Caches/x/node_modules", true},
      {"/home/u/Library/Caches/site-packages/x", true},
      {"/home/u/downloads", false},
      {"/elsewhere/Downloads", false},
      {"/elsewhere/Downloads/x", false},
  };
  for (const auto& [p, skip] : cases) EXPECT_EQ(df::should_skip_dir(p, true, root), skip) << p;
  EXPECT_FALSE(df::should_skip_dir("/home/u/Downloads", false, root));
}

// Whatever is swapped in for a file, hashing never blocks and never reads
// through a link or from a device.
TEST_F(Dup, HashingReadsOnlyRegularFilesItself) {
  const auto file = mk("Library/Caches/a/x", blob(100'000, 40));
  const auto fifo = h("Library/Caches/a/fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = h("Library/Caches/a/link");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  std::vector<char> buffer;
  for (const std::string& p : {fifo, link, std::string("/dev/zero"), h("Library/Caches/a")}) {
    EXPECT_FALSE(df::partial_hash(p).has_value()) << p;
    EXPECT_FALSE(df::full_hash(p, buffer).has_value()) << p;
  }
  const auto part = df::partial_hash(file);
  const auto whole = df::full_hash(file, buffer);
  ASSERT_TRUE(part && whole);
  EXPECT_EQ(part->size(), 64u);
  EXPECT_NE(*part, *whole);
  EXPECT_EQ(df::partial_hash(mk("Library/Caches/a/head", blob(100'000, 40).substr(0, 65'536))), part);
  // SHA-256 of "abc".
  EXPECT_EQ(df::full_hash(mk("Library/Caches/a/abc", "abc"), buffer),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Dup, FifoAmongCandidatesDoesNotHangTheGrouping) {
  const std::string c = blob(3000, 41);
  const auto a = mk("Library/Caches/a/x", c);
  const auto b = mk("Library/Caches/b/x", c);
  const auto fifo = h("Library/Caches/c/x");
  std::filesystem::create_directories(h("Library/Caches/c"));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto sets = df::find_duplicate_groups({a, fifo, b});
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0], (std::vector<std::string>{a, b}));
}

}  // namespace
