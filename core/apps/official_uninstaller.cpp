/*
 * Looks for an uninstaller that belongs to an application bundle and starts it. The search goes
 * through fixed subfolders of the bundle first and then the folder around it, and stops at the
 * first folder that yields a candidate. Within one folder an entry is judged by its name, then by
 * its owner and mode, then by its kind. Names are compared through a reduced key, so case, spaces
 * and punctuation do not matter. Starting a candidate repeats the owner and mode check, because
 * the file system may have changed since the search.
 */
#include "core/apps/official_uninstaller.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/base/path.hpp"
#include "core/base/process.hpp"
#include "core/platform/opener.hpp"
#include "types/text.hpp"

namespace quorsel::core::apps::official_uninstaller {
namespace {

// Changes only the bytes A to Z, whatever the locale, so the bytes of a multi-byte UTF-8 character
// such as those in "卸载" pass through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The names in `dir` in listing order (not sorted); none when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  // A successful fdopendir takes over the descriptor and closedir closes it; after a failure it
  // still belongs to this function.
  if (d == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

}  // namespace

bool looks_like_uninstaller(std::string_view file_name) {
  const std::string lower = ascii_lower(file_name);
  return lower.find("uninstall") != std::string::npos || lower.find("卸载") != std::string::npos ||
         lower.find("unins") != std::string::npos;
}

// "Foo Bar 2.app" gives "foobar2". A name written wholly in other scripts gives an empty key,
// which callers have to treat as no name at all.
std::string normalize(std::string_view name) {
  std::string_view lower_view;
  const std::string lower = ascii_lower(name);
  // The view points into this string, so trimming a suffix copies nothing, but the string must
  // outlive the loop below.
  lower_view = lower;
  while (ends_with(lower_view, ".app")) lower_view.remove_suffix(4);
  std::string key;
  for (char c : lower_view) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key.push_back(c);
  }
  return key;
}

bool named_after(std::string_view file_name, std::string_view normalized_name) {
  if (normalized_name.empty()) return false;
  const std::string key = normalize(file_name);
  for (const std::string_view word : {"uninstaller", "uninstall"}) {
    // Equal lengths rule out anything between or after the two parts. For "foo" the key must have
    // 14 or 12 characters, so "uninstallfoobar" with 15 fails although it begins with
    // "uninstallfoo".
    if (key.size() != word.size() + normalized_name.size()) continue;
    const std::string_view k = key;
    if ((k.starts_with(word) && k.ends_with(normalized_name)) ||
        (k.starts_with(normalized_name) && k.ends_with(word))) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> untrusted_reason(const std::string& path, std::optional<unsigned> uid) {
  struct stat st {};
  // lstat looks at the entry itself; stat would report a link's target and the next test could
  // never see a link.
  if (::lstat(path.c_str(), &st) != 0) return "cannot examine " + path + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "refusing an uninstaller that is a symbolic link: " + path;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "refusing an uninstaller writable by group or others: " + path;
  }
  const unsigned owner_ok = uid.value_or(static_cast<unsigned>(::geteuid()));
  if (st.st_uid != 0 && st.st_uid != owner_ok) return "refusing an uninstaller owned by another user: " + path;
  return std::nullopt;
}

std::optional<OfficialUninstaller> scan_dir(const std::string& dir, std::string_view normalized_name, bool loose) {
  const auto names = list_names(dir);
  if (!names) return std::nullopt;
  std::vector<OfficialUninstaller> found;
  for (const auto& name : *names) {
    if (!text::is_valid_utf8(name) || !looks_like_uninstaller(name)) continue;
    const std::string key = normalize(name);
    // Inside a bundle an application without a key skips both name tests, and every name that
    // looks like an uninstaller goes on to the checks below.
    if (!normalized_name.empty()) {
      if (key == normalized_name) continue;  // the application itself, next to its own bundle
      if (loose && !named_after(name, normalized_name)) continue;
    }
    const std::string full = base::path::join(dir, name);
    if (untrusted_reason(full)) continue;
    if (ends_with(ascii_lower(name), ".app")) {
      found.push_back({base::path::text(full), UninstallerKind::AppBundle});
      continue;
    }
    struct stat st {};
    // Folders usually carry execute bits too, so the mode counts only for a regular file.
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
      found.push_back({base::path::text(full), UninstallerKind::Executable});
    }
  }
  // AppBundle is the smaller enumerator and comes first; the stable sort keeps the listing order
  // within a kind.
  std::stable_sort(found.begin(), found.end(),
                   [](const OfficialUninstaller& a, const OfficialUninstaller& b) { return a.kind < b.kind; });
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::optional<OfficialUninstaller> find_official_uninstaller(std::string_view bundle_path, std::string_view app_name) {
  const std::string bundle(bundle_path);
  struct stat st {};
  // stat follows links here, so a bundle path that is a link to a folder is accepted.
  if (bundle.empty() || ::stat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const std::string name_key = normalize(app_name);
  for (const auto sub : UNINSTALLER_SUBFOLDERS) {
    if (auto u = scan_dir(base::path::join(bundle, sub), name_key, false)) return u;
  }
  // Beside the bundle only an uninstaller named exactly after the application
  // ("Uninstall FooBar" is not Foo's): a name with no letters or digits names
  // none.
  if (name_key.empty()) return std::nullopt;
  const auto parent = base::path::parent(bundle);
  if (!parent || parent->empty()) return std::nullopt;
  return scan_dir(*parent, name_key, true);
}

std::pair<std::string, std::vector<std::string>> launch_command(const OfficialUninstaller& u) {
  if (u.kind == UninstallerKind::Executable) return {u.path, {}};
  return {"open", {"-a", u.path}};
}

std::optional<std::string> launch(const OfficialUninstaller& u) {
  // The entry may have changed since it was found; judge it again as it is now.
  if (auto why = untrusted_reason(u.path)) return why;
  auto [program, args] = launch_command(u);
  std::vector<std::string> argv{std::move(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  if (u.kind == UninstallerKind::Executable) return base::process::launch_detached(argv);
  // A bundle is started by the launcher of applications, which answers at
  // once: only its success is a start. Without one, or when it refuses,
  // nothing was started.
  const auto started = platform::opener::launch(argv);
  // The opener's result carries its own error text, which may be empty; the fallback keeps a
  // failure from returning an empty message.
  if (started.ok()) return std::nullopt;
  return started.error.empty() ? std::string("launcher failed") : started.error;
}

std::string app_display_name(std::string_view path) {
  const auto stem = base::path::file_stem(path);
  return stem ? text::lossy_utf8(*stem) : std::string();
}

}  // namespace quorsel::core::apps::official_uninstaller
