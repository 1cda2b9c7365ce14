/*
 * Lists launchd jobs and switches them by moving their property lists between the launchd folders
 * and a backup tree. Scanning pairs the files found on disk with the labels launchctl reports,
 * then sorts the rows. To switch a job back on, find_backup_plist picks a backup,
 * restore_origin_from_backup can turn its path into the launchd path, and enable_startup_item
 * moves the file there. Nothing is remembered between calls: the folders themselves hold the
 * state.
 */
#include "core/apps/startup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/base/home.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/plist.hpp"
#include "core/base/unique_fd.hpp"
#include "core/deletion/nofollow.hpp"
#include "core/engine/io_pool.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/system_places.hpp"
#include "types/text.hpp"

namespace quorsel::core::apps::startup {

namespace {

// The limit holds for one command; scan_startup_items runs two in turn, so it can wait about twice
// this long.
constexpr auto kCommandLimit = std::chrono::seconds(5);
constexpr std::string_view kUser = "user";
constexpr std::string_view kSystem = "system";

// Follows links, so a link whose target is gone counts as missing, unlike in exists_at.
bool exists_following(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool has_plist_extension(std::string_view p) { return base::path::extension(p) == std::optional<std::string>("plist"); }

// The folder `p`, reached from the home or the system Library folder that
// holds it (the deeper of the two; "/" when neither does), which is opened
// as it is; every component below is opened without following a link and,
// with `create`, made with that mode when missing. Invalid with `error` set
// when it cannot be reached.
base::UniqueFd open_anchored(std::string_view p, std::optional<mode_t> create, int& error) {
  // With home /home/u, the folder /home/u/Library/LaunchAgents gets the anchor /home/u and the
  // remainder Library/LaunchAgents. A missing home becomes an empty string and is passed over.
  std::string anchor = "/";
  for (const auto& base : {base::home::user_home().value_or(""), platform::system_places().library}) {
    if (!base.empty() && base::path::starts_with(p, base) && base::path::components(base).size() >= base::path::components(anchor).size()) {
      anchor = base;
    }
  }
  if (!base::path::is_absolute(p)) {
    error = EINVAL;
    return base::UniqueFd();
  }
  std::string rel;
  base::path::for_each_component_below(p, anchor, [&](std::string_view c) {
    rel = base::path::join(rel, c);
    return true;
  });
  // The anchor is opened by its plain path, so links in it are followed; the ban on links starts
  // with the components below it. O_PATH needs no read permission on the anchor, as the handle
  // only serves to reach names below it.
  const base::UniqueFd base(::open(anchor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) {
    error = errno;
    return base::UniqueFd();
  }
  // Without a mode a missing folder is an error, which is what the scans want: looking must not
  // create anything.
  return create ? deletion::make_dir_nofollow_at(base.get(), rel, *create, error)
                : deletion::open_dir_nofollow_at(base.get(), rel, error);
}

// The names in the folder `dirfd`, in listing order; empty when it cannot be listed.
std::vector<std::string> list_names(int dirfd) {
  std::vector<std::string> out;
  // Opening "." anew gives the listing its own descriptor and read position, so the caller's dirfd
  // stays open and usable. A negative dirfd leads to an empty result, which lets callers pass on a
  // failed open unchecked.
  base::UniqueFd listing(dirfd >= 0 ? ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
  if (dir == nullptr) return out;
  // From here the DIR owns the descriptor and closedir closes it. Releasing before fdopendir has
  // succeeded would leak it on failure; not releasing at all would close it twice.
  listing.release();
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

// The "*.plist" entries of folder `folder` (reached as open_anchored does),
// as items of `scope` that are off, in listing order.
void append_listed(std::vector<StartupItem>& items, int dirfd, const std::string& folder, std::string_view scope) {
  // Names come from dirfd but the item paths are built from folder, so both must stand for the
  // same directory. The enabled flag stays false here; scan_startup_items sets it afterwards.
  for (const auto& name : list_names(dirfd)) {
    if (!has_plist_extension(name)) continue;
    StartupItem item;
    item.plist = base::path::join(folder, name);
    item.label = label_or_stem(item.plist);
    item.scope = scope;
    items.push_back(std::move(item));
  }
}

// Looks at the entry itself, so even a dangling link counts as present, just as it would block a
// rename that must not replace.
bool exists_at(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string error_text(int error) { return std::strerror(error); }

}  // namespace

std::vector<std::pair<std::string, std::string>> launchd_folders() {
  std::vector<std::pair<std::string, std::string>> out;
  // The user folder comes first, which also puts user jobs ahead of system jobs when
  // finalize_startup_items finds equal rows.
  if (const auto home = base::home::user_home()) out.emplace_back(base::path::join(*home, "Library/LaunchAgents"), kUser);
  const auto& places = platform::system_places();
  out.emplace_back(places.launch_agents(), kSystem);
  out.emplace_back(places.launch_daemons(), kSystem);
  return out;
}

// Each kind of failure ends as none, which differs from an empty string: empty output is a real
// answer saying nothing is loaded, while none leaves the state unknown.
std::optional<std::string> command_stdout(const std::string& program, const std::vector<std::string>& args) {
  const auto r = engine::io_pool::command_output_checked(program, args, kCommandLimit);
  switch (r.kind) {
    case engine::io_pool::CommandOutcome::Kind::Success:
      return text::lossy_utf8(r.output.out);
    case engine::io_pool::CommandOutcome::Kind::NonZeroExit:
      base::logger::warnf("{} 退出码非 0，按未知处理", program);
      return std::nullopt;
    case engine::io_pool::CommandOutcome::Kind::SpawnError:
      base::logger::warnf("{} 无法启动: {}", program, r.error);
      return std::nullopt;
    case engine::io_pool::CommandOutcome::Kind::TimedOut:
      base::logger::warnf("{} 执行超时，按未知处理", program);
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_label(const std::string& p) {
  const auto parsed = base::plist::read_file(p, kMaxLabelPlistBytes);
  if (!parsed) return std::nullopt;
  return base::plist::string_for_key(*parsed, "Label");
}

std::string label_or_stem(const std::string& p) {
  // Listing and backup lookup both take labels from here, so a job without a Label gets the same
  // name in either place as long as its file name is unchanged: com.a.b.plist gives com.a.b.
  if (auto label = read_label(p)) return std::move(*label);
  const auto stem = base::path::file_stem(p);
  return stem ? text::lossy_utf8(*stem) : std::string();
}

std::set<std::string> parse_loaded_labels(std::string_view output) {
  std::set<std::string> out;
  const auto lines = text::split_lines(output);
  // Starts at 1 to pass over the header. A line "412 0 com.a.agent" yields com.a.agent, and a job
  // that is not running still has three columns because launchctl prints "-" for its process id.
  for (size_t k = 1; k < lines.size(); ++k) {
    const auto tokens = text::split_ascii_space(lines[k]);
    if (tokens.size() >= 3) out.emplace(tokens[2]);
  }
  return out;
}

std::set<std::string> parse_system_service_labels(std::string_view output) {
  std::set<std::string> out;
  for (const auto line : text::split_lines(output)) {
    for (const auto token : text::split_ascii_space(line)) {
      // This is a filter on word shape, not a parser of the output: com.a.b passes, while
      // "com.a.b:" and "/a.b" fail on a character outside the allowed set. A number such as 1.5
      // passes too, but the set is only asked for exact labels.
      if (token.find('.') == std::string_view::npos || token.starts_with("0x")) continue;
      const bool plain = std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == '_';
      });
      if (plain) out.emplace(token);
    }
  }
  return out;
}

void finalize_startup_items(std::vector<StartupItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const StartupItem& a, const StartupItem& b) {
    // When the flags differ, returning a.enabled puts the enabled row first; the label decides
    // only between rows of the same state.
    if (a.enabled != b.enabled) return a.enabled;
    return a.label < b.label;
  });
}

std::vector<StartupItem> scan_startup_items() {
  const auto list_output = command_stdout("launchctl", {"list"});
  // The plain list covers the domain of the calling user, so system jobs are looked up in this
  // second answer as well.
  const auto print_output = command_stdout("launchctl", {"print", "system"});
  const std::set<std::string> loaded = list_output ? parse_loaded_labels(*list_output) : std::set<std::string>();
  const std::set<std::string> services =
      print_output ? parse_system_service_labels(*print_output) : std::set<std::string>();

  std::vector<StartupItem> items;
  for (const auto& [folder, scope] : launchd_folders()) {
    int error = 0;
    // The error is not reported: a folder that cannot be opened leaves fd invalid and adds no
    // rows.
    const base::UniqueFd fd = open_anchored(folder, std::nullopt, error);
    // Marks where this folder's rows begin, so the loop below judges them by this folder's scope
    // and leaves earlier rows alone.
    const size_t first = items.size();
    append_listed(items, fd.get(), folder, scope);
    for (size_t k = first; k < items.size(); ++k) {
      auto& item = items[k];
      // Without launchd's answer a job whose list lies in its launchd folder counts as on.
      item.enabled = !list_output || loaded.contains(item.label) || (scope == kSystem && services.contains(item.label));
    }
  }
  finalize_startup_items(items);
  return items;
}

std::vector<StartupItem> scan_backup_items(std::string_view root) {
  std::vector<StartupItem> items;
  int error = 0;
  const base::UniqueFd root_fd = open_anchored(root, std::nullopt, error);
  if (!root_fd) return items;
  for (const std::string_view scope : {kUser, kSystem}) {
    const std::string scope_dir = base::path::join(root, scope);
    const base::UniqueFd scope_fd = deletion::open_dir_nofollow_at(root_fd.get(), scope, error);
    // A missing scope folder is normal, for example when no system job was ever switched off, and
    // the other scope is still read.
    if (!scope_fd) continue;
    for (const auto& name : list_names(scope_fd.get())) {
      // Daemons exist only in the system scope, so a LaunchDaemons folder under user is passed
      // over, matching what restore_origin_from_backup accepts.
      if (name == "LaunchAgents" || (scope == kSystem && name == "LaunchDaemons")) {
        const base::UniqueFd origin_fd = deletion::open_dir_nofollow_at(scope_fd.get(), name, error);
        append_listed(items, origin_fd.get(), base::path::join(scope_dir, name), scope);
      } else if (has_plist_extension(name)) {
        StartupItem item;  // the old layout: root/scope/name
        item.plist = base::path::join(scope_dir, name);
        item.label = label_or_stem(item.plist);
        item.scope = scope;
        items.push_back(std::move(item));
      }
    }
  }
  return items;
}

// ---- Switching ------------------------------------------------------------

std::string backup_dir_for(const StartupItem& item, std::string_view root) {
  std::string folder_name;
  if (const auto parent = base::path::parent(item.plist)) {
    if (const auto name = base::path::file_name(*parent)) folder_name = text::lossy_utf8(*name);
  }
  // For /Library/LaunchDaemons/com.a.plist with scope system and root /b this gives
  // /b/system/LaunchDaemons. Keeping the folder name lets an agent and a daemon with the same file
  // name be backed up side by side.
  return base::path::join(base::path::join(root, item.scope), folder_name);
}

std::optional<std::string> unswitchable_reason(const StartupItem& item) {
  const auto refuse = fmt::format("不是可切换的启动项: {}", item.plist);
  // Checked on the text before any folder comparison, because ".." could make a path lead
  // somewhere other than its parent suggests.
  for (const auto c : base::path::components(item.plist)) {
    if (c == "..") return refuse;
  }
  const auto parent = base::path::parent(item.plist);
  if (!parent || !base::path::is_absolute(item.plist) || !has_plist_extension(item.plist)) return refuse;
  for (const auto& [folder, scope] : launchd_folders()) {
    // The scope must fit as well, since it selects the backup subfolder: a plist from the user's
    // folder labelled "system" would otherwise be filed under the wrong scope.
    if (base::path::same(*parent, folder) && item.scope == scope) return std::nullopt;
  }
  return refuse;
}

Result<std::string> disable_startup_item(const StartupItem& item, std::string_view root) {
  if (auto why = unswitchable_reason(item)) return Err{*why};
  const auto name = base::path::file_name(item.plist);
  if (!name) return Err{"无法解析文件名"};
  int error = 0;
  const base::UniqueFd origin = open_anchored(*base::path::parent(item.plist), std::nullopt, error);
  struct stat st {};
  // Flag 0 follows a link, so a link to a missing file is reported as not existing. This comes
  // before the backup folder is made, so a request for an absent plist creates nothing.
  if (!origin || ::fstatat(origin.get(), name->c_str(), &st, 0) != 0) {
    return Err{fmt::format("plist 不存在: {}", item.plist)};
  }
  const std::string folder = backup_dir_for(item, root);
  const base::UniqueFd backup = open_anchored(folder, S_IRWXU, error);
  if (!backup) return Err{fmt::format("创建备份目录失败: {}", error_text(error))};
  const std::string dest = base::path::join(folder, *name);
  // Gives a clear message in the usual case; RENAME_NOREPLACE below still refuses if the name
  // appears in between.
  if (exists_at(backup.get(), *name)) return Err{fmt::format("备份目录已存在同名文件: {}", dest)};
  // Moves the directory entry without copying, so a link is moved as a link, and both folders must
  // lie on the same file system or the call fails and the plist stays in place.
  if (::renameat2(origin.get(), name->c_str(), backup.get(), name->c_str(), RENAME_NOREPLACE) != 0) {
    return Err{fmt::format("移动失败: {}", error_text(errno))};
  }
  return dest;
}

Result<std::string> enable_startup_item(const StartupItem& item, std::string_view root) {
  const auto name = base::path::file_name(item.plist);
  if (!name) return Err{"无法解析文件名"};
  // Here item.plist is the launchd path to return to, not the path of the backup; a backup path is
  // refused.
  if (auto why = unswitchable_reason(item)) return Err{*why};
  int error = 0;
  base::UniqueFd source = open_anchored(backup_dir_for(item, root), std::nullopt, error);
  // For com.a.plist of the user scope, root/user/LaunchAgents is tried first, then root/user,
  // where the old layout kept it.
  if (!source || !exists_at(source.get(), *name)) {
    const std::string scope_dir = base::path::join(root, item.scope);
    source = open_anchored(scope_dir, std::nullopt, error);
    if (!source || !exists_at(source.get(), *name)) {
      return Err{fmt::format("备份中不存在: {}", base::path::join(scope_dir, *name))};
    }
  }
  // Made only once a backup has been found, so a failed lookup leaves no new folder behind.
  const base::UniqueFd origin = open_anchored(*base::path::parent(item.plist), S_IRWXU | S_IRWXG | S_IRWXO, error);
  if (!origin) return Err{fmt::format("创建原目录失败: {}", error_text(error))};
  // If another plist has taken the name meanwhile, the call fails and the backup stays where it
  // is.
  if (::renameat2(source.get(), name->c_str(), origin.get(), name->c_str(), RENAME_NOREPLACE) != 0) {
    return Err{fmt::format("恢复失败: {}", error_text(errno))};
  }
  return item.plist;
}

Result<StartupItem> restore_origin_from_backup(std::string_view backup, std::string_view root, std::string_view home) {
  if (!base::path::strictly_under(backup, root)) return Err{"备份文件不在备份根目录内"};
  const auto all = base::path::components(backup);
  // Skipping by count relies on the strictly_under check above. With root /b, the backup
  // /b/system/LaunchDaemons/com.a.plist leaves system, LaunchDaemons and com.a.plist.
  const size_t skip = base::path::components(root).size();
  std::vector<std::string> parts;
  for (size_t k = skip; k < all.size(); ++k) {
    if (text::is_valid_utf8(all[k])) parts.emplace_back(all[k]);
  }
  constexpr std::string_view kBadLayout = "备份路径结构异常";
  // Two parts are the old layout (scope, file), three the current one (scope, launchd folder,
  // file).
  if (parts.size() < 2 || parts.size() > 3) return Err{std::string(kBadLayout)};
  const std::string& scope = parts.front();
  const std::string& file = parts.back();
  if (scope != kUser && scope != kSystem) return Err{std::string(kBadLayout)};
  if (parts.size() == 3) {
    const std::string& origin = parts[1];
    const bool agents = origin == "LaunchAgents";
    if (!agents && !(scope == kSystem && origin == "LaunchDaemons")) return Err{std::string(kBadLayout)};
  }
  if (scope == kUser && home.empty()) return Err{std::string(kBadLayout)};

  StartupItem item;
  item.scope = scope;
  if (auto label = read_label(std::string(backup))) {
    item.label = std::move(*label);
  } else {
    std::string_view stem = file;
    while (stem.ends_with(".plist")) stem.remove_suffix(6);
    item.label = std::string(stem);
  }
  const std::string library = platform::system_places().library;
  if (parts.size() == 3) {
    // The middle part names the launchd folder, so the path is rebuilt without looking at the
    // disk: system, LaunchDaemons, com.a.plist becomes LaunchDaemons/com.a.plist below the system
    // Library.
    const std::string base = scope == kUser ? base::path::join(home, "Library") : library;
    item.plist = base::path::join(base::path::join(base, parts[1]), file);
    return item;
  }
  std::vector<std::string> candidates;
  if (!home.empty()) candidates.push_back(base::path::join(base::path::join(home, "Library/LaunchAgents"), file));
  candidates.push_back(base::path::join(platform::system_places().launch_agents(), file));
  candidates.push_back(base::path::join(platform::system_places().launch_daemons(), file));
  for (auto& c : candidates) {
    if (exists_following(c)) {
      item.plist = std::move(c);
      return item;
    }
  }
  return Err{fmt::format("无法推断原路径（旧版备份），请用 GUI 恢复: {}", backup)};
}

std::optional<std::string> find_backup_plist(std::string_view root, const StartupItem& row) {
  const auto backups = scan_backup_items(root);
  const auto match = [&](const StartupItem& b) { return b.label == row.label; };
  // A row that is itself a backup entry has no own backup path, so it goes straight to the search
  // by label.
  if (!unswitchable_reason(row)) {
    if (const auto name = base::path::file_name(row.plist)) {
      const std::string own = base::path::join(backup_dir_for(row, root), *name);
      for (const auto& b : backups) {
        // The path alone is not enough: the label must match too, so a different job stored under
        // the same file name is not returned. Comparing text works because both paths are joined
        // from the same root.
        if (b.plist == own && match(b)) return b.plist;
      }
    }
  }
  // The first pass accepts only backups of the row's scope, the second only those of the other.
  // Within a pass the scan order decides between equal labels.
  for (const bool same_scope : {true, false}) {
    for (const auto& b : backups) {
      if ((b.scope == row.scope) == same_scope && match(b)) return b.plist;
    }
  }
  return std::nullopt;
}

}  // namespace quorsel::core::apps::startup
