/*
 * Tests the bulk folder listing from the raw record parser up to whole folders on disk, and the
 * tally of folders that could not be listed. The parser gets hand-built buffers whose length
 * fields may lie, while the listing is compared with files the tests create and measure
 * themselves. The tally is state shared by its recording calls and emptied by each take, so the
 * order of those calls decides every expected summary.
 */
#include "core/engine/bulkdir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/disk.hpp"
#include "tests/support/temp_dir.hpp"

namespace bulk = quorsel::core::engine::bulkdir;
namespace imp = quorsel::core::engine::bulkdir::imp_bulk;
using quorsel::test::TempDir;

namespace {

// One getdents64 record; `reclen` 0 means the natural length, 8-aligned.
std::string record(const std::string& name, unsigned char type, uint16_t reclen = 0, bool nul = true) {
  // The fixed fields stay zero except the length at offset 16 and the type at offset 18; the name
  // follows them. "a.txt" gives 19 + 5 + 1 = 25 bytes, padded to 32.
  std::string r(imp::kHeader, '\0');
  r += name;
  // Without the NUL the padding is 'x' as well, so no zero byte ends the name anywhere in the
  // record.
  if (nul) r += '\0';
  while (r.size() % 8 != 0) r += nul ? '\0' : 'x';
  // A given length is only written into the field; the record keeps its real size, which is how a
  // row makes the two disagree.
  if (reclen == 0) reclen = static_cast<uint16_t>(r.size());
  std::memcpy(r.data() + 16, &reclen, sizeof reclen);
  r[18] = static_cast<char>(type);
  return r;
}

TEST(BulkDir, RecordParserChecksBoundsBeforeEveryRead) {
  struct Row {
    const char* what;
    std::string buf;
    std::optional<std::string_view> error;
    size_t entries;
  };
  const std::string good = record("a.txt", 8 /* DT_REG */) + record("sub", 4 /* DT_DIR */);
  // `entries` counts the records handed over before the error, so good ones ahead of a bad one
  // still arrive. In "header cut short", 10 bytes remain after two whole records, too few for
  // another header.
  const Row rows[] = {
      {"well formed", good, std::nullopt, 2},
      {"empty buffer", "", std::nullopt, 0},
      {"header cut short", good + std::string(10, '\0'), "条目头越界", 2},
      {"length below the header", record("b", 8, 12), "条目长度非法", 0},
      {"length of the header alone", record("b", 8, 19), "条目长度非法", 0},
      {"length past the buffer", good + record("c", 8, 4000), "条目长度非法", 2},
      {"name without its NUL", record("abcdefgh", 8, 0, false), "名字偏移/长度非法", 0},
      {"empty name", record("", 8), "名字偏移/长度非法", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<imp::RawEntry> seen;
    const auto err = imp::for_each_record(std::span<const char>(r.buf.data(), r.buf.size()),
                                          [&](const imp::RawEntry& e) { seen.push_back(e); });
    EXPECT_EQ(err, r.error);
    EXPECT_EQ(seen.size(), r.entries);
  }
  std::vector<imp::RawEntry> seen;
  ASSERT_FALSE(imp::for_each_record(std::span<const char>(good.data(), good.size()),
                                    [&](const imp::RawEntry& e) { seen.push_back(e); }));
  EXPECT_EQ(seen[0].name, "a.txt");
  EXPECT_EQ(seen[0].objtype, imp::kRegular);
  EXPECT_EQ(seen[1].name, "sub");
  EXPECT_EQ(seen[1].objtype, imp::kFolder);
}

// The records take roughly 56 bytes each, over 5 MB in all, so a listing that reads in smaller
// buffers must carry on across many reads without losing or repeating an entry.
TEST(BulkDir, HundredThousandEntriesEachFileCountedOnce) {
  TempDir tmp;
  const std::string dir = tmp.sub("big");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  constexpr int kDirs = 2000, kFiles = 98000;
  std::set<std::string> want_dirs;
  for (int i = 0; i < kDirs; ++i) {
    const std::string p = dir + "/folder-with-a-longish-name-" + std::to_string(i);
    ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    want_dirs.insert(p);
  }
  uint64_t want_bytes = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string p = dir + "/file-with-a-longish-name-" + std::to_string(i);
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    want_bytes += quorsel::test::allocated_bytes(p);
  }
  // Guards against a file system that reports no blocks for these files, where the byte comparison
  // below would hold as 0 == 0.
  ASSERT_GT(want_bytes, 0u);

  const auto listing = bulk::list_dir_bulk(dir);
  ASSERT_TRUE(listing.ok()) << listing.error();
  EXPECT_EQ(listing->bytes, want_bytes);
  // The count is checked apart from the set, since a set would hide a folder listed twice.
  EXPECT_EQ(listing->dirs.size(), static_cast<size_t>(kDirs));
  EXPECT_EQ(std::set<std::string>(listing->dirs.begin(), listing->dirs.end()), want_dirs);
}

TEST(BulkDir, LinksSymlinksAndRefusals) {
  TempDir tmp;
  quorsel::test::write_file(tmp.sub("d/file"), std::string(10000, 'a'));
  quorsel::test::write_file(tmp.sub("d/sub/inner"), "b");
  ASSERT_EQ(link(tmp.sub("d/file").c_str(), tmp.sub("d/file-link").c_str()), 0);
  ASSERT_EQ(symlink("file", tmp.sub("d/sym-file").c_str()), 0);
  ASSERT_EQ(symlink("sub", tmp.sub("d/sym-dir").c_str()), 0);
  ASSERT_EQ(symlink("d", tmp.sub("root-link").c_str()), 0);

  const auto listing = bulk::list_dir_bulk(tmp.sub("d"));
  ASSERT_TRUE(listing.ok()) << listing.error();
  // The expected figure is that one file alone, so neither the symbolic links nor the contents of
  // `sub` may add to it.
  EXPECT_EQ(listing->bytes, quorsel::test::allocated_bytes(tmp.sub("d/file"))) << "two links in one folder count once";
  EXPECT_EQ(listing->dirs, std::vector<std::string>{tmp.sub("d/sub")}) << "a link to a folder is no subfolder";

  EXPECT_FALSE(bulk::list_dir_bulk(tmp.sub("root-link")).ok()) << "the folder itself is never a followed link";
  EXPECT_FALSE(bulk::list_dir_bulk(tmp.sub("d/file")).ok());
  EXPECT_FALSE(bulk::list_dir_bulk(tmp.sub("missing")).ok());
  // The explicit length keeps the NUL inside the string; built from the literal alone it would end
  // at "a".
  const auto nul = bulk::list_dir_bulk(std::string("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "路径含 NUL");
}

TEST(BulkDir, FailureTallySummary) {
  EXPECT_EQ(bulk::take_enum_failures(), std::nullopt);
  // The three kinds add up to 3 + 1 = 4 failures, and the time-outs count per call, so "/third"
  // twice gives 2. The example is the first path recorded, its invalid byte shown as U+FFFD.
  for (int i = 0; i < 3; ++i) bulk::record_enum_failure("/first/\xff", bulk::EnumFailure::Permission);
  bulk::record_enum_failure("/second", bulk::EnumFailure::Vanished);
  bulk::record_enum_timeout("/third");
  bulk::record_enum_timeout("/third");
  for (int i = 0; i < 4; ++i) bulk::record_enum_fallback();
  EXPECT_EQ(bulk::take_enum_failures(),
            "4 个目录未能枚举（权限 3 / 已消失 1 / 其他 0），2 个目录枚举超时（IO 忙/卡死，下次扫描重试），"
            "这部分体积未计入；批量枚举回退 4 次；示例: /first/\xEF\xBF\xBD");
  EXPECT_EQ(bulk::take_enum_failures(), std::nullopt);

  bulk::record_enum_timeout("/slow");
  EXPECT_EQ(bulk::take_enum_failures(), "1 个目录枚举超时（IO 忙/卡死，下次扫描重试），这部分体积未计入；示例: /slow");

  // Fall-backs alone give no summary and are forgotten.
  bulk::record_enum_fallback();
  EXPECT_EQ(bulk::take_enum_failures(), std::nullopt);
  bulk::record_enum_failure("/x", bulk::EnumFailure::Other);
  // No fall-back clause appears here, which shows that the take above cleared the count even
  // though it returned nothing.
  EXPECT_EQ(bulk::take_enum_failures(), "1 个目录未能枚举（权限 0 / 已消失 0 / 其他 1），这部分体积未计入；示例: /x");
}

}  // namespace
