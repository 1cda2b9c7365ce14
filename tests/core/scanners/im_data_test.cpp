/*
 * Checks the table of known chat applications and the decision whether their data may be offered
 * for removal. The decision takes a row and the set of installed identifiers: a reason text means
 * protected, no value means the data counts as a leftover. An incomplete set protects every row,
 * so the second test rescans the applications folder after each change to it.
 */
#include "core/scanners/im_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/bundles.hpp"

namespace im = quorsel::core::scanners::im_data;
using quorsel::test::write_bundle;
using quorsel::test::write_file;

namespace {

TEST(ImData, RowsAreFoundByExactIdentifier) {
  const auto wechat = im::im_app("com.tencent.xinWeChat");
  ASSERT_TRUE(wechat.has_value());
  EXPECT_EQ(wechat->name, "微信");
  EXPECT_EQ(wechat->storage_hint, "微信「设置 → 通用 → 存储空间」");
  ASSERT_TRUE(im::im_app("com.tencent.workbuddy.mac").has_value());
  EXPECT_EQ(im::im_app("com.tencent.workbuddy.mac")->name, "企业微信");
  // Near misses: other case, a trailing space, nothing at all, and a mere prefix. None may match.
  for (const char* other : {"com.tencent.xinwechat", "com.tencent.qq ", "", "com.tencent"}) {
    EXPECT_FALSE(im::im_app(other).has_value()) << other;
  }
}

// Installed gives protected, surely removed gives a leftover, and a bundle
// whose identifier cannot be read keeps every row protected.
TEST(ImData, DataStaysProtectedUnlessTheApplicationIsSurelyRemoved) {
  quorsel::test::AppsFixture f;
  const auto wechat = *im::im_app("com.tencent.xinWeChat");
  const auto qq = *im::im_app("com.tencent.qq");
  const std::string reason = "微信仍在使用：聊天记录与收发文件受保护，建议在微信「设置 → 通用 → 存储空间」内清理或在访达中自行处理";

  f.app("WeChat", "com.tencent.xinWeChat");
  f.app("Odd", "../../Documents");  // read, though no folder name: it counts as read
  auto ids = im::installed_bundle_ids();
  EXPECT_TRUE(ids.complete);
  EXPECT_EQ(im::im_data_protection(wechat, ids), reason);
  // QQ is not installed and the set is complete, which is the only combination here that gives up
  // the protection.
  EXPECT_EQ(im::im_data_protection(qq, ids), std::nullopt);

  // Each way a bundle can fail to give its identifier makes the set incomplete.
  const auto unreadable = {
      +[](const std::string& b) { write_bundle(b, {{"CFBundleName", "NoId"}}); },
      +[](const std::string& b) { write_bundle(b, {{"CFBundleIdentifier", "  "}}); },
      +[](const std::string& b) { std::filesystem::create_directories(b); },
      +[](const std::string& b) { write_file(b + "/Contents/Info.plist", "<plist><dict><key>CFBundle"); },
  };
  int n = 0;
  for (const auto& make : unreadable) {
    // The broken bundle never names QQ, yet it could be QQ for all the scan can tell, so QQ's row
    // has to be protected too.
    const std::string bundle = f.apps + "/Broken" + std::to_string(n++) + ".app";
    make(bundle);
    ids = im::installed_bundle_ids();
    EXPECT_FALSE(ids.complete) << bundle;
    EXPECT_EQ(im::im_data_protection(qq, ids), "QQ仍在使用：聊天记录与收发文件受保护，建议在QQ「设置 → 通用 → 存储空间」内清理或在访达中自行处理")
        << bundle;
    // Removed before the next round, so that each kind of damage is shown to be enough by itself.
    std::filesystem::remove_all(bundle);
  }
  // A fresh scan is complete again: one unreadable bundle has no effect beyond the scan that met
  // it.
  ids = im::installed_bundle_ids();
  EXPECT_TRUE(ids.complete);
  EXPECT_EQ(im::im_data_protection(qq, ids), std::nullopt);
}

}  // namespace
