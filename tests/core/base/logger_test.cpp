/*
 * Exercises the logger through its real outputs: standard error and a dated file in the folder
 * that QUORSEL_LOG_DIR picks. The usual path is to make a temporary folder, point the variable at
 * it, call init, log something, then read the newest file back and compare its lines. The variable
 * has to be set before init or log_dir runs, since both take the folder from it. Standard error is
 * captured around the calls either to compare the console text or to keep it out of the test
 * output.
 */
#include "core/base/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace lg = quorsel::core::base::logger;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;
using namespace std::string_literals;

namespace {

// Splits at the line feed only, so a carriage return or other control character left in an entry
// stays in the text being compared. A final line feed adds no empty element: "a\nb\n" gives two
// lines, so the size equals the number of log entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Sets access and modification time back by whole days of 86400 seconds, acting on a symbolic link
// itself rather than its target. A failing ASSERT_EQ leaves only this helper; the calling test
// goes on with the failure recorded.
void set_age_days(const std::string& path, int days) {
  const time_t t = time(nullptr) - days * 86400;
  const timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(lutimes(path.c_str(), tv), 0);
}

TEST(Logger, BeforeInitLinesGoToStandardErrorOnly) {
  TempDir dir;
  setenv("QUORSEL_LOG_DIR", dir.path().c_str(), 1);
  testing::internal::CaptureStderr();
  lg::info("before");
  lg::warn("多行\n第二行");
  // The line break inside the second message comes out as a backslash and an n, so two calls give
  // exactly two lines. Unlike file entries, these carry no time stamp.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[INFO] before\n[WARN] 多行\\n第二行\n");
  // The variable names a folder that exists, so finding it empty shows that logging without init
  // creates no file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Logger, EmptyOrRelativeLogDirVariableMeansDefaultFolder) {
  TempDir home;
  // The default folder lies below the home folder, so home is redirected first and the expected
  // paths are built from it.
  quorsel::test::set_home(home.path());
  const struct {
    const char* value;
    std::string want;
    const char* warning;
  } cases[] = {
      {"", home.path() + "/.quorsel/logs", ""},
      {"/x/y", "/x/y", ""},
      {"logs", home.path() + "/.quorsel/logs",
       "[WARN] QUORSEL_LOG_DIR 不是绝对路径，已忽略，改用默认日志目录: logs\n"},
      {"./x/../logs", home.path() + "/.quorsel/logs",
       "[WARN] QUORSEL_LOG_DIR 不是绝对路径，已忽略，改用默认日志目录: ./x/../logs\n"},
  };
  // log_dir has to follow the variable on each call, as it changes with every row. An empty value
  // falls back silently, while a relative one falls back with a warning that quotes it as given,
  // so ./x/../logs is not tidied first.
  for (const auto& c : cases) {
    setenv("QUORSEL_LOG_DIR", c.value, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lg::log_dir(), c.want) << c.value;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning) << c.value;
  }
}

TEST(Logger, InitPrunesOnlyOldOwnedLogFilesAndWritesHeaderFirst) {
  TempDir dir;
  setenv("QUORSEL_LOG_DIR", dir.path().c_str(), 1);
  const struct {
    const char* name;
    int age_days;
    bool survives;
  } cases[] = {
      {"quorsel_2020-01-01.log", 8, false}, {"quorsel_2020-01-02.log", 6, true},
      {"other_2020-01-01.log", 30, true},   {"quorsel_2020-01-01.txt", 30, true},
  };
  // The file is written before it is aged, because writing would set a fresh modification time.
  // The names carry dates from 2020, yet the one aged 6 days must survive and the one aged 8 must
  // go, so the file's times decide and not the date in its name.
  for (const auto& c : cases) {
    write_file(dir.sub(c.name), "old\n");
    set_age_days(dir.sub(c.name), c.age_days);
  }
  ASSERT_EQ(mkdir(dir.sub("quorsel_1999-folder.log").c_str(), 0755), 0);  // a folder is not a log file
  set_age_days(dir.sub("quorsel_1999-folder.log"), 30);

  lg::init();
  lg::init();  // a second call changes nothing
  lg::info("after init");

  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir.sub(c.name)), c.survives) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir.sub("quorsel_1999-folder.log")));

  // The surviving quorsel_2020-01-02.log is a candidate here too; the file opened by init wins by
  // its later date.
  const auto latest = lg::latest_log_file();
  ASSERT_TRUE(latest.has_value());
  const auto lines = lines_of(read_file(*latest));
  // One header and one message: a header repeated by the second init would make it three.
  ASSERT_EQ(lines.size(), 2u);
  // The header quotes the path of its own file, so every regex metacharacter in that path gets a
  // backslash first. Otherwise the dot in ".log" would match any character, and a plus or bracket
  // in the folder name would change the pattern.
  const std::regex header(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[INFO\] ========== quorsel v0\.4\.5 启动 \| \w+ \w+ \| 日志 )" +
                          std::regex_replace(*latest, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          " ==========");
  EXPECT_TRUE(std::regex_match(lines[0], header)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[INFO\] after init)")))
      << lines[1];
}

