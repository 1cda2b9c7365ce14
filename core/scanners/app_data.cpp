/*
 * Offers large per-application data folders from three Library folders of the home as high-risk
 * items. AppDataScanner::scan runs the sections one after another into one vector. For each,
 * scan_section has candidates list the folders, measures them in parallel, then filters and builds
 * items on the calling thread, in listing order. A listing error travels back as an errno and
 * becomes an item made by unreadable_item, unless the folder is simply missing. The check for
 * messaging applications comes after measuring, so it is made just for folders that pass the size
 * floor.
 */
#include "core/scanners/app_data.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/unique_fd.hpp"
#include "core/engine/bg_pool.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/engine/scanner.hpp"
#include "core/safety/fold.hpp"
#include "core/scanners/im_data.hpp"
#include "types/text.hpp"

namespace quorsel::core::scanners::app_data {

// Each entry is used twice by is_system_dir, as a full name and as a prefix before a dot, so
// adding "Foo" would also hide "Foo.helper".
const std::array<std::string_view, 24> SYSTEM_DIR_NAMES = {
    "Apple",
    "AppleSetup",
    "com.apple",
    "CrashReporter",
    "Dock",
    "FaceTime",
    "iCloud",
    "KeyboardServices",
    "MobileSync",
    "SyncServices",
    "AddressBook",
    "Calendar",
    "Mail",
    "Messages",
    "Notes",
    "Reminders",
    "Safari",
    "Siri",
    "Spotlight",
    "System Preferences",
    "TelephonyUtilities",
    "WebKit",
    "CloudDocs",
    "Caches",
};

bool is_system_dir(std::string_view name) {
  const std::string lower = safety::fold::ascii_lower(name);
  for (std::string_view sys : SYSTEM_DIR_NAMES) {
    if (lower == safety::fold::ascii_lower(sys))
      return true;
    // "com.apple.dock" matches through "com.apple" and the dot after it; "com.applet" does not, as
    // the next character is "t". The size test comes first so that name[sys.size()] is a character
    // of the name.
    if (name.size() > sys.size() && name.substr(0, sys.size()) == sys &&
        name[sys.size()] == '.')
      return true;
  }
  return false;
}

namespace {

// The texts of one section.
struct Section {
  // The category of an unreadable section's item. For container sections it also prefixes each
  // folder's name; in section 1 the folder's name stands alone.
  std::string_view category;
  bool support; // "Library/Application Support" (section 1)
};

constexpr std::string_view kSupportDescription =
    "⚠️ 高风险：应用数据目录，删除后可能丢失配置、登录状态或本地数据，App "
    "可能无法启动";
constexpr std::string_view kContainerDescription =
    "⚠️ "
    "高风险：沙盒容器内的应用本地数据，删除后应用会丢失配置/缓存/登录状态";

domain::ScanItem unreadable_item(const std::string &folder,
                                 const Section &section, int error) {
  domain::ScanItem item;
  item.path = base::path::text(folder);
  item.size_bytes = 0;
  item.category = std::string(section.category);
  item.selected = false;
  item.deletable = false;
  // macOS privacy protection typically refuses with EPERM and ordinary file permissions with
  // EACCES; both lead to the hint about full disk access.
  if (error == EACCES || error == EPERM) {
    item.undeletable_reason =
        section.support ? "需要「完全磁盘访问权限」读取 Application Support"
                        : "需要“完全磁盘访问权限”：系统设置 > 隐私与安全性 > "
                          "完全磁盘访问权限";
  } else if (struct stat st {};
             (error == ELOOP || error == ENOTDIR) &&
             ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Refused by O_NOFOLLOW: say so rather than "Not a directory".
    item.undeletable_reason = "无法读取目录: 该目录是符号链接，未跟随";
  } else {
    item.undeletable_reason =
        fmt::format("无法读取目录: {}", std::strerror(error));
  }
  item.recommend = domain::Recommend::Caution;
  item.description =
      section.support ? "应用数据目录（未能读取）" : "沙盒容器目录（未能读取）";
  return item;
}

// `path` keeps the raw bytes, so a folder whose name is not valid UTF-8 can still be opened and
// measured; `name` is for matching and display.
struct Candidate {
  std::string path;
  std::string name; // "未知" when not valid UTF-8
  uint64_t size = 0;
};

// The folders of `section_dir` (by their own type) that are not system names
// and not on a remote file system, in listing order; or the listing's errno.
std::variant<std::vector<Candidate>, int>
candidates(const std::string &section_dir) {
  // The section folder itself is not taken through a symbolic link either.
  base::UniqueFd fd(::open(section_dir.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return errno;
  // fdopendir takes over the descriptor only when it succeeds. Hence release() comes after the
  // check: on failure `fd` still closes it, and after success closedir does.
  DIR *dir = ::fdopendir(fd.get());
  if (dir == nullptr)
    return errno;
  fd.release();
  std::vector<Candidate> out;
  errno = 0;
  while (const dirent *e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..")
      continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not fill in d_type. The entry is then looked up without following
    // links, so a link to a folder is still not taken for a folder.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode);
    }
    if (!is_dir)
      continue;
    Candidate c{base::path::join(section_dir, name), text::is_valid_utf8(name)
                                                   ? std::string(name)
                                                   : std::string("未知")};
    // The name test runs on `name`, so an undecodable name, replaced by the placeholder, matches
    // no system entry.
    if (is_system_dir(c.name) || engine::fs_guard::is_remote_path(c.path))
      continue;
    out.push_back(std::move(c));
  }
  ::closedir(dir);
  return out;
}

// Lists, measures and appends one section's data folders.
void scan_section(const std::string &section_dir, const Section &section,
                  std::vector<domain::ScanItem> &items, bool guard_messaging) {
  auto listed = candidates(section_dir);
  if (const int *error = std::get_if<int>(&listed)) {
    // A folder that is not there holds no data: nothing to report.
    if (*error == ENOENT)
      return;
    items.push_back(unreadable_item(section_dir, section, *error));
    return;
  }
  auto &found = std::get<std::vector<Candidate>>(listed);
  // Runs the loop inside the background pool instead of the caller's threads. Each task writes the
  // size of its own element and the vector does not grow meanwhile, so no lock is needed.
  engine::background_pool().execute([&] {
    tbb::parallel_for(size_t{0}, found.size(), [&](size_t k) {
      // If measuring does not get as far as the assignment, the size stays 0 and the folder falls
      // below the floor.
      base::logger::run_guarded("应用数据",
                          [&] { found[k].size = engine::dir_freed(found[k].path); });
    });
  });
  // Filled at the first messaging folder that passes the floor and reused for the rest of the
  // loop.
  std::optional<im_data::InstalledBundleIds> installed;
  for (const auto &c : found) {
    if (c.size < kDataFloor)
      continue;
    domain::ScanItem item;
    item.path = base::path::text(c.path);
    item.size_bytes = c.size;
    // A container com.example.app becomes "容器: com.example.app"; a folder Foo in Application
    // Support is just "Foo".
    item.category = section.support
                        ? c.name
                        : fmt::format("{}: {}", section.category, c.name);
    item.selected = false;
    item.deletable = true;
    item.recommend = domain::Recommend::Advanced;
    item.description = std::string(section.support ? kSupportDescription
                                                   : kContainerDescription);
    if (guard_messaging) {
      // The item was set deletable above; a protection reason turns that off, but the item is
      // still appended.
      if (const auto app = im_data::im_app(c.name)) {
        if (!installed)
          installed = im_data::installed_bundle_ids();
        if (auto reason = im_data::im_data_protection(*app, *installed)) {
          item.deletable = false;
          item.undeletable_reason = std::move(*reason);
        }
      }
    }
    items.push_back(std::move(item));
  }
}

} // namespace

void scan_application_support(const std::string &home,
                              std::vector<domain::ScanItem> &items) {
  scan_section(base::path::join(home, "Library/Application Support"),
               Section{"应用数据", true}, items, false);
}

void scan_containers(const std::string &section, std::string_view category,
                     std::vector<domain::ScanItem> &items,
                     bool guard_messaging) {
  // Any lstat failure ends the section quietly, not just a missing folder. A symbolic link passes,
  // since lstat does not follow it, and is then refused by the open in candidates, which yields an
  // explaining item.
  struct stat st {};
  if (::lstat(section.c_str(), &st) != 0)
    return;
  scan_section(section, Section{category, false}, items, guard_messaging);
}

domain::ScanResult AppDataScanner::scan() const {
  const auto start = std::chrono::steady_clock::now();
  std::vector<domain::ScanItem> items;
  const auto home = engine::fs_guard::scanner_home();
  // Without a home the sections are skipped and an empty list is finalized.
  if (home && !home->empty()) {
    scan_application_support(*home, items);
    scan_containers(base::path::join(*home, "Library/Containers"), "容器", items,
                    /*guard_messaging=*/true);
    scan_containers(base::path::join(*home, "Library/Group Containers"), "共享容器",
                    items);
  }
  return engine::finalize_scan_result(std::move(items), engine::elapsed_ms_since(start));
}

} // namespace quorsel::core::scanners::app_data
