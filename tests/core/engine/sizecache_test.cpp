/*
 * Exercises the size cache from its pure parts outward: the hit rule of a store, the strict JSON
 * reader, loading from disk, and then the cached measuring calls together with the file they end
 * up in. The later tests work on state shared by the whole process, so each points HOME at a fresh
 * folder before its first cache call. There a measurement is kept in memory, a peek answers while
 * the folder's fingerprint holds, flush writes the file, and invalidate_all drops both. Expected
 * sizes are taken from the blocks the test files really occupy, so they do not depend on the file
 * system's block size.
 */
#include "core/engine/sizecache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/deadline.hpp"
#include "core/base/home.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/disk.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine = quorsel::core::engine;
namespace cache = quorsel::core::engine::sizecache;
namespace guard = quorsel::core::engine::fs_guard;
using quorsel::test::allocated_bytes;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

// The home folder (and so the cache file) is a temporary folder; set before
// the cache is first used in this process.
struct Home {
  TempDir home;
  // The member is constructed before this body runs, so the folder exists by the time HOME points
  // to it. Nothing here puts the former home back.
  Home() { quorsel::test::set_home(home.path()); }
  std::string file() const { return home.sub(".quorsel/cache/dir_sizes.json"); }
};

TEST(SizeCache, EntryValidity) {
  // In order: inode 7, mtime 1000 s and 5 ns, folder size 4096, 123456 bytes occupied, the time of
  // measuring, 23456 bytes freed. The first four are compared with the fingerprint, the time
  // decides the age.
  const cache::Entry e{7, 1000, 5, 4096, 123456, 1'700'000'000, 23456};
  cache::Store s;
  s.entries["/p"] = e;
  const cache::Fingerprint fp{7, 1000, 5, 4096};
  struct Row {
    const char* what;
    cache::Fingerprint fp;
    int64_t now;
    bool hit;
  };
  // The age is now minus `at`, and the limit of 7 * 86'400 = 604'800 seconds is inclusive. A clock
  // set back gives an age of -1'000'000, which is below the limit and so still a hit. Each of the
  // last four rows changes a single fingerprint field, so no field can drop out of the comparison
  // unnoticed.
  const Row rows[] = {
      {"matching and new", fp, e.at, true},
      {"exactly seven days old", fp, e.at + 604'800, true},
      {"one second older", fp, e.at + 604'801, false},
      {"from the future (clock set back)", fp, e.at - 1'000'000, true},
      {"other inode", {8, 1000, 5, 4096}, e.at, false},
      {"other mtime seconds", {7, 1001, 5, 4096}, e.at, false},
      {"other mtime nanoseconds", {7, 1000, 6, 4096}, e.at, false},
      {"other folder size", {7, 1000, 5, 8192}, e.at, false},
  };
  for (const Row& r : rows) {
    // A hit has to carry both figures, with incomplete as false because only complete measurements
    // are stored.
    EXPECT_EQ(s.get("/p", r.fp, r.now), r.hit ? std::optional(engine::SizeResult{123456, false, 23456}) : std::nullopt)
        << r.what;
  }
  EXPECT_EQ(s.get("/other", fp, e.at), std::nullopt);
  // INT64_MIN minus a positive `at` does not fit in an int64_t. Unlike the ordinary negative age
  // above, this one must be refused without computing it in signed arithmetic, where overflow is
  // undefined.
  EXPECT_EQ(s.get("/p", fp, INT64_MIN), std::nullopt) << "an age that overflows is no hit";
}

TEST(SizeCache, StrictReading) {
  // The negative seconds are deliberate: a time before 1970 is valid, so this field is read as
  // signed.
  const std::string entry = R"({"ino":1,"mtime_sec":-2,"mtime_nsec":3,"dir_size":4,"bytes":5,"at":6,"freed":2})";
  // Written while a file counted once per folder holding a name of it: its
  // figure is not trusted, and the folder is measured again.
  const std::string earlier = R"({"ino":1,"mtime_sec":-2,"mtime_nsec":3,"dir_size":4,"bytes":5,"at":6})";
  struct Row {
    const char* what;
    std::string text;
    // Tells only whether the text parses. Another version and an entry without freed both parse
    // and still yield no entries.
    bool ok;
  };
  // Rows 0, 3, 4 and 6 are used again by index below, so new rows belong after them. Most refused
  // entries also lack freed, which alone would merely drop the entry; the refusal therefore has to
  // come from the flaw in the row's name. The range rows sit one past the limit: 2^63 for signed
  // seconds, 2^64 for the inode, 2^32 for the version.
  const Row rows[] = {
      {"valid", R"({"version":1,"entries":{"/a":)" + entry + "}}", true},
      {"white space after",
       R"({"version":1,"entries":{}})"
       "\n \t",
       true},
      {"extra keys",
       R"({"version":1,"x":[1.5],"entries":{"/a":{"ino":1,"mtime_sec":2,"mtime_nsec":3,"dir_size":4,"bytes":5,"at":6,"new":"y"}}})",
       true},
      {"other version, other layout", R"({"version":2,"entries":{"/a":[]}})", true},
      {"an entry without freed", R"({"version":1,"entries":{"/a":)" + earlier + "}}", true},
      {"freed not a number",
       R"({"version":1,"entries":{"/a":{"ino":1,"mtime_sec":2,"mtime_nsec":3,"dir_size":4,"bytes":5,"at":6,"freed":"2"}}})",
       false},
      {"duplicate path", R"({"version":1,"entries":{"/a":)" + entry + R"(,"/a":)" + entry + "}}", false},
      {"duplicate field",
       R"({"version":1,"entries":{"/a":{"ino":1,"ino":1,"mtime_sec":2,"mtime_nsec":3,"dir_size":4,"bytes":5,"at":6}}})",
       false},
      {"duplicate top-level key", R"({"version":1,"version":1,"entries":{}})", false},
      {"duplicate ignored key", R"({"version":1,"x":{"k":1,"k":2},"entries":{}})", false},
      {"missing at", R"({"version":1,"entries":{"/a":{"ino":1,"mtime_sec":2,"mtime_nsec":3,"dir_size":4,"bytes":5}}})",
       false},
      {"float where an integer belongs",
       R"({"version":1,"entries":{"/a":{"ino":1.0,"mtime_sec":2,"mtime_nsec":3,"dir_size":4,"bytes":5,"at":6}}})",
       false},
      {"negative unsigned",
       R"({"version":1,"entries":{"/a":{"ino":1,"mtime_sec":2,"mtime_nsec":3,"dir_size":4,"bytes":-5,"at":6}}})",
       false},
      {"signed out of range",
       R"({"version":1,"entries":{"/a":{"ino":1,"mtime_sec":9223372036854775808,"mtime_nsec":3,"dir_size":4,"bytes":5,"at":6}}})",
       false},
      {"unsigned out of range",
       R"({"version":1,"entries":{"/a":{"ino":18446744073709551616,"mtime_sec":2,"mtime_nsec":3,"dir_size":4,"bytes":5,"at":6}}})",
       false},
      {"string number",
       R"({"version":1,"entries":{"/a":{"ino":"1","mtime_sec":2,"mtime_nsec":3,"dir_size":4,"bytes":5,"at":6}}})",
       false},
      {"version out of range", R"({"version":4294967296,"entries":{}})", false},
      {"no entries", R"({"version":1})", false},
      {"trailing text", R"({"version":1,"entries":{}} x)", false},
      {"not an object", "[]", false},
  };
  for (const Row& r : rows) {
    const auto parsed = cache::parse_cache_file(r.text);
    EXPECT_EQ(parsed.ok(), r.ok) << r.what << (parsed.ok() ? "" : ": " + parsed.error());
  }
  const auto valid = cache::parse_cache_file(rows[0].text);
  // Must stop the test on failure, since the next line reads through the result. The reference `e`
  // points into `valid`.
  ASSERT_TRUE(valid.ok());
  const cache::Entry& e = valid->entries.at("/a");
  EXPECT_EQ(e.mtime_sec, -2);
  EXPECT_EQ(e.at, 6);
  EXPECT_EQ(e.freed, 2u);
  const auto without = cache::parse_cache_file(R"({"version":1,"entries":{"/a":)" + earlier + "}}");
  ASSERT_TRUE(without.ok());
  // The outdated entry is dropped on its own, without failing the file around it.
  EXPECT_TRUE(without->entries.empty());

  TempDir tmp;
  struct FileRow {
    const char* what;
    std::string text;
    size_t entries;
  };
  // Loading hides the reason for a failure: a corrupt text and a foreign version both come back as
  // an empty store. In the last row the byte 0xff, which never occurs in UTF-8, stands in an
  // ordinary literal because raw strings do not interpret escapes.
  for (const FileRow& r :
       {FileRow{"valid", rows[0].text, 1}, FileRow{"version 2", rows[3].text, 0}, FileRow{"earlier layout", rows[4].text, 0},
        FileRow{"corrupt", rows[6].text, 0},
        FileRow{"not UTF-8",
                R"({"version":1,"entries":{"/)"
                "\xff"
                R"(":)" +
                    entry + "}}",
                0}}) {
    write_file(tmp.sub("f.json"), r.text);
    const cache::Store s = cache::load_store(tmp.sub("f.json"));
    EXPECT_EQ(s.entries.size(), r.entries) << r.what;
    // Holds even where entries were dropped: loading alone gives a later flush no cause to
    // overwrite the file.
    EXPECT_FALSE(s.dirty);
  }
  EXPECT_TRUE(cache::load_store(tmp.sub("missing.json")).entries.empty());
}

// Counts what the whole process has passed through read calls, on every thread and also when
// served from the page cache. Only differences between two calls mean something.
uint64_t bytes_read_so_far() {
  const std::string io = read_file("/proc/self/io");
  const auto at = io.find("rchar: ");
  // 7 is the length of "rchar: ", and stoull stops at the line's end. Without the field the answer
  // is 0.
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// Whatever stands in the cache file's place, loading neither blocks nor
// reads more than the cap: what is no regular file of at most 64 MiB is a
// missing cache; a byte-order mark makes a corrupt one (and a warning).
TEST(SizeCache, AHostileCacheFileIsNoCache) {
  TempDir tmp;
  const std::string valid = R"({"version":1,"entries":{"/a":{"ino":1,"mtime_sec":2,"mtime_nsec":3,"dir_size":4,"bytes":5,"at":6,"freed":5}}})";
  struct Row {
    const char* what;
    // Returns void because the ASSERT macros need that; a failure in it leaves only the lambda.
    std::function<void(const std::string&)> make;
  };
  const std::vector<Row> rows{
      {"FIFO", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::string& f) { ASSERT_EQ(::symlink("/dev/zero", f.c_str()), 0); }},
      {"1 GiB file",
       [&](const std::string& f) {
         // The file begins as a valid cache and is then stretched by a hole to 2^30 bytes, sixteen
         // times the 64 MiB cap, while occupying hardly any blocks.
         write_file(f, valid);
         ASSERT_EQ(::truncate(f.c_str(), off_t{1} << 30), 0);
       }},
      {"folder", [](const std::string& f) { ASSERT_EQ(::mkdir(f.c_str(), 0700), 0); }},
      {"byte-order mark", [&](const std::string& f) { write_file(f, "\xEF\xBB\xBF" + valid); }},
  };
  for (size_t k = 0; k < rows.size(); ++k) {
    const Row& row = rows[k];
    // A name per row, since mkfifo, symlink and mkdir fail where something already exists.
    const std::string file = tmp.sub("dir_sizes" + std::to_string(k) + ".json");
    row.make(file);
    const uint64_t before = bytes_read_so_far();
    // Opening a FIFO without a writer can block for good, so loading runs under a deadline. The
    // path is captured by value because a hanging thread would outlive this round of the loop.
    const auto loaded = quorsel::core::base::deadline::run_detached("load", std::chrono::seconds(60), [file] {
      return cache::load_store(file);
    });
    ASSERT_TRUE(loaded.has_value()) << row.what << ": loading hangs";
    EXPECT_TRUE(loaded->entries.empty()) << row.what;
    // An empty store alone would not show that reading stopped early: /dev/zero never ends, and
    // the large file could be read whole before being refused.
    EXPECT_LT(bytes_read_so_far() - before, cache::kMaxFileBytes) << row.what;
  }
  EXPECT_FALSE(cache::parse_cache_file("\xEF\xBB\xBF" + valid).ok());
  write_file(tmp.sub("plain.json"), valid);
  // The counterpart to the rows above: the same text in a plain file does load.
  EXPECT_EQ(cache::load_store(tmp.sub("plain.json")).entries.size(), 1u);
}

// The file hangs below the home as the scanners look it up: HOME when set
// and not empty, else the account's home; never a shared folder like /tmp.
TEST(SizeCache, TheFileLivesInTheScannersHome) {
  TempDir home;
  quorsel::test::set_home(home.path());
  EXPECT_EQ(cache::cache_file_path(), home.sub(".quorsel/cache/dir_sizes.json"));
  const auto account = quorsel::core::base::home::account_home();
  ASSERT_TRUE(account.has_value());
  const auto expected = *account + "/.quorsel/cache/dir_sizes.json";
  ::setenv("HOME", "", 1);
  // The path is worked out anew on each call, so a change of HOME takes effect within the same
  // process.
  EXPECT_EQ(cache::cache_file_path(), expected);
  ::unsetenv("HOME");
  EXPECT_EQ(cache::cache_file_path(), expected);
}

TEST(SizeCache, FingerprintOfTheFolderItself) {
  Home h;
  const std::string dir = h.home.sub("work");
  write_file(dir + "/top", std::string(5000, 'a'));
  write_file(dir + "/sub/deep", std::string(5000, 'b'));
  // Only the files' blocks are counted, not those of the folders holding them.
  const uint64_t first = allocated_bytes(dir + "/top") + allocated_bytes(dir + "/sub/deep");

  // A peek never measures, so an unknown folder has no answer.
  EXPECT_EQ(cache::dir_size_peek_cached(dir), std::nullopt);
  auto r = cache::dir_size_accurate_cached(dir);
  EXPECT_EQ(r.bytes, first);
  EXPECT_FALSE(r.incomplete);
  EXPECT_EQ(cache::dir_size_peek_cached(dir), first);

  // Deep inside: the folder's own fingerprint holds, the cached size is answered.
  write_file(dir + "/sub/more", std::string(30000, 'c'));
  // Adding a name changes the mtime of the folder that holds it, here `sub`, and not that of
  // `dir`. The answer is therefore out of date by the size of `more`, which is accepted.
  EXPECT_EQ(cache::dir_size_accurate_cached(dir).bytes, first);

  // Directly inside: the fingerprint changes and the tree is measured again.
  write_file(dir + "/added", std::string(30000, 'd'));
  // Includes `more` as well, which the cached answer had left out until now.
  const uint64_t now = first + allocated_bytes(dir + "/sub/more") + allocated_bytes(dir + "/added");
  EXPECT_EQ(cache::dir_size_peek_cached(dir), std::nullopt);
  EXPECT_EQ(cache::dir_size_accurate_cached(dir).bytes, now);
  EXPECT_EQ(cache::dir_size_peek_cached(dir), now);

  // A file or a symbolic link is measured each time and never cached.
  ASSERT_EQ(symlink(dir.c_str(), h.home.sub("link").c_str()), 0);
  // The link is followed for measuring, so the figure is that of the folder behind it.
  EXPECT_EQ(cache::dir_size_accurate_cached(h.home.sub("link")).bytes, now);
  EXPECT_EQ(cache::dir_size_peek_cached(h.home.sub("link")), std::nullopt);

  cache::flush();
  const auto stored = cache::parse_cache_file(read_file(h.file()));
  ASSERT_TRUE(stored.ok()) << stored.error();
  // The second measurement replaced the first under the same path, and the link left no entry.
  ASSERT_EQ(stored->entries.size(), 1u);
  EXPECT_EQ(stored->entries.at(dir).bytes, now);
  // Pins the layout on disk: version first, two spaces of indentation and, checked next, no
  // newline at the end.
  EXPECT_EQ(read_file(h.file()).rfind("{\n  \"version\": 1,\n  \"entries\": {\n", 0), 0u);
  EXPECT_NE(read_file(h.file()).back(), '\n');

  cache::invalidate_all();
  EXPECT_FALSE(std::filesystem::exists(h.file()));
  // The folder is unchanged and its fingerprint would still match, so this shows that the entries
  // in memory went too.
  EXPECT_EQ(cache::dir_size_peek_cached(dir), std::nullopt);
}

// Both figures of a tree are kept: what it occupies and what removing it
// frees (a file with a name outside it frees nothing).
TEST(SizeCache, KeepsWhatATreeOccupiesAndWhatRemovingItFrees) {
  Home h;
  const std::string dir = h.home.sub("cache");
  write_file(dir + "/own", std::string(5000, 'o'));
  write_file(dir + "/sub/linked", std::string(40000, 'l'));
  std::filesystem::create_directories(h.home.sub("Documents"));
  // Gives the file a second name outside the tree, so removing the tree leaves its blocks in use.
  ASSERT_EQ(link((dir + "/sub/linked").c_str(), h.home.sub("Documents/linked").c_str()), 0);
  // With blocks of 4 KiB, for example, 5000 bytes occupy 8192 and 40000 occupy 40960: the tree
  // occupies 49152 and frees 8192.
  const engine::SizeResult want{allocated_bytes(dir + "/own") + allocated_bytes(dir + "/sub/linked"), false,
                                allocated_bytes(dir + "/own")};
  EXPECT_EQ(cache::dir_size_accurate_cached(dir), want);
  // Deep inside, unseen by the fingerprint: answered from the cache.
  write_file(dir + "/sub/more", std::string(30000, 'm'));
  EXPECT_EQ(cache::dir_size_accurate_cached(dir), want);
  cache::flush();
  const auto stored = cache::parse_cache_file(read_file(h.file()));
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->entries.at(dir).bytes, want.bytes);
  EXPECT_EQ(stored->entries.at(dir).freed, want.freed);
  cache::invalidate_all();
}

