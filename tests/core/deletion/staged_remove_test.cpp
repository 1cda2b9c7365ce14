#include "core/deletion/staged_remove.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <sstream>

#include "core/base/fault_points.hpp"
#include "core/base/path.hpp"
#include "core/base/unique_fd.hpp"
#include "core/deletion/staging_journal.hpp"
#include "core/platform/mounts.hpp"
#include "tests/support/child.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace deletion = quorsel::core::deletion;
namespace sj = quorsel::core::deletion::staging_journal;
using deletion::FailReason;
using deletion::StagedRemoval;
using quorsel::test::set_immutable;
using quorsel::test::entry_exists;
using quorsel::test::names_in;
using quorsel::test::names_with_prefix;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

const std::string kStage(sj::kStagePrefix);

deletion::Identity id_of(const std::string& p) {
  int err = 0;
  auto id = deletion::identity_of(p, err);
  EXPECT_TRUE(id.has_value()) << p;
  return id.value_or(deletion::Identity{});
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class StagedRemove : public ::testing::Test {
 protected:
  void SetUp() override {
    quorsel::test::set_home(home_.path());
    quorsel::test::use_fake_removal_tools();
    unsetenv("FAKE_RM");
    unsetenv("FAKE_RM_STDERR");
    setenv("FAKE_LOG", log_path().c_str(), 1);
    work_ = root_.sub("work");
    write_file(work_ + "/sibling", "s");
  }
  void TearDown() override { quorsel::core::base::fault_points::set_hook(nullptr); }

  std::string log_path() const { return home_.sub("tools.log"); }
  std::vector<std::string> tool_calls() const { return lines(read_file(log_path())); }

  TempDir home_, root_;
  std::string work_;
};

TEST_F(StagedRemove, RemovesTheChosenTreeAndNothingElse) {
  const std::string victim = work_ + "/victim";
  write_file(victim + "/a.txt", "a");
  write_file(victim + "/sub/b.txt", "b");
  write_file(root_.sub("keep/k.txt"), "k");
  ASSERT_EQ(::symlink(root_.sub("keep").c_str(), (victim + "/sub/to_keep").c_str()), 0);
  const auto before = id_of(victim);

  EXPECT_EQ(deletion::best_effort_delete_with_reason(victim), std::nullopt);

  EXPECT_FALSE(entry_exists(victim));
  EXPECT_EQ(names_in(work_), std::vector<std::string>{"sibling"});
  EXPECT_EQ(read_file(root_.sub("keep/k.txt")), "k");

  // The stage name and identity were journalled, then the record closed.
  const auto read = sj::read_lines_with_stats();
  EXPECT_EQ(read.bad, 0u);
  ASSERT_EQ(read.lines.size(), 2u);
  const auto& staged = read.lines[0];
  ASSERT_TRUE(staged.path.has_value());
  const auto stage_name = quorsel::core::base::path::file_name(*staged.path).value_or("");
  const auto parsed = sj::parse_staging_name(stage_name);
  ASSERT_TRUE(parsed.has_value()) << *staged.path;
  EXPECT_EQ(parsed->pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(*staged.path, work_ + "/" + stage_name);
  EXPECT_EQ(staged.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(staged.dev, before.dev);
  EXPECT_EQ(staged.ino, before.ino);
  EXPECT_EQ(read.lines[1].done, staged.path);
  EXPECT_EQ(read.lines[1].why, std::nullopt);
  EXPECT_TRUE(sj::unfinished().empty());

  // The tree went without any tool.
  EXPECT_TRUE(tool_calls().empty());
}

TEST_F(StagedRemove, TreesOfEveryShapeGoCompletely) {
  alarm(120);  // a FIFO opened by mistake would block for good
  const std::string victim = work_ + "/victim";
  // Deeper than the levels whose folders stay open, with files on the way.
  std::string deep = victim;
  for (int level = 0; level < 150; ++level) {
    deep += "/d";
    write_file(deep + "/f", "x");
  }
  // A wide folder, entries of every kind, and a folder that is neither
  // readable nor writable by anyone.
  for (int k = 0; k < 2000; ++k) write_file(victim + "/wide/" + std::to_string(k), "");
  ASSERT_EQ(::mkfifo((victim + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/", (victim + "/root-link").c_str()), 0);
  write_file(victim + "/locked/inner/f", "x");
  ASSERT_EQ(::chmod((victim + "/locked").c_str(), 0), 0);

  EXPECT_EQ(deletion::best_effort_delete_with_reason(victim), std::nullopt);
  EXPECT_EQ(names_in(work_), std::vector<std::string>{"sibling"});
  EXPECT_TRUE(sj::unfinished().empty());
  alarm(0);
}

// A mount-table file naming `mounts`, in the format of /proc/self/mounts.
std::string mount_table_with(const TempDir& dir, const std::vector<std::string>& mounts) {
  std::string text = "/dev/root / ext4 rw 0 0\n";
  for (const auto& m : mounts) text += "none " + m + " tmpfs rw 0 0\n";
  write_file(dir.sub("mounts"), text);
  return dir.sub("mounts");
}

TEST_F(StagedRemove, MountAtOrBelowTheEntryIsRefusedBeforeAnythingMoves) {
  const std::string victim = work_ + "/victim";
  write_file(victim + "/a", "a");
  write_file(victim + "/deep/b", "b");
  write_file(work_ + "/victim-not/c", "c");
  TempDir tables;
  const struct {
    std::vector<std::string> mounts;
    bool refused;
  } cases[] = {
      {{victim + "/deep"}, true},
      {{victim}, true},
      {{victim + "/deep/"}, true},     // written another way
      {{work_ + "/victim-not"}, false},  // a name that merely starts alike
      {{work_}, false},                  // above the entry: its own file system
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mounts[0]);
    quorsel::core::platform::set_mount_table(mount_table_with(tables, c.mounts));
    const auto judged = id_of(victim);
    if (!c.refused) {
      write_file(victim + "/a", "a");
      EXPECT_EQ(deletion::remove_for_good(victim, judged).outcome, StagedRemoval::Outcome::Removed);
      EXPECT_FALSE(entry_exists(victim));
      write_file(victim + "/a", "a");
      write_file(victim + "/deep/b", "b");
      continue;
    }
    testing::internal::CaptureStderr();
    const StagedRemoval r = deletion::remove_for_good(victim, judged);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.outcome, StagedRemoval::Outcome::Failed);
    EXPECT_EQ(r.reason, FailReason::InUse);
    EXPECT_EQ(r.retry_path, "");  // our own refusal: no retry with other rights
    EXPECT_EQ(r.refusal, deletion::kRefusedMount);
    EXPECT_EQ(id_of(victim), judged);
    EXPECT_EQ(read_file(victim + "/a"), "a");
    EXPECT_EQ(read_file(victim + "/deep/b"), "b");
    EXPECT_TRUE(names_with_prefix(work_, kStage).empty());
    EXPECT_FALSE(entry_exists(sj::journal_path()));  // nothing was staged
    EXPECT_NE(err.find("[WARN] [删除] 条目处或其下有挂载点，拒绝删除，保持原样: " + victim), std::string::npos) << err;
  }
  quorsel::core::platform::set_mount_table("/proc/self/mounts");
}

// Exit status of a child reporting a removal: 0 removed, 1 gone, 10 + the
// failure class.
int status_of(const StagedRemoval& r) {
  if (r.outcome == StagedRemoval::Outcome::Removed) return 0;
  if (r.outcome == StagedRemoval::Outcome::Gone) return 1;
  return 10 + static_cast<int>(r.reason.value_or(FailReason::Other));
}
constexpr int kFailedInUse = 10 + static_cast<int>(FailReason::InUse);
constexpr int kFailedPerm = 10 + static_cast<int>(FailReason::Perm);

// The mount made while the removal runs: once the walk has listed the
// chosen folder (by now under its stage name in `g_stage_folder`),
// `g_mount_from` is bind-mounted onto its subfolder "sub".
std::string g_mount_from, g_stage_folder;
bool mount_during_removal(std::string_view point) {
  if (point == "remove.files" && !g_mount_from.empty()) {
    const auto staged = names_with_prefix(g_stage_folder, kStage);
    if (staged.size() != 1 || !quorsel::test::bind_mount(g_mount_from, g_stage_folder + "/" + staged[0] + "/sub")) {
      ::_exit(quorsel::test::kChildUnavailable);
    }
    g_mount_from.clear();
  }
  return false;
}

TEST_F(StagedRemove, NeverReachesIntoAMountInsideTheTree) {
  // Each case mounts in a namespace of its own; what lies outside the
  // chosen folder (the bind mounts' sources) must survive, and so must the
  // chosen folder, back under its own name.
  const std::string victim = work_ + "/victim";
  const std::string outside = root_.sub("outside");
  const struct {
    const char* name;
    std::function<bool()> mount;  // before the removal
    bool during;                  // a bind mount made while the walk runs
  } cases[] = {
      {"bind mount of a folder elsewhere", [&] { return quorsel::test::bind_mount(outside, victim + "/sub"); }, false},
      {"bind mount of a single file", [&] { return quorsel::test::bind_mount(outside + "/o1", victim + "/a"); }, false},
      {"tmpfs", [&] { return quorsel::test::tmpfs_mount(victim + "/sub"); }, false},
      {"the chosen folder itself", [&] { return quorsel::test::bind_mount(outside, victim); }, false},
      {"bind mount made during the removal", [] { return true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(outside + "/o1", "outside 1");
    write_file(outside + "/deeper/o2", "outside 2");
    write_file(victim + "/a", "a");
    write_file(victim + "/sub/s", "s");
    const int status = quorsel::test::in_mount_namespace([&] {
      if (!c.mount()) return quorsel::test::kChildUnavailable;
      if (c.during) {
        g_mount_from = outside;
        g_stage_folder = work_;
        quorsel::core::base::fault_points::set_hook(mount_during_removal);
      }
      return status_of(deletion::remove_for_good(victim));
    });
    if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "mounting is refused here";
    EXPECT_EQ(status, kFailedInUse);
    EXPECT_EQ(read_file(outside + "/o1"), "outside 1");
    EXPECT_EQ(read_file(outside + "/deeper/o2"), "outside 2");
    EXPECT_EQ(read_file(victim + "/sub/s"), "s");  // under the mount: never reached
    if (!c.during) {
      EXPECT_EQ(read_file(victim + "/a"), "a");  // refused before anything went
    }
    EXPECT_TRUE(names_with_prefix(work_, kStage).empty());
    EXPECT_TRUE(sj::unfinished().empty());
  }
}

// The removal itself knows the Trash's folders by identity, whatever the
// gate said of the path: the home Trash, the home's ".local" and a volume's
// Trash, bound inside the work folder, are refused by removal for good and
// by the move to the Trash (their folders, records and the folders above
// them), and nothing in them changes. A trashed entry reached the same way
// is removed like any entry, but no Trash is made for it inside the Trash.
TEST_F(StagedRemove, TheTrashsFoldersReachedThroughABindMountAreRefusedWhereTheRemovalActs) {
  unsetenv("XDG_DATA_HOME");
  const std::string trash = home_.sub(".local/share/Trash");
  write_file(trash + "/info/x.trashinfo", "[Trash Info]\nPath=/x\nDeletionDate=2024-01-01T00:00:00\n");
  write_file(trash + "/files/x", "x");
  write_file(trash + "/files/y", "y");
  std::filesystem::create_directories(trash + "/expunged");
  const std::string vol = root_.sub("vol"), bound = work_ + "/bound", local = work_ + "/local", shared = work_ + "/vol";
  const std::string vol_trash = vol + "/.Trash-" + std::to_string(getuid());
  for (const auto& d : {vol, bound, local, shared}) std::filesystem::create_directories(d);
  // The mount points themselves are refused as mounts; what lies in them is
  // refused for what it is.
  const std::vector<std::string> refused{
      bound + "/info",         bound + "/files",           bound + "/expunged", bound + "/info/x.trashinfo",
      local + "/share",        local + "/share/Trash",     local + "/share/Trash/info",
      shared + "/info",        shared + "/files",          shared + "/info/z.trashinfo"};
  const int status = quorsel::test::in_mount_namespace([&]() -> int {
    if (!quorsel::test::tmpfs_mount(vol)) return quorsel::test::kChildUnavailable;
    write_file(vol_trash + "/info/z.trashinfo", "[Trash Info]\nPath=z\nDeletionDate=2024-01-01T00:00:00\n");
    write_file(vol_trash + "/files/z", "z");
    if (!quorsel::test::bind_mount(trash, bound) || !quorsel::test::bind_mount(home_.sub(".local"), local) ||
        !quorsel::test::bind_mount(vol_trash, shared)) {
      return quorsel::test::kChildUnavailable;
    }
    const auto before = quorsel::test::tree_state(home_.sub(".local"));
    const auto vol_before = quorsel::test::tree_state(vol);
    int code = 0;
    for (const auto& p : refused) {
      ++code;
      const auto judged = id_of(p);
      const StagedRemoval gone = deletion::remove_for_good(p, judged);
      if (gone.outcome != StagedRemoval::Outcome::Failed || gone.refusal != deletion::kRefusedTrash ||
          !gone.retry_path.empty()) {
        std::fprintf(stderr, "removed for good: %s\n", p.c_str());
        return code;
      }
      const deletion::TrashMove moved = deletion::move_judged_to_trash(p, judged);
      if (moved.outcome != deletion::TrashMove::Outcome::Refused || moved.refusal != deletion::kRefusedTrash) {
        std::fprintf(stderr, "moved to the Trash: %s\n", p.c_str());
        return 50 + code;
      }
      if (deletion::remove_staging_tree(p, p, judged) != FailReason::Other) {
        std::fprintf(stderr, "removed as a stage leftover: %s\n", p.c_str());
        return 100 + code;
      }
    }
    if (quorsel::test::tree_state(home_.sub(".local")) != before || quorsel::test::tree_state(vol) != vol_before) {
      return 200;
    }
    if (!names_with_prefix(work_, kStage).empty()) return 201;
    // An entry of the Trash's "files" is judged as anything else; moved to
    // the Trash from there, it finds no Trash at the top of that mount (the
    // Trash itself): none is made inside the Trash.
    const auto y = id_of(bound + "/files/y");
    if (deletion::move_judged_to_trash(bound + "/files/y", y).outcome != deletion::TrashMove::Outcome::Failed ||
        !names_with_prefix(trash, ".Trash").empty() || !entry_exists(trash + "/files/y")) {
      return 202;
    }
    if (deletion::remove_for_good(bound + "/files/y", y).outcome != StagedRemoval::Outcome::Removed) return 203;
    return entry_exists(trash + "/files/y") ? 204 : 0;
  });
  if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "mounting is refused here";
  EXPECT_EQ(status, 0);
}

// A file that no one may change or remove (the immutable flag); false where
// the file system or the process cannot set it.
TEST_F(StagedRemove, EdgeCasesOfThePath) {
  // Already gone: nothing is journalled, nothing runs.
  EXPECT_EQ(deletion::best_effort_delete_with_reason(work_ + "/missing"), std::nullopt);
  EXPECT_FALSE(entry_exists(sj::journal_path()));

  // A bare name has no folder to stage in: refused, untouched.
  write_file(work_ + "/bare", "x");
  ASSERT_EQ(::chdir(work_.c_str()), 0);
  EXPECT_EQ(deletion::best_effort_delete_with_reason("bare"), FailReason::Other);
  EXPECT_EQ(read_file(work_ + "/bare"), "x");

  // Links are removed as links, whether dangling or not; a target survives.
  write_file(root_.sub("target"), "t");
  ASSERT_EQ(::symlink("nowhere", (work_ + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(root_.sub("target").c_str(), (work_ + "/link").c_str()), 0);
  EXPECT_EQ(deletion::best_effort_delete_with_reason(work_ + "/dangling"), std::nullopt);
  EXPECT_EQ(deletion::best_effort_delete_with_reason(work_ + "/link"), std::nullopt);
  EXPECT_EQ(names_in(work_), (std::vector<std::string>{"bare", "sibling"}));
  EXPECT_EQ(read_file(root_.sub("target")), "t");
  EXPECT_TRUE(sj::unfinished().empty());
  EXPECT_TRUE(tool_calls().empty());  // entries that are not folders need no rm
}

TEST_F(StagedRemove, FifoDoesNotHang) {
  alarm(60);  // a removal that opens the FIFO would block here for good
  ASSERT_EQ(::mkfifo((work_ + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((work_ + "/holder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((work_ + "/holder/pipe").c_str(), 0600), 0);
  EXPECT_EQ(deletion::best_effort_delete_with_reason(work_ + "/pipe"), std::nullopt);
  EXPECT_EQ(deletion::best_effort_delete_with_reason(work_ + "/holder"), std::nullopt);
  EXPECT_EQ(names_in(work_), std::vector<std::string>{"sibling"});
  alarm(0);
}

TEST_F(StagedRemove, FolderSwappedForALinkLeavesTheLinkTargetUntouched) {
  // The judged entry is a/b/victim. Between judgement and removal one of its
  // folders is moved away and a link put in its place, leading to a folder
  // that holds a hard link of the very same file (same identity).
  for (const char* swapped : {"a/b", "a"}) {
    SCOPED_TRACE(swapped);
    TempDir t;
    write_file(t.sub("a/b/victim"), "chosen");
    const std::string victim = t.sub("a/b/victim");
    const auto judged = id_of(victim);
    const std::string elsewhere = std::string(swapped) == "a" ? t.sub("elsewhere/b") : t.sub("elsewhere");
    ASSERT_EQ(::mkdir(t.sub("elsewhere").c_str(), 0700), 0);
    ::mkdir(elsewhere.c_str(), 0700);
    ASSERT_EQ(::link(victim.c_str(), (elsewhere + "/victim").c_str()), 0);
    ASSERT_EQ(::rename(t.sub(swapped).c_str(), t.sub(std::string(swapped) + ".moved").c_str()), 0);
    ASSERT_EQ(::symlink(t.sub("elsewhere").c_str(), t.sub(swapped).c_str()), 0);

    const StagedRemoval r = deletion::remove_for_good(victim, judged);
    EXPECT_EQ(r.outcome, StagedRemoval::Outcome::Failed);
    EXPECT_EQ(r.reason, FailReason::Other);
    EXPECT_EQ(r.retry_path, "");  // nothing there may be retried either
    EXPECT_EQ(deletion::best_effort_delete_with_reason(victim), FailReason::Other);

    EXPECT_EQ(read_file(elsewhere + "/victim"), "chosen");
    EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"victim"});
    EXPECT_TRUE(entry_exists(t.sub(std::string(swapped) + ".moved")));
    EXPECT_FALSE(entry_exists(sj::journal_path()));
    EXPECT_TRUE(tool_calls().empty());
  }
}

TEST_F(StagedRemove, EntryReplacedSinceJudgementIsLeftAlone) {
  const std::string victim = work_ + "/victim";
  write_file(victim, "judged");
  const auto judged = id_of(victim);
  write_file(work_ + "/newcomer", "new");
  ASSERT_EQ(::rename((work_ + "/newcomer").c_str(), victim.c_str()), 0);

  const StagedRemoval r = deletion::remove_for_good(victim, judged);
  EXPECT_EQ(r.outcome, StagedRemoval::Outcome::Failed);
  EXPECT_EQ(r.reason, FailReason::Other);
  EXPECT_EQ(r.retry_path, "");
  EXPECT_EQ(read_file(victim), "new");
  EXPECT_FALSE(entry_exists(sj::journal_path()));
  EXPECT_TRUE(tool_calls().empty());
}

// State of the hooks below (a hook is a plain function).
std::string g_victim, g_foreign;
bool g_recreate = false;

bool swap_in_foreign(std::string_view point) {
  if (point == "stage.journaled") ::rename(g_foreign.c_str(), g_victim.c_str());
  if (point == "stage.renamed" && g_recreate) write_file(g_victim, "recreated");
  return false;
}

TEST_F(StagedRemove, ForeignEntryMovedInDuringStagingNeverStaysUnderAStageName) {
  for (bool recreate : {false, true}) {
    SCOPED_TRACE(recreate);
    g_victim = work_ + "/victim";
    g_foreign = work_ + "/foreign";
    g_recreate = recreate;
    write_file(g_victim, "chosen");
    write_file(g_foreign, "foreign");
    const auto judged = id_of(g_victim);
    quorsel::core::base::fault_points::set_hook(swap_in_foreign);
    testing::internal::CaptureStderr();

    const StagedRemoval r = deletion::remove_for_good(g_victim, judged);
    const std::string err = testing::internal::GetCapturedStderr();
    quorsel::core::base::fault_points::set_hook(nullptr);

    EXPECT_EQ(r.outcome, StagedRemoval::Outcome::Failed);
    EXPECT_EQ(r.reason, FailReason::Other);
    EXPECT_EQ(r.retry_path, "");
    EXPECT_TRUE(names_with_prefix(work_, kStage).empty());
    EXPECT_TRUE(tool_calls().empty());
    EXPECT_TRUE(sj::unfinished().empty());
    EXPECT_EQ(sj::read_lines_with_stats().lines.back().why, std::string(sj::kWhyIdentityMismatch));
    const auto aside = names_with_prefix(work_, std::string(deletion::kForeignPrefix));
    if (!recreate) {
      EXPECT_EQ(read_file(g_victim), "foreign");
      EXPECT_TRUE(aside.empty());
    } else {
      EXPECT_EQ(read_file(g_victim), "recreated");
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read_file(work_ + "/" + aside[0]), "foreign");
      EXPECT_FALSE(sj::parse_staging_name(aside[0]).has_value());
      EXPECT_NE(
          err.find("[WARN] [删除] staging 后身份不符且原名已被占用，外来条目已改名保留: " + work_ + "/" + aside[0]),
          std::string::npos)
          << err;
      ::unlink((work_ + "/" + aside[0]).c_str());
    }
    ::unlink(g_victim.c_str());
  }
}

TEST_F(StagedRemove, FailedDeletionGoesBackUnderItsOwnName) {
  const std::string victim = work_ + "/victim";
  write_file(victim + "/x/locked", "data");
  write_file(victim + "/x/free", "free");
  if (!set_immutable(victim + "/x/locked", true)) GTEST_SKIP() << "cannot set the immutable flag here";
  const auto judged = id_of(victim);

  const StagedRemoval r = deletion::remove_for_good(victim, judged);
  set_immutable(victim + "/x/locked", false);
  // "Operation not permitted", outside any critical location.
  EXPECT_EQ(r.outcome, StagedRemoval::Outcome::Failed);
  EXPECT_EQ(r.reason, FailReason::Perm);
  EXPECT_EQ(r.retry_path, victim);
  EXPECT_EQ(read_file(victim + "/x/locked"), "data");
  EXPECT_EQ(id_of(victim), judged);
  EXPECT_TRUE(names_with_prefix(work_, kStage).empty());
  EXPECT_TRUE(sj::unfinished().empty());
  EXPECT_EQ(sj::read_lines_with_stats().lines.back().why, std::string(sj::kWhyRestored));
  EXPECT_TRUE(tool_calls().empty());
}

TEST_F(StagedRemove, PermissionsOfAnotherUser) {
  // As nobody, in a tree of nobody's: a folder it owns but may not change is
  // opened up and removed; a folder of root's is not, and the entry goes
  // back with "permission denied" read as Perm.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  const struct {
    const char* name;
    const char* blocker;  // a folder inside the chosen one
    bool root_owned;
    int status;
  } cases[] = {
      {"read-only folder of its own", "ro", false, 0},
      {"folder of root's", "roots", true, kFailedPerm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string victim = work_ + "/" + c.name;
    const std::string blocker = victim + "/" + c.blocker;
    write_file(blocker + "/f", "f");
    write_file(victim + "/other", "o");
    for (const std::string& p : {work_, victim, victim + "/other", blocker, blocker + "/f"}) {
      if (!c.root_owned || p.rfind(blocker, 0) != 0) {
        ASSERT_EQ(::chown(p.c_str(), quorsel::test::kNobody, quorsel::test::kNobody), 0);
      }
    }
    ASSERT_EQ(::chmod(blocker.c_str(), 0555), 0);
    // nobody's own home, for its journal: root's is not one.
    const std::string nobody_home = root_.sub("nobody-home");
    std::filesystem::create_directories(nobody_home);
    ASSERT_EQ(::chown(nobody_home.c_str(), quorsel::test::kNobody, quorsel::test::kNobody), 0);
    const int status = quorsel::test::as_nobody([&] {
      quorsel::test::set_home(nobody_home);
      return status_of(deletion::remove_for_good(victim));
    });
    if (status == quorsel::test::kChildUnavailable) GTEST_SKIP() << "cannot run as another user here";
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(entry_exists(victim), c.status != 0);
    if (c.root_owned) {
      EXPECT_EQ(read_file(blocker + "/f"), "f");
    }
    EXPECT_TRUE(names_with_prefix(work_, kStage).empty());
  }
}

bool recreate_before_removal(std::string_view point) {
  if (point == "stage.checked") write_file(g_victim, "newcomer");
  return false;
}

TEST_F(StagedRemove, EntryThatCannotGoBackHandsItsStagePathToTheRetry) {
  g_victim = work_ + "/victim";
  write_file(g_victim + "/f", "chosen");
  if (!set_immutable(g_victim + "/f", true)) GTEST_SKIP() << "cannot set the immutable flag here";
  const auto judged = id_of(g_victim);
  quorsel::core::base::fault_points::set_hook(recreate_before_removal);

  const StagedRemoval r = deletion::remove_for_good(g_victim, judged);
  EXPECT_EQ(r.outcome, StagedRemoval::Outcome::Failed);
  EXPECT_EQ(r.reason, FailReason::Perm);
  EXPECT_EQ(read_file(g_victim), "newcomer");
  ASSERT_EQ(names_with_prefix(work_, kStage).size(), 1u);
  EXPECT_EQ(r.retry_path, work_ + "/" + names_with_prefix(work_, kStage)[0]);
  set_immutable(r.retry_path + "/f", false);
  EXPECT_EQ(read_file(r.retry_path + "/f"), "chosen");
  // The record stays open, so the recovery can still finish it.
  const auto open = sj::unfinished();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].path, r.retry_path);
  EXPECT_EQ(open[0].ino, judged.ino);
}

TEST(ClassifyRmFailure, ReadsTheErrorTextAfterTheLastColonOfEachLine) {
  const struct {
    const char* err;
    bool critical;
    std::optional<FailReason> want;
  } cases[] = {
      {"rm: cannot remove './a': Operation not permitted", false, FailReason::Perm},
      {"rm: ./a: OPERATION NOT PERMITTED", true, FailReason::Sip},
      {"rm: cannot remove './a': Device or resource busy", false, FailReason::InUse},
      {"rm: ./a: Resource busy", false, FailReason::InUse},
      {"rm: cannot remove './a': Read-only file system", true, FailReason::Sip},
      {"rm: cannot remove './a': Device or resource busy\nrm: cannot remove './b': Operation not permitted", false,
       FailReason::Perm},
      {"rm: cannot remove './a/f': Permission denied", false, FailReason::Perm},
      {"rm: ./a: PERMISSION DENIED", true, FailReason::Sip},
      {"rm: cannot remove './a': Device or resource busy\nrm: cannot remove './b': Permission denied", false,
       FailReason::Perm},
      {"rm: cannot remove './permission denied': Is a directory", false, std::nullopt},
      {"rm: cannot remove './not permitted': Is a directory", false, std::nullopt},
      {"rm: cannot remove './read-only file system: x': Directory not empty", false, std::nullopt},
      {"operation not permitted", false, FailReason::Perm},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deletion::classify_rm_output(c.err, c.critical), c.want) << c.err;
  }
  EXPECT_EQ(deletion::classify_rm_failure("rm: ./a: Operation not permitted", "/Users/a/x"), FailReason::Perm);
  EXPECT_EQ(deletion::classify_rm_failure("rm: ./a: Operation not permitted", "/System/Library/x"), FailReason::Sip);
  EXPECT_EQ(deletion::fail_reason_key(FailReason::InUse), "fail_reason_inuse");
  EXPECT_EQ(deletion::fail_reason_key(FailReason::Immutable), "fail_reason_immutable");
}

TEST_F(StagedRemove, RemoveStagingTreeLeavesForeignImmutableAndMountedEntries) {
  const std::string target = work_ + "/locked";
  write_file(target, "x");
  // Another identity than the one expected: left alone.
  EXPECT_EQ(deletion::remove_staging_tree(target, target, deletion::Identity{1, 2}), FailReason::Other);
  // A mount inside: left alone.
  TempDir tables;
  quorsel::core::platform::set_mount_table(mount_table_with(tables, {target}));
  EXPECT_EQ(deletion::remove_staging_tree(target, target, id_of(target)), FailReason::InUse);
  quorsel::core::platform::set_mount_table("/proc/self/mounts");
  EXPECT_EQ(read_file(target), "x");

  if (!set_immutable(target, true)) GTEST_SKIP() << "cannot set the immutable flag here";
  EXPECT_EQ(deletion::remove_staging_tree(target, target, id_of(target)), FailReason::Perm);
  set_immutable(target, false);
  EXPECT_EQ(deletion::remove_staging_tree(target, target, id_of(target)), std::nullopt);
  EXPECT_FALSE(entry_exists(target));
}

void set_mtime(const std::string& p, time_t when) {
  const timespec ts[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST_F(StagedRemove, SweepRemovesOnlyStaleLeftoversOfEndedProcesses) {
  const time_t now = ::time(nullptr);
  const std::string self = std::to_string(::getpid());
  const struct {
    std::string name;
    time_t mtime;
    bool removed;
  } cases[] = {
      {kStage + "0_1_0", now - 120, true},           // owner 0 counts as ended
      {kStage + "4000000000_2_0", now - 120, true},  // no such process
      {kStage + "1_3_0", now - 3600, false},         // owner lives
      {kStage + self + "_4_0", now - 3600, false},   // this process
      {kStage + "0_5_0", now - 10, false},           // too young
      {kStage + "0_6_0", now + 100, false},          // from the future
      {kStage + "0_ABC_0", now - 120, false},        // not a stage name
      {std::string(deletion::kForeignPrefix) + "0_7_0", now - 120, false},
  };
  for (const auto& c : cases) {
    write_file(work_ + "/" + c.name + "/inner", "x");
    set_mtime(work_ + "/" + c.name, c.mtime);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(deletion::sweep_stale_staging(work_), 2u);
  const std::string err = testing::internal::GetCapturedStderr();
  for (const auto& c : cases) {
    EXPECT_EQ(entry_exists(work_ + "/" + c.name), !c.removed) << c.name;
    if (c.removed) {
      EXPECT_NE(err.find("[WARN] [gc] 兜底扫描清掉陈旧 staging: " + work_ + "/" + c.name), std::string::npos) << err;
    }
  }
  EXPECT_EQ(sj::read_lines_with_stats().lines.size(), 2u);  // their completions

  // The guarded form lists a folder at most once a minute.
  const std::string later = work_ + "/" + kStage + "0_8_0";
  deletion::sweep_stale_staging_cached(work_);
  write_file(later, "x");
  set_mtime(later, now - 120);
  deletion::sweep_stale_staging_cached(work_);
  EXPECT_TRUE(entry_exists(later));
  deletion::sweep_stale_staging_cached(work_ + "/");  // the same folder, written differently
  EXPECT_TRUE(entry_exists(later));
}

TEST_F(StagedRemove, UnwritableJournalDoesNotStopTheRemoval) {
  write_file(home_.sub(".quorsel"), "");  // the data folder cannot be created
  write_file(work_ + "/victim", "x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(deletion::best_effort_delete_with_reason(work_ + "/victim"), std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(entry_exists(work_ + "/victim"));
  EXPECT_NE(err.find("[WARN] [gc] staging journal 写入失败（删除继续）: " + work_ + "/" + kStage), std::string::npos)
      << err;
  EXPECT_NE(err.find("[WARN] [gc] staging journal done 记录写入失败: "), std::string::npos);
}

TEST_F(StagedRemove, CliPrintsOneLinePerPath) {
  // Neither path reaches rm: one is gone, the other lies behind a link.
  write_file(root_.sub("real/f"), "x");
  ASSERT_EQ(::symlink(root_.sub("real").c_str(), root_.sub("via").c_str()), 0);
  const auto out = quorsel::test::run_cli({"remove", root_.sub("missing"), root_.sub("via/f")});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out, "{\"path\":\"" + root_.sub("missing") +
                         "\",\"outcome\":\"gone\",\"reason\":null,\"retry_path\":null}\n"
                         "{\"path\":\"" +
                         root_.sub("via/f") +
                         "\",\"outcome\":\"failed\",\"reason\":\"fail_reason_other\",\"retry_path\":null}\n");
  EXPECT_EQ(read_file(root_.sub("real/f")), "x");
  EXPECT_EQ(quorsel::test::run_cli({"remove"}).exit_code, 2);
}

}  // namespace
