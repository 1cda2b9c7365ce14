// Critical system paths, protected homes and protected roots.

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/base/file_io.hpp"
#include "core/base/home.hpp"
#include "core/base/path.hpp"
#include "core/platform/platform.hpp"
#include "core/safety/fold.hpp"
#include "core/safety/provenance.hpp"
#include "core/safety/safety.hpp"
#include "types/text.hpp"

namespace quorsel::core::safety {

namespace {

// Windows form: folders right below a drive ("c:" + "\" + name) that are
// critical themselves and, where `subtree` is set, with everything below.
struct WindowsFolder {
  // Lower case with backslashes, because is_critical_windows_form brings the path into that form
  // before comparing; an entry written otherwise would never match.
  std::string_view name;
  bool subtree;
};
constexpr std::array<WindowsFolder, 18> kWindowsFolders = {{
    {"windows", true},
    {"windows.old", true},
    {"program files", true},
    {"program files (x86)", true},
    {"programdata", true},
    {"users", false},
    {"users\\public", true},
    {"users\\default", true},
    {"users\\default user", false},
    {"users\\all users", false},
    {"recovery", true},
    {"system volume information", true},
    {"$recycle.bin", true},
    {"efi", true},
    {"boot", true},
    {"perflogs", true},
    {"documents and settings", true},
    {"config.msi", true},
}};

// Compared with the whole path byte for byte, so an entry says nothing about what lies below it;
// that is the task of kMacPrefixes.
constexpr std::array<std::string_view, 24> kMacExact = {
    "/",
    "/bin",
    "/usr",
    "/opt",
    "/etc",
    "/var",
    "/dev",
    "/sbin",
    "/Users",
    "/cores",
    "/System",
    "/Library",
    "/Volumes",
    "/private",
    "/private/var",
    "/private/etc",
    "/private/tmp",
    "/Users/Guest",
    "/Applications",
    "/Users/Shared",
    "/private/var/db",
    "/private/var/log",
    "/private/var/root",
    "/private/var/audit",
};

// The closing slash keeps a match on a component boundary: "/usr/" covers "/usr/share" but not
// "/usrdata". The bare "/usr" does not start with "/usr/" and is caught by kMacExact instead.
constexpr std::array<std::string_view, 33> kMacPrefixes = {
    "/System/",
    "/bin/",
    "/sbin/",
    "/usr/",
    "/private/etc/",
    "/private/var/db/",
    "/private/var/audit/",
    "/private/var/root/",
    "/var/db/",
    "/var/audit/",
    "/var/root/",
    "/Library/Apple/",
    "/Library/Application Support/",
    "/Library/Extensions/",
    "/Library/Keychains/",
    "/Library/Preferences/",
    "/Library/StartupItems/",
    "/Library/LaunchDaemons/",
    "/Library/LaunchAgents/",
    "/Library/Managed Preferences/",
    "/Library/ConfigurationProfiles/",
    "/Library/Developer/CoreSimulator/",
    "/opt/homebrew/Cellar/",
    "/opt/homebrew/bin/",
    "/opt/homebrew/sbin/",
    "/opt/homebrew/lib/",
    "/opt/homebrew/opt/",
    "/opt/homebrew/include/",
    "/usr/local/Cellar/",
    "/usr/local/bin/",
    "/usr/local/sbin/",
    "/usr/local/lib/",
    "/usr/local/opt/",
};

// Folders of a home protected themselves (not what lies inside).
constexpr std::array<std::string_view, 19> kHomeExact = {
    "Library/Preferences",
    "Library/Containers",
    "Library/Group Containers",
    "Library/Saved Application State",
    "Library/HTTPStorages",
    "Library/Caches",
    "Library/Logs",
    "Library/Application Support",
    "Library/Cookies",
    "Library/WebKit",
    "Library/Application Scripts",
    "OneDrive",
    "OneDrive - ",
    "Dropbox",
    "Google Drive",
    "iCloud Drive",
    "Nextcloud",
    "OwnCloud",
    "Box",
};

// Folders of a home protected with everything below them.
constexpr std::array<std::string_view, 34> kHomeSubtrees = {
    "Library/Keychains",
    "Library/Accounts",
    "Library/Mail",
    "Library/Messages",
    "Library/Application Support/MobileSync",
    "Library/Application Support/AddressBook",
    "Library/Application Support/CallHistoryDB",
    "Library/Application Support/CloudDocs",
    "Library/Calendars",
    "Library/Reminders",
    "Library/Notes",
    "Library/Safari",
    "Library/Assistants",
    "Library/Passwords",
    "Library/Security",
    "Library/Caches/Homebrew/Caskroom",
    ".ssh",
    ".gnupg",
    ".config/git",
    ".aws",
    ".azure",
    ".gcloud",
    ".kube",
    ".netrc",
    ".password-store",
    ".git-credentials",
    ".docker",
    ".env",
    "Library/Application Support/FileProvider",
    "Library/Caches/CloudKit",
    "Library/Caches/com.apple.bird",
    "Library/Caches/com.apple.cloudd",
    "Library/Caches/com.apple.clouddocs",
    "Library/Caches/com.apple.fileprovider",
};

// A home's standard folders: never removed whole, what lies inside is judged
// as anything else. The folders named in the home's XDG user-dirs file are
// added to them.
constexpr std::array<std::string_view, 9> kStandardFolders = {
    "Desktop", "Documents", "Downloads", "Library", "Movies", "Music", "Pictures", "Public", "Applications",
};

// Handed out through root_policy and matched as whole component lists: "/usr/" equals the entry
// "/usr", while "/usr/share" equals none.
constexpr std::array<std::string_view, 16> kProtectedRoots = {
    "/",    "/Users", "/System",       "/Library", "/usr",   "/bin", "/sbin", "/private",
    "/etc", "/var",   "/Applications", "/Volumes", "/cores", "/opt", "/dev",  "/tmp",
};

using Key = std::vector<std::string>;

// The vector is allocated and never freed. The callers bind it to a static reference, so the keys
// remain usable while static destructors run at exit.
template <size_t N>
std::vector<Key>* keys_of(const std::array<std::string_view, N>& table) {
  auto* keys = new std::vector<Key>;
  // Entries pass through the same loose_components as the paths they are compared with; both sides
  // must be folded alike or nothing would match.
  for (std::string_view entry : table) keys->push_back(loose_components(entry));
  return keys;
}

// The loose components of the home tables' entries, computed once.
const std::vector<Key>& home_exact_keys() {
  // Initialising a local static is thread-safe, so threads arriving together still build the keys
  // once.
  static const std::vector<Key>& KEYS = *keys_of(kHomeExact);
  return KEYS;
}

const std::vector<Key>& home_subtree_keys() {
  static const std::vector<Key>& KEYS = *keys_of(kHomeSubtrees);
  return KEYS;
}

const std::vector<Key>& standard_folder_keys() {
  static const std::vector<Key>& KEYS = *keys_of(kStandardFolders);
  return KEYS;
}

// The size test has to come first: std::equal reads as many elements of `whole` as `head` has and
// would run past the end of a shorter one. An empty `head` leads everything.
bool is_leading_part(const Key& head, const Key& whole) {
  return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

// Tests home + rel == whole without building the joined key. A home of two components and an entry
// of two need a `whole` of exactly four, and the same size test keeps the iterator offset in
// range.
bool joined_equals(const Key& home, const Key& rel, const Key& whole) {
  return whole.size() == home.size() + rel.size() && is_leading_part(home, whole) &&
         std::equal(rel.begin(), rel.end(), whole.begin() + static_cast<std::ptrdiff_t>(home.size()));
}

// Like joined_equals, except that `whole` may go on after the entry: ".ssh" matches the folder
// itself and also ".ssh/config" below it.
bool joined_is_leading_part(const Key& home, const Key& rel, const Key& whole) {
  return whole.size() >= home.size() + rel.size() && is_leading_part(home, whole) &&
         std::equal(rel.begin(), rel.end(), whole.begin() + static_cast<std::ptrdiff_t>(home.size()));
}

// The folders that `home`'s ".config/user-dirs.dirs" names, read once per
// home and process (a file of at most 64 KiB).
const std::vector<std::string>& user_dirs_of(const std::string& home) {
  // Held during the file read too, so a second caller asking for the same home waits for the first
  // answer instead of reading the file again.
  static std::mutex MU;
  // Entries are never erased, and a std::map leaves its elements in place when others are added.
  // The reference handed out therefore stays valid after the lock is released.
  static auto& CACHE = *new std::map<std::string, std::vector<std::string>>;
  std::lock_guard lock(MU);
  auto it = CACHE.find(home);
  if (it != CACHE.end()) return it->second;
  std::vector<std::string> dirs;
  // With a relative home the file found would depend on the working folder, so such a home gets an
  // empty list.
  if (base::path::is_absolute(home)) {
    if (const auto text = base::file_io::read_regular_file(base::path::join(home, ".config/user-dirs.dirs"), 64 * 1024)) {
      dirs = xdg_user_dirs(*text, home);
    }
  }
  // An empty list is stored as well: a file that could not be read is not tried again, and later
  // edits to it go unnoticed until the process restarts.
  return CACHE.emplace(home, std::move(dirs)).first->second;
}

// Judges the path as text alone, on every host. "C:/Windows/Temp" becomes "c:\windows\temp", the
// drive is cut off, and the rest is held against kWindowsFolders. Text that starts neither with a
// drive nor with two backslashes gives false.
bool is_critical_windows_form(std::string_view p) {
  std::string w(p);
  std::replace(w.begin(), w.end(), '/', '\\');
  w = fold::full_lower(w);
  std::string_view rest = w;
  // Drops the extended-length prefix, so "\\?\C:\Windows" is judged like "C:\Windows". This has to
  // precede the test for two leading backslashes, which would otherwise refuse any path written
  // that way.
  if (rest.starts_with("\\\\?\\")) rest.remove_prefix(4);
  // The first two characters are read below, so shorter text has to leave here.
  if (rest.size() < 2) return false;
  // Two leading backslashes still present mean a network or device path, refused whatever it
  // names. As slashes were converted above, "//server/share" counts too.
  if (rest.starts_with("\\\\")) return true;
  const char first = rest[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) || rest[1] != ':') return false;
  const std::string_view r = rest.substr(2);
  std::string_view trimmed = r;
  while (!trimmed.empty() && trimmed.front() == '\\') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '\\') trimmed.remove_suffix(1);
  // Nothing but backslashes after the colon means the drive itself: "c:" and "c:\" both end here.
  if (trimmed.empty()) return true;
  std::string_view no_trailing = r;
  while (!no_trailing.empty() && no_trailing.back() == '\\') no_trailing.remove_suffix(1);
  for (const auto& [name, subtree] : kWindowsFolders) {
    if (no_trailing.size() == name.size() + 1 && no_trailing.front() == '\\' && no_trailing.substr(1) == name) {
      return true;
    }
    // The backslash after the name keeps the match on a component boundary. "windows" has 7
    // characters, so r[8] is examined: "\windows\temp" has a backslash there, "\windowsapps" an
    // "a". The size test keeps that index inside `r`.
    if (subtree && r.size() >= name.size() + 2 && r.front() == '\\' && r.substr(1, name.size()) == name &&
        r[name.size() + 1] == '\\') {
      return true;
    }
  }
  return false;
}

// The host's own system folders where it is not the home platform: on Linux
// the folders of the base system and the kernel's virtual file systems.
#if defined(__linux__)
constexpr std::array<std::string_view, 18> kHostExact = {
    "/home", "/root", "/boot", "/proc", "/sys",  "/run",     "/srv",    "/mnt",     "/media",
    "/lib",  "/lib32", "/lib64", "/libx32", "/snap", "/var/lib", "/var/log", "/var/spool", "/var/mail",
};
// The bare "/etc" and "/dev" come from kMacExact, which is tested on this host too. Folders listed
// in kHostExact but not here, such as "/home" and "/mnt", are critical themselves without covering
// their content.
constexpr std::array<std::string_view, 12> kHostPrefixes = {
    "/etc/", "/boot/", "/proc/", "/sys/", "/dev/", "/run/", "/lib/", "/lib32/", "/lib64/", "/libx32/", "/var/lib/", "/snap/",
};
#else
// Empty tables let is_critical_host_form and protected_places compile unchanged; here they match
// and add nothing.
constexpr std::array<std::string_view, 0> kHostExact = {};
constexpr std::array<std::string_view, 0> kHostPrefixes = {};
#endif

bool is_critical_host_form(std::string_view p) {
  if (std::find(kHostExact.begin(), kHostExact.end(), p) != kHostExact.end()) return true;
  return std::any_of(kHostPrefixes.begin(), kHostPrefixes.end(),
                     [&](std::string_view pre) { return p.starts_with(pre); });
}

// A plain byte comparison without folding or normalising: the answer holds for the spelling passed
// in, so the caller chooses which form of a path is tested.
bool is_critical_mac_form(std::string_view p) {
  if (std::find(kMacExact.begin(), kMacExact.end(), p) != kMacExact.end()) return true;
  return std::any_of(kMacPrefixes.begin(), kMacPrefixes.end(),
                     [&](std::string_view pre) { return p.starts_with(pre); });
}

// Adds the normalised text of `candidate` and, if there is one, its canonical form, so a home
// reached through a symbolic link is known under both names. Forms already present are skipped and
// the order of arrival is kept.
void add_home(std::vector<std::string>& homes, const std::string& candidate) {
  if (candidate.empty()) return;
  auto add = [&](std::string form) {
    for (const auto& h : homes) {
      if (base::path::same(h, form)) return;
    }
    homes.push_back(std::move(form));
  };
  add(base::path::normalize(candidate));
  // A relative home would resolve against our working folder: it keeps only
  // its own text (which protects, but never admits).
  if (!base::path::is_absolute(candidate)) return;
  if (auto canonical = base::path::canonical(candidate)) add(std::move(*canonical));
}

}  // namespace

