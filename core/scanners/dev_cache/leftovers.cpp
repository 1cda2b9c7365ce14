// The "launchd" and "installer" sub-scans: leftovers that are not caches.
// Launch agents and daemons whose program is gone (the user's own offered,
// the system's shown with the command that removes them by hand), and large
// installer packages and archives in Downloads and on the Desktop, advised by
// whether the application they install is already present.

#include <plist/plist.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/plist.hpp"
#include "core/base/unicode.hpp"
#include "core/engine/bg_pool.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/same_file.hpp"
#include "core/engine/tree_walk.hpp"
#include "core/safety/fold.hpp"
#include "core/scanners/dev_cache.hpp"
#include "types/text.hpp"

namespace quorsel::core::scanners::dev_cache {

namespace {

using domain::Recommend;
using domain::ScanItem;

// ---- Launch agents and daemons ----

enum class Scope { User, System };

// The text of a string node as stored (no trimming, no replacement): the
// program is looked up exactly as launchd would run it. None for any other
// kind of node.
std::optional<std::string> raw_string(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<size_t>(length));
}

// The program a job runs: its top-level "Program" string when there is one
// (empty or relative included, so that it names nothing), else the first
// "ProgramArguments" string that begins with "/".
std::optional<std::string> job_program(const base::plist::Plist& job) {
  if (auto program = raw_string(base::plist::value_for_key(job.root(), "Program"))) return program;
  plist_t args = base::plist::value_for_key(job.root(), "ProgramArguments");
  if (args == nullptr || plist_get_node_type(args) != PLIST_ARRAY) return std::nullopt;
  const uint32_t n = plist_array_get_size(args);
  for (uint32_t k = 0; k < n; ++k) {
    auto arg = raw_string(plist_array_get_item(args, k));
    if (arg && arg->starts_with('/')) return arg;
  }
  return std::nullopt;
}

// True only when the program is plainly gone: an absolute path whose look-up
// (links followed) fails because a component is missing or is not a folder.
// A relative or empty program, and any other failure (no access, a loop, an
// I/O error), say nothing about whether the job still works.
bool program_gone(const std::string& program) {
  if (!program.starts_with('/')) return false;
  struct stat st {};
  if (::stat(program.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

// The item of one property list whose program is gone, or none.
std::optional<ScanItem> orphan_item(const std::string& entry, Scope scope) {
  const std::string name = base::path::file_name(entry).value_or("");
  if (name.size() < 6 || !name.ends_with(".plist") || !text::is_valid_utf8(name)) return std::nullopt;
  const auto job = base::plist::read_file(entry);
  if (!job.ok()) return std::nullopt;
  const auto program = job_program(job.value());
  if (!program || !program_gone(*program)) return std::nullopt;
  struct stat st {};
  const uint64_t size = ::lstat(entry.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const std::string shown = base::path::text(entry);
  const std::string program_text = text::lossy_utf8(*program);
  if (scope == Scope::User) {
    return make_item(shown, size, "孤儿服务-用户级",
                     fmt::format("指向 {} 的服务已失效（程序已被卸载），可安全删除此 plist", program_text),
                     Recommend::Safe);
  }
  ScanItem item = make_item(shown, size, "孤儿服务-系统级",
                            fmt::format("指向 {} 的服务已失效（程序已被卸载），需手动清理：sudo rm {}", program_text,
                                        shell_word(shown)),
                            Recommend::Advanced);
  item.deletable = false;
  item.undeletable_reason = "系统级 LaunchDaemon/Agent，需在终端用 sudo 手动删除";
  return item;
}

void collect_orphans(const std::string& folder, Scope scope, std::vector<ScanItem>& out) {
  const auto listed = engine::read_dir_with_timeout(folder);
  if (!listed) return;
  // The lists are read side by side and reported in listing order.
  std::vector<std::optional<ScanItem>> found(listed->size());
  engine::for_each_index(listed->size(), [&](size_t k) {
    base::logger::run_guarded("孤儿服务", [&] { found[k] = orphan_item((*listed)[k], scope); });
  });
  for (auto& item : found) {
    if (item) out.push_back(std::move(*item));
  }
}

// ---- Installer files ----

// 50 MiB and more.
constexpr uint64_t kInstallerFloor = 52'428'800;
// Files directly in a root are level 1, those in its sub-folders level 2.
constexpr unsigned kInstallerDepth = 2;

constexpr std::array<std::string_view, 2> kInstallerRoots = {"Downloads", "Desktop"};
constexpr std::array<std::string_view, 7> kInstallerSuffixes = {".dmg", ".pkg", ".iso", ".zip",
                                                                 ".tar.gz", ".tgz", ".7z"};
constexpr std::array<std::string_view, 5> kInstallerWords = {"setup", "install", "installer", "pkg", "download"};
constexpr std::array<std::string_view, 6> kPlatformSuffixes = {"-darwin-universal", "-darwin-arm64", "-darwin-x64",
                                                                "-macos", "-mac", "-osx"};

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The bundle names of one applications folder, lower-cased with every ".app"
// removed, listed on first use and kept for the rest of the scan; none when
// the folder cannot be listed.
class BundleNames {
 public:
  explicit BundleNames(std::optional<std::string> folder) : folder_(std::move(folder)) {}

  const std::optional<std::vector<std::string>>& get() {
    if (listed_ || !folder_) return names_;
    listed_ = true;
    const auto listed = engine::read_dir_with_timeout(*folder_);
    if (!listed) return names_;
    names_.emplace();
    for (const auto& entry : *listed) {
      const std::string name = base::path::file_name(entry).value_or("");
      if (!text::is_valid_utf8(name) || !name.ends_with(".app")) continue;
      std::string n = safety::fold::full_lower(name);
      for (size_t at = n.find(".app"); at != std::string::npos; at = n.find(".app", at)) n.erase(at, 4);
      // A bundle named only ".app" says nothing about any installer.
      if (!n.empty()) names_->push_back(std::move(n));
    }
    return names_;
  }
  const std::optional<std::string>& folder() const { return folder_; }

 private:
  std::optional<std::string> folder_;
  bool listed_ = false;
  std::optional<std::vector<std::string>> names_;
};

// The system's and the home's applications folders.
struct AppFolders {
  BundleNames system;
  BundleNames home;
};

// True when an application bundle listed in the folder has a name that holds
// `app_lower` or is held by it.
bool similar_bundle_in(BundleNames& folder, const std::string& app_lower) {
  const auto& names = folder.get();
  if (!names) return false;
  for (const auto& n : *names) {
    if (n.find(app_lower) != std::string::npos || app_lower.find(n) != std::string::npos) return true;
  }
  return false;
}

bool app_installed(const std::string& app, AppFolders& apps) {
  if (app.empty()) return false;
  const std::string bundle = app + ".app";
  if (exists(base::path::join(*apps.system.folder(), bundle))) return true;
  if (apps.home.folder() && exists(base::path::join(*apps.home.folder(), bundle))) return true;
  const std::string app_lower = safety::fold::full_lower(app);
  if (similar_bundle_in(apps.system, app_lower)) return true;
  return apps.home.folder() && similar_bundle_in(apps.home, app_lower);
}

// Every installer under `root` (2 levels), each file once however many
// names it has.
void collect_installers(const std::string& root, engine::same_file::ByInode& found) {
  engine::tree_walk::Visitor visitor;
  visitor.enter_dir = [](const engine::tree_walk::Entry& e) { return e.depth < kInstallerDepth; };
  visitor.other = [&](const engine::tree_walk::Entry& e) {
    if (!e.is_file) return;
    if (!is_installer_name(safety::fold::full_lower(base::path::text(e.name)))) return;
    struct stat st {};
    if (!e.lstat(st) || static_cast<uint64_t>(st.st_size) < kInstallerFloor) return;
    found.add(e.path, st);
  };
  engine::tree_walk::walk(root, visitor);
}

}  // namespace

std::string shell_word(std::string_view p) {
  bool plain = true;
  for (size_t k = 0; k < p.size(); ++k) {
    const auto c = static_cast<unsigned char>(p[k]);
    const bool c1 = c == 0xC2 && k + 1 < p.size() && static_cast<unsigned char>(p[k + 1]) >= 0x80 &&
                    static_cast<unsigned char>(p[k + 1]) <= 0x9F;  // U+0080 to U+009F
    if (c < 0x20 || c == 0x7F || c1 || std::string_view("\"$`\\!'").find(static_cast<char>(c)) != std::string_view::npos) {
      plain = false;
      break;
    }
  }
  if (plain) return fmt::format("\"{}\"", p);
  std::string out = "'";
  for (char c : p) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

bool is_installer_name(std::string_view lower) {
  const auto kind = std::find_if(kInstallerSuffixes.begin(), kInstallerSuffixes.end(),
                                 [&](std::string_view s) { return lower.ends_with(s); });
  if (kind == kInstallerSuffixes.end()) return false;
  if (*kind != ".zip") return true;
  return std::any_of(kInstallerWords.begin(), kInstallerWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string_view::npos; });
}

std::string installer_app_name(std::string_view file_name) {
  std::string stem = base::path::file_stem(file_name).value_or(std::string(file_name));
  for (std::string_view suffix : kPlatformSuffixes) {
    for (size_t at = stem.find(suffix); at != std::string::npos; at = stem.find(suffix, at)) {
      stem.erase(at, suffix.size());
    }
  }
  return std::string(base::unicode::trim_white_space(stem));
}

std::vector<ScanItem> scan_launchd_orphans(const DevCacheOptions& o) {
  std::vector<ScanItem> out;
  if (const auto user = o.in_home("Library/LaunchAgents")) collect_orphans(*user, Scope::User, out);
  collect_orphans(o.system_place("/Library/LaunchAgents"), Scope::System, out);
  collect_orphans(o.system_place("/Library/LaunchDaemons"), Scope::System, out);
  return out;
}

std::vector<ScanItem> scan_installers(const DevCacheOptions& o) {
  engine::same_file::ByInode files;
  AppFolders apps{BundleNames(o.system_place("/Applications")), BundleNames(o.in_home("Applications"))};
  for (std::string_view rel : kInstallerRoots) {
    const auto root = o.in_home(rel);
    if (root && is_folder(*root)) collect_installers(*root, files);
  }
  auto found = files.take();
  // Largest first by what removing them frees; equal ones by length.
  std::stable_sort(found.begin(), found.end(), [](const engine::same_file::Named& a, const engine::same_file::Named& b) {
    return a.size != b.size ? a.size > b.size : a.length > b.length;
  });
  std::vector<ScanItem> out;
  out.reserve(found.size());
  for (const auto& f : found) {
    // The file is known by the first name met, and advised by it.
    const std::string name = base::path::text(base::path::file_name(f.names.front()).value_or(f.names.front()));
    const bool installed = app_installed(installer_app_name(name), apps);
    std::string description = installed ? fmt::format("{} 已安装，安装包可安全删除", name)
                                         : fmt::format("{} 的安装包，删除后需重新下载安装", name);
    if (f.names.size() > 1) description += engine::same_file::names_note(f.names.size());
    ScanItem item = make_item(base::path::text(f.names.front()), f.size, "安装包", description,
                              installed ? Recommend::Safe : Recommend::Caution);
    // Removing some names of a file frees nothing: the item takes them all,
    // and is listed by a text that names none of them alone.
    if (f.names.size() > 1) {
      for (const std::string& n : f.names) item.add_member(base::path::text(n));
      item.path = engine::same_file::names_label(item.path, o.home ? base::path::text(*o.home) : std::string(),
                                                 f.names.size());
    }
    if (!f.all_names_found()) {
      item.deletable = false;
      item.undeletable_reason = engine::same_file::names_elsewhere_reason(f.names_elsewhere());
    } else if (f.names.size() > 1) {
      // Removing the file takes every name: one the gate refuses (a name in
      // a project's dependencies, say) keeps the whole file.
      if (auto refused = engine::same_file::refusal(item.batch_paths, item.category)) {
        item.deletable = false;
        item.undeletable_reason = std::move(*refused);
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace quorsel::core::scanners::dev_cache
