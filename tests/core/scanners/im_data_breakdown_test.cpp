/*
 * Builds small document trees on disk, or size tallies in memory, and checks how the breakdown
 * splits bytes into parts and which folders it agrees to walk. Expected figures come from lstat on
 * the files just written, since allocation depends on the file system. Most trees sit below a
 * temporary home at the one path the lookup knows, because analyze answers an unknown folder with
 * zero bytes. The last two tests need a mount namespace and a small default thread stack.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/engine/fs_guard.hpp"
#include "core/scanners/im_data.hpp"
#include "tests/support/child.hpp"
#include "tests/support/deep_tree.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_home.hpp"

namespace im = quorsel::core::scanners::im_data;
using quorsel::test::write_file;

namespace {

constexpr const char* kWeChatDocs = "Library/Containers/com.tencent.xinWeChat/Data/Documents";

// What the breakdown counts for one entry: allocated blocks, or the length
// of an entry without blocks.
uint64_t counted(const std::string& path) {
  // lstat does not follow links, so a link counts for itself and not for its target.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // st_blocks is in units of 512 bytes: 8 blocks count as 4096 even for a one-byte file, while a
  // file with 0 blocks and a length of 5,000,000 counts as 5,000,000.
  return st.st_blocks > 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : static_cast<uint64_t>(st.st_size);
}

std::map<std::string, uint64_t> parts_of(const im::ImBreakdown& b) {
  std::map<std::string, uint64_t> out;
  for (const auto& p : b.parts) out[p.key] = p.size_bytes;
  return out;
}

// Folder names decide the parts; a classified folder passes its kind to
// everything below it.
TEST(ImBreakdown, ClassifiesByFolderNames) {
  quorsel::test::TempHome home;
  const std::string d = home.sub(kWeChatDocs);
  // The outermost classified folder wins: db_storage/cache/y stays db and cache/db_storage/w stays
  // cache. "attach" means image only below msg, and the case of "msg" matters, so attach/f and
  // Msg/attach/e are both other.
  const std::map<std::string, std::string> files = {
      {"top.txt", "other"},
      {"msg/file/a", "file"},
      {"msg/video/b", "video"},
      {"msg/attach/c", "image"},
      {"msg/misc/d", "other"},
      {"Msg/attach/e", "other"},
      {"attach/f", "other"},
      {"db_storage/x", "db"},
      {"db_storage/cache/y", "db"},
      {"db_storage/msg/attach/z", "db"},
      {"cache/db_storage/w", "cache"},
      {"LOGS/l", "cache"},
      {"Thumbnails/t", "cache"},
      {"Backup/k", "backup"},
  };
  std::map<std::string, uint64_t> want;
  for (const auto& [rel, kind] : files) {
    // Sizes follow the length of the path, 7000 bytes for top.txt and 23,000 for
    // db_storage/msg/attach/z, so a file put in the wrong part shifts two sums.
    write_file(d + "/" + rel, std::string(rel.size() * 1000, 'x'));
    want[kind] += counted(d + "/" + rel);
  }
  write_file(d + "/sparse", "");
  ASSERT_EQ(::truncate((d + "/sparse").c_str(), 5'000'000), 0);  // no blocks: its length counts
  want["other"] += 5'000'000;
  // A million bytes that can be reached only through the link below. If the walk followed it, the
  // cache part would grow by all of them instead of by the link's own size.
  for (int k = 0; k < 20; ++k) write_file(home.outside("big/f" + std::to_string(k)), std::string(50'000, 'b'));
  ASSERT_EQ(::symlink(home.outside("big").c_str(), (d + "/cache/link").c_str()), 0);
  want["cache"] += counted(d + "/cache/link");

  const auto b = im::analyze(d);
  EXPECT_EQ(b.app_name, "微信");
  EXPECT_EQ(b.storage_hint, "微信「设置 → 通用 → 存储空间」");
  EXPECT_EQ(parts_of(b), want);
  std::vector<std::string> keys;
  for (const auto& p : b.parts) keys.push_back(p.key);
  // The order is fixed and not by size: other holds more than 5,000,000 bytes here and still comes
  // last.
  EXPECT_EQ(keys, (std::vector<std::string>{"db", "video", "image", "file", "backup", "cache", "other"}));

  // A second opinion on the total that shares no code with the walk: find prints blocks and
  // length, and awk applies the same rule as counted(). Folders are left out, so their own blocks
  // must not be in total_bytes. The path goes in as $1, which spares it any quoting.
  const auto found = quorsel::test::run_program(
      {"/bin/sh", "-c", "find \"$1\" ! -type d -printf '%b %s\\n' | awk '{t+=($1>0?$1*512:$2)}END{printf \"%d\", t}'",
       "sh", d});
  EXPECT_EQ(std::to_string(b.total_bytes), found.out);
}

// A file with several names below the folder counts once, in one part.
TEST(ImBreakdown, AFileWithSeveralNamesCountsOnce) {
  quorsel::test::TempHome home;
  const std::string d = home.sub(kWeChatDocs);
  write_file(d + "/msg/video/v", std::string(100'000, 'v'));
  write_file(d + "/top.txt", std::string(3'000, 't'));
  // The extra names cover the same folder, a deeper folder of the same part, and a folder of
  // another part.
  for (const char* other : {"msg/video/v2", "msg/video/sub/v3", "cache/v4"}) {
    // link() does not create missing parent folders.
    std::filesystem::create_directories(std::filesystem::path(d + "/" + other).parent_path());
    ASSERT_EQ(::link((d + "/msg/video/v").c_str(), (d + "/" + other).c_str()), 0);
  }
  const auto b = im::analyze(d);
  EXPECT_EQ(b.total_bytes, counted(d + "/msg/video/v") + counted(d + "/top.txt"));
  // Which part gets the shared file is left open; the parts only have to add up to the total, so
  // it cannot sit in both video and cache.
  uint64_t parts = 0;
  for (const auto& p : b.parts) parts += p.size_bytes;
  EXPECT_EQ(parts, b.total_bytes);
}

TEST(ImBreakdown, SumsSaturate) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  im::PartTally t;
  // Plain addition would wrap here: (2^64 - 2) + 5 leaves 3. The sum has to stop at the maximum
  // instead.
  t.add(im::PartKind::Video, kMax - 1);
  t.add(im::PartKind::Video, 5);
  t.add(im::PartKind::Db, 1);
  EXPECT_EQ(t.total, kMax);
  EXPECT_EQ(t.parts[static_cast<size_t>(im::PartKind::Video)], kMax);
  im::PartTally u;
  u.add(im::PartKind::Db, kMax);
  // Merging two tallies saturates as well: Db is already full in u and gets 1 more from t.
  u.add(t);
  EXPECT_EQ(u.total, kMax);
  EXPECT_EQ(u.parts[static_cast<size_t>(im::PartKind::Db)], kMax);
}

// Which paths count as a known application's documents folder.
TEST(ImBreakdown, DocumentsPathsAccepted) {
  quorsel::test::TempHome home;
  const std::string docs = home.sub(kWeChatDocs);
  std::filesystem::create_directories(docs + "/sub");
  // This folder and the next one exist, so their refusal below is due to the identifier in the
  // path and not to a missing folder.
  std::filesystem::create_directories(home.sub("Library/Containers/com.tencent.XinWeChat/Data/Documents"));
  std::filesystem::create_directories(home.sub("Library/Containers/com.example/Data/Documents"));
  ASSERT_EQ(::symlink(docs.c_str(), home.outside("alias").c_str()), 0);
  // Only the documents folder itself matches, not its parents or children. A trailing slash or a
  // link from elsewhere is accepted because it leads to that folder; a relative path is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {docs, true},
      {docs + "/", true},
      {home.outside("alias"), true},
      {home.sub("Library/Containers/com.tencent.xinWeChat/Data"), false},
      {home.sub("Library/Containers/com.tencent.xinWeChat"), false},
      {docs + "/sub", false},
      {home.sub("Library/Containers/com.tencent.XinWeChat/Data/Documents"), false},
      {home.sub("Library/Containers/com.example/Data/Documents"), false},
      {"Library/Containers/com.tencent.xinWeChat/Data/Documents", false},
  };
  for (const auto& [p, ok] : cases) EXPECT_EQ(im::im_app_for_docs_path(p).has_value(), ok) << p;

  // A home behind a link: the path is accepted through the link and as resolved.
  ASSERT_EQ(::symlink(home.path().c_str(), home.outside("linked_home").c_str()), 0);
  // From here on the home is the link, while docs still spells the path through the folder it
  // points to.
  quorsel::test::set_home(home.outside("linked_home"));
  EXPECT_TRUE(im::im_app_for_docs_path(home.outside("linked_home/") + kWeChatDocs).has_value());
  EXPECT_TRUE(im::im_app_for_docs_path(docs).has_value());
}

// The folder that was checked is the one walked; `root` keeps the path as
// given. Unknown and missing folders still answer.
TEST(ImBreakdown, AnalyzeKeepsRootAndWalksResolvedFolder) {
  quorsel::test::TempHome home;
  const std::string docs = home.sub(kWeChatDocs);
  write_file(docs + "/a", std::string(10'000, 'a'));
  ASSERT_EQ(::symlink(docs.c_str(), home.outside("alias").c_str()), 0);
  const auto b = im::analyze(home.outside("alias"));
  EXPECT_EQ(b.root, home.outside("alias"));
  EXPECT_EQ(b.total_bytes, counted(docs + "/a"));

  // An unknown folder gets the generic name and hint with no parts, rather than an error.
  const auto unknown = im::analyze(home.outside("elsewhere"));
  EXPECT_EQ(unknown.app_name, "IM");
  EXPECT_EQ(unknown.storage_hint, "应用的「设置 → 通用 → 存储空间」");
  EXPECT_EQ(unknown.total_bytes, 0u);
  EXPECT_TRUE(unknown.parts.empty());

  nlohmann::ordered_json j;
  to_json(j, b);
  // ordered_json keeps the order of insertion, so comparing the dumps checks the order of the keys
  // too. Parts without bytes are left out: only "other" appears.
  EXPECT_EQ(j.dump(), nlohmann::ordered_json::parse(
                          R"({"app_name":"微信","storage_hint":"微信「设置 → 通用 → 存储空间」","root":")" +
                          home.outside("alias") + R"(","total_bytes":)" + std::to_string(b.total_bytes) +
                          R"(,"parts":[{"key":"other","label":"其它数据（设置、登录态等）","size_bytes":)" +
                          std::to_string(b.total_bytes) + "}]}")
                          .dump());
}

// A folder on a network file system inside the tree is not walked.
TEST(ImBreakdown, RemoteMountCountsNothing) {
  quorsel::test::TempHome home;
  const std::string docs = home.sub(kWeChatDocs);
  write_file(docs + "/a", std::string(10'000, 'a'));
  std::filesystem::create_directories(docs + "/remote");
  // A mount table of our own that lists the folder as nfs4. What really gets mounted there is a
  // tmpfs, so no server is needed.
  write_file(home.outside("mounts"), "server:/x " + docs + "/remote nfs4 rw 0 0\n");
  const int rc = quorsel::test::in_mount_namespace([&] {
    if (!quorsel::test::tmpfs_mount(docs + "/remote")) return quorsel::test::kChildUnavailable;
    // Written after the mount, so these bytes lie on the mounted file system; a walk that entered
    // it would report about 100,000 bytes too many.
    write_file(docs + "/remote/big", std::string(100'000, 'r'));
    quorsel::core::engine::fs_guard::set_mount_source(home.outside("mounts"));
    // The verdict travels as a return code, which the EXPECT_EQ after the call turns into a test
    // result.
    return im::analyze(docs).total_bytes == counted(docs + "/a") ? 0 : 1;
  });
  if (rc == quorsel::test::kChildUnavailable) GTEST_SKIP() << "no mount namespace";
  EXPECT_EQ(rc, 0);
}

// Twenty thousand levels are walked without a thread stack per level.
TEST(ImBreakdown, DeepChainOnASmallStack) {
  // Has to come before the TempDir, which is created in the folder chosen here.
  quorsel::test::prefer_memory_tmpdir();
  // 1 MiB over 20,000 levels leaves about 52 bytes a level, too little for a call frame each, so a
  // recursive walk would overflow.
  quorsel::test::set_default_thread_stack(1 << 20);  // the pool's threads too
  quorsel::test::TempDir tmp;
  std::filesystem::create_directories(tmp.sub("docs/cache"));
  // Only the deepest folder gets a file. It is written relative to a descriptor, as a path that
  // long would exceed PATH_MAX.
  const quorsel::test::DeepChain chain(tmp.sub("docs/cache"), 20'000, [](int fd, unsigned level) {
    if (level == 20'000) quorsel::test::write_at(fd, "f", std::string(3000, 'c'));
  });
  im::PartTally t;
  // The default stack size applies to new threads only, so the walk must not run on the main
  // thread.
  std::thread([&] { t = im::walk_classify(tmp.sub("docs"), std::nullopt); }).join();
  EXPECT_GT(t.total, 0u);
  // The kind set by "cache" at the top has to survive all the levels down to the single file.
  EXPECT_EQ(t.parts[static_cast<size_t>(im::PartKind::Cache)], t.total);
}

}  // namespace