// All three forms are tested on every host, so a Windows path is refused on Linux as well. Only
// the text is looked at, never the disk.
bool is_critical_system_path(std::string_view p) {
  return is_critical_windows_form(p) || is_critical_mac_form(p) || is_critical_host_form(p);
}

// Worked out on first use and kept for the process, so a data folder moved or linked elsewhere
// later is not noticed. Holds at most two spellings of one folder, the plain and the resolved, and
// may be empty.
const std::vector<std::string>& own_data_places() {
  static const std::vector<std::string>& PLACES = *[] {
    auto* places = new std::vector<std::string>;
    const std::string data = base::path::normalize(base::home::data_dir());
    // A relative data folder adds no text of its own, only its resolved form if there is one. That
    // is why the next test asks whether the list is empty before it drops a resolved form equal to
    // the plain one.
    if (base::path::is_absolute(data)) places->push_back(data);
    if (auto resolved = resolve(data).path; resolved && (places->empty() || !base::path::same(*resolved, data))) {
      places->push_back(base::path::normalize(*resolved));
    }
    return places;
  }();
  return PLACES;
}

// Compares component by component, so a data folder "/a/data" covers "/a/data/x" but not
// "/a/database". ASCII case is ignored, which on a case-sensitive disk protects rather more than
// the folder. A relative path never matches.
bool is_own_data_path(std::string_view p) {
  const auto comps = base::path::components(p);
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const auto same_name = [&](std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
  };
  for (const auto& place : own_data_places()) {
    const auto head = base::path::components(place);
    // The length test must precede std::equal, which reads head.size() elements from `comps`.
    if (base::path::is_absolute(p) && head.size() <= comps.size() &&
        std::equal(head.begin(), head.end(), comps.begin(), same_name)) {
      return true;
    }
  }
  return false;
}

