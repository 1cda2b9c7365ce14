// The "xcode" sub-scan: what Xcode and its simulators keep on disk. Build
// folders, device-support symbols, archives, documentation and logs below the
// home are offered; the three simulator folders of the system Library are
// only shown, and are left alone entirely while a simulator is in use.

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/unicode.hpp"
#include "core/engine/bg_pool.hpp"
#include "core/engine/dir_size.hpp"
#include "core/safety/safety.hpp"
#include "core/scanners/dev_cache.hpp"
#include "types/text.hpp"

namespace quorsel::core::scanners::dev_cache {

namespace {

using domain::Recommend;
using domain::ScanItem;

// More than 1 MiB.
constexpr uint64_t kOneMiB = 1'048'576;

constexpr std::string_view kXcode = "Library/Developer/Xcode";
constexpr std::string_view kSimVolumes = "/Library/Developer/CoreSimulator/Volumes";
constexpr std::string_view kSimCaches = "/Library/Developer/CoreSimulator/Caches";
constexpr std::string_view kSimCryptex = "/Library/Developer/CoreSimulator/Cryptex";
constexpr std::string_view kSimProtected =
    "受 macOS 系统保护（/Library/Developer/CoreSimulator），无法通过本应用删除";

// Offered through add_non_empty after everything else, in this order.
constexpr std::array<FixedFolder, 5> kFixed = {{
    {"Library/Developer/Xcode/Documentation Cache", "Xcode文档缓存", "Xcode 在线文档缓存，可安全删除", Recommend::Safe},
    {"Library/Developer/Xcode/iOS Device Logs", "Xcode设备日志", "设备日志和崩溃报告，可安全删除", Recommend::Safe},
    {"Library/Developer/Shared/Documentation/DocSets", "Xcode离线文档", "Xcode 旧版离线文档，可能不再需要",
     Recommend::Advanced},
    {"Library/Developer/Xcode/watchOS DeviceSupport", "watchOS设备", "watchOS 设备调试符号，连接手表时会重新生成",
     Recommend::Caution},
    {"Library/Developer/Xcode/AppleConnectLogs", "Xcode连接日志", "Apple Connect 日志，可安全删除", Recommend::Safe},
}};

// The file name of a listed entry when it is valid UTF-8, else the empty text.
std::string utf8_name(const std::string& entry) {
  // Callers read the empty text as "no usable name": build and device folders are then skipped,
  // while archives are still offered with a blank in their label.
  std::string name = base::path::file_name(entry).value_or("");
  return text::is_valid_utf8(name) ? name : std::string();
}

// lstat does not follow links, so a link to a folder answers false here.
bool lstat_is_dir(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Offers the build folders above 1 MiB, one item each. Measuring and reporting are separate
// passes, since the first runs in parallel and `out` is appended to only in the second.
void add_build_folders(std::vector<ScanItem>& out, const std::string& xcode) {
  const std::string base = base::path::join(xcode, "DerivedData");
  if (!is_folder(base)) return;
  const auto listed = engine::read_dir_with_timeout(base);
  if (!listed) return;
  // The folders are measured side by side and offered in listing order.
  std::vector<std::optional<uint64_t>> sizes(listed->size());
  // Each index writes only its own slot of `sizes`, which was given its full length beforehand, so
  // the tasks need no lock. A slot left empty means the entry was skipped or not measured.
  engine::for_each_index(listed->size(), [&](size_t k) {
    const std::string& entry = (*listed)[k];
    if (utf8_name(entry).empty() || !is_folder(entry)) return;
    // A link to a folder measures 0: removing it frees nothing of its target.
    base::logger::run_guarded("Xcode编译", [&] { sizes[k] = entry_size(entry); });
  });
  for (size_t k = 0; k < listed->size(); ++k) {
    const std::string& entry = (*listed)[k];
    // The floor is exclusive: a folder of exactly 1,048,576 bytes is not offered.
    if (!sizes[k] || *sizes[k] <= kOneMiB) continue;
    const uint64_t size = *sizes[k];
    const std::string name = utf8_name(entry);
    // The project is the name up to its first hyphen: "MyApp-abc" gives "MyApp". Without a hyphen
    // find returns npos and the whole name is kept.
    const std::string project = name.substr(0, name.find('-'));
    out.push_back(make_item(base::path::text(entry), size, fmt::format("Xcode编译-{}", project),
                            fmt::format("项目 {} 的编译缓存，重新构建会自动恢复", project), Recommend::Safe));
  }
}

// Offers every version folder whatever its size, sorted from oldest to newest so that the last one
// can be marked as the one to keep.
void add_device_support(std::vector<ScanItem>& out, const std::string& xcode) {
  const std::string base = base::path::join(xcode, "iOS DeviceSupport");
  if (!is_folder(base)) return;
  const auto listed = engine::read_dir_with_timeout(base);
  if (!listed) return;
  struct Version {
    std::string name;
    std::string path;
    uint64_t size = 0;
    int64_t mtime = 0;
  };
  std::vector<Version> versions;
  for (const auto& entry : *listed) {
    const std::string name = utf8_name(entry);
    if (name.empty() || name.front() == '.') continue;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A modification time before 1970 counts as 0.
    versions.push_back({name, entry, engine::dir_freed(entry), std::max<int64_t>(0, st.st_mtim.tv_sec)});
  }
  // Versions compare by their numbers, not as text: "9.3" sorts before "16.4" because 9 < 16.
  // Names with equal numbers fall back to the modification time, the newer one last; the stable
  // sort leaves full ties in listing order.
  std::stable_sort(versions.begin(), versions.end(), [](const Version& a, const Version& b) {
    const auto order = version_compare(a.name, b.name);
    return order < 0 || (order == 0 && a.mtime < b.mtime);
  });
  for (size_t k = 0; k < versions.size(); ++k) {
    const Version& v = versions[k];
    // With 9.3 and 16.4 present, 9.3 is offered as Safe and 16.4 as Advanced. A single version is
    // its own latest, so it is never marked Safe.
    const bool latest = k + 1 == versions.size();
    out.push_back(make_item(base::path::text(v.path), v.size, fmt::format("iOS设备-{}", v.name),
                            latest ? fmt::format("iOS {} 设备调试符号（最新版，建议保留）", v.name)
                                   : fmt::format("iOS {} 旧版调试符号，可安全删除", v.name),
                            latest ? Recommend::Advanced : Recommend::Safe));
  }
}

// Walks two levels, date folders and then their entries, and offers each entry above 1 MiB on its
// own. The date folder itself is not offered; its name only labels the items.
void add_archives(std::vector<ScanItem>& out, const std::string& xcode) {
  const std::string base = base::path::join(xcode, "Archives");
  if (!is_folder(base)) return;
  const auto dates = engine::read_dir_with_timeout(base);
  if (!dates) return;
  for (const auto& folder : *dates) {
    // A date folder is entered only as a folder of its own: a link would lead
    // the items out of the Archives folder.
    if (!lstat_is_dir(folder)) continue;
    const auto inner = engine::read_dir_with_timeout(folder);
    // One unreadable date folder is passed over and the others are still listed.
    if (!inner) continue;
    const std::string date = utf8_name(folder);
    for (const auto& entry : *inner) {
      const uint64_t size = entry_size(entry);
      if (size <= kOneMiB) continue;
      out.push_back(make_item(base::path::text(entry), size, fmt::format("Xcode归档-{}", date),
                              fmt::format("归档 {} ({})，包含构建和调试信息", utf8_name(entry), date),
                              Recommend::Advanced));
    }
  }
}

// Builds an item that reports a size but cannot be deleted; `reason` is the text kept with it. The
// three simulator folders go through here.
ScanItem shown_only(const std::string& folder, uint64_t size, std::string_view category,
                    std::string_view description, std::string_view reason) {
  ScanItem item = make_item(base::path::text(folder), size, category, description, Recommend::Caution);
  item.deletable = false;
  item.undeletable_reason = std::string(reason);
  return item;
}

// Steps that touch the simulator folders; none of them runs while a
// simulator does (asked once, and only when one of the folders exists).
void add_simulator_data(std::vector<ScanItem>& out, const DevCacheOptions& o) {
  // Empty until the first question; afterwards the stored answer serves the remaining folders. In
  // the tests below is_folder stands before idle(), so an absent folder does not trigger the
  // check.
  std::optional<bool> running;
  const auto idle = [&] {
    if (!running) running = safety::is_simulator_running();
    return !*running;
  };

  const std::string volumes = o.system_place(kSimVolumes);
  if (is_folder(volumes) && idle()) {
    const auto run = run_tool({"/usr/bin/xcrun", "simctl", "runtime", "list"}, o.limits.simctl);
    // The exit status says nothing here; a run that never ended tells nothing.
    if (run.status == base::process::Status::Exited || run.status == base::process::Status::Signaled) {
      // The converted text is a temporary that lives until the end of this statement. That is long
      // enough, because the function returns a number and no view into it.
      const uint64_t size = simctl_disk_images_bytes(text::lossy_utf8(run.out));
      // A size of 0 covers both an empty result and output that could not be read; neither gives
      // an item.
      if (size != 0) {
        out.push_back(shown_only(volumes, size, "模拟器镜像", "iOS 模拟器运行时镜像，受系统保护不可删除",
                                 fmt::format("{}；如需清理请使用 Xcode 的模拟器管理", kSimProtected)));
      }
    }
  }

  const std::string caches = o.system_place(kSimCaches);
  if (is_folder(caches) && idle()) {
    const auto size = local_folder_size(caches);
    if (size && *size > 0) {
      out.push_back(shown_only(caches, *size, "模拟器缓存", "模拟器系统缓存，受系统保护不可删除", kSimProtected));
    }
  }

  const std::string cryptex = o.system_place(kSimCryptex);
  if (is_folder(cryptex) && idle()) {
    const auto run = run_tool({"/usr/bin/du", "-sk", cryptex}, o.limits.du);
    // The exit code is not looked at, since du can print a total and still fail over a subfolder
    // it could not read.
    if (run.status == base::process::Status::Exited || run.status == base::process::Status::Signaled) {
      const uint64_t size = du_kib_bytes(run.out);
      if (size != 0) {
        out.push_back(shown_only(cryptex, size, "模拟器Cryptex", "模拟器运行时 Cryptex 扩展，受系统保护不可删除",
                                 kSimProtected));
      }
    }
  }
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The size of one "Total Disk Images" line, 0 when it does not read.
uint64_t disk_images_line_bytes(std::string_view line) {
  if (line.find("Total Disk Images") == std::string_view::npos) return 0;
  const size_t open = line.find('(');
  const size_t close = line.find(')');
  // A closing bracket before the opening one is refused, as the length computed below would wrap
  // around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return 0;
  const std::string_view inner = base::unicode::trim_white_space(line.substr(open + 1, close - open - 1));
  if (inner.empty()) return 0;
  const auto letter = std::find_if(inner.begin(), inner.end(), is_ascii_letter);
  // A number without a unit is refused here, although parse_size_str would take it as bytes.
  if (letter == inner.end()) return 0;
  const size_t at = static_cast<size_t>(letter - inner.begin());
  const std::string_view number = base::unicode::trim_white_space(inner.substr(0, at));
  std::string unit(base::unicode::trim_white_space(inner.substr(at)));
  if (number.empty() || !read_decimal(number)) return 0;
  // read_decimal also takes a sign; this limits the number to digits and a point.
  if (number.find_first_not_of("0123456789.") != std::string_view::npos) return 0;
  for (char& c : unit) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 9> kUnits = {"B", "K", "M", "G", "T", "KB", "MB", "GB", "TB"};
  if (std::find(kUnits.begin(), kUnits.end(), unit) == kUnits.end()) return 0;
  // For "Total Disk Images: 3 (12.5G)" the inner text is "12.5G", read with steps of 1024: 12.5 *
  // 1024^3 = 13,421,772,800 bytes.
  return parse_size_str(inner, /*decimal=*/false);
}

}  // namespace

uint64_t simctl_disk_images_bytes(std::string_view output) {
  // The first line that yields a size wins; lines that read as 0 are passed over.
  for (std::string_view line : text::split_lines(output)) {
    if (const uint64_t size = disk_images_line_bytes(line); size != 0) return size;
  }
  return 0;
}

// Takes the first word of the output as a count of KiB: "1234" followed by a path gives 1234 *
// 1024 = 1,263,616 bytes. Whatever does not read gives 0.
uint64_t du_kib_bytes(std::string_view output) {
  const auto words = text::split_ascii_space(output);
  if (words.empty()) return 0;
  std::string_view token = words.front();
  if (token.starts_with('+')) token.remove_prefix(1);
  // Digits only, so a minus sign or an error message in first place gives 0.
  if (token.empty() || token.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  uint64_t kib = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), kib);
  // Digits alone can still exceed 64 bits, which from_chars reports as an error.
  if (ec != std::errc() || end != token.data() + token.size()) return 0;
  // Tested before multiplying, because the unsigned product would wrap to a small, plausible size.
  if (kib > std::numeric_limits<uint64_t>::max() / 1024) return 0;
  return kib * 1024;
}

std::vector<ScanItem> scan_xcode(const DevCacheOptions& o) {
  std::vector<ScanItem> out;
  // Without a home path the three scans below it are skipped, but the system simulator folders are
  // still looked at.
  if (const auto xcode = o.in_home(kXcode)) {
    add_build_folders(out, *xcode);
    add_device_support(out, *xcode);
    add_archives(out, *xcode);
  }
  add_simulator_data(out, o);
  for (const FixedFolder& f : kFixed) add_non_empty(out, o, f);
  return out;
}

}  // namespace quorsel::core::scanners::dev_cache
