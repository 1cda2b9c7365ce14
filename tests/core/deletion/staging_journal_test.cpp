/*
 * Checks the on-disk journal of staged paths: replay, compaction, line format, staging names and
 * appends from several writers. The journal cases write raw text to the journal, call the
 * functions under test, then compare the returned entries, the captured warnings and the exact
 * bytes left on disk. They share a fixture that gives each test its own home directory and clears
 * the fault hook afterwards. The format and name cases are pure string checks and touch no
 * journal.
 */
#include "core/deletion/staging_journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/base/fault_points.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace sj = quorsel::core::deletion::staging_journal;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

std::vector<std::string> paths_of(const std::vector<sj::JournalLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.path.value_or("<none>"));
  return out;
}

// Gives 0 when stat fails, so a missing file reads as inode 0.
ino_t inode_of(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Journal : public ::testing::Test {
 protected:
  // Runs before the test body, so the home is already in place when a test first asks for
  // journal_path().
  void SetUp() override { quorsel::test::set_home(home_.path()); }
  // Runs even when a failed ASSERT leaves the test early, so an injected failure can't leak into
  // the next test.
  void TearDown() override { quorsel::core::base::fault_points::set_hook(nullptr); }
  void write_journal(const std::string& text) const { write_file(sj::journal_path(), text); }
  TempDir home_;
};

// Staged and completion lines in the cases that matter for the replay.
const char* const kMixed =
    R"({"v":1,"ts":5,"pid":7,"path":"/a/done","dev":1,"ino":10})"
    "\n"
    R"({"v":1,"ts":6,"done":"/a/done"})"
    "\n"
    R"({"v":1,"ts":1,"done":"/a/early"})"  // comes before its staged line
    "\n"
    R"({"v":1,"ts":9,"pid":7,"path":"/a/early","dev":1,"ino":11})"
    "\n"
    R"({"v":1,"ts":3,"pid":7,"path":"/a/twice","dev":1,"ino":12})"
    "\n"
    R"({"ts":4,"pid":8,"path":"/a/twice","dev":2,"ino":13,"extra":[1,{"x":2}]})"  // no v; later copy wins
    "\n"
    R"({"v":1,"ts":2,"pid":7,"path":"/a/both","dev":1,"ino":14})"
    "\n"
    R"({"v":1,"ts":2,"path":"/a/both","done":"/a/twice"})"  // path and done together
    "\n"
    "not json at all\r\n"
    "\n"
    R"(  {"v":1,"ts":7,"pid":7,"path":"/a/torn","dev":1,"ino":15}  )"
    "\r\n";

TEST_F(Journal, ReplayKeepsUnfinishedStagedLinesAndCompactionKeepsOnlyThem) {
  write_journal(kMixed);
  const ino_t inode = inode_of(sj::journal_path());
  testing::internal::CaptureStderr();
  const auto open = sj::unfinished();
  // Just the "not json at all" line counts as damaged. The blank line adds nothing to the count,
  // and the entry with spaces around it and a CRLF ending is still read.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WARN] [gc] staging journal 有 1 行损坏，已忽略\n");
  // The result is ordered by ts (4, 7, 9), not by file position, where /a/early would come first.
  // Whether an entry is finished does depend on position: the completion of /a/early precedes its
  // staged line and so doesn't close it. The line holding both path and done leaves /a/twice open,
  // while /a/both is not reported.
  EXPECT_EQ(paths_of(open), (std::vector<std::string>{"/a/twice", "/a/torn", "/a/early"}));
  EXPECT_EQ(open[0].dev, 2u);
  // Counts raw lines: nine JSON entries, the damaged one and the blank one.
  EXPECT_EQ(sj::line_count(), 11u);

  testing::internal::CaptureStderr();
  ASSERT_TRUE(sj::compact().ok());
  testing::internal::GetCapturedStderr();
  // Entries are serialised afresh rather than copied: /a/twice gains "v":1, which its source line
  // lacked, and loses the unknown "extra" key.
  EXPECT_EQ(read_file(sj::journal_path()), R"({"v":1,"ts":4,"pid":8,"path":"/a/twice","dev":2,"ino":13})"
                                           "\n"
                                           R"({"v":1,"ts":7,"pid":7,"path":"/a/torn","dev":1,"ino":15})"
                                           "\n"
                                           R"({"v":1,"ts":9,"pid":7,"path":"/a/early","dev":1,"ino":11})"
                                           "\n");
  EXPECT_EQ(inode_of(sj::journal_path()), inode);  // rewritten in place

  // Appends after a compaction go to the rewritten file; all finished leaves it empty.
  for (const char* p : {"/a/twice", "/a/torn", "/a/early"}) sj::record_done_with_why(p, std::nullopt);
  ASSERT_TRUE(sj::compact().ok());
  EXPECT_EQ(read_file(sj::journal_path()), "");
  EXPECT_EQ(inode_of(sj::journal_path()), inode);
}

TEST(JournalLine, SerialisesInKeyOrderAndParsesStrictly) {
  // The fields run v, ts, pid, path, dev, ino, done, why. The byte 0xFF is not valid UTF-8, so it
  // is written as U+FFFD (EF BF BD); such a path doesn't survive a round trip, which is why the
  // parse check below uses the other line.
  sj::JournalLine staged{1, 17, 42u, std::string("/x/\xff"), 3u, 4u, std::nullopt, std::nullopt};
  EXPECT_EQ(sj::serialize_line(staged),
            "{\"v\":1,\"ts\":17,\"pid\":42,\"path\":\"/x/\xEF\xBF\xBD\",\"dev\":3,\"ino\":4}");
  sj::JournalLine done{
      1, 18, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string("/x"), std::string("gone")};
  EXPECT_EQ(sj::serialize_line(done), R"({"v":1,"ts":18,"done":"/x","why":"gone"})");
  EXPECT_EQ(sj::parse_line(sj::serialize_line(done)), done);

  // A null pid equals an absent one, and missing v and ts fall back to 0.
  EXPECT_EQ(
      sj::parse_line(R"({"pid":null,"path":"/p"})"),
      (sj::JournalLine{0, 0, std::nullopt, std::string("/p"), std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  for (const char* bad : {
           R"({"v":1,"ts":1,"path":"/p","path":"/q"})",  // a key twice
           R"({"v":256,"ts":1})",                        // beyond u8
           R"({"v":1,"ts":-1})",                         // negative
           R"({"v":1,"ts":1.5})",                        // not an integer
           R"({"v":1,"ts":1,"pid":4294967296})",         // beyond u32
           R"({"v":1,"ts":1,"path":7})",                 // wrong type
           R"({"v":null})",                              // v is not optional
           R"({"v":1} x)",                               // trailing text
           R"([1,2])",                                   // not an object
           R"({"v":1)",                                  // cut short
       }) {
    EXPECT_EQ(sj::parse_line(bad), std::nullopt) << bad;
  }
}

TEST(StagingName, ParsesOnlyWellFormedNames) {
  EXPECT_EQ(sj::parse_staging_name(".quorsel_stage_812_17a2b3c4d5e6f708_0"),
            (sj::StageName{812, 0x17a2b3c4d5e6f708ull, 0}));
  // Leading zeros are allowed: the middle field has 20 hex digits, but its value still fits in 64
  // bits. The limit is on the value, not the length.
  EXPECT_EQ(sj::parse_staging_name(".quorsel_stage_4294967295_0000ffffffffffffffff_63"),
            (sj::StageName{4294967295u, UINT64_MAX, 63}));
  for (const char* bad : {
           ".quorsel_stage_812_17A2B3_0",             // upper-case hex
           ".quorsel_stage_812__0",                   // empty field
           ".quorsel_stage_812_17a2_0_1",             // a fourth field
           ".quorsel_stage_4294967296_17a2_0",        // pid beyond u32
           ".quorsel_stage_812_10000000000000000_0",  // 17 significant hex digits
           ".quorsel_stage_+812_17a2_0",              // a sign is not a digit
           ".quorsel_stage_",                         // nothing after the prefix
           "quorsel_stage_812_17a2_0",                // no leading dot
       }) {
    EXPECT_EQ(sj::parse_staging_name(bad), std::nullopt) << bad;
  }
}

// The threshold is exclusive: 19999 completions plus one staged line make exactly 20000 and stay
// as they are, while one more completion makes 20001 and triggers the rewrite. The returned
// entries are the same on both sides.
TEST_F(Journal, ReconcileOpenCompactsOnlyPastTwentyThousandLines) {
  const std::string done_line = R"({"v":1,"ts":1,"done":"/gone"})"
                                "\n";
  const std::string staged_line = R"({"v":1,"ts":2,"pid":1,"path":"/open","dev":1,"ino":2})"
                                  "\n";
  std::string text;
  for (int i = 0; i < 19999; ++i) text += done_line;
  write_journal(text + staged_line);
  EXPECT_EQ(paths_of(sj::reconcile_open()), std::vector<std::string>{"/open"});
  EXPECT_EQ(sj::line_count(), 20000u);  // untouched

  write_journal(text + done_line + staged_line);
  testing::internal::CaptureStderr();
  EXPECT_EQ(paths_of(sj::reconcile_open()), std::vector<std::string>{"/open"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[WARN] [gc] staging journal 超过 20000 行，强制截断（保留未完成项）\n");
  EXPECT_EQ(read_file(sj::journal_path()), staged_line);
}

TEST_F(Journal, TornLastLineIsEndedBeforeTheNextLine) {
  // Another writer died in the middle of its line.
  write_journal(R"({"v":1,"ts":1,"pid":1,"path":"/torn")");
  // The torn text has no newline, so the append must end that line first. Otherwise /next would be
  // glued to the fragment and both would be unreadable; this way one bad line is the whole loss.
  sj::record_staged("/next", 5, 6);
  const auto read = sj::read_lines_with_stats();
  EXPECT_EQ(read.bad, 1u);
  ASSERT_EQ(paths_of(read.lines), std::vector<std::string>{"/next"});
  EXPECT_EQ(read.lines[0].pid, static_cast<uint32_t>(::getpid()));
}

// Makes the step after `g_fail_at` fail.
std::string g_fail_at;
// The hook receives just the name of the point, so the test picks the failing one through
// g_fail_at. That string keeps its value after the test; clearing the hook is what stops the
// failures.
bool fail_at(std::string_view point) { return point == g_fail_at; }

TEST_F(Journal, FailedRewriteRestoresTheOriginalBytes) {
  for (const char* point : {"journal.compact.copied", "journal.compact.rewritten"}) {
    SCOPED_TRACE(point);
    // Written anew for each point so that both rounds start from the same bytes.
    write_journal(kMixed);
    g_fail_at = point;
    quorsel::core::base::fault_points::set_hook(fail_at);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sj::compact().ok());
    // Compacts a second time with the hook still set. Unlike compact(), it returns no status to
    // check here, so its failure is looked for in the warning.
    sj::compact_finished();
    const std::string err = testing::internal::GetCapturedStderr();
    // A finished compaction would have dropped the damaged line, the blank line and the completed
    // entries, so equality with the full text shows that the old content is back.
    EXPECT_EQ(read_file(sj::journal_path()), kMixed);
    // Searches for the prefix because the capture spans both calls and the reason after the colon
    // is left open.
    EXPECT_NE(err.find("[WARN] [gc] 批结束 journal 压缩失败: "), std::string::npos) << err;
    quorsel::core::base::fault_points::set_hook(nullptr);
  }
}

TEST_F(Journal, TwoProcessesAppendingGiveWholeLines) {
  // Each process appends 10,000 staged lines of its own.
  std::thread a([] {
    // run_program returns the exit code, so it blocks until the child ends; one thread per child
    // lets the two append at the same time.
    EXPECT_EQ(quorsel::test::run_program({QUORSEL_CRASH_HARNESS, "append", "10000", "/a/"}).exit_code, 0);
  });
  std::thread b([] {
    EXPECT_EQ(quorsel::test::run_program({QUORSEL_CRASH_HARNESS, "append", "10000", "/b/"}).exit_code, 0);
  });
  a.join();
  b.join();
  const auto read = sj::read_lines_with_stats();
  // The checks work together: a mixed-up line would show as bad, a lost or overwritten one would
  // lower the totals.
  EXPECT_EQ(read.bad, 0u);
  EXPECT_EQ(read.lines.size(), 20000u);
  EXPECT_EQ(sj::line_count(), 20000u);
  size_t from_a = 0;
  // rfind with position 0 can match at the start only, which makes it a prefix test. The path is
  // checked first because it is optional, and the bool adds 0 or 1.
  for (const auto& l : read.lines) from_a += l.path && l.path->rfind("/a/", 0) == 0;
  EXPECT_EQ(from_a, 10000u);
}

}  // namespace