// Flattens the tables and the homes' folders into one list of plain folders. Whether an entry
// stood for itself or for a subtree is lost, and repeats remain: "/usr" comes once from kMacExact
// and once from "/usr/" in kMacPrefixes. kWindowsFolders is not part of it.
std::vector<std::string> protected_places(const std::vector<std::string>& homes) {
  std::vector<std::string> places;
  auto add_folder = [&](std::string_view folder) {
    std::string f(folder);
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    // The root is left out, since as a place it would contain every absolute path.
    if (f != "/") places.push_back(std::move(f));
  };
  // The arrays differ in size and so in type; as spans they share one type and a single loop can
  // walk them.
  for (auto table : {std::span<const std::string_view>(kMacExact), std::span<const std::string_view>(kMacPrefixes),
                     std::span<const std::string_view>(kHostExact), std::span<const std::string_view>(kHostPrefixes)}) {
    for (std::string_view entry : table) add_folder(entry);
  }
  for (const auto& place : own_data_places()) add_folder(place);
  for (const auto& home : homes) {
    if (!base::path::is_absolute(home)) continue;
    add_folder(home);
    for (auto table : {std::span<const std::string_view>(kHomeExact), std::span<const std::string_view>(kHomeSubtrees),
                       std::span<const std::string_view>(kStandardFolders)}) {
      for (std::string_view rel : table) add_folder(base::path::join(home, rel));
    }
    for (const auto& dir : user_dirs_of(home)) add_folder(dir);
  }
  return places;
}

