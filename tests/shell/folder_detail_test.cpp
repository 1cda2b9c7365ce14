/*
 * Checks the commands that look into or open a folder: which paths they refuse, with which text,
 * and what they do for an accepted one. Each test that needs folders builds them under a temporary
 * home, and a set of fake tools records the programs that would have been started.
 */
#include "shell/commands/folder_detail.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fake_tools.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/temp_home.hpp"

namespace cmd = quorsel::shell::commands;
using quorsel::test::TempHome;

namespace {

constexpr const char* kDocs = "Library/Containers/com.tencent.qq/Data/Documents";
constexpr const char* kNotDocs = "该路径不是受支持 IM 的数据目录，已拒绝分析";
constexpr const char* kNotRevealable = "仅支持在访达中打开受保护 IM（微信 / QQ / 企业微信）的 Documents 目录";

// A single space is not treated as empty: it gets past the check and yields an empty list instead
// of an error.
TEST(FolderDetail, CacheChildrenRefusesOnlyTheEmptyText) {
  EXPECT_EQ(cmd::cache_children("").error(), "路径为空");
  const auto blank = cmd::cache_children(" ");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank.value().dump(), "[]");
}

TEST(FolderDetail, ImBreakdownOnlyForKnownDocumentsFolders) {
  TempHome home;
  quorsel::test::write_file(home.sub(kDocs) + "/msg/video/v", std::string(5000, 'v'));
  // The match has to be exact. The parent of Documents, a folder inside it, a path outside the
  // home and the empty text all get the same refusal.
  for (const std::string& p : {home.sub("Library/Containers/com.tencent.qq/Data"), home.sub(kDocs) + "/msg",
                               home.outside("x"), std::string()}) {
    EXPECT_EQ(cmd::im_breakdown(p).error(), kNotDocs) << p;
  }
  const auto r = cmd::im_breakdown(home.sub(kDocs));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value()["app_name"], "QQ");
  EXPECT_EQ(r.value()["root"], home.sub(kDocs));
  EXPECT_EQ(r.value()["parts"][0]["key"], "video");
}

TEST(FolderDetail, RevealPathChecksThePathThenRunsTheOpener) {
  TempHome home;
  std::filesystem::create_directories(home.sub(kDocs));
  quorsel::test::FakeTools tools;

  EXPECT_EQ(cmd::reveal_path(home.sub("Library/Containers/com.tencent.qq")).error(), kNotRevealable);
  // This one is a supported folder that was not created, so it passes the first check and fails
  // the second with its own text.
  EXPECT_EQ(cmd::reveal_path(home.sub("Library/Containers/com.tencent.xinWeChat/Data/Documents")).error(),
            "该目录不存在（数据可能已被移除）");
  EXPECT_TRUE(tools.calls().empty());  // nothing ran for refused paths

  EXPECT_TRUE(cmd::reveal_path(home.sub(kDocs)).ok());
  // The file browser shows the folder that holds Documents.
  EXPECT_EQ(tools.calls(),
            (std::vector<std::string>{"xdg-open\t" + home.sub("Library/Containers/com.tencent.qq/Data")}));

  ::setenv("FAKE_XDG_OPEN_STATUS", "3", 1);
  // A tool that starts but exits with status 3 gives the plain failure text.
  EXPECT_EQ(cmd::reveal_path(home.sub(kDocs)).error(), "在访达中打开失败");
  ::unsetenv("FAKE_XDG_OPEN_STATUS");
  ::setenv("PATH", tools.empty_path().c_str(), 1);
  // PATH now points to a folder without tools, so the opener cannot be started at all. The status
  // variable is removed first, which leaves the missing program as the sole cause.
  const auto unstartable = cmd::reveal_path(home.sub(kDocs));
  // A result of 0 from rfind with start 0 means the text begins with this prefix. The size check
  // then demands some detail after it without fixing the wording.
  EXPECT_EQ(unstartable.error().rfind("调用访达失败：", 0), 0u) << unstartable.error();
  EXPECT_GT(unstartable.error().size(), std::string("调用访达失败：").size());
}

}  // namespace
