// Version ordering and the reading of size texts and plutil lines. Pure
// functions; numbers are read without the locale.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/base/unicode.hpp"
#include "core/safety/fold.hpp"
#include "core/scanners/dev_cache.hpp"

namespace quorsel::core::scanners::dev_cache {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The runs of ASCII digits of `s` whose value fits in 32 bits.
std::vector<uint32_t> version_numbers(std::string_view s) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    if (!is_ascii_digit(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && is_ascii_digit(s[j])) ++j;
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(s.data() + i, s.data() + j, value);
    if (ec == std::errc() && end == s.data() + j) out.push_back(value);
    i = j;
  }
  return out;
}

// One code point of `s` at `i`: its value (U+FFFD for a malformed sequence)
// and the index after it.
UChar32 next_code_point(std::string_view s, size_t& i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  int32_t at = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(bytes, at, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(at);
  return c < 0 ? 0xFFFD : c;
}

}  // namespace

std::optional<double> read_decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

uint64_t saturating_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // 2^64 as a double: everything at or above it saturates.
  constexpr double kLimit = 18446744073709551616.0;
  if (v >= kLimit) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

std::strong_ordering version_compare(std::string_view a, std::string_view b) {
  const auto x = version_numbers(a);
  const auto y = version_numbers(b);
  return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
}

std::vector<VersionToken> version_tokens(std::string_view s) {
  std::vector<VersionToken> out;
  std::optional<uint64_t> pending;  // none: no digits pending
  bool overflow = false;
  const auto flush = [&] {
    if (pending) out.push_back({overflow ? 0 : *pending, {}});
    pending.reset();
    overflow = false;
  };
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    const UChar32 c = next_code_point(s, i);
    if (c >= '0' && c <= '9') {
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      const uint64_t v = pending.value_or(0);
      if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
      pending = overflow ? 0 : v * 10 + digit;
      continue;
    }
    flush();
    if (c == '+' || c == '-' || c == '.' || c == '_') continue;
    // A malformed byte stands for U+FFFD; anything else keeps its own bytes.
    const std::string one = c == 0xFFFD ? std::string("\xEF\xBF\xBD") : std::string(s.substr(at, i - at));
    out.push_back({0, safety::fold::full_lower(one)});
  }
  flush();
  return out;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto x = version_tokens(a);
  const auto y = version_tokens(b);
  const size_t common = std::min(x.size(), y.size());
  for (size_t k = 0; k < common; ++k) {
    if (auto c = x[k].number <=> y[k].number; c != 0) return c;
    if (auto c = x[k].text <=> y[k].text; c != 0) return c;
  }
  if (x.size() == y.size()) return std::strong_ordering::equal;
  // The first extra token decides: a text token (a pre-release) makes its
  // list the lesser, a number the greater.
  if (x.size() > y.size()) return x[common].text.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  return y[common].text.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
}

uint64_t parse_size_str(std::string_view text, bool decimal) {
  const std::string_view s = base::unicode::trim_white_space(text);
  if (s.empty()) return 0;
  // The unit starts at the first alphabetic character.
  size_t unit_at = s.size();
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (u_isUAlphabetic(next_code_point(s, i))) {
      unit_at = at;
      break;
    }
  }
  const std::string_view number = base::unicode::trim_white_space(s.substr(0, unit_at));
  std::string unit = unit_at == s.size() ? std::string("B") : std::string(s.substr(unit_at));
  // Only ASCII letters can spell a known unit.
  for (char& c : unit) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const double step = decimal ? 1000.0 : 1024.0;
  double multiplier = 0;
  if (unit == "B") {
    multiplier = 1;
  } else if (unit == "K" || unit == "KB") {
    multiplier = step;
  } else if (unit == "M" || unit == "MB") {
    multiplier = step * step;
  } else if (unit == "G" || unit == "GB") {
    multiplier = step * step * step;
  } else {
    return 0;
  }
  return saturating_u64(read_decimal(number).value_or(0) * multiplier);
}

std::optional<std::string> extract_quoted_value(std::string_view line) {
  const size_t arrow = line.find("=>");
  if (arrow == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(arrow + 2);
  rest = base::unicode::trim_white_space(rest.substr(0, rest.find("=>")));
  if (!rest.starts_with('"')) return std::nullopt;
  const size_t close = rest.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(1, close - 1));
}

}  // namespace quorsel::core::scanners::dev_cache