// Returns the folders in file order, normalised: the line XDG_MUSIC_DIR="$HOME/Audio" with the
// home "/home/u" gives "/home/u/Audio". A line that does not fit is skipped without losing the
// others, and repeats are kept.
std::vector<std::string> xdg_user_dirs(std::string_view file_text, std::string_view home) {
  std::vector<std::string> out;
  std::string_view rest = file_text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = text::trim_ascii_space(rest.substr(0, nl));
    // Moves on before any `continue` below, or a skipped line would be read forever. A last line
    // without a newline leaves `rest` empty, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    // The size test rules out a lone quote, which would pass as both the opening and the closing
    // one and make value.size() - 2 wrap around.
    if (!key.starts_with("XDG_") || !key.ends_with("_DIR") || value.size() < 2 || value.front() != '"' ||
        value.back() != '"') {
      continue;
    }
    value = value.substr(1, value.size() - 2);
    std::string dir;
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      // 5 is the length of "$HOME": "$HOME/Audio" leaves "/Audio", and a bare "$HOME" leaves
      // nothing, which gives the home itself.
      dir = base::path::normalize(std::string(home) + std::string(value.substr(5)));
    } else if (base::path::is_absolute(value)) {
      dir = base::path::normalize(value);
    } else {
      continue;  // the file allows no other form
    }
    // An entry that points at the home names no folder of its own; user-dirs files switch an entry
    // off this way. check_home_paths refuses the home separately.
    if (!base::path::same(dir, base::path::normalize(home)) && dir != "/") out.push_back(std::move(dir));
  }
  return out;
}

