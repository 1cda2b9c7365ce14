// Disk-usage figures and the opener commands: which addresses may be opened,
// what reaches xdg-open, and the answers of each outcome.

#include "shell/commands/system.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "tests/support/fake_tools.hpp"

namespace cmd = quorsel::shell::commands;
using Json = nlohmann::ordered_json;

namespace {

// Turns success into "null" and failure into its text, so one string comparison covers both
// outcomes.
std::string answer_of(const quorsel::Result<void>& r) { return r ? "null" : r.error(); }

TEST(DiskInfo, UsedBytesAndShareInSinglePrecision) {
  struct Case {
    uint64_t total, available;
    std::string json;
  };
  // The rows cover the edges. A total of 0 gives 0 percent without dividing, and 200 free of 100
  // gives 0 used where an unsigned subtraction would wrap round to a huge number. One used of 3
  // gives 33.333336, the single-precision result; double precision would print more digits.
  const Case cases[] = {
      {931'000'000'000, 500'000'000'000,
       R"({"total_bytes":931000000000,"free_bytes":500000000000,"used_bytes":431000000000,"usage_pct":46.294304})"},
      {0, 0, R"({"total_bytes":0,"free_bytes":0,"used_bytes":0,"usage_pct":0.0})"},
      {100, 200, R"({"total_bytes":100,"free_bytes":200,"used_bytes":0,"usage_pct":0.0})"},
      {3, 2, R"({"total_bytes":3,"free_bytes":2,"used_bytes":1,"usage_pct":33.333336})"},
      {1024, 0, R"({"total_bytes":1024,"free_bytes":0,"used_bytes":1024,"usage_pct":100.0})"},
  };
  for (const auto& c : cases) {
    const auto d = cmd::disk_usage(c.total, c.available);
    EXPECT_EQ(Json(d).dump(), c.json);
    // Compares exactly, so the share has to be divided first and multiplied by 100 afterwards, in
    // float throughout; another order may round differently.
    EXPECT_EQ(d.usage_pct,
              c.total == 0 ? 0.0f : static_cast<float>(d.used_bytes) / static_cast<float>(c.total) * 100.0f);
  }

  // Through df: the fake's 1000 blocks with 500 available; nothing readable
  // gives zeros.
  quorsel::test::FakeTools tools;
  // Blocks count 1024 bytes each: 1000 make 1,024,000 and 500 make 512,000.
  EXPECT_EQ(cmd::disk_info(), cmd::disk_usage(1'024'000, 512'000));
  setenv("PATH", tools.empty_path().c_str(), 1);
  EXPECT_EQ(cmd::disk_info(), cmd::disk_usage(0, 0));
}

// Every refusal runs no tool; every accepted address reaches xdg-open byte
// for byte.
TEST(OpenExternalUrl, OpensOnlyTheProductsOwnSite) {
  quorsel::test::FakeTools tools;
  // The domain is taken from the code under test, so the addresses below follow it when it
  // changes.
  const std::string d(cmd::web_domain());
  const std::string https = "仅支持 https 链接";
  const std::string own = "仅可打开官方网站链接";
  std::string upper = d;
  // toupper is undefined for negative values, which a plain char may have, hence the cast to
  // unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string url;
    std::string want;  // "null" when opened
  };
  // The host must be the domain itself or end in a dot and the domain, so "evil" put directly
  // before it fails. The domain's own letters are compared as written, while a label before it may
  // be upper case. Ports of one and four digits pass; an empty one, six digits, a letter or a sign
  // do not. User names, backslashes, blanks and control characters are refused, but "%20" in the
  // path or query is fine.
  const std::vector<Case> cases = {
      {"https://" + d, "null"},
      {"https://" + d + "/", "null"},
      {"https://www." + d + "/pricing?plan=pro#faq", "null"},
      {"https://a.b." + d + ":8443", "null"},
      {"https://" + d + ":1/docs", "null"},
      {"https://" + d + "?q=%20", "null"},
      {"https://" + d + "#top", "null"},
      {"https://" + d + "/a%20b", "null"},
      {"http://" + d + "/", https},
      {"HTTPS://" + d + "/", https},
      {" https://" + d + "/", https},
      {"", https},
      {"https://evil" + d + "/", own},
      {"https://" + d + ".evil.example/", own},
      {"https://evil.example?" + d, own},
      {"https://evil.example#." + d, own},
      {"https://WWW." + d + "/", "null"},
      {"https://" + upper + "/", own},
      {"https://" + d + ":x@evil.example/", own},
      {"https://user@" + d + "/", own},
      {"https://evil.example\\." + d + "/", own},
      {"https://" + d + "/a b", own},
      {"https://" + d + "/a\tb", own},
      {"https://" + d + "/\x7f", own},
      {"https://" + d + "/\xC2\x85", own},      // U+0085
      {"https://" + d + "/\xE3\x80\x80", own},  // U+3000
      {"https://" + d + "%2e/", own},
      {"https://" + d + ":/", own},
      {"https://" + d + ":123456/", own},
      {"https://" + d + ":80a/", own},
      {"https://" + d + ":-1/", own},
  };
  // Holds what the log should contain: one line for each accepted address, in order, with a tab
  // after the tool's name. A run for a refused address would add a line and break the comparison.
  std::vector<std::string> opened;
  for (const auto& c : cases) {
    EXPECT_EQ(answer_of(cmd::open_external_url(c.url)), c.want) << c.url;
    if (c.want == "null") opened.push_back("xdg-open\t" + c.url);
  }
  EXPECT_EQ(tools.calls(), opened);
}

// Goes through three outcomes in turn: the tool succeeds, it exits with an error, and it cannot be
// found.
TEST(Openers, AnswerTheirOwnTextsForEachOutcome) {
  quorsel::test::FakeTools tools;
  const std::string url = "https://" + std::string(cmd::web_domain()) + "/";
  EXPECT_EQ(answer_of(cmd::open_app_management_settings()), "null");
  EXPECT_EQ(answer_of(cmd::open_full_disk_access_settings()), "null");
  EXPECT_EQ(answer_of(cmd::reveal_trash_folder("/home/ann/.local/share/Trash/files")), "null");
  // An empty path is answered before a tool is started, which is why the log below has three lines
  // for four calls.
  EXPECT_EQ(answer_of(cmd::reveal_trash_folder("")), "无法定位废纸篓");
  EXPECT_EQ(tools.calls(),
            (std::vector<std::string>{
                "xdg-open\tx-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AppBundles",
                "xdg-open\tx-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles",
                "xdg-open\t/home/ann/.local/share/Trash/files",
            }));

  // A tool that ran and failed gives a fixed text, without its exit status.
  setenv("FAKE_XDG_OPEN_STATUS", "4", 1);
  EXPECT_EQ(answer_of(cmd::open_external_url(url)), "打开链接失败");
  EXPECT_EQ(answer_of(cmd::open_app_management_settings()), "打开系统设置失败");
  EXPECT_EQ(answer_of(cmd::open_full_disk_access_settings()), "打开系统设置失败");
  EXPECT_EQ(answer_of(cmd::reveal_trash_folder("/t")), "打开废纸篓失败");

  // Here the tool cannot even be started, and the answer carries the reason after a colon, unlike
  // the texts above.
  setenv("PATH", tools.empty_path().c_str(), 1);
  EXPECT_EQ(answer_of(cmd::open_external_url(url)), "无法打开链接: program not found: xdg-open");
  EXPECT_EQ(answer_of(cmd::open_app_management_settings()), "无法打开系统设置: program not found: xdg-open");
  EXPECT_EQ(answer_of(cmd::open_full_disk_access_settings()), "无法打开系统设置: program not found: xdg-open");
  EXPECT_EQ(answer_of(cmd::reveal_trash_folder("/t")), "无法打开废纸篓: program not found: xdg-open");
}

}  // namespace
