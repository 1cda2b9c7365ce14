#include "core/deletion/manifest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/fault_points.hpp"
#include "core/base/unique_fd.hpp"

#include "tests/support/fs_probe.hpp"
#include "tests/support/temp_dir.hpp"

namespace bk = quorsel::core::deletion::manifest;
using quorsel::test::entry_exists;
using quorsel::test::names_in;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

class Backup : public ::testing::Test {
 protected:
  void SetUp() override { quorsel::test::set_home(home_.path()); }
  TempDir home_;
};

std::optional<std::string> claim(const std::string& dir, uint64_t t, bool pending) {
  auto c = bk::claim_manifest_file(dir, t, pending);
  if (!c) return std::nullopt;
  return c->id;
}

// Makes the file named by g_mark_when_claimed at the first claim.
std::string g_mark_when_claimed;
bool mark_when_claimed(std::string_view point) {
  if (point == "manifest.claimed" && !g_mark_when_claimed.empty()) {
    write_file(std::exchange(g_mark_when_claimed, ""), "");
  }
  return false;
}

TEST(ManifestClaim, SkipsIdsOfWhichAnyFileExists) {
  TempDir dir;
  EXPECT_EQ(claim(dir.path(), 100, /*pending=*/true), "100");
  // The run's own pending manifest still exists when its final one is written.
  EXPECT_EQ(claim(dir.path(), 100, false), "100-1");
  EXPECT_EQ(claim(dir.path(), 100, false), "100-2");
  // A pending claim passes over its own kind's files and ids that have a final file.
  EXPECT_EQ(claim(dir.path(), 100, true), "100-3");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"100-1.json", "100-2.json", "100-3.pending.json", "100.pending.json"}));

  // An interrupted manifest or a records log holds its id for either kind.
  TempDir left;
  write_file(left.sub("200.interrupted.json"), "");
  write_file(left.sub("200-1.trash-records"), "");
  EXPECT_EQ(claim(left.path(), 200, true), "200-2");
  EXPECT_EQ(claim(left.path(), 200, false), "200-3");
  // A run marked interrupted between the look at an id and its creation:
  // the id is given up again.
  g_mark_when_claimed = left.sub("201.interrupted.json");
  quorsel::core::base::fault_points::set_hook(mark_when_claimed);
  EXPECT_EQ(claim(left.path(), 201, true), "201-1");
  quorsel::core::base::fault_points::set_hook(nullptr);
  EXPECT_EQ(names_in(left.path()),
            (std::vector<std::string>{"200-1.trash-records", "200-2.pending.json", "200-3.json", "200.interrupted.json",
                                      "201-1.pending.json", "201.interrupted.json"}));

  // All 1000 ids of a second taken: nothing is claimed.
  TempDir full;
  write_file(full.sub("7.json"), "");
  for (int k = 1; k < 1000; ++k) write_file(full.sub("7-" + std::to_string(k) + ".json"), "");
  EXPECT_EQ(claim(full.path(), 7, false), std::nullopt);
  EXPECT_EQ(claim(full.path(), 7, true), std::nullopt);
  EXPECT_EQ(names_in(full.path()).size(), 1000u);
}