TEST(SizeCache, IncompleteResultsAreNeverStored) {
  Home h;
  const std::string dir = h.home.sub("work");
  write_file(dir + "/local/f", std::string(5000, 'a'));
  write_file(dir + "/share/f", std::string(5000, 'b'));
  // A line in the format of the system's mount table, which makes `share` a network mount although
  // it is an ordinary local folder.
  write_file(h.home.sub("mounts"), "//srv/share " + dir + "/share cifs rw 0 0\n");
  guard::set_mount_source(h.home.sub("mounts"));

  const auto r = cache::dir_size_accurate_cached(dir);
  // The mount is left out of the sum, and the flag tells that the figure is only a part.
  EXPECT_EQ(r.bytes, allocated_bytes(dir + "/local/f"));
  EXPECT_TRUE(r.incomplete);
  EXPECT_EQ(cache::dir_size_peek_cached(dir), std::nullopt);
  cache::flush();
  EXPECT_FALSE(std::filesystem::exists(h.file())) << "nothing was stored, so nothing is written";

  const auto remote = cache::dir_size_accurate_cached(dir + "/share");
  // Asked for directly, the mount gives 0 bytes; only the flag tells it from an empty folder.
  EXPECT_EQ(remote.bytes, 0u);
  EXPECT_TRUE(remote.incomplete);
  EXPECT_EQ(cache::dir_size_peek_cached(dir + "/share"), std::nullopt);
}

