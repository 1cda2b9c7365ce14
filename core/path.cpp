/*
 * Takes paths apart and compares them as plain bytes; only canonical asks the file system.
 * components cuts a path into its named parts, and the comparisons and lookups work on that list,
 * so repeated slashes, a trailing slash and "." parts make no difference to them. A ".." is kept
 * as an ordinary part, not resolved. The list does not tell whether the path was absolute, so
 * callers test that separately.
 */
#include "core/path.hpp"

#include "types/text.hpp"

namespace quorsel::core::path {

// The views point into the caller's buffer, which must outlive the result. "/a//./b/" gives "a"
// and "b"; "" and "/" both give an empty list.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    if (j > i) {
      std::string_view c = p.substr(i, j - i);
      if (c != ".") out.push_back(c);
    }
    i = j;
  }
  return out;
}

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

namespace {
std::string assemble(bool absolute, const std::vector<std::string_view>& comps, size_t count) {
  std::string out;
  if (absolute) out.push_back('/');
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) out.push_back('/');
    out.append(comps[k]);
  }
  // A relative path with no parts left, such as "./", becomes "." and not an empty string.
  if (!absolute && out.empty()) out = ".";
  return out;
}
}  // namespace

std::string normalize(std::string_view p) {
  if (p.empty()) return {};
  const auto comps = components(p);
  return assemble(is_absolute(p), comps, comps.size());
}

bool same(std::string_view a, std::string_view b) {
  return is_absolute(a) == is_absolute(b) && components(a) == components(b);
}

bool starts_with(std::string_view p, std::string_view prefix) {
  if (is_absolute(p) != is_absolute(prefix)) return false;
  const auto a = components(p);
  const auto b = components(prefix);
  if (b.size() > a.size()) return false;
  // Whole parts are compared, so "/ab" does not start with "/a" although its bytes do.
  for (size_t k = 0; k < b.size(); ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

bool strictly_under(std::string_view p, std::string_view prefix) {
  return starts_with(p, prefix) && components(p).size() > components(prefix).size();
}

std::optional<std::string> file_name(std::string_view p) {
  const auto comps = components(p);
  if (comps.empty() || comps.back() == "..") return std::nullopt;
  return std::string(comps.back());
}

std::optional<std::string> file_stem(std::string_view p) {
  auto name = file_name(p);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  // A leading dot belongs to the name: ".bashrc" is all stem, while "a.tar.gz" has the stem
  // "a.tar".
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::optional<std::string> extension(std::string_view p) {
  auto name = file_name(p);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::string> parent(std::string_view p) {
  const auto comps = components(p);
  if (comps.empty()) return std::nullopt;
  // "a" has the parent "", while "/a" has "/".
  if (comps.size() == 1 && !is_absolute(p)) return std::string();
  return assemble(is_absolute(p), comps, comps.size() - 1);
}

std::string join(std::string_view base, std::string_view rel) {
  // The empty-base test also keeps back() below from being called on an empty string.
  if (is_absolute(rel) || base.empty()) return std::string(rel);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

std::string text(std::string_view p) { return quorsel::text::lossy_utf8(p); }
std::string text_of(const std::filesystem::path& p) { return quorsel::text::lossy_utf8(p.native()); }

std::optional<std::string> canonical(std::string_view p) {
  if (p.empty()) return std::nullopt;
  std::error_code ec;
  auto resolved = std::filesystem::canonical(std::filesystem::path(std::string(p)), ec);
  if (ec || resolved.empty()) return std::nullopt;
  return resolved.native();
}

}  // namespace quorsel::core::path