TEST_F(Backup, RunWritesPendingThenFinalAndRemovesThePending) {
  EXPECT_EQ(bk::record_pending({}), std::nullopt);
  EXPECT_FALSE(entry_exists(bk::backup_dir()));

  const bk::BackupEntry item{"/Users/a/Library/Caches/x", 4096, "系统缓存", true, "x"};
  const bk::BackupEntry member{"/Users/a/m\xff", 0, "系统缓存", false, ""};
  const auto pending = bk::record_pending({item, member});
  ASSERT_TRUE(pending.has_value());
  const std::string pending_file = bk::backup_dir() + "/" + *pending + ".pending.json";
  const std::string text = read_file(pending_file);
  EXPECT_EQ(text,
            "{\n"
            "  \"id\": \"" +
                *pending +
                "\",\n"
                "  \"created_at\": " +
                pending->substr(0, pending->find('-')) +
                ",\n"
                "  \"platform\": \"macos\",\n"
                "  \"entries\": [\n"
                "    {\n"
                "      \"path\": \"/Users/a/Library/Caches/x\",\n"
                "      \"size_bytes\": 4096,\n"
                "      \"category\": \"系统缓存\",\n"
                "      \"restorable\": true,\n"
                "      \"trash_name\": \"x\",\n"
                "      \"trash_dir\": \"\"\n"
                "    },\n"
                "    {\n"
                "      \"path\": \"/Users/a/m\xEF\xBF\xBD\",\n"
                "      \"size_bytes\": 0,\n"
                "      \"category\": \"系统缓存\",\n"
                "      \"restorable\": false,\n"
                "      \"trash_name\": \"\",\n"
                "      \"trash_dir\": \"\"\n"
                "    }\n"
                "  ]\n"
                "}");

  // While the run is in flight, a recovery in this process leaves its pending manifest alone.
  EXPECT_EQ(bk::mark_interrupted_pending_in(bk::backup_dir()), 0u);
  EXPECT_TRUE(entry_exists(pending_file));

  const auto final_id = bk::record({item});
  ASSERT_TRUE(final_id.has_value());
  EXPECT_NE(*final_id, *pending);
  // The run's records log goes with its pending manifest.
  write_file(bk::records_log_path(bk::backup_dir(), *pending), "{}\n");
  bk::finalize_pending(*pending);
  EXPECT_EQ(names_in(bk::backup_dir()), std::vector<std::string>{*final_id + ".json"});
}

TEST_F(Backup, MarksEveryLeftoverPendingManifestWithoutReplacingAnything) {
  const std::string dir = bk::backup_dir();
  for (const char* name : {"5.pending.json", ".pending.json", "6.json", "7.pending.json"}) {
    write_file(dir + "/" + name, name);
  }
  // Left by a version that gave one id to two runs: the second is marked
  // under a numbered name.
  write_file(dir + "/7.interrupted.json", "earlier evidence");
  testing::internal::CaptureStderr();
  EXPECT_EQ(bk::mark_interrupted_pending_in(dir), 2u);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[WARN] [gc] 上次清理未完成，待删快照留证为 5.interrupted.json\n"), said.npos) << said;
  EXPECT_NE(said.find("[WARN] [gc] 上次清理未完成，待删快照留证为 7.2.interrupted.json\n"), said.npos) << said;
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".pending.json", "5.interrupted.json", "6.json",
                                                     "7.2.interrupted.json", "7.interrupted.json"}));
  EXPECT_EQ(read_file(dir + "/5.interrupted.json"), "5.pending.json");
  EXPECT_EQ(read_file(dir + "/7.interrupted.json"), "earlier evidence");
  EXPECT_EQ(read_file(dir + "/7.2.interrupted.json"), "7.pending.json");
  EXPECT_EQ(bk::mark_interrupted_pending_in(home_.sub("missing")), 0u);
}

// Before a pending manifest of an ended run is marked, its id is handed
// over while the file is still held locked, whatever it holds; a manifest
// that another process holds locked is neither handed over nor marked.
TEST_F(Backup, InterruptedRunsAreHandedOverByIdWhileHeld) {
  const std::string dir = bk::backup_dir();
  write_file(dir + "/8.pending.json", bk::manifest_text({"8", 8, "macos", {{"/h/c", 0, "缓存", false, "", ""}}}));
  write_file(dir + "/10.pending.json", "{\"id\": \"10\"}");
  write_file(dir + "/11.pending.json", "{}");
  const quorsel::core::base::UniqueFd live(::open((dir + "/11.pending.json").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
  std::vector<std::string> handed;
  testing::internal::CaptureStderr();
  EXPECT_EQ(bk::mark_interrupted_pending_in(dir,
                                            [&](const std::string& id) {
                                              const quorsel::core::base::UniqueFd fd(::open(
                                                  (dir + "/" + id + ".pending.json").c_str(), O_RDONLY | O_CLOEXEC));
                                              EXPECT_NE(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << id;
                                              handed.push_back(id);
                                            }),
            2u);
  testing::internal::GetCapturedStderr();
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<std::string>{"10", "8"}));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"10.interrupted.json", "11.pending.json", "8.interrupted.json"}));
}

