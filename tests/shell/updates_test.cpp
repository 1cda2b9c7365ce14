/*
 * Pins how two versions are ordered and how the JSON description of a release is turned into a
 * version, notes, a package address and a signature. Both functions return either a value or an
 * error, so the tests check ok() before they read the value. The tables hold the accepted forms
 * first and the refused ones after them.
 */
#include "shell/commands/updates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace up = quorsel::shell::commands::updates;

namespace {

TEST(Updates, ComparesVersionsByPrecedence) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Parts compare as numbers, so 0.4.10 is newer than 0.4.9 and rc.10 newer than rc.9. A
  // pre-release ranks below its release, and a longer one above its own beginning: rc.1 is newer
  // than rc. A leading "v" and anything after "+" do not count.
  const std::vector<Case> cases = {
      {"0.4.6", "0.4.5", true},         {"v0.5.0", "0.4.5", true},
      {"0.4.5", "0.4.5", false},        {"0.4.4", "0.4.5", false},
      {"0.4.10", "0.4.9", true},        {"1.0.0", "0.99.99", true},
      {"0.4.5-beta.1", "0.4.5", false}, {"0.4.6-beta.1", "0.4.5", true},
      {"0.4.5", "0.4.5-rc.1", true},    {"0.4.5-rc.10", "0.4.5-rc.9", true},
      {"0.4.5-rc.1", "0.4.5-rc", true}, {"0.4.5+build7", "0.4.5", false},
  };
  for (const auto& c : cases) {
    auto r = up::is_newer(c.candidate, c.current);
    ASSERT_TRUE(r.ok()) << c.candidate;
    EXPECT_EQ(*r, c.newer) << c.candidate << " vs " << c.current;
  }
  // Too few or too many parts, letters, a sign and an empty pre-release are errors, not "older".
  // The last one has 20 digits and exceeds 64 bits.
  for (const char* bad : {"", "0.4", "0.4.5.1", "a.b.c", "0.4.-5", "0.4.5-", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(up::is_newer(bad, "0.4.5").ok()) << bad;
  }
}

TEST(Updates, ReadsTheReleaseDescription) {
  auto flat = up::parse_release(R"({"version":"0.4.6","notes":"修复","pub_date":"2026-01-02T03:04:05Z",
      "url":"https://updates.example/quorsel-0.4.6","signature":"c2ln"})");
  ASSERT_TRUE(flat.ok()) << flat.error();
  EXPECT_EQ(flat->version, "0.4.6");
  EXPECT_EQ(flat->notes, "修复");
  EXPECT_EQ(flat->url, "https://updates.example/quorsel-0.4.6");
  EXPECT_EQ(flat->signature, "c2ln");

  // With a "platforms" object, the address and signature come from the linux-x86_64 entry,
  // although another stands before it. Missing notes are read as empty text.
  auto per_platform = up::parse_release(R"({"version":"v0.5.0","platforms":{
      "darwin-aarch64":{"url":"https://u.example/a","signature":"x"},
      "linux-x86_64":{"url":"https://u.example/l","signature":"y"}}})");
  ASSERT_TRUE(per_platform.ok()) << per_platform.error();
  EXPECT_EQ(per_platform->url, "https://u.example/l");
  EXPECT_EQ(per_platform->signature, "y");
  EXPECT_EQ(per_platform->notes, "");

  struct Bad {
    const char* json;
    const char* error;
  };
  // "[]" is valid JSON of the wrong kind and "{" does not parse, yet both give the same text. The
  // other rows each break one requirement, and the error names it.
  for (const Bad& b : std::vector<Bad>{
           {"[]", "the release description is not a JSON object"},
           {"{", "the release description is not a JSON object"},
           {R"({"url":"https://u/x","signature":"s"})", "the release description has no valid version"},
           {R"({"version":"0.5.0","url":"http://u/x","signature":"s"})", "the release's package address is not HTTPS"},
           {R"({"version":"0.5.0","url":"https://u/x"})", "the release has no signature"},
           {R"({"version":"0.5.0","platforms":{"darwin-aarch64":{}}})", "the release has no package for linux-x86_64"},
       }) {
    auto r = up::parse_release(b.json);
    ASSERT_FALSE(r.ok()) << b.json;
    EXPECT_EQ(r.error(), b.error) << b.json;
  }
}

}  // namespace
