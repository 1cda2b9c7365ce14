#include "core/ops/staged_remove.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <sstream>

#include "core/fault_points.hpp"
#include "core/path.hpp"
#include "core/staging_journal.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/fs_probe.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace ops = quorsel::core::ops;
namespace sj = quorsel::core::staging_journal;
using ops::FailReason;
using ops::StagedRemoval;
using quorsel::test::entry_exists;
using quorsel::test::names_in;
using quorsel::test::names_with_prefix;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

const std::string kStage(sj::kStagePrefix);

// A failed lookup is reported and yields an empty identity, so the test carries on to its
// remaining checks.
ops::Identity id_of(const std::string& p) {
  int err = 0;
  auto id = ops::identity_of(p, err);
  EXPECT_TRUE(id.has_value()) << p;
  return id.value_or(ops::Identity{});
}

// Falls back to the path as given if it cannot be resolved. Needed because the tool log shows the
// working directory with links resolved.
std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? buf : p;
}

// A final newline adds no empty entry, so the result has one element per logged call.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Each test gets a fresh home, which also holds the journal and the tool log, and a separate root
// for the entries to remove. A missing journal file therefore proves that the test's own removals
// wrote nothing.
class StagedRemove : public ::testing::Test {
 protected:
  void SetUp() override {
    quorsel::test::set_home(home_.path());
    quorsel::test::use_fake_removal_tools();
    // The environment outlives a test, so a failure mode set by an earlier one is cleared here.
    unsetenv("FAKE_RM");
    unsetenv("FAKE_RM_STDERR");
    setenv("FAKE_LOG", log_path().c_str(), 1);
    work_ = root_.sub("work");
    // A neighbour that has to survive: many tests compare the whole content of work_ with just
    // this name.
    write_file(work_ + "/sibling", "s");
  }
  // The hook is global to the process. Clearing it here also covers a test that an ASSERT ended
  // early.
  void TearDown() override { quorsel::core::fault_points::set_hook(nullptr); }

  std::string log_path() const { return home_.sub("tools.log"); }
  std::vector<std::string> tool_calls() const { return lines(read_file(log_path())); }
  // The first word of each tool call: "rm", "chflags", "chmod".
  std::vector<std::string> tools_run() const {
    std::vector<std::string> out;
    for (const auto& l : tool_calls()) out.push_back(l.substr(0, l.find(' ')));
    return out;
  }
  void clear_tool_log() const { ::unlink(log_path().c_str()); }

  TempDir home_, root_;
  std::string work_;
};

