// Folder analysis: the checks of the folder, in their order, and the
// engine's answer cut to 40 entries that cannot be deleted.

#include "core/base/home.hpp"
#include "shell/commands/analysis.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/base/path.hpp"
#include "core/platform/platform.hpp"
#include "tests/support/temp_home.hpp"

namespace cmd = quorsel::shell::commands;
namespace fs = std::filesystem;
using quorsel::test::TempHome;
using Key = std::vector<std::string>;

namespace {

void make_sized(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

std::string answer(std::string_view path) {
  auto r = cmd::validated_analysis_dir(path);
  return r ? "ok " + *r : r.error();
}

TEST(AnalysisPath, KeysAndContainment) {
  EXPECT_EQ(cmd::analysis_path_key("/"), Key{});
  EXPECT_EQ(cmd::analysis_path_key("/a/./b//c/"), (Key{"a", "b", "c"}));
  EXPECT_EQ(cmd::analysis_path_key("a/../b"), (Key{"a", "..", "b"}));
  EXPECT_EQ(cmd::analysis_path_key("/a/n\xff"), (Key{"a", "n\xEF\xBF\xBD"}));

  struct Case {
    const char* path;
    const char* root;
    bool under;
  };
  const Case cases[] = {
      {"/home/ann", "/home/ann", true},
      {"/home/ann/Downloads", "/home/ann/", true},
      {"/home/anna", "/home/ann", false},
      {"/home", "/home/ann", false},
      {"/anything", "/", false},
      {"/", "/", false},
      {"/home/./ann//x", "/home/ann", true},
      // Volumes here are case-sensitive: names compare byte for byte.
      {"/home/ANN/Downloads", "/home/ann", quorsel::core::platform::kNamesFoldCase},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmd::analysis_path_under(c.path, c.root), c.under) << c.path << " under " << c.root;
  }
}

// One row per step of the check, in the order that decides the text.
TEST(AnalysisPath, EachCheckAnswersItsText) {
  TempHome home;
  fs::create_directories(home.sub("Documents/inner"));
  quorsel::test::write_file(home.sub("notes.txt"), "x");
  fs::create_directories(home.outside("elsewhere"));
  fs::create_symlink(home.outside("elsewhere"), home.sub("out-link"));
  fs::create_symlink(home.sub("Documents"), home.sub("in-link"));
  // A sibling whose name differs from the home's only in letter case.
  fs::create_directories(home.outside("HOME/Documents"));

  const std::string docs = *quorsel::core::base::path::canonical(home.sub("Documents"));
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"", "路径为空"},
      {" \t\xE3\x80\x80\xC2\xA0", "路径为空"},  // Unicode white space only
      {"Documents", "路径必须是绝对路径"},
      {" " + home.sub("Documents"), "路径必须是绝对路径"},  // trimmed only for the blank test
      {home.sub("Documents/../Documents"), "路径不允许包含 .."},
      {home.sub("../home/Documents"), "路径不允许包含 .."},
      {"/usr", "仅可分析主目录内的路径"},
      {home.outside("HOME/Documents"), "仅可分析主目录内的路径"},
      {home.sub("missing"), "目录不可访问：No such file or directory"},
      {home.sub("notes.txt/x"), "目录不可访问：Not a directory"},
      {home.sub("out-link"), "路径指向主目录之外或不是目录"},
      {home.sub("notes.txt"), "路径指向主目录之外或不是目录"},
      {home.sub("Documents"), "ok " + docs},
      {home.sub("./Documents/"), "ok " + docs},
      {home.sub("in-link"), "ok " + docs},
      {home.path(), "ok " + *quorsel::core::base::path::canonical(home.path())},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.path), c.want) << c.path;

  // A NUL byte names no folder, whatever stands before it.
  EXPECT_EQ(answer(home.sub("Documents") + std::string("\0/x", 3)), "目录不可访问：Invalid argument");
}

TEST(AnalysisPath, HomeFromTheAccountWhenHomeIsUnsetAndUsedUnresolved) {
  TempHome home;
  // The home reached through a symbolic link: resolved paths no longer lie
  // under it, so every path is refused at the last check.
  fs::create_directories(home.sub("Documents"));
  fs::create_symlink(home.path(), home.outside("home-link"));
  setenv("HOME", home.outside("home-link").c_str(), 1);
  EXPECT_EQ(answer(home.outside("home-link/Documents")), "路径指向主目录之外或不是目录");
  EXPECT_EQ(answer(home.outside("home-link")), "路径指向主目录之外或不是目录");

  unsetenv("HOME");
  const auto account = quorsel::core::base::home::account_home();
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(cmd::analysis_home(), account);
  setenv("HOME", "", 1);
  EXPECT_EQ(cmd::analysis_home(), account);
}

TEST(AnalyzeDirectory, AnswersTheFortyLargestEntriesForViewingOnly) {
  TempHome home;
  fs::create_directories(home.sub("big"));
  for (int i = 0; i < 45; ++i) {
    make_sized(home.sub("big/f" + std::to_string(i)), (off_t{1} << 20) + i * 4096);
  }
  auto items = cmd::analyze_directory(home.sub("big"));
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 40u);
  for (size_t k = 0; k < items->size(); ++k) {
    const auto& item = (*items)[k];
    // Largest first: f44 down to f5.
    EXPECT_EQ(item.path, *quorsel::core::base::path::canonical(home.sub("big")) + "/f" + std::to_string(44 - k));
    EXPECT_FALSE(item.deletable);
    EXPECT_EQ(item.undeletable_reason, "下钻明细仅供查看；删除请回到顶层占用列表");
    EXPECT_EQ(item.category, "文件");
  }

  auto refused = cmd::analyze_directory("/usr");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "仅可分析主目录内的路径");
}

}  // namespace
