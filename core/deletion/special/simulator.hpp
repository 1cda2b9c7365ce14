#pragma once
// Simulator runtime volumes and runtimes. They are disk images that the
// system mounts, never removed with file operations: each goes through the
// simulator tool ("xcrun simctl runtime delete <identifier>") instead, after
// a gate that refuses while a simulator runs or while the volume is mounted.
//
// Every operation here blocks until its child processes end (no time limit),
// writes no log line and returns its failures as values. xcrun is found
// through PATH; where it does not exist (Linux) the operations fail cleanly
// with the start error.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/result.hpp"

namespace quorsel::core::deletion::special {

// Whether a simulator volume may be deleted now. 0 to 3 are refusals.
using SimGateCode = uint8_t;
inline constexpr SimGateCode SIM_GATE_RUNNING = 0;      // Xcode or a simulator (service) runs
inline constexpr SimGateCode SIM_GATE_NO_MOUNTS = 1;    // the mount list came back empty
inline constexpr SimGateCode SIM_GATE_MOUNTED = 2;      // the volume's path is mounted
inline constexpr SimGateCode SIM_GATE_NO_RUNTIMES = 3;  // no deletable runtime belongs to the path
inline constexpr SimGateCode SIM_GATE_GO = 255;         // go ahead

// One value of the runtime list printed by "xcrun simctl runtime list -j".
struct SimRuntimeInfo {
  std::optional<std::string> mount_path;         // "mountPath" (null reads as absent)
  std::optional<std::string> parent_mount_path;  // "parentMountPath" (null likewise)
  bool deletable = false;                        // "deletable"
};

// Parses the runtime list: one JSON object whose keys are runtime
// identifiers. A key repeated within one value, a value of the wrong type for
// a known key, or anything but white space after the document is an error
// (the parser's message).
Result<std::map<std::string, SimRuntimeInfo>> parse_sim_runtime_list(std::string_view json);

// The mount-on path of every mounted file system, in table order
// (platform::mount_points).
std::vector<std::string> get_mount_points();

// Where get_mount_points reads the mount table from (platform::set_mount_table).
// For tests.
void set_mount_table(std::string mounts_file);

// True when `path` is a mount point, lies inside one, or holds one below it.
// Trailing "/" are ignored on both sides; the root mount never matches;
// comparisons are exact bytes.
bool is_path_mounted(std::string_view path, const std::vector<std::string>& mounts);

// The gate, evaluated afresh on every call: a running simulator gives
// SIM_GATE_RUNNING, an empty mount list SIM_GATE_NO_MOUNTS, a mounted path
// SIM_GATE_MOUNTED, otherwise SIM_GATE_GO. Simulators are asked of
// "/usr/bin/pgrep" (safety::is_simulator_running).
SimGateCode sim_volume_gate_now(std::string_view path);

// The user's text for a refusal code: codes 1 to 3 their own message; any
// other code (0 included) the "simulator running" text without its "[{}]".
std::string sim_refusal_message(SimGateCode code, bool lang_en);

// The identifiers of the deletable runtimes whose mountPath or
// parentMountPath is `path` or lies below it, in ascending byte order (the
// list may be empty). Refuses a path that is blank or "/" without running
// anything. Identifiers that are empty or begin with "-" or "." are never
// returned: they would reach the tool as options or relative names.
Result<std::vector<std::string>> resolve_simulator_uuids(std::string_view path);

// Why delete_simulator_volumes did not delete.
struct SimVolumeError {
  enum class Kind { Refused, Failed };
  Kind kind = Kind::Failed;
  SimGateCode code = 0;  // Refused: the refusal code (0 to 3); see sim_refusal_message
  std::string text;      // Failed: the text for the user (the path may be retried with rights)
};

// A summary text for the user on success, or the refusal or failure.
using SimVolumeResult = std::variant<std::string, SimVolumeError>;

// Deletes every deletable runtime that belongs to the volume `path` (items of
// the categories "模拟器镜像" and "模拟器Cryptex"): the gate first, then the
// identifiers, then one "xcrun simctl runtime delete <id>" each. A runtime
// answered as "not found" / "No such" counts as deleted. At least one deleted
// gives the summary (counting failures); none gives Failed.
SimVolumeResult delete_simulator_volumes(std::string_view path, bool lang_en);

// Deletes one runtime (category "模拟器运行时"): the identifier is the text
// after the path's last " | ", or the whole path. Checks neither simulators
// nor mounts; "not found" is a failure here. An identifier that is empty or
// begins with "-" or "." is refused without running anything.
Result<void> delete_simulator_runtime(std::string_view path);

}  // namespace quorsel::core::deletion::special
