/*
 * Lists launchd startup items and switches them by moving their plist files. A scan reads each
 * plist in the launchd folders and compares its label with what launchctl reports. Disabling moves
 * the file to root/scope/folder/file, and enabling moves it back; both get that place from
 * backup_dir_for, and restore_origin_from_backup reads the same layout in reverse, so the three
 * must change together. When only a label is known, find_backup_plist gives the backup,
 * restore_origin_from_backup rebuilds the item from it, and enable_startup_item takes that item.
 * Switching only moves files: no launchctl load or unload is run here.
 */
#include "core/scanner/startup.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/logger.hpp"
#include "core/path.hpp"
#include "core/platform.hpp"
#include "core/platform/system_places.hpp"
#include "core/plist.hpp"
#include "core/scanner/io_pool.hpp"
#include "types/text.hpp"

namespace quorsel::core::scanner::startup {

namespace fs = std::filesystem;

namespace {

constexpr auto kCommandLimit = std::chrono::seconds(5);
constexpr std::string_view kUser = "user";
constexpr std::string_view kSystem = "system";

// A dangling link counts as missing here, while exists_itself counts it as present.
bool exists_following(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool exists_itself(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The names of a folder's entries in listing order; empty when it cannot be listed.
std::vector<fs::directory_entry> list_entries(const std::string& folder) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // Passing ec to increment keeps exceptions out. An error part way ends the loop, and the entries
  // read until then are returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(*it);
  return out;
}

bool has_plist_extension(std::string_view p) { return path::extension(p) == std::optional<std::string>("plist"); }

// rename(2) that never replaces: the system's error text on failure.
std::optional<std::string> rename_noreplace(const std::string& from, const std::string& to) {
  // The kernel checks the target and renames in one step, so a file that appears after an earlier
  // existence check is still not overwritten. rename cannot cross file systems: a backup root on
  // another one makes the move fail.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
  return std::string(std::strerror(errno));
}

std::optional<std::string> create_dirs(const std::string& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  // The error code is tested rather than the return value, which is also false when the folder
  // already exists.
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace

// Each folder comes with the scope its items get. Without a home only the two system folders are
// returned. unswitchable_reason accepts exactly these pairs, so a folder added here becomes
// switchable as well.
std::vector<std::pair<std::string, std::string>> launchd_folders() {
  std::vector<std::pair<std::string, std::string>> out;
  if (const auto home = platform::user_home()) out.emplace_back(path::join(*home, "Library/LaunchAgents"), kUser);
  const auto& places = platform::system_places();
  out.emplace_back(places.launch_agents(), kSystem);
  out.emplace_back(places.launch_daemons(), kSystem);
  return out;
}

// None means that the program did not start, did not finish in time or did not exit with 0. A
// successful run that printed nothing gives an empty text instead.
std::optional<std::string> command_stdout(const std::string& program, const std::vector<std::string>& args) {
  const auto r = io_pool::command_output_checked(program, args, kCommandLimit);
  switch (r.kind) {
    case io_pool::CommandOutcome::Kind::Success:
      return text::lossy_utf8(r.output.out);
    case io_pool::CommandOutcome::Kind::NonZeroExit:
      logger::warnf("{} 退出码非 0，按未知处理", program);
      return std::nullopt;
    case io_pool::CommandOutcome::Kind::SpawnError:
      logger::warnf("{} 无法启动: {}", program, r.error);
      return std::nullopt;
    case io_pool::CommandOutcome::Kind::TimedOut:
      logger::warnf("{} 执行超时，按未知处理", program);
      return std::nullopt;
  }
  return std::nullopt;
}

// A plain text search, not a parse: the value is the first string element after the Label key.
// "<key>Label</key><string>com.a.b</string>" gives "com.a.b". An empty element gives an empty
// label, which is not the same as none.
std::optional<std::string> label_in_xml(std::string_view text) {
  constexpr std::string_view kKey = "<key>Label</key>", kOpen = "<string>", kClose = "</string>";
  const size_t key = text.find(kKey);
  if (key == std::string_view::npos) return std::nullopt;
  const size_t open = text.find(kOpen, key + kKey.size());
  if (open == std::string_view::npos) return std::nullopt;
  const size_t start = open + kOpen.size();
  const size_t close = text.find(kClose, start);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, close - start));
}

// The cheap search in the raw text comes first, and the list is parsed only when that finds
// nothing. Both ways end in label_in_xml, so the same rule picks the label.
std::optional<std::string> read_label(const std::string& p) {
  const auto bytes = file_io::read_regular_file(p, kMaxLabelPlistBytes);
  if (!bytes) return std::nullopt;
  if (text::is_valid_utf8(*bytes)) {
    if (auto label = label_in_xml(*bytes)) return label;
  }
  // A binary list (or an XML one written another way): its XML form.
  const auto parsed = plist::parse(*bytes);
  if (!parsed) return std::nullopt;
  const auto xml = plist::to_xml(*parsed);
  if (!xml) return std::nullopt;
  return label_in_xml(*xml);
}

std::set<std::string> parse_loaded_labels(std::string_view output) {
  std::set<std::string> out;
  const auto lines = text::split_lines(output);
  // Starts at 1 because the first line of "launchctl list" holds the column titles. In a line such
  // as "312 0 com.a.b" the third token is the label; shorter lines are passed over. Empty output
  // never enters the loop.
  for (size_t k = 1; k < lines.size(); ++k) {
    const auto tokens = text::split_ascii_space(lines[k]);
    if (tokens.size() >= 3) out.emplace(tokens[2]);
  }
  return out;
}

// The output is not parsed by structure: every token that has a dot and consists only of ASCII
// letters, digits, ".", "-" and "_" is taken. Tokens that are no labels, such as "1.5", get in
// too, but they matter only to an item with that very label.
std::set<std::string> parse_system_service_labels(std::string_view output) {
  std::set<std::string> out;
  for (const auto line : text::split_lines(output)) {
    for (const auto token : text::split_ascii_space(line)) {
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

// Enabled items come first, then labels in byte order. The stable sort keeps items equal in both
// in the order they were found, so a user item stays ahead of a system one.
void finalize_startup_items(std::vector<StartupItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const StartupItem& a, const StartupItem& b) {
    if (a.enabled != b.enabled) return a.enabled;
    return a.label < b.label;
  });
}

std::vector<StartupItem> scan_startup_items() {
  const auto folders = launchd_folders();
  std::set<std::string> loaded, services;
  // If a command fails, its set stays empty and the scan goes on, with no item counted as enabled
  // on its account.
  if (auto out = command_stdout("launchctl", {"list"})) loaded = parse_loaded_labels(*out);
  if (auto out = command_stdout("launchctl", {"print", "system"})) services = parse_system_service_labels(*out);

  std::vector<StartupItem> items;
  for (const auto& [folder, scope] : folders) {
    for (const auto& entry : list_entries(folder)) {
      const std::string p = entry.path().string();
      if (!has_plist_extension(p)) continue;
      StartupItem item;
      if (auto label = read_label(p)) {
        item.label = std::move(*label);
      } else if (auto stem = path::file_stem(p)) {
        // A plist without a readable label is still listed, under its file name without the
        // extension.
        item.label = text::lossy_utf8(*stem);
      }
      // The system services are consulted for system items only, so a user item that shares a
      // label with one does not pass as enabled through it.
      item.enabled = loaded.contains(item.label) || (scope == kSystem && services.contains(item.label));
      item.plist = p;
      item.scope = scope;
      items.push_back(std::move(item));
    }
  }
  finalize_startup_items(items);
  return items;
}

// ---- Switching ------------------------------------------------------------

std::string backup_dir_for(const StartupItem& item, std::string_view root) {
  // For "/Library/LaunchDaemons/a.plist" with scope "system" the result is
  // root/system/LaunchDaemons. The folder name keeps an agent and a daemon with the same file name
  // apart.
  std::string folder_name;
  if (const auto parent = path::parent(item.plist)) {
    if (const auto name = path::file_name(*parent)) folder_name = text::lossy_utf8(*name);
  }
  return path::join(path::join(root, item.scope), folder_name);
}

// Returns the refusal text, or none when the item may be switched. Parent folder and scope must
// match as a pair: a plist in the home's LaunchAgents with scope "system" is refused.
std::optional<std::string> unswitchable_reason(const StartupItem& item) {
  const auto refuse = fmt::format("不是可切换的启动项: {}", item.plist);
  for (const auto c : path::components(item.plist)) {
    if (c == "..") return refuse;
  }
  const auto parent = path::parent(item.plist);
  if (!parent || !path::is_absolute(item.plist) || !has_plist_extension(item.plist)) return refuse;
  for (const auto& [folder, scope] : launchd_folders()) {
    if (path::same(*parent, folder) && item.scope == scope) return std::nullopt;
  }
  return refuse;
}

Result<std::string> disable_startup_item(const StartupItem& item, std::string_view root) {
  // Both checks come before create_dirs, so a refused or missing item leaves no empty backup
  // folder behind.
  if (auto why = unswitchable_reason(item)) return Err{*why};
  if (!exists_following(item.plist)) return Err{fmt::format("plist 不存在: {}", item.plist)};
  const std::string folder = backup_dir_for(item, root);
  if (auto err = create_dirs(folder)) return Err{fmt::format("创建备份目录失败: {}", *err)};
  const auto name = path::file_name(item.plist);
  if (!name) return Err{"无法解析文件名"};
  const std::string dest = path::join(folder, *name);
  // Serves to give a clear message; it is rename_noreplace that guarantees that an existing backup
  // is not replaced.
  if (exists_itself(dest)) return Err{fmt::format("备份目录已存在同名文件: {}", dest)};
  if (auto err = rename_noreplace(item.plist, dest)) return Err{fmt::format("移动失败: {}", *err)};
  return dest;
}

Result<std::string> enable_startup_item(const StartupItem& item, std::string_view root) {
  const auto name = path::file_name(item.plist);
  if (!name) return Err{"无法解析文件名"};
  std::string source = path::join(backup_dir_for(item, root), *name);
  if (!exists_itself(source)) {
    // Falls back to a backup that lies directly in the scope folder, without the name of its
    // origin. If that is missing as well, the error names this second path.
    source = path::join(path::join(root, item.scope), *name);
    if (!exists_itself(source)) return Err{fmt::format("备份中不存在: {}", source)};
  }
  // The original folder may have gone since the item was disabled, and the rename would then fail.
  if (const auto parent = path::parent(item.plist); parent && !parent->empty()) {
    if (auto err = create_dirs(*parent)) return Err{fmt::format("创建原目录失败: {}", *err)};
  }
  if (auto err = rename_noreplace(source, item.plist)) return Err{fmt::format("恢复失败: {}", *err)};
  return item.plist;
}

// With a backup at root/user/LaunchAgents/a.plist, the parts below the root are "user",
// "LaunchAgents" and "a.plist", and the origin becomes home/Library/LaunchAgents/a.plist. Nothing
// is moved; the result is an item for enable_startup_item.
Result<StartupItem> restore_origin_from_backup(std::string_view backup, std::string_view root, std::string_view home) {
  if (!path::strictly_under(backup, root)) return Err{"备份文件不在备份根目录内"};
  const auto all = path::components(backup);
  const size_t skip = path::components(root).size();
  std::vector<std::string> parts;
  for (size_t k = skip; k < all.size(); ++k) {
    if (text::is_valid_utf8(all[k])) parts.emplace_back(all[k]);
  }
  constexpr std::string_view kBadLayout = "备份路径结构异常";
  if (parts.size() < 2 || parts.size() > 3) return Err{std::string(kBadLayout)};
  const std::string& scope = parts.front();
  const std::string& file = parts.back();
  if (scope != kUser && scope != kSystem) return Err{std::string(kBadLayout)};
  if (parts.size() == 3) {
    const std::string& origin = parts[1];
    // Matches launchd_folders: LaunchAgents exists in both scopes, LaunchDaemons only in the
    // system one.
    const bool agents = origin == "LaunchAgents";
    if (!agents && !(scope == kSystem && origin == "LaunchDaemons")) return Err{std::string(kBadLayout)};
  }
  if (scope == kUser && home.empty()) return Err{std::string(kBadLayout)};

  StartupItem item;
  item.scope = scope;
  if (auto label = read_label(std::string(backup))) {
    item.label = std::move(*label);
  } else {
    // Every trailing ".plist" comes off, so "a.plist.plist" gives "a".
    std::string_view stem = file;
    while (stem.ends_with(".plist")) stem.remove_suffix(6);
    item.label = std::string(stem);
  }
  const std::string library = platform::system_places().library;
  if (parts.size() == 3) {
    const std::string base = scope == kUser ? path::join(home, "Library") : library;
    item.plist = path::join(path::join(base, parts[1]), file);
    return item;
  }
  // A two-part path such as user/a.plist does not name its folder. The candidates are tried in
  // this order, the first where a file stands is taken, and if there is none the call fails.
  std::vector<std::string> candidates;
  if (!home.empty()) candidates.push_back(path::join(path::join(home, "Library/LaunchAgents"), file));
  candidates.push_back(path::join(platform::system_places().launch_agents(), file));
  candidates.push_back(path::join(platform::system_places().launch_daemons(), file));
  for (auto& c : candidates) {
    if (exists_following(c)) {
      item.plist = std::move(c);
      return item;
    }
  }
  return Err{fmt::format("无法推断原路径（旧版备份），请用 GUI 恢复: {}", backup)};
}

std::optional<std::string> find_backup_plist(std::string_view root, std::string_view label) {
  for (const auto& entry : list_entries(std::string(root))) {
    std::error_code ec;
    const std::string p = entry.path().string();
    // Has to be asked before is_directory, which follows links; otherwise a link back to a parent
    // folder could keep the search going round.
    if (entry.is_symlink(ec)) {
      // A link to a folder is never entered; a link to a file is read as that file.
    } else if (entry.is_directory(ec)) {
      if (auto found = find_backup_plist(p, label)) return found;
      continue;
    }
    if (!has_plist_extension(p)) continue;
    // Compares the label inside the file, not the file name. A plist without a readable label
    // yields none and so never matches.
    if (read_label(p) == std::optional<std::string>(std::string(label))) return p;
  }
  return std::nullopt;
}

}  // namespace quorsel::core::scanner::startup