TEST(Logger, UncreatableFolderLeavesStandardErrorOnly) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating file/logs fails even for a
  // user whom permissions do not stop.
  write_file(dir.sub("file"), "x");
  setenv("QUORSEL_LOG_DIR", dir.sub("file/logs").c_str(), 1);
  testing::internal::CaptureStderr();
  lg::init();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "警告: 无法创建日志目录 \"" + dir.sub("file/logs") + "\"\n");
  // After a failed attempt a later call tries again.
  setenv("QUORSEL_LOG_DIR", dir.sub("ok").c_str(), 1);
  lg::init();
  EXPECT_TRUE(lg::latest_log_file().has_value());
}

TEST(Logger, LinesFromManyThreadsNeverTear) {
  TempDir dir;
  setenv("QUORSEL_LOG_DIR", dir.path().c_str(), 1);
  lg::init();
  const std::string payload(300, 'p');
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop variable changes while the threads run. payload can be shared
    // by reference, as all threads are joined before it goes out of scope.
    threads.emplace_back([t, &payload] {
      for (int k = 0; k < 1000; ++k) lg::warnf("t{} k{} {}", t, k, payload);
    });
  }
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStderr();
  const auto lines = lines_of(read_file(*lg::latest_log_file()));
  // 8 threads times 1000 entries plus the header from init. A lost entry, or one broken in two,
  // changes the count.
  ASSERT_EQ(lines.size(), 8001u);
  const std::regex line(R"(\[[0-9: -]{19}\] \[WARN\] t\d k\d+ p{300})");
  for (size_t k = 1; k < lines.size(); ++k) ASSERT_TRUE(std::regex_match(lines[k], line)) << lines[k];
}

// Names, paths and arguments reach log lines from outside. Whatever in them
// could end a line for some reader, or reorder it, is written as an escape,
// and a backslash is doubled, so no text can pass for an entry or an escape.
TEST(Logger, EveryMessageIsOneEntryWithHostileCharactersEscaped) {
  TempDir dir;
  setenv("QUORSEL_LOG_DIR", dir.path().c_str(), 1);
  lg::init();
  const struct {
    // A std::string, so that a value can hold a zero byte. The row with \0 needs the s suffix, as
    // a plain literal would end there.
    std::string value;
    std::string written;
  } cases[] = {
      {"Stuff\n[2026-01-01 00:00:00] [INFO] [删除] 任务结束 job=7: 成功 12，拦截 0，失败 0，跳过 0",
       "Stuff\\n[2026-01-01 00:00:00] [INFO] [删除] 任务结束 job=7: 成功 12，拦截 0，失败 0，跳过 0"},
      {"cr\r[x] [INFO] forged", "cr\\r[x] [INFO] forged"},
      {"crlf\r\nnext", "crlf\\r\\nnext"},
      {"ls\u2028ps\u2029", "ls\\u2028ps\\u2029"},
      {"nel\xC2\x85" "c1\xC2\x9F", "nel\\u0085c1\\u009F"},
      {"nul\0vt\vff\fesc\x1b[2Kdel\x7f"s, "nul\\u0000vt\\u000Bff\\u000Cesc\\u001B[2Kdel\\u007F"},
      {"tab\there", "tab\\there"},
      {"a literal \\n and \\u2028", "a literal \\\\n and \\\\u2028"},
      {"invoice\u202Efdp.exe \u2066x\u2069 \u200F", "invoice\\u202Efdp.exe \\u2066x\\u2069 \\u200F"},
      {"bad\xff\xc3(\xed\xa0\x80 cut\xe2\x80", "bad\\xFF\\xC3(\\xED\\xA0\\x80 cut\\xE2\\x80"},
      {"名字 café 😀 nbsp\u00A0 zwj\u200D", "名字 café 😀 nbsp\u00A0 zwj\u200D"},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) lg::infof("磁盘分析: 扫描目录 {}", c.value);
  const std::string err = testing::internal::GetCapturedStderr();

  const auto file = lines_of(read_file(*lg::latest_log_file()));
  const auto std_err = lines_of(err);
  ASSERT_EQ(file.size(), 1 + std::size(cases));  // the header, then one line each
  ASSERT_EQ(std_err.size(), std::size(cases));
  for (size_t k = 0; k < std::size(cases); ++k) {
    const std::string message = "磁盘分析: 扫描目录 " + cases[k].written;
    EXPECT_EQ(std_err[k], "[INFO] " + message);
    // The bracketed time stamp takes 21 characters and a space follows, so the level starts at
    // offset 22. Checking the size first keeps substr from throwing on a short line.
    ASSERT_GE(file[k + 1].size(), 22u);
    EXPECT_EQ(file[k + 1].substr(22), "[INFO] " + message) << k;
  }
}

