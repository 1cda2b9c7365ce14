/*
 * Checks text helpers of dev_cache against tables of inputs and expected results, with no files or
 * tools involved. The two version comparers read text differently: version_compare looks only at
 * digit runs, while compare_versions weighs letters as well. Their pairs are also compared the
 * other way round, where the sign must flip.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/scanners/dev_cache.hpp"

namespace dc = quorsel::core::scanners::dev_cache;

namespace {

// -1, 0, 1 for less, equal, greater.
int sign(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

struct Order {
  const char* a;
  const char* b;
  int want;
};

TEST(VersionCompare, DigitRunsThatFitIn32Bits) {
  // Only digit runs count: 2024.1-EAP3 reads as 2024, 1, 3, and beta equals an empty text. When
  // one list starts with the whole of the other, the longer wins, even by a zero, so 1.2 is below
  // 1.2.0. The literal with the Arabic-Indic digit is split because the 2 after it would be taken
  // into the hex escape.
  const std::vector<Order> cases{
      {"2023.10", "2023.9", 1},       {"1.2", "1.2.1", -1},         {"1.2", "1.2.0", -1},
      {"beta", "", 0},                {"1..2", "1.2", 0},           {"2024.1-EAP3", "2024.1.3", 0},
      {"2024.1-EAP3", "2024.1.2", 1}, {"1.99999999999.2", "1.2", 0},  // eleven digits: left out
      {"x4294967295", "4294967295", 0}, {"4294967296", "", 0},        // just above 32 bits
      {"v1 build 7", "1.7", 0},       {"1\xD9\xA3" "2", "1.2", 0},  // an Arabic-Indic digit separates
      {"0001", "1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(dc::version_compare(c.a, c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(dc::version_compare(c.b, c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(CompareVersions, TokensNumbersThenTexts) {
  // An extra number above 0 raises a version and an extra letter lowers it: 1.0.1 is above 1.0,
  // 1.0rc1 below it.
  const std::vector<Order> cases{
      {"1.0", "1.0-beta", 1}, {"1.0.1", "1.0", 1}, {"1.10", "1.9", 1}, {"1.0_1", "1.0.1", 0},
      {"A", "a", 0},          {"1.0a", "1.0", -1}, {"1.0rc1", "1.0", -1}, {"2.0rc2", "2.0rc10", -1},
      {"1.a", "1.0", 1},      // the number 0 is less than a text token
      {"1.a", "1.1", -1},     // a number above 0 is greater
      {"1.ab", "1.a", -1},     {"1.b", "1.a", 1},  {"", "", 0},          {"1", "", 1},
      {"Ä", "ä", 0},          {"99999999999999999999", "0", 0},  // too large for 64 bits reads as 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(dc::compare_versions(c.a, c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(dc::compare_versions(c.b, c.a)), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(CompareVersions, Tokenizer) {
  using T = dc::VersionToken;
  EXPECT_EQ(dc::version_tokens("1.10.2_1"), (std::vector<T>{{1, ""}, {10, ""}, {2, ""}, {1, ""}}));
  // Each letter is a token of its own with number 0; a number token has an empty text.
  EXPECT_EQ(dc::version_tokens("2.0rc1"), (std::vector<T>{{2, ""}, {0, ""}, {0, "r"}, {0, "c"}, {1, ""}}));
  EXPECT_EQ(dc::version_tokens("x3"), (std::vector<T>{{0, "x"}, {3, ""}}));
  EXPECT_EQ(dc::version_tokens("+-._"), std::vector<T>{});
  // Full lower-casing may give more than one character.
  EXPECT_EQ(dc::version_tokens("\xC4\xB0"), (std::vector<T>{{0, "i\xCC\x87"}}));
  // A run too large for 64 bits keeps its place as 0, where version_compare drops one too large
  // for 32.
  EXPECT_EQ(dc::version_tokens("18446744073709551615a18446744073709551616"),
            (std::vector<T>{{std::numeric_limits<uint64_t>::max(), ""}, {0, "a"}, {0, ""}}));
}

TEST(ParseSizeStr, UnitsFloorsAndRefusals) {
  struct Case {
    const char* text;
    bool decimal;
    uint64_t want;
  };
  // The flag picks the base: 1.5GB is 1.5 × 1000³ or 1.5 × 1024³. Refused text gives 0, just like
  // a real 0B, and a result above 64 bits stops at the maximum.
  const std::vector<Case> cases{
      {"1.5GB", true, 1'500'000'000},
      {"1.5GB", false, 1'610'612'736},
      {"512", true, 512},
      {"  0B  ", true, 0},
      {"12.3kB", true, 12'300},
      {"2.5 MB", true, 2'500'000},
      {"2.5 MB", false, 2'621'440},
      {"1k", false, 1024},
      {"3g", true, 3'000'000'000},
      {"1TB", true, 0},
      {"1KiB", true, 0},
      {"5 BYTES", true, 0},
      {"5 K B", true, 0},
      {"-5MB", true, 0},
      {"1,024MB", true, 0},
      {"1e3KB", true, 0},
      {"", true, 0},
      {" \t ", true, 0},
      {"\xE3\x80\x80" "7MB\xC2\xA0", true, 7'000'000},  // Unicode spaces are trimmed
      {"+2KB", true, 2000},
      {"abc", true, 0},
      {"99999999999GB", true, 18'446'744'073'709'551'615u},
      {"0.5", true, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(dc::parse_size_str(c.text, c.decimal), c.want) << c.text << " " << c.decimal;
}

TEST(ExtractQuotedValue, BetweenArrowAndQuotes) {
  struct Case {
    const char* line;
    std::optional<std::string> want;
  };
  // The value is the first quoted text after the first arrow and ends at the next quote, even one
  // after a backslash. A missing quote gives nullopt, which differs from the empty value in the
  // last case.
  const std::vector<Case> cases{
      {R"(  "Program" => "/usr/local/bin/tool")", "/usr/local/bin/tool"},
      {R"(  "ProgramArguments" => [)", std::nullopt},
      {R"("a" => "x" => "y")", "x"},
      {R"("Label" "x")", std::nullopt},
      {R"("Program" => "/missing/close)", std::nullopt},
      {R"("k" => "with \"escape\"")", "with \\"},
      {R"("k" => "")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dc::extract_quoted_value(c.line), c.want) << c.line;
}

}  // namespace
