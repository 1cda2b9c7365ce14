/*
 * Finds message templates in a sorted row table and fills in their placeholders. `t_lang` does the
 * lookup, and both `tf_lang` overloads pass its result to `fill`, or return an empty string when
 * there is no text. `fill` goes through the template once from left to right and never rescans an
 * inserted argument, so braces inside arguments stay literal.
 */
#include "core/base/i18n.hpp"

#include <algorithm>

namespace quorsel::core::base::i18n {
namespace {
#include "core/i18n_table.inc"

constexpr size_t kMinKey = 3;
constexpr size_t kMaxKey = 33;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The argument index a digit run names; runs too long for size_t name no argument.
size_t index_of(std::string_view digits) {
  size_t v = 0;
  for (char c : digits) {
    const size_t d = static_cast<size_t>(c - '0');
    // Tests before multiplying, so `v` cannot wrap round to a small, valid index. SIZE_MAX is
    // never below `args.size()`, so `fill` keeps such a placeholder as written.
    if (v > (SIZE_MAX - d) / 10) return SIZE_MAX;
    v = v * 10 + d;
  }
  return v;
}
}  // namespace

std::string_view t_lang(bool en, std::string_view key) {
  if (key.size() < kMinKey || key.size() > kMaxKey) return {};
  // Rows are grouped by key length: one length's start is the previous length's end. The binary
  // search needs each group sorted by key, and the size check above keeps both indexes within the
  // supported lengths.
  const Row* first = kRows + kLengthStart[key.size()];
  const Row* last = kRows + kLengthStart[key.size() + 1];
  const Row* it = std::lower_bound(first, last, key, [](const Row& r, std::string_view k) { return r.key < k; });
  if (it == last || it->key != key) return {};
  return en ? it->en : it->zh;
}

std::string fill(std::string_view templ, const std::vector<std::string_view>& args) {
  std::string out;
  out.reserve(templ.size());
  size_t counter = 0;
  size_t i = 0;
  while (i < templ.size()) {
    const size_t open = templ.find('{', i);
    if (open == std::string_view::npos) {
      out.append(templ.substr(i));
      break;
    }
    out.append(templ.substr(i, open - i));
    const size_t close = templ.find('}', open + 1);
    if (close == std::string_view::npos) {
      out.append(templ.substr(open));
      break;
    }
    const std::string_view inner = templ.substr(open + 1, close - open - 1);
    size_t wanted = SIZE_MAX;
    bool is_placeholder = false;
    if (inner.empty()) {
      is_placeholder = true;
      // Numbered placeholders do not move the counter: "{}{0}{}" with "a" and "b" gives "aab".
      wanted = counter++;
    } else {
      std::string_view digits = inner;
      if (digits.front() == '+') digits.remove_prefix(1);
      if (all_digits(digits)) {
        is_placeholder = true;
        wanted = index_of(digits);
      }
    }
    if (is_placeholder && wanted < args.size()) {
      out.append(args[wanted]);
      i = close + 1;
    } else {
      // Not a placeholder, or its argument is missing: keep the "{" and go on after it.
      out.push_back('{');
      // Resuming right after the brace, not after `close`, still finds a placeholder further in:
      // "{a{}" with "x" gives "{ax".
      i = open + 1;
    }
  }
  return out;
}

std::string tf_lang(bool en, std::string_view key, const std::vector<std::string>& args) {
  const std::string_view templ = t_lang(en, key);
  if (templ.empty()) return {};
  return fill(templ, std::vector<std::string_view>(args.begin(), args.end()));
}

std::string tf_lang(bool en, std::string_view key, std::initializer_list<std::string_view> args) {
  const std::string_view templ = t_lang(en, key);
  if (templ.empty()) return {};
  return fill(templ, std::vector<std::string_view>(args));
}

const Row* rows_begin() { return kRows; }
const Row* rows_end() { return kRows + kRowCount; }

}  // namespace quorsel::core::base::i18n
