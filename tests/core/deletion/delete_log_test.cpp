#include "core/deletion/delete_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "tests/support/fs_probe.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

namespace deletion = quorsel::core::deletion;
using quorsel::test::entry_exists;
using quorsel::test::read_file;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

class DeletionLog : public ::testing::Test {
 protected:
  void SetUp() override {
    quorsel::test::set_home(home_.path());
  }
  std::string log_file() const { return home_.sub(".quorsel/delete.log"); }
  // The log with each line's time, checked for its shape, written as "T".
  std::string log_text() const {
    static const std::regex time(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])", std::regex::multiline);
    return std::regex_replace(read_file(log_file()), time, "[T]");
  }
  TempDir home_;
};

TEST_F(DeletionLog, OneLinePerOutcomeWithFieldsAsGiven) {
  deletion::log_deletion("/Users/a/Library/Caches/x", "系统缓存", false, "权限不足");  // creates the data folder
  deletion::log_deletion("/Users/a/my [dir] error=x", "APFS快照 [a]", true, "note");
  deletion::log_deletion("/Users/a/evil\n[2025-01-01 00:00:00] OK [x] path=/forged\r", "c", true);
  EXPECT_EQ(log_text(),
            "[T] FAIL [系统缓存] path=/Users/a/Library/Caches/x error=权限不足\n"
            "[T] OK [APFS快照 [a]] path=/Users/a/my [dir] error=x error=note\n"
            "[T] OK [c] path=/Users/a/evil\\n[2025-01-01 00:00:00] OK [x] path=/forged\\r\n");
}

TEST_F(DeletionLog, EveryFieldStaysOnOneLine) {
  // Whatever a category, a path, an error text or the time holds, one call
  // writes exactly one line, with line breaks of every kind and a
  // backslash written as escapes.
  const struct {
    const char* text;
    const char* written;
  } values[] = {{"plain", "plain"},
                {"a\nb", "a\\nb"},
                {"a\rb", "a\\rb"},
                {"] error=[", "] error=["},
                {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
                {"a\u0085b", "a\\u0085b"},
                {"a\\nb", "a\\\\nb"},
                {"a\xff" "b", "a\\xFFb"}};
  for (const auto& v : values) {
    for (int field = 0; field < 4; ++field) {
      SCOPED_TRACE(std::string(v.text) + " in field " + std::to_string(field));
      const std::string line = deletion::deletion_log_line(field == 0 ? v.text : "t", field == 2 ? v.text : "/p",
                                                     field == 1 ? v.text : "c", false,
                                                     field == 3 ? std::optional<std::string_view>(v.text) : "e");
      EXPECT_EQ(line.find('\r'), std::string::npos);
      ASSERT_EQ(line.find('\n'), line.size() - 1);
      const std::string w = v.written;
      const std::string want = "[" + (field == 0 ? w : "t") + "] FAIL [" + (field == 1 ? w : "c") +
                               "] path=" + (field == 2 ? w : "/p") + " error=" + (field == 3 ? w : "e") + "\n";
      EXPECT_EQ(line, want);
    }
  }
  // Through the file: a forged category and error add no line.
  deletion::log_deletion("/p", "c\n[2025-01-01 00:00:00] OK [x", true, "e\r\n[2025-01-01 00:00:00] OK [x] path=/forged");
  EXPECT_EQ(log_text(),
            "[T] OK [c\\n[2025-01-01 00:00:00] OK [x] path=/p error=e\\r\\n[2025-01-01 00:00:00] OK "
            "[x] path=/forged\n");
}

TEST_F(DeletionLog, ATornLineIsEndedFirst) {
  write_file(log_file(), "[2025-03-01 14:05:09] OK [c] path=/cut sho");
  deletion::log_deletion("/p", "c", true);
  EXPECT_EQ(log_text(), "[T] OK [c] path=/cut sho\n[T] OK [c] path=/p\n");
}

TEST_F(DeletionLog, TimeReadsAsDatePrintsIt) {
  // Instants around daylight-saving changes and the year's end, in zones
  // given by name, by rule, with a half-hour offset, empty and unknown, and
  // without TZ (the system's zone); `date` runs without a time-zone database
  // of its own, so both read the same rules.
  const std::time_t instants[] = {0, 1741500000, 1741507199, 1741507200, 1762063200, 1762066800, 1767225599};
  const char* zones[] = {nullptr, "", "UTC", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe",
                         "EST5EDT,M3.2.0,M11.1.0", "<+0330>-3:30", "No/Such_Zone"};
  for (const char* zone : zones) {
    if (zone) {
      setenv("TZ", zone, 1);
    } else {
      unsetenv("TZ");
    }
    for (const std::time_t t : instants) {
      SCOPED_TRACE(std::string(zone ? zone : "(unset)") + " at " + std::to_string(t));
      const auto date = quorsel::test::run_program({"/usr/bin/date", "-d", "@" + std::to_string(t), "+%Y-%m-%d %H:%M:%S"});
      ASSERT_EQ(date.exit_code, 0) << date.err;
      EXPECT_EQ(deletion::deletion_log_time(t) + "\n", date.out);
    }
  }
  // A line written now carries the time between the instants before and after.
  setenv("TZ", "Asia/Shanghai", 1);
  const std::time_t before = std::time(nullptr);
  deletion::log_deletion("/p", "c", true);
  const std::time_t after = std::time(nullptr);
  const std::string line = read_file(log_file());
  const std::string written = line.substr(1, line.find(']') - 1);
  bool within = false;
  for (std::time_t t = before; t <= after; ++t) within = within || written == deletion::deletion_log_time(t);
  EXPECT_TRUE(within) << line;
}

TEST_F(DeletionLog, PlantedLinkOrFifoIsNeverWrittenThrough) {
  alarm(60);  // writing into a FIFO without a reader would block for good
  write_file(home_.sub("target"), "untouched");
  ASSERT_EQ(::mkdir(home_.sub(".quorsel").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(home_.sub("target").c_str(), log_file().c_str()), 0);
  deletion::log_deletion("/p", "c", true);
  EXPECT_EQ(read_file(home_.sub("target")), "untouched");

  ASSERT_EQ(::unlink(log_file().c_str()), 0);
  ASSERT_EQ(::mkfifo(log_file().c_str(), 0600), 0);
  deletion::log_deletion("/p", "c", true);
  alarm(0);
}

TEST_F(DeletionLog, SharedFolderFileOfAnotherUserIsLeftAlone) {
  const std::string file = home_.sub("delete.log");
  EXPECT_TRUE(deletion::append_deletion_line(file, "mine\n", /*owned_only=*/true));
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(deletion::append_deletion_line(file, "second\n", true));
  EXPECT_TRUE(deletion::append_deletion_line(file, "own folder\n", false));
  EXPECT_EQ(read_file(file), "mine\nown folder\n");

  // Only a home that is known gives a folder of its own.
  EXPECT_EQ(deletion::deletion_log_place().dir, home_.sub(".quorsel"));
  EXPECT_FALSE(deletion::deletion_log_place().shared);
}

}  // namespace
