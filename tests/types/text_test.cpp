#include "types/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"中文", "中文"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                   // truncated two-byte sequence
      {"\xE4\xB8", "\xEF\xBF\xBD"},                               // truncated three-byte sequence: one mark
      {"\xE4\xB8" "x", "\xEF\xBF\xBD" "x"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong: two marks
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(quorsel::text::lossy_utf8(in), want) << in;
    EXPECT_EQ(quorsel::text::is_valid_utf8(in), in == want) << in;
  }
}

TEST(SplitAsciiSpace, RunsOfWhiteSpaceSeparateFieldsAndNoFieldIsEmpty) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(quorsel::text::split_ascii_space("  dev \t stopped\r\n"), (V{"dev", "stopped"}));
  EXPECT_EQ(quorsel::text::split_ascii_space("one"), (V{"one"}));
  EXPECT_EQ(quorsel::text::split_ascii_space(" \t\n"), V{});
  EXPECT_EQ(quorsel::text::split_ascii_space(""), V{});
}

}  // namespace