// HOME and the account's home can differ, so both are protected, each in up to two forms. An unset
// or empty HOME is replaced by the account's home. The list is empty when neither is known.
std::vector<std::string> protected_homes() {
  std::string first;
  const char* env = std::getenv("HOME");
  if (env != nullptr && *env != '\0') {
    first = env;
  } else {
    first = base::home::account_home().value_or("");
  }
  const std::string second = base::path::text(base::home::account_home().value_or(""));
  std::vector<std::string> homes;
  add_home(homes, first);
  add_home(homes, second);
  return homes;
}

// "/" has no components and is turned down together with relative homes: were it a home, the whole
// disk would count as lying inside it.
bool home_admits(std::string_view home) { return base::path::is_absolute(home) && !base::path::components(home).empty(); }

// Makes the key for comparing home paths. Each piece is composed and lowered, so "Library/Caches"
// and "library/caches" are equal, and so are an accented letter and its decomposed spelling.
std::vector<std::string> loose_components(std::string_view p) {
  auto pieces = provenance::path_component_key(p);
  for (auto& piece : pieces) piece = fold::nfc_lower(piece);
  return pieces;
}

// `p` is judged, while `text` serves only for the message. The order matters, because the
// exemption in the middle ends the check before the two home tables. No verdict means that no home
// rule objects, not that the path may be deleted.
std::optional<SafetyVerdict> check_home_paths(std::string_view p, std::string_view text,
                                              const std::vector<std::string>& homes) {
  if (homes.empty()) return std::nullopt;
  const Key key = loose_components(p);
  std::vector<Key> home_keys;
  home_keys.reserve(homes.size());
  for (const auto& home : homes) home_keys.push_back(loose_components(home));

  for (const auto& home : home_keys) {
    if (key == home) return SafetyVerdict::blocked("拒绝删除用户主目录");
  }
  const auto blocked = [&] { return SafetyVerdict::blocked("拒绝删除用户关键目录: " + std::string(text)); };
  for (const auto& home : home_keys) {
    // Whole keys must be equal: "Downloads" in a home is refused here, while a file inside it goes
    // on to the later tests.
    for (const auto& folder : standard_folder_keys()) {
      if (joined_equals(home, folder, key)) return blocked();
    }
  }
  for (const auto& home : homes) {
    // These folders may lie outside the home, so complete keys are compared instead of home plus
    // entry.
    for (const auto& dir : user_dirs_of(home)) {
      if (loose_components(dir) == key) return blocked();
    }
  }
  // Has to be tested before the subtree table, where ".kube" would refuse it. The match is for the
  // cache folder itself.
  static const Key& KUBE_CACHE = *new Key{".kube", "cache"};
  for (const auto& home : home_keys) {
    if (joined_equals(home, KUBE_CACHE, key)) return std::nullopt;
  }
  for (const auto& home : home_keys) {
    for (const auto& entry : home_exact_keys()) {
      if (joined_equals(home, entry, key)) return blocked();
    }
  }
  for (const auto& home : home_keys) {
    // Stops what the exact table lets through: the content of "Library/Caches" passes there, but
    // "Library/Caches/CloudKit" and what lies below it is refused here.
    for (const auto& entry : home_subtree_keys()) {
      if (joined_is_leading_part(home, entry, key)) return blocked();
    }
  }
  return std::nullopt;
}

