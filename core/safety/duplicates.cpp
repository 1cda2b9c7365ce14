// Where copies of duplicate files may go, and the Git work-tree answers.

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "core/base/path.hpp"
#include "core/safety/fold.hpp"
#include "core/safety/safety.hpp"
#include "types/text.hpp"

namespace quorsel::core::safety {

namespace {

// Answers are never dropped, so a ".git" created or removed later goes unnoticed until the process
// restarts.
struct GitCache {
  std::mutex lock;
  std::unordered_map<std::string, bool> answers;  // keyed by the normalised path
};

GitCache& git_cache() {
  static GitCache& GIT_CACHE = *new GitCache;
  return GIT_CACHE;
}

}  // namespace

// Kept in lower case because duplicate_candidate_allowed lowers a file's extension before
// searching here.
const std::vector<std::string_view>& protected_extensions() {
  static const std::vector<std::string_view>& EXTENSIONS = *new std::vector<std::string_view>{
      "doc",  "docx", "pdf", "ppt",  "pptx",  "xls",  "xlsx", "txt", "md",   "ts",    "tsx",    "js",
      "jsx",  "mjs",  "py",  "go",   "rs",    "java", "c",    "cc",  "cpp",  "h",     "hpp",    "sql",
      "json", "yaml", "yml", "toml", "ipynb", "sh",   "vue",  "css", "scss", "db",    "sqlite", "sqlite3",
      "zip",  "rar",  "7z",  "tar",  "gz",    "tgz",  "ttf",  "otf", "woff", "woff2",
  };
  return EXTENSIONS;
}

RepeatCacheHomes repeat_cache_homes() { return repeat_cache_homes(protected_homes()); }

RepeatCacheHomes repeat_cache_homes(const std::vector<std::string>& homes) {
  RepeatCacheHomes out;
  for (const auto& home : homes) {
    if (!home_admits(home)) continue;
    out.dirs.push_back(base::path::join(home, "Library/Caches"));
    out.dirs.push_back(base::path::join(home, ".cache"));
  }
  return out;
}

bool is_repeat_cache_dir(std::string_view p) { return is_repeat_cache_dir(p, repeat_cache_homes()); }

// Besides the homes' cache folders and "/Library/Caches", this accepts the cache folder of a
// sandbox container at any depth and under any home.
bool is_repeat_cache_dir(std::string_view p, const RepeatCacheHomes& homes) {
  for (const auto& dir : homes.dirs) {
    if (base::path::starts_with(p, dir)) return true;
  }
  if (base::path::starts_with(p, "/Library/Caches")) return true;
  std::vector<std::string_view> comps;
  if (base::path::is_absolute(p)) comps.push_back("/");
  for (std::string_view c : base::path::components(p)) {
    if (text::is_valid_utf8(c)) comps.push_back(c);
  }
  // Six components in a row must fit. The one at k + 2 is the container's own name and is not
  // compared. Written as k + 6 because size() - 6 would wrap around for a short path.
  for (size_t k = 0; k + 6 <= comps.size(); ++k) {
    if (comps[k] == "Library" && comps[k + 1] == "Containers" && comps[k + 3] == "Data" && comps[k + 4] == "Library" &&
        comps[k + 5] == "Caches") {
      return true;
    }
  }
  return false;
}

bool duplicate_candidate_allowed(std::string_view p) { return duplicate_candidate_allowed(p, repeat_cache_homes()); }

// Both conditions must hold: the file lies in a cache folder, and its extension is not protected.
// "A.PDF" is lowered to "pdf" and refused; a file without an extension is allowed.
bool duplicate_candidate_allowed(std::string_view p, const RepeatCacheHomes& homes) {
  if (!is_repeat_cache_dir(p, homes)) return false;
  const auto ext = base::path::extension(p);
  if (!ext) return true;
  const std::string lower = fold::ascii_lower(base::path::text(*ext));
  const auto& protected_list = protected_extensions();
  return std::find(protected_list.begin(), protected_list.end(), lower) == protected_list.end();
}

// Starts at the parent, so a ".git" inside `p` itself does not count. The root and the homes end
// the walk before they are searched, so a home kept under Git does not turn everything in it into
// a project.
bool is_inside_git_project(std::string_view p, const std::vector<std::string>& homes) {
  std::optional<std::string> folder = base::path::parent(p);
  while (folder && !folder->empty()) {
    if (base::path::is_absolute(*folder) && base::path::components(*folder).empty()) return false;
    for (const auto& home : homes) {
      if (base::path::same(*folder, home)) return false;
    }
    struct stat st {};
    // Any kind of entry will do: in linked work trees and submodules ".git" is a file.
    if (::stat(base::path::join(*folder, ".git").c_str(), &st) == 0) return true;
    folder = base::path::parent(*folder);
  }
  return false;
}

// The key holds the path but not `homes`, so callers must pass the same homes throughout. The lock
// is held during the disk lookups, and other callers wait meanwhile.
bool is_inside_git_project_cached(std::string_view p, const std::vector<std::string>& homes) {
  auto& cache = git_cache();
  std::string key = base::path::normalize(p);
  std::lock_guard guard(cache.lock);
  if (const auto it = cache.answers.find(key); it != cache.answers.end()) return it->second;
  const bool answer = is_inside_git_project(p, homes);
  cache.answers.emplace(std::move(key), answer);
  return answer;
}

}  // namespace quorsel::core::safety