// A backtrace is an entry per frame, each line with its time stamp and level.
TEST(Logger, PanicsWithLineBreaksAndTheirBacktraceAreEntriesOfTheirOwn) {
  TempDir dir;
  setenv("QUORSEL_LOG_DIR", dir.path().c_str(), 1);
  setenv("QUORSEL_BACKTRACE", "1", 1);
  lg::init();
  testing::internal::CaptureStderr();
  lg::run_guarded("scan worker", [] { throw std::runtime_error("boom\n[2026-01-01 00:00:00] [INFO] fine"); });
  testing::internal::GetCapturedStderr();
  const auto lines = lines_of(read_file(*lg::latest_log_file()));
  // Header, panic text, backtrace title and at least frame 0. The number of further frames is left
  // open, as it depends on the call stack.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1].substr(22), "[PANIC] PANIC: boom\\n[2026-01-01 00:00:00] [INFO] fine at scan worker");
  EXPECT_EQ(lines[2].substr(22), "[PANIC] Backtrace:");
  const std::regex entry(R"(\[[0-9: -]{19}\] \[(INFO|PANIC)\] .*)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, entry)) << l;
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\[[0-9: -]{19}\] \[PANIC\]    0: .+)"))) << lines[3];
}

TEST(Logger, LatestLogFileIsTheNewestDate) {
  TempDir dir;
  setenv("QUORSEL_LOG_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(lg::latest_log_file(), std::nullopt);
  write_file(dir.sub("quorsel_2025-03-05.log"), "");
  write_file(dir.sub("quorsel_2025-03-04.log"), "");
  // This name sorts after both dated ones, so taking the greatest name in the folder without
  // checking its pattern would pick it. The older date was also written second, so write order
  // gives the wrong answer too.
  write_file(dir.sub("zzz.log"), "");
  EXPECT_EQ(lg::latest_log_file(), dir.sub("quorsel_2025-03-05.log"));
  setenv("QUORSEL_LOG_DIR", dir.sub("missing").c_str(), 1);
  EXPECT_EQ(lg::latest_log_file(), std::nullopt);
}

TEST(Logger, GuardedWorkLogsEscapingExceptionsAsPanic) {
  TempDir dir;
  setenv("QUORSEL_LOG_DIR", dir.path().c_str(), 1);
  lg::init();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(lg::run_guarded("quiet", [] {}));
  // The exception stops inside run_guarded and shows only as false; the first argument becomes the
  // place after "at" in the panic line.
  EXPECT_FALSE(lg::run_guarded("scan worker", [] { throw std::runtime_error("boom"); }));
  auto th = lg::spawn("quorsel-test", [] { throw std::logic_error("in thread"); });
  // The join has to come before the capture ends, or the thread's panic line could miss it.
  th.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[PANIC] PANIC: boom at scan worker\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[PANIC] PANIC: in thread at quorsel-test\n"), std::string::npos) << err;
  EXPECT_NE(read_file(*lg::latest_log_file()).find("[PANIC] PANIC: boom at scan worker"), std::string::npos);
}

TEST(LoggerDeathTest, UncaughtExceptionIsLoggedBeforeTheProcessEnds) {
  TempDir dir;
  setenv("QUORSEL_LOG_DIR", dir.path().c_str(), 1);
  // In this style the child process runs the test binary afresh and repeats this body up to the
  // death statement, instead of continuing from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // init belongs inside the statement because the child is the process that logs and ends. The
  // bare std::thread has no guard around it, so the exception reaches std::terminate, and the
  // pattern is matched against the child's standard error.
  EXPECT_DEATH(
      {
        lg::init();
        std::thread([] { throw std::runtime_error("nobody caught me"); }).join();
      },
      "\\[PANIC\\] PANIC: nobody caught me at std::terminate");
}

}  // namespace
