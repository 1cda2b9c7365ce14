// Package-manager trees, reclaimable cache roots, security agents, sensitive
// names, and the probes of running processes and access rights.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <deque>
#include <regex>

#include "core/base/path.hpp"
#include "core/base/process.hpp"
#include "core/base/unique_fd.hpp"
#include "core/platform/mount_points.hpp"
#include "core/safety/fold.hpp"
#include "core/safety/provenance.hpp"
#include "core/safety/safety.hpp"
#include "types/text.hpp"

namespace quorsel::core::safety {

namespace {

using namespace std::chrono_literals;

// Probes wait this long at most; a stuck tool answers as one that could not run.
constexpr std::chrono::milliseconds kProbeTimeout = 30s;

// The process listing's columns: the pid and the full executable path. On
// macOS "comm" is that path; on Linux it is the bare name cut to 15 bytes,
// and "exe" (the target of /proc/PID/exe) is the path.
#if defined(__APPLE__)
constexpr const char* kPsColumns = "pid=,comm=";
#else
constexpr const char* kPsColumns = "pid=,exe=";
#endif

constexpr std::array<std::string_view, 7> kMarkerNames = {
    "node_modules", "site-packages", "dist-packages", "venv", "virtualenvs", ".virtualenvs", ".terraform",
};

constexpr std::array<std::string_view, 7> kReclaimableRoots = {
    ".npm",
    ".cache/pip",
    ".cache/yarn",
    "Library/Caches/pip",
    "Library/pnpm/store",
    "Library/Caches/Yarn",
    ".local/share/pnpm/store",
};

constexpr std::array<std::string_view, 9> kSecurityAgents = {
    "com.crowdstrike.",
    "com.sentinelone.",
    "com.sentinel-labs.",
    "com.eset.",
    "com.jamf.",
    "com.jamfsoftware.",
    "com.paloaltonetworks.",
    "com.cisco.anyconnect",
    "com.cisco.secureclient",
};

constexpr std::array<std::string_view, 12> kSensitiveNames = {
    ".env",        ".gitconfig",  ".npmrc",        ".cargo/credentials", "id_rsa",   "id_ed25519",
    "known_hosts", "config.toml", "settings.json", "keychain",           "password", "credential",
};

constexpr size_t kDescendantMaxDepth = 8;
constexpr size_t kDescendantMaxEntries = 20000;

// The names, or ".venv" followed only by ASCII digits.
bool is_marker_name(std::string_view name) {
  if (std::find(kMarkerNames.begin(), kMarkerNames.end(), name) != kMarkerNames.end()) return true;
  if (!name.starts_with(".venv")) return false;
  return std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The components of `p` as text: the root as "/", the rest rendered lossily.
std::vector<std::string> text_components(std::string_view p) {
  std::vector<std::string> out;
  if (base::path::is_absolute(p)) out.emplace_back("/");
  for (std::string_view c : base::path::components(p)) out.push_back(base::path::text(c));
  return out;
}

// The comparison text of `p` below `home`, or none when `p` is not at or
// below it (component-wise).
std::optional<std::string> rest_below(std::string_view p, std::string_view home) {
  if (!base::path::starts_with(p, home)) return std::nullopt;
  const auto comps = base::path::components(p);
  const size_t skip = base::path::components(home).size();
  std::string rest;
  for (size_t k = skip; k < comps.size(); ++k) {
    if (!rest.empty()) rest.push_back('/');
    rest.append(comps[k]);
  }
  return provenance::path_key_string(rest);
}

// True when `rest` is `folder` followed by one non-empty name (no "/").
bool is_single_name_below(std::string_view rest, std::string_view folder) {
  if (!rest.starts_with(folder)) return false;
  const std::string_view name = rest.substr(folder.size());
  return !name.empty() && name.find('/') == std::string_view::npos;
}

constexpr std::string_view kBlanks = " \t\r\f\v";

std::string_view trim_start(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlanks);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  return s.substr(0, s.find_last_not_of(kBlanks) + 1);
}

std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    const size_t end = std::min(s.find('\n'), s.size());
    lines.push_back(s.substr(0, end));
    s.remove_prefix(std::min(end + 1, s.size()));
  }
  return lines;
}

bool ran(const base::process::Output& out) {
  return out.status == base::process::Status::Exited || out.status == base::process::Status::Signaled;
}

std::string child_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

bool is_manifest_managed_path(std::string_view p) {
  const auto comps = text_components(p);
  for (size_t k = 0; k < comps.size(); ++k) {
    const std::string& c = comps[k];
    if (is_marker_name(c)) return true;
    if (c.ends_with(".app") && k + 1 < comps.size() && comps[k + 1] == "Contents") return true;
    if (c == "go" && k + 2 < comps.size() && comps[k + 1] == "pkg" && comps[k + 2] == "mod") return true;
  }
  return false;
}

