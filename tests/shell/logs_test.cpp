// The logs window: the list of daily files, the tail of one of them, and the
// log folder shown in the file browser.

#include "shell/commands/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/fake_tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace cmd = quorsel::shell::commands;
namespace fs = std::filesystem;
using quorsel::test::write_file;

namespace {

constexpr size_t kLimit = 524288;

std::string answer_of(const quorsel::Result<std::string>& r) { return r ? *r : "error: " + r.error(); }

uint64_t own_length(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

struct LogDir {
  quorsel::test::TempDir dir;
  LogDir() { setenv("QUORSEL_LOG_DIR", dir.path().c_str(), 1); }
  std::string file(const std::string& name) const { return dir.sub(name); }
};

TEST(LogsRead, AnswersTheTailFromTheStartOfALine) {
  LogDir logs;
  std::string exact(kLimit, 'a');
  exact[0] = '\n';
  exact[100] = '\n';
  write_file(logs.file("quorsel_2024-01-01.log"), exact);

  // One byte over: the window starts at the second byte, so the line feed at
  // the first byte does not count.
  std::string over(kLimit + 1, 'b');
  over[0] = '\n';
  over[10] = '\n';
  write_file(logs.file("quorsel_2024-01-02.log"), over);

  std::string no_feed(kLimit + 5000, 'c');
  no_feed[4000] = '\n';  // before the window
  write_file(logs.file("quorsel_2024-01-03.log"), no_feed);

  write_file(logs.file("quorsel_2024-01-04.log"), "");
  write_file(logs.file("quorsel_2024-01-05.log"), "ok \xff\n");
  write_file(logs.file("quorsel_.log"), "shortest\n");

  EXPECT_EQ(answer_of(cmd::logs_read("quorsel_2024-01-01.log")), exact);
  EXPECT_EQ(answer_of(cmd::logs_read("quorsel_2024-01-02.log")), over.substr(11));
  EXPECT_EQ(answer_of(cmd::logs_read("quorsel_2024-01-03.log")), "");
  EXPECT_EQ(answer_of(cmd::logs_read("quorsel_2024-01-04.log")), "");
  EXPECT_EQ(answer_of(cmd::logs_read("quorsel_2024-01-05.log")), "ok \xEF\xBF\xBD\n");
  EXPECT_EQ(answer_of(cmd::logs_read("quorsel_.log")), "shortest\n");
  // Without a name: the newest log name.
  EXPECT_EQ(answer_of(cmd::logs_read(std::nullopt)), "ok \xEF\xBF\xBD\n");
}

TEST(LogsRead, RefusesNamesOutsideTheLogFiles) {
  LogDir logs;
  write_file(logs.file("quorsel_x.log"), "the checked file\n");
  write_file(logs.file("quorsel_a.txt"), "x");
  fs::create_directories(logs.file("quorsel_dir.log"));
  fs::create_directories(logs.file("sub"));
  write_file(logs.file("sub/quorsel_y.log"), "below\n");
  const std::string names[] = {
      "quorsel_a/b.log",
      "sub/quorsel_y.log",
      "quorsel_a\\b.log",
      "quorsel_..log",
      "quorsel_a.txt",
      "Quorsel_x.log",
      "quorsel_.lo",
      "",
      "quorsel_missing.log",
      "quorsel_dir.log",                       // a folder named like a log
      std::string("quorsel_x.log\0.log", 18),  // a NUL would cut the name to the checked file's
      "quorsel_x\n.log",
      "quorsel_\x1b[2J.log",
  };
  for (const auto& name : names) {
    EXPECT_EQ(answer_of(cmd::logs_read(name)), "error: 没有可查看的日志文件") << name;
  }
  EXPECT_EQ(answer_of(cmd::logs_read("quorsel_x.log")), "the checked file\n");

  // Without a name the newest log name is read, even a folder's.
  fs::remove(logs.file("quorsel_x.log"));
  EXPECT_EQ(answer_of(cmd::logs_read(std::nullopt)), "error: 读取日志失败: Is a directory");
  // No log name at all.
  fs::remove(logs.file("quorsel_dir.log"));
  EXPECT_EQ(answer_of(cmd::logs_read(std::nullopt)), "error: 没有可查看的日志文件");
  setenv("QUORSEL_LOG_DIR", logs.file("missing").c_str(), 1);
  EXPECT_EQ(answer_of(cmd::logs_read(std::nullopt)), "error: 没有可查看的日志文件");
}

// A large log is answered from its last 512 KiB without reading the rest:
// the file here is 4 GiB, almost all of it a hole.
TEST(LogsRead, ReadsOnlyTheTailOfAHugeFile) {
  LogDir logs;
  const std::string file = logs.file("quorsel_2024-02-02.log");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string end = "\nlast line\n";
  const off_t size = off_t{4} << 30;
  ASSERT_EQ(::pwrite(fd, end.data(), end.size(), size - static_cast<off_t>(end.size())),
            static_cast<ssize_t>(end.size()));
  ::close(fd);
  EXPECT_EQ(answer_of(cmd::logs_read(std::nullopt)), "last line\n");
}

TEST(LogsList, LogNamesWithTheirOwnLengthsNewestFirst) {
  LogDir logs;
  write_file(logs.file("quorsel_2024-01-01.log"), "12345");
  write_file(logs.file("quorsel_2024-01-03.log"), "1");
  write_file(logs.file("other.log"), "x");
  write_file(logs.file("quorsel_2024-01-02.txt"), "x");
  fs::create_directories(logs.file("quorsel_2099-01-01.log"));
  fs::create_symlink(logs.file("quorsel_2024-01-01.log"), logs.file("quorsel_2024-01-02.log"));
  write_file(logs.file("quorsel_\xff.log"), "");

  const auto list = cmd::logs_list();
  std::vector<std::string> names;
  for (const auto& f : list) names.push_back(f.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"quorsel_\xEF\xBF\xBD.log", "quorsel_2099-01-01.log", "quorsel_2024-01-03.log",
                                      "quorsel_2024-01-02.log", "quorsel_2024-01-01.log"}));
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[1].size_bytes, own_length(logs.file("quorsel_2099-01-01.log")));  // a folder's own length
  EXPECT_EQ(list[2].size_bytes, 1u);
  EXPECT_EQ(list[3].size_bytes, logs.file("quorsel_2024-01-01.log").size());  // the link's own length
  EXPECT_EQ(list[4].size_bytes, 5u);

  setenv("QUORSEL_LOG_DIR", logs.file("missing").c_str(), 1);
  EXPECT_TRUE(cmd::logs_list().empty());
}

