/*
 * Checks, repairs, trims and splits byte strings that may not be valid UTF-8. One decoder,
 * utf8_sequence_at, measures the sequence at a position, and the validity check, the repair and
 * the Unicode trim all step through the text by its result. The trimming and splitting functions
 * return views into the input, so the caller must keep that text alive.
 */
#include "types/text.hpp"

#include <algorithm>
#include <cstdint>

namespace quorsel::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Returns the length of a valid sequence, or minus the number of bytes that form its broken start,
// which is at least 1, so callers always advance. For E2 82 41 the byte 82 fits and 41 does not,
// giving -2. The index must be below the size.
int utf8_sequence_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  int need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // The narrowed range of the second byte shuts out overlong forms (E0, F0), surrogates (ED) and
    // values above U+10FFFF (F4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (overlong) and F5 to FF cannot start a sequence.
    return -1;
  }
  int got = 0;
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -(got + 1);
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint8_t l = (k == 1) ? lo : 0x80;
    const uint8_t h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) return -(got + 1);
    ++got;
  }
  return need + 1;
}

namespace {

// The length of the white-space character (Unicode White_Space) at s[i], or 0.
size_t space_at(std::string_view s, size_t i) {
  // Reads past the end yield 0, which matches no pattern below, so a cut-off character is not
  // taken for white space.
  const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<uint8_t>(s[i + k]) : uint8_t{0}; };
  const uint8_t b0 = b(0);
  if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  }
  if (b0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const int n = utf8_sequence_at(s, i);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  // Most texts are valid: find the first invalid sequence, copy whole when none.
  size_t valid = 0;
  while (valid < s.size()) {
    if (static_cast<unsigned char>(s[valid]) < 0x80) {
      ++valid;
      continue;
    }
    const int n = utf8_sequence_at(s, valid);
    if (n <= 0) break;
    valid += static_cast<size_t>(n);
  }
  if (valid == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 2);
  out.append(s.substr(0, valid));
  for (size_t i = valid; i < s.size();) {
    const int n = utf8_sequence_at(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out.append(kReplacement);
      // A broken start gets one replacement character as a whole: E2 82 41 becomes U+FFFD and then
      // 41.
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

std::string_view trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string_view trim_unicode_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = begin;  // behind the last character that is not white space
  // Walks forward because characters vary in length; broken bytes count as text and are kept. In "
  // a b " the end moves to 2 after a and to 4 after b, leaving "a b".
  for (size_t i = begin; i < s.size();) {
    if (const size_t n = space_at(s, i)) {
      i += n;
      continue;
    }
    const int len = utf8_sequence_at(s, i);
    i += static_cast<size_t>(len > 0 ? len : -len);
    end = i;
  }
  return s.substr(begin, end - begin);
}

// A final newline adds no empty line, but empty lines in between are kept: "a\r\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> split_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::vector<std::string_view> fields;
  size_t i = s.find_first_not_of(kSpace);
  while (i != std::string_view::npos) {
    // The last field may have no space behind it; the limit turns npos into the size, and the next
    // search then ends the loop.
    const size_t end = std::min(s.find_first_of(kSpace, i), s.size());
    fields.push_back(s.substr(i, end - i));
    i = s.find_first_not_of(kSpace, end);
  }
  return fields;
}

}  // namespace quorsel::text
