/*
 * Reports what fills one folder under the user's home as rows that can be viewed but not deleted.
 * A request path is first checked as text, then resolved, and the resolved path is held against
 * the home a second time before the finder sees it. Both containment checks compare the same
 * component keys, so separators and "." do not matter, and the scan runs on the resolved path, not
 * on the text that was passed in.
 */
#include "shell/commands/analysis.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/base/home.hpp"
#include "core/base/path.hpp"
#include "core/base/unicode.hpp"
#include "core/finders/large_files.hpp"
#include "core/platform/platform.hpp"
#include "types/text.hpp"

namespace quorsel::shell::commands {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if constexpr (!core::platform::kNamesFoldCase) return a == b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> analysis_path_key(std::string_view path) {
  std::vector<std::string> key;
  for (const auto c : core::base::path::components(path)) key.push_back(text::lossy_utf8(c));
  return key;
}

bool analysis_path_under(std::string_view path, std::string_view root) {
  const auto p = analysis_path_key(path);
  const auto r = analysis_path_key(root);
  // An empty root key would let the loop pass without comparing anything and admit every path; the
  // size test keeps p[i] in range. With root /home/u, /home/u/x passes, while /home/u2 fails
  // because "u2" is compared as a whole name.
  if (r.empty() || p.size() < r.size()) return false;
  for (size_t i = 0; i < r.size(); ++i) {
    if (!same_name(p[i], r[i])) return false;
  }
  return true;
}

std::optional<std::string> analysis_home() {
  const char* env = std::getenv("HOME");
  if (env != nullptr && core::base::path::is_absolute(env)) return std::string(env);
  return core::base::home::account_home();
}

Result<std::string> validated_analysis_dir(std::string_view path) {
  if (core::base::unicode::trim_white_space(path).empty()) return Err{"路径为空"};
  if (!core::base::path::is_absolute(path)) return Err{"路径必须是绝对路径"};
  for (const auto c : core::base::path::components(path)) {
    // Must come before the containment test, which works on text only: /home/u/../v has the
    // components of /home/u as its prefix and would pass.
    if (c == "..") return Err{"路径不允许包含 .."};
  }
  const auto home = analysis_home();
  if (!home) return Err{"无法取得主目录"};
  if (!analysis_path_under(path, *home)) return Err{"仅可分析主目录内的路径"};
  int err = 0;
  auto resolved = core::base::path::canonical(path, &err);
  if (!resolved) return Err{fmt::format("目录不可访问：{}", std::strerror(err))};
  // The first containment test saw only the spelling; a symbolic link below the home can resolve
  // elsewhere, so the test is repeated on the real path.
  if (!analysis_path_under(*resolved, *home) || !is_dir(*resolved)) return Err{"路径指向主目录之外或不是目录"};
  return std::move(*resolved);
}

Result<std::vector<domain::ScanItem>> analyze_directory(const std::string& path) {
  auto folder = validated_analysis_dir(path);
  if (!folder) return Err{folder.error()};
  auto items = core::finders::large_files::scan_directory(*folder).items;
  for (auto& item : items) {
    item.deletable = false;
    item.undeletable_reason = std::string(kAnalysisOnlyReason);
  }
  // Nothing is sorted here: cutting the tail keeps the largest entries only because the finder's
  // list is already in that order.
  if (items.size() > kAnalysisMaxItems) items.resize(kAnalysisMaxItems);
  return items;
}

}  // namespace quorsel::shell::commands
