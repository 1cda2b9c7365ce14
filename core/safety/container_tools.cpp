/*
 * Decides whether a path belongs to the data of a container or virtual machine tool that is still
 * installed, and what to tell the user about such a folder. redline_hit first compares the path as
 * text with the tools' roots below each home; only a match leads to the costlier question of
 * whether the tool is present. Applications are looked for as bundle folders, command-line tools
 * by executable, running process and traces in their data. root_policy turns that same answer into
 * the wording and advice for a root. Only the check of the table's form is remembered;
 * installation is probed afresh on each call.
 */
#include "core/safety/container_tools.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/base/file_io.hpp"
#include "core/base/path.hpp"
#include "core/base/process.hpp"
#include "core/base/unicode.hpp"
#include "types/text.hpp"

namespace quorsel::core::safety::container_tools {

namespace fs = std::filesystem;
using domain::Recommend;

namespace {

// CONTAINER_TOOLS refers to these rows by position, so the rows of one tool must stay together,
// and a row put in the middle means shifting the start index of every later tool. Each path is
// relative to a home and must be in normal form for the quick comparison in redline_hit.
constexpr std::array<ToolRoot, 13> TOOL_ROOTS = {{
    // docker-desktop
    {"Library/Containers/com.docker.docker/Data/vms", "Docker虚拟机",
     "Docker Desktop 虚拟机数据（只展示，不直接删除；清理请走 Docker Desktop/CLI）",
     "容器数据目录，禁止直接删除；请用 Docker Desktop 或 docker system prune 清理镜像",
     "Docker Desktop 已卸载，残留虚拟机数据（可删除释放空间）", Recommend::Advanced},
    // docker-desktop
    {"Library/Containers/com.docker.docker/Data/cache", "Docker缓存", "Docker Desktop 缓存数据（只展示，不直接删除）",
     "容器数据目录，禁止直接删除；请用 Docker Desktop 清理", "Docker Desktop 已卸载，残留缓存数据（可删除释放空间）",
     Recommend::Caution},
    // orbstack
    {".orbstack", "OrbStack数据", "OrbStack 数据（只展示，不直接删除；清理请用 orbctl）",
     "容器数据目录，禁止直接删除；请用 orbctl delete/reset 清理", "OrbStack 已卸载，残留数据（可删除释放空间）",
     Recommend::Advanced},
    // orbstack
    {"Library/Group Containers/HUAQ24HBR6.dev.orbstack", "OrbStack容器",
     "OrbStack 容器/虚拟机数据（只展示，不直接删除；清理请用 orbctl）",
     "容器数据目录，禁止直接删除；请用 orbctl delete/reset 清理", "OrbStack 已卸载，残留容器数据（可删除释放空间）",
     Recommend::Advanced},
    // parallels-desktop
    {"Parallels", "Parallels虚拟机", "Parallels 虚拟机数据（只展示，不直接删除；删虚拟机请在 Parallels 控制中心操作）",
     "虚拟机磁盘包，直接删文件会损坏虚拟机；请在 Parallels 中删除虚拟机",
     "Parallels Desktop 已卸载，残留虚拟机数据（可删除释放空间）", Recommend::Advanced},
    // vmware-fusion
    {"Virtual Machines", "VMware虚拟机", "VMware Fusion 虚拟机数据（只展示，不直接删除；删虚拟机请在 VMware 中操作）",
     "虚拟机磁盘包，直接删文件会损坏虚拟机；请在 VMware Fusion 中删除虚拟机",
     "VMware Fusion 已卸载，残留虚拟机数据（可删除释放空间）", Recommend::Advanced},
    // vmware-fusion
    {"Library/Application Support/VMware Fusion", "VMware配置", "VMware Fusion 配置与支持文件（只展示，不直接删除）",
     "虚拟机管理配置，直接删文件会影响已注册虚拟机；请用 VMware 卸载器",
     "VMware Fusion 已卸载，残留配置数据（可删除释放空间）", Recommend::Caution},
    // virtualbox
    {"VirtualBox VMs", "VirtualBox虚拟机",
     "VirtualBox 虚拟机数据（只展示，不直接删除；删虚拟机请在 VirtualBox 中操作）",
     "虚拟机磁盘包，直接删文件会损坏虚拟机；请在 VirtualBox 中删除虚拟机",
     "VirtualBox 已卸载，残留虚拟机数据（可删除释放空间）", Recommend::Advanced},
    // utm
    {"Library/Containers/com.utmapp.UTM/Data/Documents", "UTM虚拟机",
     "UTM 虚拟机数据（只展示，不直接删除；删虚拟机请在 UTM 中操作）",
     "虚拟机磁盘包，直接删文件会损坏虚拟机；请在 UTM 中删除虚拟机", "UTM 已卸载，残留虚拟机数据（可删除释放空间）",
     Recommend::Advanced},
    // rancher-desktop
    {"Library/Application Support/rancher-desktop", "Rancher容器",
     "Rancher Desktop 容器数据（只展示，不直接删除；清理请用 Rancher Desktop）",
     "容器数据目录，禁止直接删除；请用 Rancher Desktop 或 nerdctl 清理",
     "Rancher Desktop 已卸载，残留容器数据（可删除释放空间）", Recommend::Advanced},
    // colima
    {".colima", "Colima虚拟机", "Colima 虚拟机数据（只展示，不直接删除；清理请用 colima delete）",
     "虚拟机磁盘文件，直接删会损坏虚拟机；请用 colima delete --all 或 colima prune",
     "未检测到 Colima，残留虚拟机数据（可删除释放空间）", Recommend::Advanced},
    // lima
    {".lima", "Lima虚拟机", "Lima 虚拟机数据（只展示，不直接删除；清理请用 limactl delete）",
     "虚拟机磁盘文件，直接删会损坏虚拟机；请用 limactl delete <实例> 或 lima prune",
     "未检测到 Lima，残留虚拟机数据（可删除释放空间）", Recommend::Advanced},
    // podman
    {".local/share/containers", "Podman容器",
     "Podman 容器/镜像数据（只展示，不直接删除；清理请用 podman system prune）",
     "镜像库与容器层，直接删会损坏 Podman 状态；请用 podman machine rm / podman system prune -a",
     "未检测到 Podman，残留容器数据（可删除释放空间）", Recommend::Advanced},
}};

// The span points into TOOL_ROOTS, which has static storage, so it stays valid for the life of the
// program.
constexpr std::span<const ToolRoot> roots(size_t first, size_t count) {
  return std::span<const ToolRoot>(TOOL_ROOTS).subspan(first, count);
}

constexpr std::array<std::string_view, 1> COLIMA_CLI = {"colima"};
// The qemu names also appear in the Lima list, so one running qemu process makes both tools count
// as installed.
constexpr std::array<std::string_view, 3> COLIMA_PROCESSES = {"colima", "qemu-system-aarch64", "qemu-system-x86_64"};
constexpr std::array<std::string_view, 2> LIMA_CLI = {"limactl", "lima"};
constexpr std::array<std::string_view, 3> LIMA_PROCESSES = {"limactl", "qemu-system-aarch64", "qemu-system-x86_64"};
constexpr std::array<std::string_view, 1> PODMAN_CLI = {"podman"};
constexpr std::array<std::string_view, 3> PODMAN_PROCESSES = {"podman", "vfkit", "gvproxy"};

constexpr ToolDetect app(std::string_view bundle) { return ToolDetect{ToolDetect::App{bundle}}; }
constexpr ToolDetect cli(std::span<const std::string_view> names, std::span<const std::string_view> processes) {
  return ToolDetect{ToolDetect::Cli{names, processes}};
}

}  // namespace

// The slices follow one another without gap or overlap: Docker takes rows 0 and 1, OrbStack 2 and
// 3, and so on up to Podman with row 12.
const std::array<ContainerTool, 10> CONTAINER_TOOLS = {{
    {"docker-desktop", "Docker Desktop", roots(0, 2), app("Docker.app")},
    {"orbstack", "OrbStack", roots(2, 2), app("OrbStack.app")},
    {"parallels-desktop", "Parallels Desktop", roots(4, 1), app("Parallels Desktop.app")},
    {"vmware-fusion", "VMware Fusion", roots(5, 2), app("VMware Fusion.app")},
    {"virtualbox", "VirtualBox", roots(7, 1), app("VirtualBox.app")},
    {"utm", "UTM", roots(8, 1), app("UTM.app")},
    {"rancher-desktop", "Rancher Desktop", roots(9, 1), app("Rancher Desktop.app")},
    {"colima", "Colima", roots(10, 1), cli(COLIMA_CLI, COLIMA_PROCESSES)},
    {"lima", "Lima", roots(11, 1), cli(LIMA_CLI, LIMA_PROCESSES)},
    {"podman", "Podman", roots(12, 1), cli(PODMAN_CLI, PODMAN_PROCESSES)},
}};

namespace {

// pgrep answers in milliseconds; the limit only keeps a stuck one from
// holding the gate, and a stuck one counts as not found.
constexpr std::chrono::seconds kProbeTimeout{5};

// Pid files are a few bytes; anything longer is not one.
constexpr size_t kPidFileMax = 4096;

// The error_code form makes a missing or unreadable path read as false instead of throwing.
bool is_directory(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_regular_file(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A folder with the bundle's name is enough, either in the system place or in the Applications
// folder of one of the homes; its contents are not examined.
bool app_installed(const ToolDetect::App& app, Homes homes, const SystemPlaces& places) {
  if (is_directory(base::path::join(places.applications, app.bundle))) return true;
  for (const fs::path& home : homes) {
    if (is_directory(base::path::join(base::path::join(home.native(), "Applications"), app.bundle))) return true;
  }
  return false;
}

// Gathers the places to look for executables: PATH, then the given fixed folders, then
// ".local/bin" of each home. PATH alone may be too short, as a process not started from a shell
// often inherits a minimal one. Duplicates only cost a repeated check.
std::vector<std::string> executable_dirs(Homes homes, const SystemPlaces& places) {
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("PATH")) {
    std::string_view rest = env;
    while (true) {
      const size_t colon = rest.find(':');
      // For "/a:/b" the first pass stores "/a" and leaves "/b"; the second finds no colon, stores
      // the remainder and ends the loop.
      dirs.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (std::string_view dir : places.bin_dirs) dirs.emplace_back(dir);
  for (const fs::path& home : homes) dirs.push_back(base::path::join(home.native(), ".local/bin"));
  return dirs;
}

bool process_running(std::string_view name) {
  base::process::Options options;
  options.timeout = kProbeTimeout;
  options.max_output = 4096;
  // With -x pgrep matches the whole process name, and it exits with a failure status when nothing
  // matches, so success means found.
  return base::process::run({"pgrep", "-x", std::string(name)}, options).success();
}

// A "*.sock" entry, a live "*.pid" entry, or (when `descend`) such an entry
// one folder further down. Folder links are not followed downwards.
bool has_trace(const fs::path& dir, bool descend) {
  std::error_code ec;
  // A folder that cannot be opened, or an error while stepping through it, ends the loop and
  // counts as no trace.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.ends_with(".sock")) return true;
    if (name.ends_with(".pid") && pid_alive_in(it->path())) return true;
    std::error_code type_ec;
    // The type check has its own error code, so one entry that cannot be examined does not end the
    // loop over the others. The inner call passes false, which limits the search to two levels.
    if (descend && it->symlink_status(type_ec).type() == fs::file_type::directory && !type_ec &&
        has_trace(it->path(), false)) {
      return true;
    }
  }
  return false;
}

// Any one sign is enough, and the cheap one comes first: a file check per name and folder, then
// one pgrep run per process name, then a look through the data folders.
bool cli_installed(const ContainerTool& tool, const ToolDetect::Cli& detect, Homes homes, const SystemPlaces& places) {
  const std::vector<std::string> dirs = executable_dirs(homes, places);
  for (std::string_view name : detect.cli_names) {
    for (const std::string& dir : dirs) {
      if (is_regular_file(base::path::join(dir, name))) return true;
    }
  }
  for (std::string_view name : detect.process_names) {
    if (process_running(name)) return true;
  }
  for (const ToolRoot& root : tool.roots) {
    // front() needs at least one home; tool_installed returns before this point when the list is
    // empty. Descending one level finds a socket kept in a folder per instance, such as
    // ".colima/default/docker.sock".
    if (has_trace(base::path::join(homes.front().native(), root.rel), true)) return true;
  }
  return false;
}

// A signed 32-bit decimal number with an optional sign, nothing else.
std::optional<int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The limit is 2147483648, one above INT32_MAX, so that "-2147483648" can still be read.
    // Stopping here also keeps a long run of digits from overflowing the 64-bit value.
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  // Rejects 2147483648 without a minus sign, which the loop lets through.
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

namespace {
// Each root's `rel` is already in normal form (relative, no empty, "." or
// trailing components), so a root below a normal absolute home is that home,
// "/" and `rel`, and can be compared without building its text.
bool roots_in_normal_form() {
  for (const ContainerTool& tool : CONTAINER_TOOLS) {
    for (const ToolRoot& root : tool.roots) {
      if (root.rel.empty() || root.rel == "." || base::path::is_absolute(root.rel) || base::path::normalize(root.rel) != root.rel) {
        return false;
      }
    }
  }
  return true;
}

bool at_or_below(std::string_view target, std::string_view root) {
  // For root ".lima" the target ".lima/x" has "/" at index 5 and matches; ".lima2" does not.
  return target.starts_with(root) && (target.size() == root.size() || target[root.size()] == '/');
}
}  // namespace

// True when the path is a tool's root, or lies inside one, and that tool is installed. The first
// matching root settles the answer, so data of a tool that is gone gives false at once. No root in
// the table contains another, so within one home the table order does not affect the result.
bool redline_hit(std::string_view path, Homes homes, const SystemPlaces& places) {
  // Checked once per process, as the table is constant. If a row ever breaks the form, the slower
  // comparison below takes over.
  static const bool kRootsNormal = roots_in_normal_form();
  const std::string target = base::path::normalize(path);
  for (const fs::path& home : homes) {
    const std::string home_text = base::path::text_of(home);
    const std::string home_norm = base::path::normalize(home_text);
    if (kRootsNormal && base::path::is_absolute(home_norm)) {
      // The part of the target below the home, if any.
      std::string_view rest = target;
      if (!rest.starts_with(home_norm)) continue;
      rest.remove_prefix(home_norm.size());
      // A home of "/" already ends with the separator, so what remains is relative at once. For
      // any other home the slash must follow: with home "/Users/a", the path "/Users/ab/x" leaves
      // "b/x" and is skipped, while "/Users/a/.colima/x" becomes ".colima/x". The home itself
      // leaves nothing and is skipped too.
      if (home_norm != "/") {
        if (!rest.starts_with('/')) continue;
        rest.remove_prefix(1);
      }
      for (const ContainerTool& tool : CONTAINER_TOOLS) {
        for (const ToolRoot& root : tool.roots) {
          if (at_or_below(rest, root.rel)) return tool_installed(tool, homes, places);
        }
      }
      continue;
    }
    // Reached when the home is not absolute or a row is not in normal form; each root is then
    // joined to the home and normalized before comparing.
    for (const ContainerTool& tool : CONTAINER_TOOLS) {
      for (const ToolRoot& root : tool.roots) {
        std::string root_text = home_text;
        root_text.push_back('/');
        root_text.append(root.rel);
        if (at_or_below(target, base::path::normalize(root_text))) return tool_installed(tool, homes, places);
      }
    }
  }
  return false;
}

bool tool_installed(const ContainerTool& tool, Homes homes, const SystemPlaces& places) {
  // Without a home the tool's absence cannot be established, so it counts as installed, the answer
  // that keeps its data protected.
  if (homes.empty()) return true;
  if (const auto* app = std::get_if<ToolDetect::App>(&tool.detect.kind)) return app_installed(*app, homes, places);
  // std::get throws if the variant holds neither kind, so a new kind of detection needs its own
  // branch before this line.
  return cli_installed(tool, std::get<ToolDetect::Cli>(tool.detect.kind), homes, places);
}

// While the tool is installed, a root keeps its own risk and carries the reason for refusing. Once
// the tool is gone the reason is empty, the flag turns true and the advice is Caution whatever the
// row says: the Docker "vms" row goes from Advanced to Caution.
ToolRootPolicy root_policy(const ToolRoot& root, bool installed) {
  if (installed) {
    return ToolRootPolicy{std::string(root.redline_reason), std::string(root.installed_note), false, root.risk};
  }
  return ToolRootPolicy{std::string(), std::string(root.uninstalled_note), true, Recommend::Caution};
}

bool pid_alive_in(const fs::path& pid_file) {
  const auto content = base::file_io::read_regular_file(pid_file, kPidFileMax, /*follow_links=*/false);
  if (!content || !text::is_valid_utf8(*content)) return false;
  // Trimming lets the usual "123" followed by a newline through; any other extra text makes the
  // number invalid and the process count as not alive.
  const auto pid = parse_i32(base::unicode::trim_white_space(*content));
  // To kill, 0 means the caller's own process group and negative numbers mean other groups or all
  // processes, so such a value could look alive without naming a process.
  if (!pid || *pid < 1) return false;
  // Signal 0 delivers nothing; the call only checks whether the process can be signalled.
  return ::kill(*pid, 0) == 0;
}

// A hint from the text of the path alone, with no regard to homes or installed tools. Marks ending
// in "/" match only something inside such a folder, while "disk.img" or ".qcow2" match anywhere in
// the text.
std::optional<std::string_view> vm_like_hint(std::string_view path) {
  static constexpr std::array<std::string_view, 9> kMarks = {
      "/Nodes/", ".pvm/", ".vmwarevm/", ".vbox/", "/VirtualBox VMs/", "disk.img", "diffdisk", "/cidata", ".qcow2",
  };
  for (std::string_view mark : kMarks) {
    if (path.find(mark) != std::string_view::npos) return VM_LIKE_WARNING;
  }
  return std::nullopt;
}

}  // namespace quorsel::core::safety::container_tools
