/*
 * Handles paths as byte strings cut into components, so that repeated slashes, a trailing slash
 * and "." make no difference to comparisons. `components` collects the pieces for the calls that
 * rebuild or compare whole paths, while `ComponentCursor` steps through two paths side by side for
 * the prefix tests. `file_name` searches from the end, and the stem and extension are cut from its
 * answer. These work on the text alone; `canonical` asks the kernel.
 */
#include "core/base/path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "types/text.hpp"

namespace quorsel::core::base::path {

// The views point into `p`, which must outlive the result.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  // One allocation: there are at most as many components as separators + 1.
  out.reserve(static_cast<size_t>(std::count(p.begin(), p.end(), '/')) + 1);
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
// Joins the first `count` components; `parent` passes one less than it has. With none left the
// answer is "/" or ".", so an absolute path does not turn into an empty one.
std::string assemble(bool absolute, const std::vector<std::string_view>& comps, size_t count) {
  std::string out;
  if (absolute) out.push_back('/');
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) out.push_back('/');
    out.append(comps[k]);
  }
  if (!absolute && out.empty()) out = ".";
  return out;
}
}  // namespace

std::string normalize(std::string_view p) {
  // `assemble` would answer "." here, so an empty path is returned before it is reached.
  if (p.empty()) return {};
  const auto comps = components(p);
  return assemble(is_absolute(p), comps, comps.size());
}

bool same(std::string_view a, std::string_view b) {
  return is_absolute(a) == is_absolute(b) && components(a) == components(b);
}

namespace {
// Walks the components of a path (skipping empty and "." ones) without allocating.
class ComponentCursor {
 public:
  explicit ComponentCursor(std::string_view p) : p_(p) { advance(); }
  // A component that was found is not empty and so has a non-null pointer; the default view set at
  // the end of the path has a null one.
  bool done() const { return current_.data() == nullptr; }
  std::string_view current() const { return current_; }
  void next() { advance(); }

 private:
  void advance() {
    for (;;) {
      while (i_ < p_.size() && p_[i_] == '/') ++i_;
      if (i_ >= p_.size()) {
        current_ = {};
        return;
      }
      size_t j = i_;
      while (j < p_.size() && p_[j] != '/') ++j;
      current_ = p_.substr(i_, j - i_);
      i_ = j;
      if (current_ != ".") return;
    }
  }
  std::string_view p_;
  size_t i_ = 0;
  std::string_view current_;
};

// Compares the leading components; answers -1 when `prefix` is not a leading
// part of `p`, else the number of components `p` has beyond it (capped at 1).
int beyond_prefix(std::string_view p, std::string_view prefix) {
  // The cursors skip the leading slash, so "/a" and "a" would look alike without this test.
  if (is_absolute(p) != is_absolute(prefix)) return -1;
  ComponentCursor a(p), b(prefix);
  for (; !b.done(); a.next(), b.next()) {
    if (a.done() || a.current() != b.current()) return -1;
  }
  // For "/a/b//c" and "/a/b/" both cursors pass a and b, then c is left over and the answer is 1.
  return a.done() ? 0 : 1;
}
}  // namespace

bool starts_with(std::string_view p, std::string_view prefix) { return beyond_prefix(p, prefix) >= 0; }

bool strictly_under(std::string_view p, std::string_view prefix) { return beyond_prefix(p, prefix) > 0; }

bool for_each_component_below(std::string_view p, std::string_view prefix,
                              const std::function<bool(std::string_view)>& fn) {
  if (is_absolute(p) != is_absolute(prefix)) return false;
  // Repeats the walk of `beyond_prefix` because cursor `a` must be left standing on the first
  // component below the prefix.
  ComponentCursor a(p), b(prefix);
  for (; !b.done(); a.next(), b.next()) {
    if (a.done() || a.current() != b.current()) return false;
  }
  for (; !a.done() && fn(a.current()); a.next()) {
  }
  // Also true when `p` equals `prefix` and `fn` was not called, or when `fn` stopped the walk.
  return true;
}

std::optional<std::string> file_name(std::string_view p) {
  // The last component, found from the end (empty and "." ones skipped).
  size_t end = p.size();
  for (;;) {
    while (end > 0 && p[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    const size_t slash = p.rfind('/', end - 1);
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view c = p.substr(start, end - start);
    if (c == "..") return std::nullopt;
    if (c != ".") return std::string(c);
    // In "a/b/./" the first round finds "." and sets `end` to 4; the next drops the slash and
    // finds "b".
    end = start;
  }
}

std::optional<std::string> file_stem(std::string_view p) {
  auto name = file_name(p);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::optional<std::string> extension(std::string_view p) {
  auto name = file_name(p);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // A final dot gives an empty extension, not none: "a." answers "".
  return name->substr(dot + 1);
}

std::optional<std::string> parent(std::string_view p) {
  const auto comps = components(p);
  if (comps.empty()) return std::nullopt;
  if (comps.size() == 1 && !is_absolute(p)) return std::string();
  return assemble(is_absolute(p), comps, comps.size() - 1);
}

std::string join(std::string_view base, std::string_view rel) {
  // An empty `base` has no last character for `back` to read, and a slash put after it would make
  // the result absolute.
  if (is_absolute(rel) || base.empty()) return std::string(rel);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

std::string text(std::string_view p) { return quorsel::text::lossy_utf8(p); }
std::string text_of(const std::filesystem::path& p) { return quorsel::text::lossy_utf8(p.native()); }

std::optional<std::string> canonical(std::string_view p, int* error) {
  auto fail = [&](int e) -> std::optional<std::string> {
    if (error != nullptr) *error = e;
    return std::nullopt;
  };
  if (p.empty()) return fail(ENOENT);
  // A NUL byte would cut the name the system sees: no file has such a path.
  if (p.find('\0') != std::string_view::npos) return fail(EINVAL);
  const std::string owned(p);
  // One open and one readlink, whatever the depth: the kernel resolves every
  // link on the way and names what it found.
  const int fd = ::open(owned.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  char buf[PATH_MAX + 1];
  char proc[32];
  // 14 characters of prefix, at most 10 digits and the closing NUL come to 25, within the 32
  // bytes.
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(proc, buf, PATH_MAX);
  ::close(fd);
  // `readlink` adds no closing NUL, so the string is built from the count.
  if (n > 0 && buf[0] == '/') return std::string(buf, static_cast<size_t>(n));
  // No /proc: resolve component by component.
  char resolved[PATH_MAX];
  if (::realpath(owned.c_str(), resolved) == nullptr) return fail(errno);
  return std::string(resolved);
}

}  // namespace quorsel::core::base::path