TEST_F(StagedRemove, RemovesTheChosenTreeAndNothingElse) {
  const std::string victim = work_ + "/victim";
  write_file(victim + "/a.txt", "a");
  write_file(victim + "/sub/b.txt", "b");
  write_file(root_.sub("keep/k.txt"), "k");
  // A link out of the tree: removing the tree has to take the link and leave keep/k.txt behind it
  // alone.
  ASSERT_EQ(::symlink(root_.sub("keep").c_str(), (victim + "/sub/to_keep").c_str()), 0);
  // Taken before the removal, as there is nothing left to ask afterwards. A rename keeps device
  // and inode, so the journal must show these same values.
  const auto before = id_of(victim);

  EXPECT_EQ(ops::best_effort_delete_with_reason(victim), std::nullopt);

  EXPECT_FALSE(entry_exists(victim));
  EXPECT_EQ(names_in(work_), std::vector<std::string>{"sibling"});
  EXPECT_EQ(read_file(root_.sub("keep/k.txt")), "k");

  // The stage name and identity were journalled, then the record closed.
  const auto read = sj::read_lines_with_stats();
  EXPECT_EQ(read.bad, 0u);
  ASSERT_EQ(read.lines.size(), 2u);
  const auto& staged = read.lines[0];
  ASSERT_TRUE(staged.path.has_value());
  const auto stage_name = quorsel::core::path::file_name(*staged.path).value_or("");
  const auto parsed = sj::parse_staging_name(stage_name);
  ASSERT_TRUE(parsed.has_value()) << *staged.path;
  EXPECT_EQ(parsed->pid, static_cast<uint32_t>(::getpid()));
  // Staging stays in the entry's own folder, which keeps the move a plain rename within one
  // directory.
  EXPECT_EQ(*staged.path, work_ + "/" + stage_name);
  EXPECT_EQ(staged.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(staged.dev, before.dev);
  EXPECT_EQ(staged.ino, before.ino);
  // The closing line names the stage path of the opening one; that match is what takes the record
  // off the unfinished list. A normal completion carries no "why".
  EXPECT_EQ(read.lines[1].done, staged.path);
  EXPECT_EQ(read.lines[1].why, std::nullopt);
  EXPECT_TRUE(sj::unfinished().empty());

  // rm ran once, from the folder itself, on the stage name, in the C locale.
  const std::vector<std::string> want{"rm LC_ALL=C cwd=" + real(work_) + " -rf --one-file-system ./" + stage_name};
  // The C locale matters because failures are told apart by rm's English messages. The leading
  // "./" keeps a name from being read as an option, and --one-file-system keeps rm out of anything
  // mounted inside the tree.
  EXPECT_EQ(tool_calls(), want);
}

TEST_F(StagedRemove, EdgeCasesOfThePath) {
  // Already gone: nothing is journalled, nothing runs.
  EXPECT_EQ(ops::best_effort_delete_with_reason(work_ + "/missing"), std::nullopt);
  // Not even an empty journal may be created for an entry that is already gone.
  EXPECT_FALSE(entry_exists(sj::journal_path()));

  // A bare name has no folder to stage in: refused, untouched.
  write_file(work_ + "/bare", "x");
  ASSERT_EQ(::chdir(work_.c_str()), 0);
  EXPECT_EQ(ops::best_effort_delete_with_reason("bare"), FailReason::Other);
  EXPECT_EQ(read_file(work_ + "/bare"), "x");

  // Links are removed as links, whether dangling or not; a target survives.
  write_file(root_.sub("target"), "t");
  // The target of this link does not exist, so a check that follows links would take the entry for
  // gone and leave it behind.
  ASSERT_EQ(::symlink("nowhere", (work_ + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(root_.sub("target").c_str(), (work_ + "/link").c_str()), 0);
  EXPECT_EQ(ops::best_effort_delete_with_reason(work_ + "/dangling"), std::nullopt);
  EXPECT_EQ(ops::best_effort_delete_with_reason(work_ + "/link"), std::nullopt);
  EXPECT_EQ(names_in(work_), (std::vector<std::string>{"bare", "sibling"}));
  EXPECT_EQ(read_file(root_.sub("target")), "t");
  EXPECT_TRUE(sj::unfinished().empty());
  EXPECT_TRUE(tool_calls().empty());  // entries that are not folders need no rm
}

TEST_F(StagedRemove, FifoDoesNotHang) {
  alarm(60);  // a removal that opens the FIFO would block here for good
  ASSERT_EQ(::mkfifo((work_ + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((work_ + "/holder").c_str(), 0700), 0);
  // Two routes are covered: a FIFO that is the entry itself, and one that is met while a folder is
  // being emptied.
  ASSERT_EQ(::mkfifo((work_ + "/holder/pipe").c_str(), 0600), 0);
  EXPECT_EQ(ops::best_effort_delete_with_reason(work_ + "/pipe"), std::nullopt);
  EXPECT_EQ(ops::best_effort_delete_with_reason(work_ + "/holder"), std::nullopt);
  EXPECT_EQ(names_in(work_), std::vector<std::string>{"sibling"});
  // The pending alarm would otherwise kill the whole test process during a later test.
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
    // The judged path has to lead to a file through the new link. With "a" swapped, a/b/victim
    // becomes elsewhere/b/victim; with "a/b" swapped it becomes elsewhere/victim.
    const std::string elsewhere = std::string(swapped) == "a" ? t.sub("elsewhere/b") : t.sub("elsewhere");
    ASSERT_EQ(::mkdir(t.sub("elsewhere").c_str(), 0700), 0);
    ::mkdir(elsewhere.c_str(), 0700);
    // A hard link has the same device and inode, so comparing identities cannot tell the two
    // apart. Only noticing the link in the path can.
    ASSERT_EQ(::link(victim.c_str(), (elsewhere + "/victim").c_str()), 0);
    ASSERT_EQ(::rename(t.sub(swapped).c_str(), t.sub(std::string(swapped) + ".moved").c_str()), 0);
    ASSERT_EQ(::symlink(t.sub("elsewhere").c_str(), t.sub(swapped).c_str()), 0);

    const StagedRemoval r = ops::remove_for_good(victim, judged);
    EXPECT_EQ(r.outcome, StagedRemoval::Outcome::Failed);
    EXPECT_EQ(r.reason, FailReason::Other);
    EXPECT_EQ(r.retry_path, "");  // nothing there may be retried either
    // The form without a judged identity has to refuse as well.
    EXPECT_EQ(ops::best_effort_delete_with_reason(victim), FailReason::Other);

    EXPECT_EQ(read_file(elsewhere + "/victim"), "chosen");
    EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"victim"});
    EXPECT_TRUE(entry_exists(t.sub(std::string(swapped) + ".moved")));
    // No journal file means the refusal came before anything was recorded or renamed.
    EXPECT_FALSE(entry_exists(sj::journal_path()));
    EXPECT_TRUE(tool_calls().empty());
  }
}

TEST_F(StagedRemove, EntryReplacedSinceJudgementIsLeftAlone) {
  const std::string victim = work_ + "/victim";
  write_file(victim, "judged");
  const auto judged = id_of(victim);
  // Written while the judged file still exists, so the two inodes are sure to differ. Deleting and
  // recreating the victim could give the same inode number again.
  write_file(work_ + "/newcomer", "new");
  ASSERT_EQ(::rename((work_ + "/newcomer").c_str(), victim.c_str()), 0);

  const StagedRemoval r = ops::remove_for_good(victim, judged);
  EXPECT_EQ(r.outcome, StagedRemoval::Outcome::Failed);
  EXPECT_EQ(r.reason, FailReason::Other);
  // Without a retry path nobody is led to delete the newcomer in a second attempt.
  EXPECT_EQ(r.retry_path, "");
  EXPECT_EQ(read_file(victim), "new");
  EXPECT_FALSE(entry_exists(sj::journal_path()));
  EXPECT_TRUE(tool_calls().empty());
}

// State of the hooks below (a hook is a plain function).
std::string g_victim, g_foreign;
// Chooses whether the original name is taken again while the entry sits under its stage name.
bool g_recreate = false;

// At "stage.journaled" the rename to the stage name is still to come, so that rename picks up the
// foreign file. At "stage.renamed" the original name has just become free and can be taken again.
bool swap_in_foreign(std::string_view point) {
  if (point == "stage.journaled") ::rename(g_foreign.c_str(), g_victim.c_str());
  if (point == "stage.renamed" && g_recreate) write_file(g_victim, "recreated");
  return false;
}

// The foreign file must not keep a stage name, because a later sweep or recovery would delete it
// as a leftover.
TEST_F(StagedRemove, ForeignEntryMovedInDuringStagingNeverStaysUnderAStageName) {
  for (bool recreate : {false, true}) {
    SCOPED_TRACE(recreate);
    // The hook reads these globals, so they are set before it is installed.
    g_victim = work_ + "/victim";
    g_foreign = work_ + "/foreign";
    g_recreate = recreate;
    write_file(g_victim, "chosen");
    write_file(g_foreign, "foreign");
    const auto judged = id_of(g_victim);
    quorsel::core::fault_points::set_hook(swap_in_foreign);
    testing::internal::CaptureStderr();

    const StagedRemoval r = ops::remove_for_good(g_victim, judged);
    const std::string err = testing::internal::GetCapturedStderr();
    quorsel::core::fault_points::set_hook(nullptr);

    EXPECT_EQ(r.outcome, StagedRemoval::Outcome::Failed);
    EXPECT_EQ(r.reason, FailReason::Other);
    EXPECT_EQ(r.retry_path, "");
    EXPECT_TRUE(names_with_prefix(work_, kStage).empty());
    EXPECT_TRUE(tool_calls().empty());
    EXPECT_TRUE(sj::unfinished().empty());
    // The record is closed with the mismatch as its reason, so nothing is left for the recovery to
    // act on.
    EXPECT_EQ(sj::read_lines_with_stats().lines.back().why, std::string(sj::kWhyIdentityMismatch));
    const auto aside = names_with_prefix(work_, std::string(ops::kForeignPrefix));
    // With the original name free the foreign file goes back there. If the name is taken, putting
    // it back would overwrite the new file, so it is kept under the foreign prefix instead.
    if (!recreate) {
      EXPECT_EQ(read_file(g_victim), "foreign");
      EXPECT_TRUE(aside.empty());
    } else {
      EXPECT_EQ(read_file(g_victim), "recreated");
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read_file(work_ + "/" + aside[0]), "foreign");
      // A name that does not parse as a stage name is out of reach for the sweep.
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
  // A recognised error ends the attempt after one rm. An unknown one, such as "Directory not
  // empty", has flags and modes cleared and rm run once more, which gives rm, chflags, chmod, rm.
  const struct {
    const char* mode;
    const char* err;
    FailReason reason;
    std::vector<std::string> tools;
  } cases[] = {
      {"fail", "rm: cannot remove './x/f': Operation not permitted", FailReason::Perm, {"rm"}},
      {"fail", "rm: cannot remove './x/f': Device or resource busy", FailReason::InUse, {"rm"}},
      {"fail", "rm: cannot remove './x/f': Read-only file system", FailReason::Sip, {"rm"}},
      // The path may say anything: only the error text after it counts.
      {"fail",
       "rm: cannot remove './operation not permitted: busy/f': Directory not empty",
       FailReason::Other,
       {"rm", "chflags", "chmod", "rm"}},
      {"fail", "", FailReason::Other, {"rm", "chflags", "chmod", "rm"}},
      // Success reported while the entry is still there is a failure.
      {"keep", "", FailReason::Other, {"rm", "chflags", "chmod", "rm"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // A new name each round, so one round's leftover cannot pass for the next one's restored
    // entry.
    const std::string victim = work_ + "/victim" + std::to_string(n++);
    write_file(victim + "/f", "data");
    const auto judged = id_of(victim);
    setenv("FAKE_RM", c.mode, 1);
    setenv("FAKE_RM_STDERR", c.err, 1);
    // The log grows across rounds; without this, tools_run() would include the calls of earlier
    // cases.
    clear_tool_log();

    const StagedRemoval r = ops::remove_for_good(victim, judged);
    EXPECT_EQ(r.outcome, StagedRemoval::Outcome::Failed);
    EXPECT_EQ(r.reason, c.reason);
    // The entry is back, so a retry may start from its own name.
    EXPECT_EQ(r.retry_path, victim);
    EXPECT_EQ(read_file(victim + "/f"), "data");
    // The same identity shows that the entry was renamed back, not copied.
    EXPECT_EQ(id_of(victim), judged);
    EXPECT_TRUE(names_with_prefix(work_, kStage).empty());
    EXPECT_TRUE(sj::unfinished().empty());
    EXPECT_EQ(sj::read_lines_with_stats().lines.back().why, std::string(sj::kWhyRestored));
    EXPECT_EQ(tools_run(), c.tools);
    for (const auto& call : tool_calls()) {
      if (call.rfind("chmod", 0) == 0) {
        // The extra tools have to work on the stage name, since the original name could belong to
        // something else by then.
        EXPECT_NE(call.find("chmod -R u+w ./" + kStage), std::string::npos) << call;
      }
      if (call.rfind("chflags", 0) == 0) {
        EXPECT_NE(call.find("chflags -R nouchg ./" + kStage), std::string::npos) << call;
      }
    }
  }
}

// At "stage.checked" the chosen entry is under its stage name and rm has not run, so this file
// takes the free original name and blocks the way back.
bool recreate_before_rm(std::string_view point) {
  if (point == "stage.checked") write_file(g_victim, "newcomer");
  return false;
}

// rm fails and the original name is occupied, so the entry stays where it is. The retry path must
// then be the stage path: the original one would delete the newcomer.
TEST_F(StagedRemove, EntryThatCannotGoBackHandsItsStagePathToTheRetry) {
  g_victim = work_ + "/victim";
  write_file(g_victim + "/f", "chosen");  // a folder: its removal takes rm
  const auto judged = id_of(g_victim);
  setenv("FAKE_RM", "fail", 1);
  setenv("FAKE_RM_STDERR", "rm: cannot remove './x': Operation not permitted", 1);
  quorsel::core::fault_points::set_hook(recreate_before_rm);

  const StagedRemoval r = ops::remove_for_good(g_victim, judged);
  EXPECT_EQ(r.outcome, StagedRemoval::Outcome::Failed);
  EXPECT_EQ(r.reason, FailReason::Perm);
  EXPECT_EQ(read_file(g_victim), "newcomer");
  // Unlike a foreign entry, the chosen one may stay under a stage name, since deleting it later is
  // what was asked for.
  ASSERT_EQ(names_with_prefix(work_, kStage).size(), 1u);
  EXPECT_EQ(r.retry_path, work_ + "/" + names_with_prefix(work_, kStage)[0]);
  EXPECT_EQ(read_file(r.retry_path + "/f"), "chosen");
  // The record stays open, so the recovery can still finish it.
  const auto open = sj::unfinished();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].path, r.retry_path);
  EXPECT_EQ(open[0].ino, judged.ino);
}

TEST(ClassifyRmFailure, ReadsTheErrorTextAfterTheLastColonOfEachLine) {
  // Quoted file names can contain any words, so './not permitted' does not count as a permission
  // error. A line without a colon is read whole, and case is ignored. Where two lines disagree,
  // "not permitted" on the second beats "busy" on the first.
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
      {"rm: cannot remove './not permitted': Is a directory", false, std::nullopt},
      {"rm: cannot remove './read-only file system: x': Directory not empty", false, std::nullopt},
      {"operation not permitted", false, FailReason::Perm},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ops::classify_rm_output(c.err, c.critical), c.want) << c.err;
  }
  // The same text gives two answers because this form works out the critical flag from the path: a
  // user's file gives Perm, one below /System gives Sip.
  EXPECT_EQ(ops::classify_rm_failure("rm: ./a: Operation not permitted", "/Users/a/x"), FailReason::Perm);
  EXPECT_EQ(ops::classify_rm_failure("rm: ./a: Operation not permitted", "/System/Library/x"), FailReason::Sip);
  EXPECT_EQ(ops::fail_reason_key(FailReason::InUse), "fail_reason_inuse");
  EXPECT_EQ(ops::fail_reason_key(FailReason::Immutable), "fail_reason_immutable");
}

TEST_F(StagedRemove, ImmutableEntryAndForeignIdentityInRemoveStagingTree) {
  const std::string target = work_ + "/locked";
  write_file(target, "x");
  // Another identity than the one expected: left alone.
  EXPECT_EQ(ops::remove_staging_tree(target, target, ops::Identity{1, 2}), FailReason::Other);
  // The identity is compared before any tool is started.
  EXPECT_TRUE(tool_calls().empty());

  quorsel::core::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  // File flags depend on the file system, and setting the immutable one also takes privileges, so
  // the rest is skipped where either is lacking.
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "file flags not supported here";
  // Added to the flags already present, which are kept in `flags` to be put back afterwards.
  int locked = flags | FS_IMMUTABLE_FL;
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &locked) != 0) GTEST_SKIP() << "cannot set the immutable flag here";
  setenv("FAKE_RM", "fail", 1);
  // With no error text to classify, the reason can only come from looking at the entry's own
  // flags.
  setenv("FAKE_RM_STDERR", "", 1);
  // A mere EXPECT, so that the flag is cleared below even on failure; an immutable file could not
  // be cleaned up with the temporary folder.
  EXPECT_EQ(ops::remove_staging_tree(target, target, id_of(target)), FailReason::Immutable);
  ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
  unsetenv("FAKE_RM");
  // With the flag gone and rm working again, the identical call succeeds.
  EXPECT_EQ(ops::remove_staging_tree(target, target, id_of(target)), std::nullopt);
  EXPECT_FALSE(entry_exists(target));
}

