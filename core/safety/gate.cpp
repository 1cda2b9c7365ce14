// The safety gate: one fixed sequence of checks that every removal passes.
// The first check that decides ends the evaluation.

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/path.hpp"
#include "core/safety/container_tools.hpp"
#include "core/safety/fold.hpp"
#include "core/safety/provenance.hpp"
#include "core/safety/safety.hpp"
#include "types/text.hpp"

namespace quorsel::core::safety {
namespace {

constexpr std::string_view kTimeMachinePrefix = "com.apple.TimeMachine.";
constexpr std::string_view kDockerPrefix = "docker:";
constexpr std::string_view kOrbstackPrefix = "orbstack:";
constexpr std::string_view kMonorepoCategory = "Monorepo依赖";
constexpr std::string_view kDuplicateCategory = "重复文件";


std::string admission_reason(std::string_view text) {
  return fmt::format("路径未通过来源准入：不在任何已声明扫描根下，拒绝删除: {}", text);
}

bool allowed_pseudo_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

bool well_formed_name(std::string_view name) {
  return !name.empty() && name.find("..") == std::string_view::npos &&
         std::all_of(name.begin(), name.end(), allowed_pseudo_char);
}

// U+0000..U+001F, U+007F..U+009F (the latter as C2 80..C2 9F in UTF-8).
bool has_control_character(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool has_traversal_piece(std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/' || s[i] == '\\') {
      if (s.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

// The category that a well-formed pseudo path belongs to.
std::string_view pseudo_category(std::string_view p) {
  if (p.starts_with(kDockerPrefix)) return "Docker清理";
  if (p.starts_with(kOrbstackPrefix)) return "OrbStack清理";
  return "APFS快照";
}

bool unresolvable(int error) { return error == ELOOP || error == ENAMETOOLONG; }

// The homes a verdict protects, with what follows from them: read once for a
// whole request (a GateContext), or for one verdict alone, the places and
// the duplicate caches then only when that verdict needs them.
class Homes {
 public:
  explicit Homes(const GateContext& shared) : shared_(&shared) {}
  explicit Homes(std::vector<std::string> own) { own_.homes = std::move(own); }
  const std::vector<std::string>& list() const { return shared_ ? shared_->homes : own_.homes; }
  const std::vector<std::string>& places() const {
    if (shared_) return shared_->places;
    if (!places_read_) own_.places = protected_places(own_.homes);
    places_read_ = true;
    return own_.places;
  }
  const RepeatCacheHomes& repeat() const {
    if (shared_) return shared_->repeat;
    if (!repeat_read_) own_.repeat = repeat_cache_homes(own_.homes);
    repeat_read_ = true;
    return own_.repeat;
  }

 private:
  const GateContext* shared_ = nullptr;
  mutable GateContext own_;
  mutable bool places_read_ = false;
  mutable bool repeat_read_ = false;
};

std::vector<std::filesystem::path> as_fs_paths(const std::vector<std::string>& homes) {
  return {homes.begin(), homes.end()};
}

// Steps 7 to 16 for one form of the path. `p` is the path, `text` its lossy
// text; reasons name `shown`, the path as the user knows it. `resolved`: `p`
// is the form with every link resolved.
std::optional<SafetyVerdict> refusal_checks(const std::string& p, std::string_view shown, std::string_view category,
                                            const Homes& known, bool maybe_folder, bool resolved) {
  const std::vector<std::string>& homes = known.list();
  const std::string text = base::path::text(p);
  // 7. Critical system path, and our own data (the journal that recovery
  // needs lives there).
  if (is_critical_system_path(text) || is_own_data_path(p)) {
    return SafetyVerdict::blocked(fmt::format("拒绝删除系统关键目录: {}", shown));
  }
  // The Trash's own folders and its records, wherever the Trash lies.
  if (auto verdict = check_trash_folders(p, shown, resolved)) return verdict;
  // 8. Container red line.
  const auto fs_homes = as_fs_paths(homes);
  if (container_tools::redline_hit(text, fs_homes)) {
    return SafetyVerdict::blocked(fmt::format(
        "容器数据目录（Docker/OrbStack 镜像与卷），App 仍在使用，禁止直接删除，请通过官方命令清理: {}", shown));
  }
  // 9. The root folder.
  if (base::path::is_absolute(p) && base::path::components(p).empty()) return SafetyVerdict::blocked("拒绝删除根目录");
  // 10. Homes and their protected folders.
  if (auto verdict = check_home_paths(p, shown, homes)) return verdict;
  // 11. Version-control metadata.
  for (auto c : base::path::components(p)) {
    if (c == ".git" || c == ".hg" || c == ".svn" || c == ".bzr") {
      return SafetyVerdict::blocked(fmt::format("仓库元数据目录（.git/.hg/.svn/.bzr），拒绝删除: {}", shown));
    }
  }
  const bool monorepo_node_modules = category == kMonorepoCategory && canonical_has_component(p);
  // 12. Inside a package-manager tree.
  if (is_manifest_managed_path(p) && !monorepo_node_modules) {
    return SafetyVerdict::blocked(fmt::format("清单管理目录（site-packages/.venv/node_modules 等），拒绝删除: {}", shown));
  }
  // 13. Above a package-manager tree, and the duplicate-file rules.
  const bool admitted = !maybe_folder || !contains_manifest_managed_descendant(p) || is_reclaimable_cache_root(p) ||
                        is_app_support_data_root(p) || app_bundle_target_with_homes(p, homes);
  if (!admitted) {
    if (!monorepo_node_modules) {
      return SafetyVerdict::blocked(
          fmt::format("目录内部含清单管理结构（venv/site-packages 等），拒绝删除祖先目录: {}", shown));
    }
  } else if (category == kDuplicateCategory) {
    if (is_inside_git_project_cached(p, homes)) {
      return SafetyVerdict::blocked(fmt::format("git 项目工作区文件，重复文件类目拒绝删除: {}", shown));
    }
    const RepeatCacheHomes& repeat = known.repeat();
    if (!duplicate_candidate_allowed(p, repeat)) {
      if (is_repeat_cache_dir(p, repeat)) {
        const std::string ext = fold::ascii_lower(base::path::extension(p).value_or(""));
        const auto& protected_ext = protected_extensions();
        if (!ext.empty() && std::find(protected_ext.begin(), protected_ext.end(), ext) != protected_ext.end()) {
          return SafetyVerdict::blocked(fmt::format("用户数据文件（*.{}），重复文件类目拒绝删除: {}", ext, shown));
        }
        return SafetyVerdict::blocked(fmt::format("重复文件类目拒绝删除（目录白名单/扩展名保护）: {}", shown));
      }
      return SafetyVerdict::blocked(fmt::format("非缓存目录（Library/Caches 等），重复文件类目拒绝删除: {}", shown));
    }
  }
  // 14. Security agents.
  if (is_endpoint_security_cache_path(text)) {
    return SafetyVerdict::blocked(fmt::format("EDR 安全代理缓存路径，删除会触发篡改告警: {}", shown));
  }
  // 15. Sensitive names, except preference files of a home.
  const auto name_opt = base::path::file_name(p);
  const std::string name = (name_opt && text::is_valid_utf8(*name_opt)) ? *name_opt : std::string();
  bool preference_file = false;
  if (name.size() >= 6 && name.ends_with(".plist")) {
    const std::string key = provenance::path_key_string(p);
    for (const auto& home : homes) {
      if (key.starts_with(provenance::path_key_string(home) + "/Library/Preferences/")) preference_file = true;
    }
  }
  if (!preference_file) {
    if (auto hit = sensitive_name_hit(text, name)) {
      return SafetyVerdict::skipped(fmt::format("路径包含敏感文件名 ({}): {}", *hit, shown));
    }
  }
  // 16. A running application.
  if (text.ends_with(".app")) {
    bool in_applications = text.starts_with("/Applications/");
    for (const auto& home : homes) in_applications = in_applications || text.starts_with(home + "/Applications/");
    if (in_applications && !name.empty()) {
      std::string app = name;
      while (app.ends_with(".app")) app.resize(app.size() - 4);
      if (is_app_running(app)) return SafetyVerdict::skipped(fmt::format("应用 {} 正在运行，请先退出后再删除", app));
    }
  }
  return std::nullopt;
}

// A protected place strictly below `p`: removing `p` would take it along.
// Only a folder can hold anything. `resolved` as for refusal_checks.
std::optional<SafetyVerdict> protected_place_below(const std::string& p, std::string_view shown, const Homes& known,
                                                   bool resolved) {
  const std::vector<std::string>& homes = known.list();
  const auto reason = [&] { return SafetyVerdict::blocked(fmt::format("目录内含受保护的位置，拒绝删除: {}", shown)); };
  if (holds_trash(p, resolved)) return SafetyVerdict::blocked(fmt::format("目录内含废纸篓，拒绝删除: {}", shown));
  for (const auto& place : known.places()) {
    if (base::path::strictly_under(place, p)) return reason();
  }
  const auto fs_homes = as_fs_paths(homes);
  for (const auto& tool : container_tools::CONTAINER_TOOLS) {
    bool below = false;
    for (const auto& home : homes) {
      for (const auto& root : tool.roots) below = below || base::path::strictly_under(base::path::join(home, root.rel), p);
    }
    if (below && container_tools::tool_installed(tool, fs_homes)) return reason();
  }
  return std::nullopt;
}

}  // namespace

Resolution resolve(std::string_view given) {
  int error = 0;
  if (auto canonical = base::path::canonical(given, &error)) return {std::move(canonical), false};
  if (unresolvable(error)) return {std::nullopt, true};
  // A relative path is resolved only as a whole: its ancestors are those of
  // whatever folder we happen to run in.
  if (!base::path::is_absolute(given)) return {};
  const auto comps = base::path::components(given);
  std::string ancestor = "/";
  std::vector<std::string> prefixes{ancestor};
  for (auto c : comps) prefixes.push_back(ancestor = base::path::join(ancestor, c));
  // The longest ancestor with a canonical form; the part after it is missing
  // or cannot be read, unless it is a link that leads nowhere.
  for (size_t n = comps.size(); n-- > 0;) {
    auto canonical = base::path::canonical(prefixes[n], &error);
    if (!canonical) {
      if (unresolvable(error)) return {std::nullopt, true};
      continue;
    }
    struct stat st {};
    const std::string next = base::path::join(*canonical, comps[n]);
    if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {std::nullopt, true};
    std::string resolved = next;
    for (size_t k = n + 1; k < comps.size(); ++k) resolved = base::path::join(resolved, comps[k]);
    return {std::move(resolved), false, true};
  }
  return {};
}

bool is_well_formed_pseudo_path(std::string_view t) {
  if (t.starts_with(kTimeMachinePrefix)) {
    const std::string_view rest = t.substr(kTimeMachinePrefix.size());
    const size_t sep = rest.find(" | ");
    if (sep == std::string_view::npos) return false;
    return well_formed_name(rest.substr(0, sep)) && well_formed_name(rest.substr(sep + 3));
  }
  if (t.starts_with(kDockerPrefix) && t.size() > kDockerPrefix.size()) {
    return well_formed_name(t.substr(kDockerPrefix.size()));
  }
  if (t.starts_with(kOrbstackPrefix) && t.size() > kOrbstackPrefix.size()) {
    return well_formed_name(t.substr(kOrbstackPrefix.size()));
  }
  return false;
}

namespace {

SafetyVerdict judge(std::string_view given, std::string_view category, const GateContext* context) {
  // 1. Empty.
  if (given.empty()) return SafetyVerdict::blocked("路径为空");
  // Bytes that are not UTF-8 cannot be judged by their text.
  if (!text::is_valid_utf8(given)) return SafetyVerdict::blocked("路径包含无效的 UTF-8 字节");
  // 2. Control characters.
  if (has_control_character(given)) return SafetyVerdict::blocked("路径包含控制字符");
  // 3. Traversal.
  if (has_traversal_piece(given)) return SafetyVerdict::blocked("路径包含目录遍历 (..)");
  // 4. Pseudo paths.
  bool pseudo = false;
  if (given.starts_with(kTimeMachinePrefix) || given.starts_with(kDockerPrefix) ||
      given.starts_with(kOrbstackPrefix)) {
    if (!is_well_formed_pseudo_path(given)) {
      return SafetyVerdict::blocked("伪路径标记格式非法（含路径分隔符或目录遍历）");
    }
    // Admission is skipped only for an item of the pseudo path's own
    // category; every other step judges it like any path (it may name an
    // entry in our working folder).
    pseudo = pseudo_category(given) == category;
  }
  // A relative path is never looked up against our working folder.
  if (!pseudo && !base::path::is_absolute(given)) return SafetyVerdict::blocked(admission_reason(given));
  const Homes known = context ? Homes(*context) : Homes(protected_homes());
  const std::vector<std::string>& homes = known.list();
  // A path is judged (and acted on) in its normalised form: "/a/b/" as "/a/b".
  const std::string p = base::path::normalize(given);

  // 5. A symbolic link: its target must resolve and must not be a system folder.
  struct stat st {};
  const bool exists = ::lstat(p.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    const auto target = base::path::canonical(p);
    if (!target) return SafetyVerdict::blocked(fmt::format("符号链接目标无法解析: {}", p));
    const std::string target_text = base::path::text(*target);
    if (is_critical_system_path(target_text)) {
      return SafetyVerdict::blocked(fmt::format("符号链接指向系统保护目录: {} -> {}", p, target_text));
    }
  }
  // 6. Resolve. A path whose end does not exist yet is resolved through its
  // longest existing ancestor, so a link above it is judged where it leads.
  // A link that loops, overflows or leads nowhere is refused.
  const Resolution resolved = resolve(p);
  if (resolved.unresolvable) return SafetyVerdict::blocked(fmt::format("符号链接目标无法解析: {}", p));
  const std::string r = resolved.path.value_or(p);
  // Reasons name the resolved path only when the whole path resolved; a path
  // whose end is missing is named as the caller gave it, so a link above it
  // never puts another path into the user's reason.
  const std::string shown = base::path::text(resolved.partial ? p : r);
  // Whether each form may be a folder (only a folder holds anything); the
  // metadata already read answers for the common case of a plain entry.
  const auto maybe_folder = [&](const std::string& form) {
    if (form == p && exists && !S_ISLNK(st.st_mode)) return S_ISDIR(st.st_mode);
    struct stat fst {};
    return ::lstat(form.c_str(), &fst) == 0 && S_ISDIR(fst.st_mode);
  };
  const bool r_folder = maybe_folder(r);
  const bool p_folder = r == p ? r_folder : maybe_folder(p);

  // 7-16 on the resolved path, then on the path's own location when that
  // differs: a link is refused for where it stands as well as where it points.
  const bool r_resolved = resolved.path.has_value();
  if (auto verdict = refusal_checks(r, shown, category, known, r_folder, r_resolved)) return *verdict;
  if (r != p) {
    if (auto verdict = refusal_checks(p, base::path::text(p), category, known, p_folder, false)) return *verdict;
  }

  // 17. Admission, on the resolved path.
  const auto vetted = [&] {
    return resolved.path ? provenance::is_vetted_canonical(r) : provenance::is_vetted(r);
  };
  if (!pseudo && !admitted_by_homes(r, category, homes) && !vetted()) {
    return SafetyVerdict::blocked(admission_reason(shown));
  }
  // Last: nothing protected may lie below what is removed.
  if (r_folder) {
    if (auto verdict = protected_place_below(r, shown, known, r_resolved)) return *verdict;
  }
  if (r != p && p_folder) {
    if (auto verdict = protected_place_below(p, base::path::text(p), known, false)) return *verdict;
  }
  return SafetyVerdict::pass();
}

}  // namespace

SafetyVerdict check_path_safety_with_category(std::string_view given, std::string_view category) {
  return judge(given, category, nullptr);
}

GateContext gate_context() {
  GateContext context;
  context.homes = protected_homes();
  context.places = protected_places(context.homes);
  context.repeat = repeat_cache_homes(context.homes);
  return context;
}

SafetyVerdict check_path_safety_with_category(std::string_view given, std::string_view category,
                                              const GateContext& context) {
  return judge(given, category, &context);
}

SafetyVerdict gate_decision(std::string_view path, std::string_view category) {
  const std::string p(path);
  const std::string c(category);
  return check_path_safety_with_category(p, c);
}

}  // namespace quorsel::core::safety
