// quorsel-cli delete and recover, over a fixture home (files only, so no
// removal tool runs; the fake date stamps the deletion log).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/fs_probe.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

using quorsel::test::entry_exists;
using quorsel::test::run_cli;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(CliDelete, PrintsEachMessageAsAJsonLine) {
  TempDir root;
  const std::string c = root.sub("home/Library/Caches");
  write_file(c + "/a", "a");
  write_file(c + "/keep", "k");
  quorsel::test::set_home(root.sub("home"));
  setenv("PATH", (std::string(QUORSEL_FAKES_BIN) + ":/usr/bin:/bin").c_str(), 1);

  const auto r = run_cli({"delete", "--lang-en", c + "/a::缓存", c + "/gone", c + "/../x"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto got = lines(r.out);
  ASSERT_EQ(got.size(), 7u) << r.out;
  const std::vector<std::string> want_head{
      R"({"kind":"log","line":"🗑 Deleting: )" + c + R"(/a"})",
      R"({"kind":"item","line":"✓ Deleted [缓存] )" + c + R"(/a","path":")" + c + R"(/a","category":"缓存","ok":true})",
      R"({"kind":"log","line":"🗑 Deleting: )" + c + R"(/gone"})",
      R"({"kind":"skipped","line":"⏭️ Skipped: )" + c + R"(/gone - already cleaned","path":")" + c +
          R"(/gone","category":""})",
      R"({"kind":"item","line":"⛔ Blocked: )" + c + R"x(/../x - 路径包含目录遍历 (..)","path":")x" + c +
          R"(/../x","category":"","ok":false})",
  };
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5), want_head);
  const auto recorded = nlohmann::ordered_json::parse(got[5]);
  EXPECT_EQ(recorded["kind"], "recorded");
  EXPECT_EQ(recorded["restorable"], 0);
  EXPECT_EQ(recorded["total"], 1);
  EXPECT_EQ(got[6], R"({"kind":"finished"})");
  EXPECT_FALSE(entry_exists(c + "/a"));
  EXPECT_TRUE(entry_exists(c + "/keep"));

  const auto usage = run_cli({"delete", "--trash"});
  EXPECT_EQ(usage.exit_code, 2);
}

TEST(CliRecover, PrintsTheStatus) {
  TempDir root;
  quorsel::test::set_home(root.path());
  const auto r = run_cli({"recover"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "cleaned", "failed", "bytes", "took_ms"}));
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["cleaned"], 0);
  EXPECT_EQ(j["failed"], 0);

  // The page's command answers the status of this process: no pass ran yet.
  const auto page = run_cli({"invoke", "gc_status"});
  EXPECT_EQ(page.exit_code, 0) << page.err;
  EXPECT_EQ(page.out, "{\"running\":false,\"cleaned\":0,\"failed\":0,\"bytes\":0,\"took_ms\":0}\n");
}

}  // namespace
