/*
 * Runs the scanner and breakdown commands on a small home and checks the items they print. Two
 * equal files of 3000 bytes serve the duplicate finder and one of 2 MiB the large-file finder, so
 * the --min values decide what is listed. Each successful answer goes through parse_items, which
 * checks the keys before the test looks at values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

using quorsel::test::run_cli;
using quorsel::test::TempDir;
using quorsel::test::write_file;

namespace {

const std::vector<std::string> kFieldOrder{"path",        "size_bytes", "category",   "selected",    "deletable",
                                           "undeletable_reason", "recommend", "description", "batch_paths",
                                           "batch_mtimes"};

// Needs ordered_json: plain nlohmann::json sorts its keys, and the printed order would be lost. An
// empty array passes, and text that is not JSON throws.
nlohmann::ordered_json parse_items(const std::string& out) {
  auto j = nlohmann::ordered_json::parse(out);
  EXPECT_TRUE(j.is_array());
  for (const auto& item : j) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : item.items()) keys.push_back(key);
    EXPECT_EQ(keys, kFieldOrder);
  }
  return j;
}

TEST(CliScanner, FindersRunOnHomeAndPrintItemsInFieldOrder) {
  TempDir home;
  // Must come before the runs, as the scanner commands are given no folder.
  quorsel::test::set_home(home.path());
  const std::string copy(3000, 'c');
  write_file(home.sub("Library/Caches/a/x.bin"), copy);
  write_file(home.sub(".cache/b/x.bin"), copy);
  write_file(home.sub("media/film.mkv"), std::string(2 * 1048576, 'f'));

  const auto dup = run_cli({"scanner", "dup", "--min", "3000"});
  ASSERT_EQ(dup.exit_code, 0) << dup.err;
  const auto dups = parse_items(dup.out);
  ASSERT_EQ(dups.size(), 1u);
  EXPECT_EQ(dups[0]["category"], "重复文件");
  // Two copies make one item: one copy is the item's own path, the other is in batch_paths.
  EXPECT_EQ(dups[0]["batch_paths"].size(), 1u);
  // The minimum is inclusive: 3000 lists the copies, 3001 does not.
  EXPECT_TRUE(parse_items(run_cli({"scanner", "dup", "--min", "3001"}).out).empty());

  const auto large = run_cli({"scanner", "large", "--min", "1048576"});
  ASSERT_EQ(large.exit_code, 0) << large.err;
  const auto larges = parse_items(large.out);
  ASSERT_EQ(larges.size(), 2u);  // the file, then the home breakdown's folder
  EXPECT_EQ(larges[0]["path"], home.sub("media/film.mkv"));
  EXPECT_EQ(larges[1]["path"], home.sub("media"));

  const auto breakdown = run_cli({"breakdown", home.sub("media")});
  ASSERT_EQ(breakdown.exit_code, 0) << breakdown.err;
  const auto parts = parse_items(breakdown.out);
  ASSERT_EQ(parts.size(), 1u);
  // Sizes are shown in decimal units: 2097152 bytes / 1000000 is 2.097, shown as 2.1M, where
  // binary units would give 2.0M.
  EXPECT_EQ(parts[0]["description"], "📄 film.mkv — 2.1M");

  // A missing or unknown finder, a missing, negative or partly numeric minimum, and a breakdown
  // without a folder are usage errors.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"scanner"}, {"scanner", "nothing"}, {"scanner", "dup", "--min"}, {"scanner", "dup", "--min", "-5"},
           {"scanner", "large", "--min", "12x"}, {"breakdown"}}) {
    EXPECT_EQ(run_cli(bad).exit_code, 2) << bad.size();
  }
}

}  // namespace