TEST_F(Backup, EmptyPendingManifestIsMarkedOnceAMinuteOld) {
  // A run that ended between claiming its manifest and writing it leaves an
  // empty file; one that is still writing holds its file locked.
  const std::string dir = bk::backup_dir();
  const time_t now = ::time(nullptr);
  const struct {
    const char* id;
    const char* content;
    time_t mtime;
    bool locked;
    bool marked;
  } cases[] = {
      {"1", "", now, false, false},         // empty and fresh: still being written
      {"2", "", now - 120, false, true},    // empty and old: never written
      {"3", "", now + 3600, false, false},  // from the future
      {"4", "{}", now - 120, true, false},  // locked by a run going on
      {"5", "", now - 120, true, false},
      {"6", "{}", now, false, true},
  };
  std::vector<quorsel::core::base::UniqueFd> locks;
  for (const auto& c : cases) {
    const std::string file = dir + "/" + c.id + ".pending.json";
    write_file(file, c.content);
    const timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    if (c.locked) {
      locks.emplace_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(locks.back().get(), LOCK_EX), 0);
    }
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(bk::mark_interrupted_pending_in(dir), 2u);
  testing::internal::GetCapturedStderr();
  for (const auto& c : cases) {
    EXPECT_EQ(entry_exists(dir + "/" + c.id + ".interrupted.json"), c.marked) << c.id;
    EXPECT_EQ(entry_exists(dir + "/" + c.id + ".pending.json"), !c.marked) << c.id;
  }
}

TEST_F(Backup, FinalizeRefusesIdsThatLeaveTheFolder) {
  write_file(home_.sub(".quorsel/x.pending.json"), "");
  write_file(bk::backup_dir() + "/a/b.pending.json", "");
  write_file(bk::backup_dir() + "/.pending.json", "");
  for (const char* id : {"../x", "a/b", "a\\b", ""}) bk::finalize_pending(id);
  EXPECT_TRUE(entry_exists(home_.sub(".quorsel/x.pending.json")));
  EXPECT_TRUE(entry_exists(bk::backup_dir() + "/a/b.pending.json"));
  EXPECT_TRUE(entry_exists(bk::backup_dir() + "/.pending.json"));

  testing::internal::CaptureStderr();
  bk::finalize_pending("123");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WARN] 待删快照清除失败（可手动删除）: 123\n");
}

TEST_F(Backup, UnwritableFolderGivesNoIdAndAWarning) {
  write_file(home_.sub(".quorsel/backups"), "a file where the folder should be");
  testing::internal::CaptureStderr();
  EXPECT_EQ(bk::record_pending({{"/p", 1, "c", false, ""}}), std::nullopt);
  EXPECT_EQ(bk::record({{"/p", 1, "c", false, ""}}), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[WARN] 备份清单目录创建失败，待删快照不记录\n[WARN] 备份清单目录创建失败，本次删除不记录清单\n");
}

TEST(TrashName, PredictsTheNameOnlyWhileItIsFree) {
  TempDir trash;
  EXPECT_EQ(bk::claim_trash_name(trash.path(), "/Users/a/Downloads/x.zip"), "x.zip");
  write_file(trash.sub("x.zip"), "");
  EXPECT_EQ(bk::claim_trash_name(trash.path(), "/Users/a/Downloads/x.zip"), "");
  EXPECT_EQ(bk::claim_trash_name("", "/Users/a/Downloads/y.zip"), "");
  EXPECT_EQ(bk::claim_trash_name(trash.path(), "/"), "");
}

}  // namespace
