#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/disk.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

using quorsel::test::run_cli;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

TEST(CliDirSize, PrintsTheTotalAndFillsTheCacheWhenAsked) {
  TempDir home;
  quorsel::test::set_home(home.path());
  write_file(home.sub("t/a"), std::string(5000, 'a'));
  write_file(home.sub("t/s/b"), std::string(70000, 'b'));
  uint64_t want = 0;
  for (const char* f : {"t/a", "t/s/b"}) want += quorsel::test::allocated_bytes(home.sub(f));
  const std::string line = "{\"bytes\":" + std::to_string(want) + ",\"incomplete\":false}\n";
  for (const auto& args : {std::vector<std::string>{"dir-size", home.sub("t")},
                           std::vector<std::string>{"dir-size", "--deep", home.sub("t")}}) {
    const auto out = run_cli(args);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.out, line);
  }
  EXPECT_FALSE(std::filesystem::exists(home.sub(".quorsel/cache/dir_sizes.json")));
  const auto cached = run_cli({"dir-size", "--cached", home.sub("t")});
  EXPECT_EQ(cached.out, line);
  EXPECT_NE(
      quorsel::test::read_file(home.sub(".quorsel/cache/dir_sizes.json")).find("\"bytes\": " + std::to_string(want)),
      std::string::npos);

  EXPECT_EQ(run_cli({"dir-size"}).exit_code, 2);
  EXPECT_EQ(run_cli({"dir-size", "--fast", home.sub("t")}).exit_code, 2);
}

}  // namespace