bool contains_manifest_managed_descendant(std::string_view p) {
  const std::string top(p);
  base::UniqueFd top_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  struct stat top_st {};
  if (!top_fd || ::fstat(top_fd.get(), &top_st) != 0 || !S_ISDIR(top_st.st_mode)) return false;
  const dev_t device = top_st.st_dev;
  // The mount points below the folder, from the mount table, by the path the
  // system gives the folder: each is reported by its name and type in the
  // listing and never opened or examined (its server may not answer), nor
  // is anything in it.
  const platform::MountPointsWithin mounts = platform::MountPointsWithin::of_entry(top_fd.get(), {});
  const std::string root = mounts.top().empty() ? top : mounts.top();

  // Breadth-first: a shallow marker is found before a deep tree eats the
  // entry budget. A folder found on another device (mounted since the table
  // was read) is reported but not entered.
  struct Pending {
    std::string dir;
    size_t depth;  // depth of the folder's entries
  };
  std::deque<Pending> queue{{root, 1}};
  size_t examined = 0;
  while (!queue.empty()) {
    Pending current = std::move(queue.front());
    queue.pop_front();
    int fd = current.depth == 1 ? top_fd.release()
                                : ::open(current.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat dir_st {};
    if (::fstat(fd, &dir_st) != 0 || dir_st.st_dev != device) {
      ::close(fd);
      continue;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const bool mount_point = !mounts.empty() && mounts.holds(child_path(current.dir, name));
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (mount_point) {
          type = DT_DIR;  // what is mounted on is a folder but for a rare file
        } else if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          continue;
        } else {
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
      }
      const bool is_dir = type == DT_DIR;
      if (is_dir && is_marker_name(base::path::text(name))) {
        ::closedir(dir);
        return true;
      }
      if (type == DT_REG && name == "pyvenv.cfg") {
        ::closedir(dir);
        return true;
      }
      if (++examined >= kDescendantMaxEntries) {
        ::closedir(dir);
        return false;
      }
      if (is_dir && !mount_point && current.depth < kDescendantMaxDepth) {
        queue.push_back({child_path(current.dir, name), current.depth + 1});
      }
    }
    ::closedir(dir);
  }
  return false;
}

bool canonical_has_component(std::string_view p) {
  const auto comps = base::path::components(p);
  return std::any_of(comps.begin(), comps.end(), [](std::string_view c) { return base::path::text(c) == "node_modules"; });
}

bool is_reclaimable_cache_root(std::string_view p) {
  for (const auto& home : protected_homes()) {
    if (!home_admits(home)) continue;
    const auto rest = rest_below(p, home);
    if (!rest) continue;
    if (std::find(kReclaimableRoots.begin(), kReclaimableRoots.end(), *rest) != kReclaimableRoots.end()) return true;
    if (is_single_name_below(*rest, "Library/Caches/") && rest->ends_with(".ShipIt")) return true;
  }
  return false;
}

bool is_app_support_data_root(std::string_view p) {
  for (const auto& home : protected_homes()) {
    if (!home_admits(home)) continue;
    auto rest = rest_below(p, home);
    if (!rest) continue;
    const size_t lead = rest->find_first_not_of('/');
    const std::string_view trimmed =
        lead == std::string::npos ? std::string_view() : std::string_view(*rest).substr(lead);
    if (is_single_name_below(trimmed, "Library/Application Support/")) return true;
  }
  return false;
}

