// The Trash's own folders: never removed, wherever they lie, so that no
// choice can take a Trash's records from its entries.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/path.hpp"
#include "core/platform/trash.hpp"
#include "core/safety/safety.hpp"

namespace quorsel::core::safety {
namespace {

bool same_ascii_name(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A Trash of a volume's top by its name: ".Trash" (shared, and the home
// Trash of the other layout) or ".Trash-<uid>".
bool trash_name(std::string_view name) {
  if (same_ascii_name(name, ".Trash")) return true;
  return name.size() > 7 && same_ascii_name(name.substr(0, 7), ".Trash-") && all_digits(name.substr(7));
}

// The home Trash's components, as configured and as resolved.
std::vector<std::vector<std::string_view>> home_trash_forms(std::vector<std::string>& store) {
  store.clear();
  const std::string trash = platform::trash::home_trash_dir();
  if (trash.empty()) return {};
  store.push_back(base::path::normalize(trash));
  if (auto resolved = base::path::canonical(trash); resolved && !base::path::same(*resolved, store[0])) {
    store.push_back(std::move(*resolved));
  }
  std::vector<std::vector<std::string_view>> forms;
  for (const auto& s : store) forms.push_back(base::path::components(s));
  return forms;
}

// True when the first `n` components of `comps` name a Trash folder.
bool trash_at(const std::vector<std::string_view>& comps, size_t n,
              const std::vector<std::vector<std::string_view>>& home_forms) {
  const std::string_view name = comps[n - 1];
  if (trash_name(name)) return true;
  if (n >= 2 && same_ascii_name(comps[n - 2], ".Trash") && all_digits(name)) return true;  // .Trash/<uid>
  return std::any_of(home_forms.begin(), home_forms.end(), [&](const auto& form) {
    return form.size() == n && std::equal(form.begin(), form.end(), comps.begin());
  });
}

}  // namespace

std::optional<SafetyVerdict> check_trash_folders(std::string_view p, std::string_view shown) {
  if (!base::path::is_absolute(p)) return std::nullopt;
  const auto comps = base::path::components(p);
  std::vector<std::string> store;
  const auto home_forms = home_trash_forms(store);
  // The innermost Trash on the path (an entry in one Trash may be a Trash).
  size_t trash = 0;
  for (size_t n = 1; n <= comps.size(); ++n) {
    if (trash_at(comps, n, home_forms)) trash = n;
  }
  if (trash == 0) return std::nullopt;
  const auto folder = [&] {
    return SafetyVerdict::blocked(fmt::format("废纸篓自身的目录（废纸篓及其 info、files、expunged），拒绝删除: {}", shown));
  };
  if (trash == comps.size()) return folder();
  const std::string_view part = comps[trash];
  const bool own_folder =
      same_ascii_name(part, "info") || same_ascii_name(part, "files") || same_ascii_name(part, "expunged");
  if (trash + 1 == comps.size() && own_folder) return folder();
  if (same_ascii_name(part, "info")) {
    return SafetyVerdict::blocked(fmt::format("废纸篓的删除记录（info 中的记录），拒绝删除: {}", shown));
  }
  return std::nullopt;
}

bool holds_trash(std::string_view folder) {
  if (!base::path::is_absolute(folder)) return false;
  std::vector<std::string> store;
  const auto home_forms = home_trash_forms(store);
  const auto comps = base::path::components(folder);
  for (const auto& form : home_forms) {
    if (form.size() > comps.size() && std::equal(comps.begin(), comps.end(), form.begin())) return true;
  }
  struct stat st {};
  for (const std::string& name : {std::string(".Trash"), ".Trash-" + std::to_string(::getuid())}) {
    if (::lstat(base::path::join(folder, name).c_str(), &st) == 0) return true;
  }
  return false;
}

}  // namespace quorsel::core::safety
