// quorsel-cli cache-children, scanner appdata and im-breakdown, and the page
// commands behind them through invoke.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/run.hpp"
#include "tests/support/temp_home.hpp"

using quorsel::test::run_cli;
using quorsel::test::TempHome;
using quorsel::test::write_file;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kDocs = "Library/Containers/com.tencent.WeWorkMac/Data/Documents";

// The two files differ in size, 5000 bytes against 1, so the first entry shows that the larger
// child is listed first.
TEST(CliAppData, CacheChildren) {
  TempHome home;
  write_file(home.sub("c/big"), std::string(5000, 'b'));
  write_file(home.sub("c/small"), "s");
  const auto r = run_cli({"cache-children", home.sub("c")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto j = Json::parse(r.out);
  ASSERT_EQ(j.size(), 2u);
  // rfind with position 0 tests for a prefix only. The text stops right after "modified": because
  // the time differs from run to run.
  EXPECT_EQ(
      j[0].dump().rfind(R"({"path":")" + home.sub("c/big") + R"(","size_bytes":5000,"file_count":1,"modified":)", 0),
      0u)
      << j[0].dump();
  // A relative path, a missing one and a plain file are not errors: each gives an empty array and
  // exit code 0.
  for (const std::string& p : {std::string("c"), home.sub("missing"), home.sub("c/big")}) {
    const auto none = run_cli({"cache-children", p});
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "[]\n") << p;
  }

  const auto page = run_cli({"invoke", "cache_children", R"({"path":")" + home.sub("c") + R"("})"});
  ASSERT_EQ(page.exit_code, 0) << page.err;
  EXPECT_EQ(Json::parse(page.out), j);
  // Through invoke an empty path is an error with its own message, unlike the unusable paths
  // above.
  const auto empty = run_cli({"invoke", "cache_children", R"({"path":""})"});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "路径为空\n");
}

TEST(CliAppData, ScannerAppData) {
  TempHome home;
  std::filesystem::create_directories(home.sub("Library/Containers/com.tencent.qq"));
  // fallocate reserves 200 << 20 = 209715200 bytes without writing them, so the container takes up
  // real disk blocks at little cost. If open failed, the call fails on the bad descriptor and the
  // assertion stops the test.
  const int fd = ::open(home.sub("Library/Containers/com.tencent.qq/blob").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::fallocate(fd, 0, 0, 200 << 20), 0);
  ::close(fd);
  // QQ is installed in the fixture's applications folder.
  write_file(
      home.outside("root/Applications/QQ.app/Contents/Info.plist"),
      R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.tencent.qq</string></dict></plist>)");
  // The prefix moves only the applications folder to the fixture; the container is still found
  // through HOME, which TempHome has set.
  const auto r = run_cli({"scanner", "appdata", "--root-prefix", home.outside("root")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto j = Json::parse(r.out);
  ASSERT_EQ(j.size(), 1u) << r.out;  // QQ's container; the missing Application Support holds nothing
  EXPECT_EQ(j[0]["path"], home.sub("Library/Containers/com.tencent.qq"));
  EXPECT_EQ(j[0]["deletable"], false);
  EXPECT_EQ(j[0]["undeletable_reason"],
            "QQ仍在使用：聊天记录与收发文件受保护，建议在QQ「设置 → 通用 → 存储空间」内清理或在访达中自行处理");
}

TEST(CliAppData, ImBreakdown) {
  TempHome home;
  write_file(home.sub(kDocs) + "/Backup/b", std::string(3000, 'b'));
  // This is the parent of the accepted Documents folder, so being inside the right container is
  // not enough. Standard output has to stay empty on refusal.
  const auto refused = run_cli({"im-breakdown", home.sub("Library/Containers/com.tencent.WeWorkMac/Data")});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "该路径不是受支持 IM 的数据目录，已拒绝分析\n");

  const auto r = run_cli({"im-breakdown", home.sub(kDocs)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto j = Json::parse(r.out);
  EXPECT_EQ(r.out, j.dump() + "\n");  // compact, keys in order
  EXPECT_EQ(j["app_name"], "企业微信");
  EXPECT_EQ(j["parts"][0]["key"], "backup");
  EXPECT_EQ(j["parts"][0]["label"], "聊天备份");
  // The backup file is the only data below Documents, so its part has to equal the total, whatever
  // way sizes are measured.
  EXPECT_EQ(j["parts"][0]["size_bytes"], j["total_bytes"]);

  const auto page = run_cli({"invoke", "im_breakdown", R"({"path":")" + home.sub(kDocs) + R"("})"});
  ASSERT_EQ(page.exit_code, 0) << page.err;
  EXPECT_EQ(Json::parse(page.out), j);
  const auto page_refused = run_cli({"invoke", "im_breakdown", R"({"path":"/"})"});
  EXPECT_EQ(page_refused.exit_code, 1);
  // Only the presence of the message is checked here, whereas the direct command above has to
  // print exactly that line.
  EXPECT_NE(page_refused.err.find("该路径不是受支持 IM 的数据目录，已拒绝分析"), std::string::npos) << page_refused.err;
}

}  // namespace