TEST(SizeCache, LoadVersionsAndAFailedWriteLeavesNoTemporaryFile) {
  Home h;
  write_file(h.file(), R"({"version":2,"entries":{}})");
  const std::string dir = h.home.sub("work");
  write_file(dir + "/f", std::string(5000, 'a'));

  cache::flush();  // loaded, nothing measured: nothing written
  EXPECT_EQ(read_file(h.file()), R"({"version":2,"entries":{}})");

  // Makes sure an entry is waiting to be written. Without one the flush below would have nothing
  // to do and the failing rename would never be tried.
  ASSERT_FALSE(cache::dir_size_accurate_cached(dir).incomplete);
  // The cache file's place is taken by a non-empty folder: the rename fails.
  std::filesystem::remove(h.file());
  write_file(h.file() + "/blocker", "x");
  cache::flush();
  for (const auto& e : std::filesystem::directory_iterator(h.home.sub(".quorsel/cache"))) {
    // The one name allowed is the blocking folder itself; a leftover temporary file would show up
    // beside it.
    EXPECT_EQ(e.path().filename(), "dir_sizes.json") << "left behind: " << e.path();
  }
  // The entries stay unwritten, so the next flush tries again.
  std::filesystem::remove_all(h.file());
  cache::flush();
  const auto stored = cache::parse_cache_file(read_file(h.file()));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->version, 1u);
  // The entry measured before the failed flush, kept in memory until this one could write it.
  EXPECT_EQ(stored->entries.size(), 1u);
}

}  // namespace
