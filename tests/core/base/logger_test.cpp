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

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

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
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[INFO] before\n[WARN] 多行\n第二行\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Logger, EmptyOrRelativeLogDirVariableMeansDefaultFolder) {
  TempDir home;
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

  const auto latest = lg::latest_log_file();
  ASSERT_TRUE(latest.has_value());
  const auto lines = lines_of(read_file(*latest));
  ASSERT_EQ(lines.size(), 2u);
  const std::regex header(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[INFO\] ========== quorsel v0\.4\.5 启动 \| \w+ \w+ \| 日志 )" +
                          std::regex_replace(*latest, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          " ==========");
  EXPECT_TRUE(std::regex_match(lines[0], header)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[INFO\] after init)")))
      << lines[1];
}

TEST(Logger, UncreatableFolderLeavesStandardErrorOnly) {
  TempDir dir;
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
    threads.emplace_back([t, &payload] {
      for (int k = 0; k < 1000; ++k) lg::warnf("t{} k{} {}", t, k, payload);
    });
  }
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStderr();
  const auto lines = lines_of(read_file(*lg::latest_log_file()));
  ASSERT_EQ(lines.size(), 8001u);
  const std::regex line(R"(\[[0-9: -]{19}\] \[WARN\] t\d k\d+ p{300})");
  for (size_t k = 1; k < lines.size(); ++k) ASSERT_TRUE(std::regex_match(lines[k], line)) << lines[k];
}

TEST(Logger, LatestLogFileIsTheNewestDate) {
  TempDir dir;
  setenv("QUORSEL_LOG_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(lg::latest_log_file(), std::nullopt);
  write_file(dir.sub("quorsel_2025-03-05.log"), "");
  write_file(dir.sub("quorsel_2025-03-04.log"), "");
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
  EXPECT_FALSE(lg::run_guarded("scan worker", [] { throw std::runtime_error("boom"); }));
  auto th = lg::spawn("quorsel-test", [] { throw std::logic_error("in thread"); });
  th.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[PANIC] PANIC: boom at scan worker\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[PANIC] PANIC: in thread at quorsel-test\n"), std::string::npos) << err;
  EXPECT_NE(read_file(*lg::latest_log_file()).find("[PANIC] PANIC: boom at scan worker"), std::string::npos);
}

TEST(LoggerDeathTest, UncaughtExceptionIsLoggedBeforeTheProcessEnds) {
  TempDir dir;
  setenv("QUORSEL_LOG_DIR", dir.path().c_str(), 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        lg::init();
        std::thread([] { throw std::runtime_error("nobody caught me"); }).join();
      },
      "\\[PANIC\\] PANIC: nobody caught me at std::terminate");
}

}  // namespace
