#pragma once
// UTF-8 helpers shared by every layer: paths and tool output are bytes, but
// whatever becomes text the user or the page sees is valid UTF-8.

#include <string>
#include <string_view>
#include <vector>

namespace quorsel::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The length of the well-formed sequence starting at s[i] (1 to 4), or the
// length of the maximal invalid subpart starting there, negated. `i` < size.
int utf8_sequence_at(std::string_view s, size_t i);

// `s` with each maximal invalid subsequence replaced by U+FFFD, as the
// Unicode "substitution of maximal subparts" practice says.
std::string lossy_utf8(std::string_view s);

// `s` without ASCII white space (space, \t, \n, \r, \f, \v) at either end.
std::string_view trim_ascii_space(std::string_view s);

// `s` without Unicode white space (the White_Space property: ASCII white
// space, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) at either end.
std::string_view trim_unicode_space(std::string_view s);

// The lines of `s`, split at line feeds, each without a carriage return
// before its line feed; a final line feed ends the last line.
std::vector<std::string_view> split_lines(std::string_view s);

// The fields of `s` separated by runs of ASCII white space (no empty fields).
std::vector<std::string_view> split_ascii_space(std::string_view s);

}  // namespace quorsel::text