// Built anew at each call, so a changed HOME is seen. To test many paths, build it once and pass
// it to is_protected_root_checked.
RootPolicy root_policy() {
  RootPolicy policy;
  policy.roots.assign(kProtectedRoots.begin(), kProtectedRoots.end());
  policy.homes = protected_homes();
  return policy;
}

// Collects what depends on the environment and the disk, then leaves the decision to
// is_protected_root_checked. A path without a canonical form is judged by its text alone.
bool is_protected_root(std::string_view p) {
  const RootPolicy policy = root_policy();
  std::optional<std::string> canonical_text;
  if (auto canonical = base::path::canonical(p)) canonical_text = base::path::text(*canonical);
  return is_protected_root_checked(p, canonical_text, policy);
}

// Looks for equality, not containment, so a folder below a root passes unless it is listed itself.
// The canonical form catches a link that leads to a root. An empty path counts as protected.
bool is_protected_root_checked(std::string_view p, const std::optional<std::string>& canonical_text,
                               const RootPolicy& policy) {
  if (p.empty()) return true;
  std::vector<std::vector<std::string>> candidates{root_components(base::path::text(p))};
  if (canonical_text) candidates.push_back(root_components(*canonical_text));
  std::vector<std::vector<std::string>> forms;
  for (const auto& root : policy.roots) forms.push_back(root_components(root));
  for (const auto& home : policy.homes) forms.push_back(root_components(base::path::text(home)));
  for (const auto& candidate : candidates) {
    if (std::find(forms.begin(), forms.end(), candidate) != forms.end()) return true;
  }
  return false;
}

// Empty pieces are dropped: "/a//b/" gives "a" and "b", and "/" gives an empty list. The leading
// slash leaves no trace, so "usr" and "/usr" are equal here, while "." and ".." stay ordinary
// pieces.
std::vector<std::string> root_components(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  // `j` is capped at the size, so after the last piece `i` becomes size + 1 and the loop ends.
  while (i <= text.size()) {
    const size_t j = std::min(text.find('/', i), text.size());
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace quorsel::core::safety
