#pragma once
// Simulator volumes removed as root: the runtimes on the volume are deleted
// by `xcrun simctl runtime delete`, run under sudo, one volume at a time.
// A volume is never removed with `rm`.
//
// The script goes to `bash -s` through a pipe and the runtime identifiers
// are its arguments; only identifiers that start with a hexadecimal digit and
// hold nothing but hexadecimal digits and "-" are used.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deletion/delete_message.hpp"
#include "types/result.hpp"

namespace quorsel::core::deletion::privileged {

// The questions the simulator step asks about a volume.
struct SimulatorServices {
  // 255: go ahead; any other code is a refusal (simulator running, mount
  // table unavailable, volume mounted).
  std::function<uint8_t(std::string_view path)> gate_now;
  // The runtime identifiers on the volume, or the resolution's error text.
  std::function<Result<std::vector<std::string>>(std::string_view path)> resolve_uuids;
  // The text shown for a refusal code.
  std::function<std::string(uint8_t code, bool en)> refusal_message;
};

// The services used when a caller gives none: sim_volume_gate_now,
// resolve_simulator_uuids and sim_refusal_message (core/deletion/special/simulator.hpp).
const SimulatorServices& default_simulator_services();

// A usable runtime identifier: non-empty, a hexadecimal digit first, then
// only hexadecimal digits and "-".
bool is_runtime_identifier(std::string_view id);

// The fixed script (for `bash -s -- ID...`): deletes each runtime, prints
// "xcrun_deleted:N" and "xcrun_failed:N", exits 0.
std::string simulator_script();

// The counts the script printed: deleted (0 when missing or not a number)
// and failed (none when missing or not a number).
struct SimCounts {
  uint64_t deleted = 0;
  std::optional<uint64_t> failed;
  bool succeeded() const { return deleted > 0 && failed.value_or(0) == 0; }
};
SimCounts parse_sim_counts(std::string_view text);

enum class SimStepOutcome { Continue, Cancelled };

// Removes the runtimes of one simulator volume through sudo, reporting on
// `tx` and appending to `diag`. Cancelled: the user cancelled Touch ID.
SimStepOutcome run_simulator_step(const AdminPath& item, bool en, DeleteSender& tx, std::vector<std::string>& diag,
                                  const SimulatorServices& services);

}  // namespace quorsel::core::deletion::privileged