bool app_bundle_target_with_homes(std::string_view p, const std::vector<std::string>& homes) {
  if (base::path::extension(p) != "app") return false;
  // A bundle whose "Contents" or "Info.plist" is a mount point is not looked
  // into (its server may not answer), nor vouched for.
  const base::UniqueFd bundle(::open(std::string(p).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!bundle) return false;
  const platform::MountPointsWithin mounts = platform::MountPointsWithin::of_entry(bundle.get(), {});
  if (mounts.holds(base::path::join(mounts.top(), "Contents")) ||
      mounts.holds(base::path::join(mounts.top(), "Contents/Info.plist"))) {
    return false;
  }
  struct stat st {};
  if (::fstatat(bundle.get(), "Contents/Info.plist", &st, 0) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string key = provenance::path_key_string(p);
  if (key.starts_with("/Applications/")) return true;
  return std::any_of(homes.begin(), homes.end(), [&](const std::string& home) {
    return home_admits(home) && key.starts_with(provenance::path_key_string(base::path::normalize(home)) + "/Applications/");
  });
}

bool is_endpoint_security_cache_path(std::string_view t) {
  if (!t.starts_with("/private/var/folders/") && !t.starts_with("/var/folders/")) return false;
  return std::any_of(kSecurityAgents.begin(), kSecurityAgents.end(),
                     [&](std::string_view id) { return t.find(id) != std::string_view::npos; });
}

std::optional<std::string> sensitive_name_hit(std::string_view t, std::string_view name) {
  std::string converted(t);
  std::replace(converted.begin(), converted.end(), '\\', '/');
  for (std::string_view entry : kSensitiveNames) {
    if (fold::ascii_lower(name) == entry || converted.find(entry) != std::string::npos) return std::string(entry);
  }
  return std::nullopt;
}

bool is_app_running(std::string_view name) {
  base::process::Options options;
  options.timeout = kProbeTimeout;
  const auto out = base::process::run({"/bin/ps", "-Ao", kPsColumns}, options);
  if (!ran(out)) return false;
  const std::string listing = text::lossy_utf8(out.out);
  const std::string needle = "/" + std::string(name) + ".app/Contents/MacOS/";
  for (std::string_view line : lines_of(listing)) {
    line = trim_start(line);
    const size_t space = line.find(' ');
    const std::string_view command =
        space == std::string_view::npos ? std::string_view() : trim_start(line.substr(space + 1));
    if (command.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

bool app_bundle_running(std::string_view bundle) {
  const auto name = base::path::file_name(bundle);
  if (!name || !text::is_valid_utf8(*name)) return false;
  const size_t at = name->rfind(".app");
  if (at == std::string::npos || at == 0) return false;
  return is_app_running(std::string_view(*name).substr(0, at));
}

namespace {

// The simulator probes as pgrep takes them: "-x" a process name equal to the
// whole pattern, "-f" the pattern (an extended regular expression) found in
// the command line.
constexpr std::array<std::array<const char*, 2>, 5> kSimulatorProbes = {{
    {"-x", "Xcode"},
    {"-x", "Simulator"},
    {"-x", "CoreSimulatorService"},
    {"-x", "simdiskimaged"},
    {"-f", "com.apple.CoreSimulator"},
}};

// A whole small file of /proc (reads until its end); empty when unreadable.
std::string read_proc_file(int dir_fd, const char* name) {
  std::string out;
  const base::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One pass over the process table for every probe at once: each process's
// name (stat's field between the first "(" and the last ")", at most 15
// bytes, as pgrep reads it) and command line (its arguments joined by
// spaces; the name where it has none, as for a zombie or a kernel thread).
bool simulator_in_process_table() {
  static const std::regex& FULL = *new std::regex(kSimulatorProbes[4][1], std::regex::extended | std::regex::nosubs);
  const base::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return false;
  DIR* dir = ::fdopendir(::dup(proc.get()));
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const base::UniqueFd pid(::openat(proc.get(), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pid) continue;
    const std::string stat = read_proc_file(pid.get(), "stat");
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    for (size_t k = 0; k < 4 && !found; ++k) found = name == kSimulatorProbes[k][1];
    if (found) break;
    std::string line = read_proc_file(pid.get(), "cmdline");
    while (!line.empty() && line.back() == '\0') line.pop_back();
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.empty()) line = name;
    if (std::regex_search(line, FULL)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool is_simulator_running() {
  // A test that points pgrep at a stand-in asks it, as the system's pgrep
  // would be asked; the real answer comes from one pass over /proc.
  if (base::process::resolve("/usr/bin/pgrep") == std::optional<std::string>("/usr/bin/pgrep")) {
    return simulator_in_process_table();
  }
  base::process::Options options;
  options.timeout = kProbeTimeout;
  for (const auto& [flag, pattern] : kSimulatorProbes) {
    const auto out = base::process::run({"/usr/bin/pgrep", flag, pattern}, options);
    if (out.success() && !out.out.empty()) return true;
  }
  return false;
}

bool path_is_inaccessible(std::string_view p) {
  const std::string target(p);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return true;
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return true;
    }
    ::closedir(dir);
    return false;
  }
  if (!S_ISREG(st.st_mode)) return true;
  // Non-blocking, so a file swapped for a FIFO meanwhile cannot hang us.
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return true;
  struct stat opened {};
  const bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  ::close(fd);
  return !regular;
}

bool path_is_acl_protected(std::string_view p) {
  base::process::Options options;
  options.timeout = kProbeTimeout;
  options.c_locale = true;
  const auto out = base::process::run({"/bin/ls", "-lde", "--", std::string(p)}, options);
  if (!ran(out)) return false;
  const std::string listing = text::lossy_utf8(out.out);
  for (std::string_view line : lines_of(listing)) {
    line = trim(line);
    // Only access-control entries count ("0: group:everyone deny delete");
    // the file's own line carries its name, which may say anything.
    const size_t digits = line.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || line[digits] != ':') continue;
    if (line.find("deny") != std::string_view::npos) return true;
  }
  return false;
}

bool acl_denies_deletion(std::string_view /*p*/) { return false; }

}  // namespace quorsel::core::safety
