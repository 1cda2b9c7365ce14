#pragma once
// Unicode character classes for texts read from tools and files (ICU).

#include <string_view>

namespace quorsel::core::base::unicode {

// `s` without Unicode white space (the White_Space property: spaces, tabs,
// line breaks, U+00A0, U+3000 ...) at either end. A malformed sequence is
// not white space.
std::string_view trim_white_space(std::string_view s);

// True when `s` holds a white-space or control character (general category
// Cc) anywhere. A malformed sequence is neither.
bool has_space_or_control(std::string_view s);

}  // namespace quorsel::core::base::unicode