TEST(LogsReveal, ShowsTheNewestFileElseOpensTheFolder) {
  LogDir logs;
  quorsel::test::FakeTools tools;
  write_file(logs.file("quorsel_2024-01-01.log"), "x");
  EXPECT_TRUE(cmd::logs_reveal());
  fs::remove(logs.file("quorsel_2024-01-01.log"));
  EXPECT_TRUE(cmd::logs_reveal());
  // Both open the log folder here: a revealed file's folder is opened.
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"xdg-open\t" + logs.dir.path(), "xdg-open\t" + logs.dir.path()}));

  setenv("FAKE_XDG_OPEN_STATUS", "2", 1);
  setenv("QUORSEL_LOG_DIR", logs.file("missing").c_str(), 1);
  auto failed = cmd::logs_reveal();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "打开访达失败");

  setenv("PATH", tools.empty_path().c_str(), 1);
  auto missing = cmd::logs_reveal();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "无法打开访达: program not found: xdg-open");
}

TEST(LogsList, AnEmptyLogFolderVariableMeansTheDataFolder) {
  quorsel::test::TempDir home;
  quorsel::test::set_home(home.path());
  setenv("QUORSEL_LOG_DIR", "", 1);
  write_file(home.sub(".quorsel/logs/quorsel_2024-05-05.log"), "abc");
  const auto list = cmd::logs_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (cmd::LogFileDto{"quorsel_2024-05-05.log", 3}));
}

}  // namespace
