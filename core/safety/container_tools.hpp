#pragma once
// Red lines around the data folders of container and virtual-machine
// products. While a product is installed or running, deleting files in its
// data roots behind its back corrupts its machines, so the safety gate
// refuses them; once the product is gone they are ordinary leftovers.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/platform/system_places.hpp"
#include "types/recommend.hpp"

namespace quorsel::core::safety::container_tools {

// One data root of a product, relative to a home folder, with the texts
// shown for it.
struct ToolRoot {
  std::string_view rel;
  std::string_view label;             // category of the item
  std::string_view installed_note;    // description while the product is present
  std::string_view redline_reason;    // why the folder may not be deleted while it is
  std::string_view uninstalled_note;  // description once the product is gone
  domain::Recommend risk;             // advice while the product is present
};

// How a product is found: its application bundle, or its executables and
// process names.
struct ToolDetect {
  struct App {
    std::string_view bundle;  // file name of the bundle, e.g. "Docker.app"
  };
  struct Cli {
    std::span<const std::string_view> cli_names;
    std::span<const std::string_view> process_names;
  };
  std::variant<App, Cli> kind;
};

struct ContainerTool {
  std::string_view id;
  std::string_view name;
  std::span<const ToolRoot> roots;
  ToolDetect detect;
};

// How one root is offered by the developer-cache scanner.
struct ToolRootPolicy {
  std::string reason;  // empty when none
  std::string description;
  bool deletable = false;
  domain::Recommend recommend = domain::Recommend::Caution;
};

// The ten products with their thirteen roots, in their fixed order.
extern const std::array<ContainerTool, 10> CONTAINER_TOOLS;

// Warning that vm_like_hint gives.
inline constexpr std::string_view VM_LIKE_WARNING =
    "疑似虚拟机/容器数据，若对应软件仍在使用，删除会损坏其磁盘；确认不再使用再删";

// Folders outside the homes where products are looked for: the applications
// folder and the two bin folders.
using SystemPlaces = platform::SystemPlaces;

using Homes = std::span<const std::filesystem::path>;

// True when `path` is a data root of a product, or lies below one, in one of
// `homes`, and that product is installed or running. The first matching root
// decides. Home and path texts are compared in normalised form ("/a/b/" and
// "/a//b" as "/a/b"). Touches the disk only once a root matches.
bool redline_hit(std::string_view path, Homes homes, const SystemPlaces& places = platform::system_places());

// True when `tool` is installed or running: its bundle in the applications
// folder or a home's "Applications"; or one of its executables on PATH, in
// the fixed bin folders or in a home's ".local/bin"; or one of its processes
// (pgrep -x); or a "*.sock" or live "*.pid" in its data roots of the first
// home (one level deep). With no homes at all, true.
bool tool_installed(const ContainerTool& tool, Homes homes, const SystemPlaces& places = platform::system_places());

ToolRootPolicy root_policy(const ToolRoot& root, bool installed);

// True when `pid_file` is a regular file of at most 4 KiB holding a decimal
// process id above 0 (white space around it allowed) of a live process that
// this user may signal. The file is opened without following a symbolic link
// and without blocking, so a FIFO answers false at once.
bool pid_alive_in(const std::filesystem::path& pid_file);

// VM_LIKE_WARNING when `path` looks like a virtual machine's or container's
// disk, else none.
std::optional<std::string_view> vm_like_hint(std::string_view path);

}  // namespace quorsel::core::safety::container_tools
