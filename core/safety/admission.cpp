// Admission of paths that no scan root vouches for: the places under each
// home where the scanners find removable items. Texts are compared as plain
// text; a path splits into components at "/" only.

#include <algorithm>
#include <array>
#include <string>

#include "core/base/path.hpp"
#include "core/safety/cache_names.hpp"
#include "core/safety/safety.hpp"
#include "types/text.hpp"

namespace quorsel::core::safety {
namespace {

// Each entry is appended to a home whose trailing slashes are gone, so it must begin with "/" and
// not end with one. The static_assert below checks this, and it also catches a size raised without
// a new entry, since the spare slot would be an empty text.
constexpr std::array<std::string_view, 27> kDevCacheRootsBelowHome = {
    "/.cargo/registry",
    "/.npm",
    "/.yarn",
    "/.config/yarn/global",
    "/Library/pnpm/store",
    "/go/pkg/mod",
    "/go/bin",
    "/.gradle/caches",
    "/.gradle/daemon",
    "/.gradle/wrapper/dists",
    "/.m2/repository",
    "/.pub-cache",
    "/.flutter",
    "/.cache/pip",
    "/.local/share/pip",
    "/Library/Caches/pip",
    "/Library/Caches/Homebrew",
    "/Library/Caches/Homebrew/Cask",
    "/.conan/data",
    "/.cache/ccache",
    "/.gem",
    "/.rbenv/versions",
    "/.nuget/packages",
    "/Library/Developer/Xcode/DerivedData",
    "/Library/Developer/Xcode/iOS DeviceSupport",
    "/Library/Developer/Xcode/Archives",
    "/Library/Developer/Xcode/Products",
};
// Complete paths that depend on no home; they are matched with an empty head.
constexpr std::array<std::string_view, 3> kDevCacheRootsAbsolute = {
    "/Library/Developer/CoreSimulator/Caches",
    "/Library/Developer/CoreSimulator/Volumes",
    "/Library/Developer/CoreSimulator/Cryptex",
};
constexpr std::array<std::string_view, 3> kDevCacheRootsBelowHomeLate = {
    "/Library/Logs",
    "/Library/Caches/JetBrains",
    "/Library/Application Support/JetBrains/Toolbox/apps",
};

constexpr std::array<std::string_view, 4> kMessagingApps = {
    "com.tencent.xinWeChat", "com.tencent.qq", "com.tencent.WeWorkMac", "com.tencent.workbuddy.mac"};

// Both slashes matter: the leading one joins the entry to the home, the trailing one keeps "/dev/"
// from matching "/devtools/". Keep the size equal to the number of entries, because a spare empty
// slot would turn the whole home into a project root.
constexpr std::array<std::string_view, 12> kProjectRoots = {
    "/Downloads/", "/Desktop/", "/Documents/",     "/workspace/",     "/projects/",             "/project/",
    "/FrontProject/", "/IdeaProjects/", "/AndroidStudioProjects/", "/StudioProjects/", "/dev/", "/Development/",
};

constexpr std::array<std::string_view, 25> kBuildOutputs = {
    "node_modules", ".next", ".nuxt",   ".svelte-kit", ".output", ".turbo",       ".parcel-cache",
    "target",       "build", "dist",    "out",         "__pycache__", ".pytest_cache", ".mypy_cache",
    ".ruff_cache",  ".tox",  ".venv",   "venv",        ".gradle", ".idea",        ".vs",
    ".angular",     ".nyc_output", "coverage", ".DS_Store",
};

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// K is a direct child of X: component-wise below X with exactly one more component.
bool direct_child(std::string_view k, std::string_view x) {
  // Callers pass X both with and without a trailing "/", so depth is counted in components rather
  // than in slashes.
  return base::path::starts_with(k, x) && base::path::components(k).size() == base::path::components(x).size() + 1;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// `key` is `head + tail` or lies below it, compared without building the joined text.
// `tail` starts with "/" and does not end with one.
bool at_or_below_joined(std::string_view key, std::string_view head, std::string_view tail) {
  if (!key.starts_with(head)) return false;
  const std::string_view rest = key.substr(head.size());
  // With head "/Users/a" and tail "/.npm", the key "/Users/a/.npm/x" leaves "/.npm/x", whose
  // character 5 is "/", so it matches; "/.npmrc" has "r" there and does not. The size test keeps
  // that index in range.
  return rest == tail || (rest.size() > tail.size() && rest.starts_with(tail) && rest[tail.size()] == '/');
}

// `key` starts with `head + tail`, tested without building the joined text.
bool starts_with_joined(std::string_view key, std::string_view head, std::string_view tail) {
  // This is a bare text prefix, so the tail itself has to end with "/" to stop at a folder
  // boundary. The folder alone, written without a trailing slash, therefore does not match.
  return key.size() >= head.size() + tail.size() && key.starts_with(head) && key.substr(head.size()).starts_with(tail);
}

template <size_t N>
constexpr bool all_joinable(const std::array<std::string_view, N>& tails) {
  for (std::string_view t : tails) {
    // A tail ending with "/" would make at_or_below_joined look for a second slash right after it
    // and miss everything inside the folder.
    if (t.size() < 2 || t.front() != '/' || t.back() == '/') return false;
  }
  return true;
}
static_assert(all_joinable(kDevCacheRootsBelowHome) && all_joinable(kDevCacheRootsAbsolute) &&
              all_joinable(kDevCacheRootsBelowHomeLate));

bool under_dev_cache_root(std::string_view k, std::string_view h) {
  // Without the trim, "/Users/a/.npm/" would not equal its root. Here the root folder itself is
  // admitted as well as what lies below it.
  const std::string_view key = trim_trailing_slashes(k);
  for (auto rel : kDevCacheRootsBelowHome) {
    if (at_or_below_joined(key, h, rel)) return true;
  }
  for (auto abs : kDevCacheRootsAbsolute) {
    if (at_or_below_joined(key, "", abs)) return true;
  }
  for (auto rel : kDevCacheRootsBelowHomeLate) {
    if (at_or_below_joined(key, h, rel)) return true;
  }
  return false;
}

// The caller has already established that K lies below the home's "/Library/Containers/", so the
// tests on the inner part may look anywhere in the text.
bool admitted_in_container(std::string_view k, std::string_view h) {
  if (k.ends_with("/Data/Library/Caches") || contains(k, "/Data/Library/Caches/") || contains(k, "/Data/Documents/")) {
    return true;
  }
  constexpr std::string_view kSupport = "/Data/Library/Application Support/";
  // Only a direct child of the last such folder counts, and only under a cache name: "Code Cache"
  // passes, while "Code Cache/x" and "Profiles" do not.
  if (const size_t at = k.rfind(kSupport); at != std::string_view::npos) {
    const std::string_view rest = k.substr(at + kSupport.size());
    if (!rest.empty() && !contains(rest, "/") && is_cache_dir_name(rest)) return true;
  }
  for (auto id : kMessagingApps) {
    // The test for "/Data/Documents/" above needs something after the folder; the Documents folder
    // itself is admitted only for these applications.
    if (k.ends_with("/Library/Containers/" + std::string(id) + "/Data/Documents")) return true;
  }
  return direct_child(k, std::string(h) + "/Library/Containers/");
}

}  // namespace

// The rules run in order and the first that admits wins. Rules 1 to 3 and 7 can only admit, and
// otherwise pass the path on. Rules 4 to 6 settle the answer for their folders either way, so a
// path refused there never reaches the bundle or build output rules. K and H are views into the
// two local strings, which must outlive them.
bool admitted_by_home(std::string_view resolved, std::string_view category, std::string_view home) {
  if (!home_admits(home)) return false;
  const std::string k_text = base::path::text(resolved);
  const std::string h_text = std::string(trim_trailing_slashes(base::path::text(home)));
  const std::string_view k = k_text;
  const std::string_view h = h_text;
  // K starts with the home followed by `tail`.
  auto below = [&](std::string_view tail) { return starts_with_joined(k, h, tail); };

  // 1. Large items.
  if (category == "大文件" || category == "大目录") {
    // Other categories skip this rule, and a large item that fails it can still be admitted by a
    // later one.
    if (direct_child(k, h) || below("/Downloads/") || below("/Desktop/")) return true;
  }
  // 2. Developer caches.
  if (under_dev_cache_root(k, h)) return true;
  // 3. Library folders admitted as whole trees.
  for (std::string_view lib : {"/Library/Caches/", "/Library/Application Support/", "/Library/Preferences/"}) {
    if (below(lib)) return true;
  }
  // 4. Application containers.
  if (below("/Library/Containers/")) return admitted_in_container(k, h);
  // 5. Group containers.
  if (below("/Library/Group Containers/")) {
    return k.ends_with("/Library/Caches") || contains(k, "/Library/Caches/") ||
           direct_child(k, h_text + "/Library/Group Containers/");
  }
  // 6. Per-application state folders: their direct children only.
  for (std::string_view state : {"/Library/Saved Application State/", "/Library/Application Scripts/",
                                 "/Library/HTTPStorages/"}) {
    if (below(state)) return direct_child(k, h_text + std::string(state));
  }
  // 7. Application bundles.
  if (app_bundle_target_with_homes(resolved, {std::string(home)})) return true;
  // 8. Build outputs inside project folders: only the components after the project root count.
  for (auto root : kProjectRoots) {
    if (!below(root)) continue;
    // With home "/Users/a" and root "/dev/", the text "/Users/a/dev/app/build/x" is cut at 8 + 5 =
    // 13, leaving "app/build/x". Its piece "build" admits the path, so everything inside an output
    // folder is admitted too.
    for (auto piece : base::path::components(k.substr(h.size() + root.size()))) {
      // Whole components are compared, with case: neither "builds" nor "Build" matches "build".
      if (std::find(kBuildOutputs.begin(), kBuildOutputs.end(), piece) != kBuildOutputs.end()) return true;
    }
  }
  return false;
}

bool admitted_by_homes(std::string_view resolved, std::string_view category, const std::vector<std::string>& homes) {
  // One admitting home is enough; an empty list admits nothing.
  return std::any_of(homes.begin(), homes.end(),
                     [&](const std::string& home) { return admitted_by_home(resolved, category, home); });
}

}  // namespace quorsel::core::safety