// Sets the time of a link itself, not of its target. Returns void because ASSERT macros need that.
void set_mtime(const std::string& p, time_t when) {
  const timespec ts[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST_F(StagedRemove, SweepRemovesOnlyStaleLeftoversOfEndedProcesses) {
  const time_t now = ::time(nullptr);
  const std::string self = std::to_string(::getpid());
  // A leftover goes only if all conditions hold: a valid stage name, an owner that has ended, and
  // enough age. 120 seconds is enough and 10 is not; a time in the future never counts as old.
  // Each surviving row fails one of these.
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
      {std::string(ops::kForeignPrefix) + "0_7_0", now - 120, false},
  };
  for (const auto& c : cases) {
    write_file(work_ + "/" + c.name + "/inner", "x");
    // Set after the inner file is written, because creating an entry updates the folder's own
    // modification time.
    set_mtime(work_ + "/" + c.name, c.mtime);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(ops::sweep_stale_staging(work_), 2u);
  const std::string err = testing::internal::GetCapturedStderr();
  for (const auto& c : cases) {
    EXPECT_EQ(entry_exists(work_ + "/" + c.name), !c.removed) << c.name;
    if (c.removed) {
      EXPECT_NE(err.find("[WARN] [gc] 兜底扫描清掉陈旧 staging: " + work_ + "/" + c.name), std::string::npos) << err;
    }
  }
  // Two of the eight folders were swept, and each adds one closing line although this journal
  // holds no opening line for it.
  EXPECT_EQ(sj::read_lines_with_stats().lines.size(), 2u);  // their completions

  // The guarded form lists a folder at most once a minute.
  const std::string later = work_ + "/" + kStage + "0_8_0";
  // This first call lists the folder and starts the interval. The leftover created next is stale
  // enough for a sweep, so its survival shows that the following calls did not list the folder
  // again.
  ops::sweep_stale_staging_cached(work_);
  write_file(later, "x");
  set_mtime(later, now - 120);
  ops::sweep_stale_staging_cached(work_);
  EXPECT_TRUE(entry_exists(later));
  // Both spellings have to share one interval, or a trailing slash would get round the limit.
  ops::sweep_stale_staging_cached(work_ + "/");  // the same folder, written differently
  EXPECT_TRUE(entry_exists(later));
}

TEST_F(StagedRemove, UnwritableJournalDoesNotStopTheRemoval) {
  write_file(home_.sub("file-home"), "");
  // The home is a regular file, so no folder can be created below it and every journal write
  // fails.
  quorsel::test::set_home(home_.sub("file-home"));  // its data folder cannot be created
  write_file(work_ + "/victim", "x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ops::best_effort_delete_with_reason(work_ + "/victim"), std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(entry_exists(work_ + "/victim"));
  // The first warning names the stage path, so even without a journal there is a trace of where
  // the entry was. The second one comes from closing the record, which fails for the same reason.
  EXPECT_NE(err.find("[WARN] [gc] staging journal 写入失败（删除继续）: " + work_ + "/" + kStage), std::string::npos)
      << err;
  EXPECT_NE(err.find("[WARN] [gc] staging journal done 记录写入失败: "), std::string::npos);
}

TEST_F(StagedRemove, CliPrintsOneLinePerPath) {
  // Neither path reaches rm: one is gone, the other lies behind a link.
  write_file(root_.sub("real/f"), "x");
  ASSERT_EQ(::symlink(root_.sub("real").c_str(), root_.sub("via").c_str()), 0);
  const auto out = quorsel::test::run_cli({"remove", root_.sub("missing"), root_.sub("via/f")});
  // One failed path is enough for exit code 1, even though the other counts as done.
  EXPECT_EQ(out.exit_code, 1);
  // One JSON object per argument, in the order given. A path that was already gone has no reason,
  // and an empty retry path is printed as null.
  EXPECT_EQ(out.out, "{\"path\":\"" + root_.sub("missing") +
                         "\",\"outcome\":\"gone\",\"reason\":null,\"retry_path\":null}\n"
                         "{\"path\":\"" +
                         root_.sub("via/f") +
                         "\",\"outcome\":\"failed\",\"reason\":\"fail_reason_other\",\"retry_path\":null}\n");
  // The file behind the link is intact, so the refusal came before anything was touched.
  EXPECT_EQ(read_file(root_.sub("real/f")), "x");
  // A call without paths is a usage error and has its own code, distinct from a failed removal.
  EXPECT_EQ(quorsel::test::run_cli({"remove"}).exit_code, 2);
}

}  // namespace
