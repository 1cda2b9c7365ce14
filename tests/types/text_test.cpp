/*
 * Checks three text helpers against tables of input and expected output: replacing invalid UTF-8,
 * splitting at ASCII white space and trimming Unicode white space. The inputs centre on the edges:
 * truncated, overlong and out-of-range sequences, and empty or all-blank text.
 */
#include "types/text.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  // One mark stands for the longest prefix that could still have become a character. E4 B8 is such
  // a prefix and gives one mark; 90 cannot follow F4, so F4 90 80 80 gives four.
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
    // Text is valid exactly when the replacement leaves it unchanged, so one table serves both
    // functions.
    EXPECT_EQ(quorsel::text::is_valid_utf8(in), in == want) << in;
  }
}

TEST(SplitAsciiSpace, RunsOfWhiteSpaceSeparateFieldsAndNoFieldIsEmpty) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(quorsel::text::split_ascii_space("  dev \t stopped\r\n"), (V{"dev", "stopped"}));
  EXPECT_EQ(quorsel::text::split_ascii_space("one"), (V{"one"}));
  // Blank input gives an empty list, not a list holding one empty field.
  EXPECT_EQ(quorsel::text::split_ascii_space(" \t\n"), V{});
  EXPECT_EQ(quorsel::text::split_ascii_space(""), V{});
}

TEST(TrimUnicodeSpace, DropsEveryWhiteSpaceCharacterAtBothEndsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  Foo \n", "Foo"},
      {"\u00A0\u3000Foo Bar\u2028\u0085\t", "Foo Bar"},   // NBSP, ideographic space, separators
      {"\u200AFoo\u202F\u205F\u1680", "Foo"},
      {"Foo\u00A0Bar", "Foo\u00A0Bar"},                    // inside stays
      {"\u200BFoo", "\u200BFoo"},                          // zero width space is not white space
      {" \xC2 ", "\xC2"},                                  // an invalid byte is kept, not eaten
      {" \u3000 ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quorsel::text::trim_unicode_space(in), want) << in;
}

}  // namespace
