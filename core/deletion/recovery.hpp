#pragma once
// The start-up recovery: once per start, on a thread of its own, it finishes
// the staged removals that an earlier run left open in the staging journal
// (a crash, a forced quit, a failed deletion), drops the records that no
// longer match anything, compacts the journal and marks the pending
// manifests of interrupted runs, first removing the Trash records that such
// a run's own records log proves it left without their entry (never a
// record of a run still going, nor one it cannot be shown to have made),
// then those an earlier pass had to leave (their volume was not mounted). It
// may be killed at any point; the next pass finishes the work. It never
// moves an entry back to its former name, and it only deletes an entry that
// is still exactly the one staged (stage name, owner process ended, same
// device and inode).
//
// One pass at a time: a second caller gets the current status at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorsel::core::deletion::gc {

struct GcStatus {
  uint64_t cleaned = 0;  // leftovers deleted in the last pass
  uint64_t failed = 0;   // records that could not be finished and stay open
  uint64_t bytes = 0;    // space reclaimed
  uint64_t took_ms = 0;  // duration of the last pass
  bool running = false;  // a pass is under way
  friend bool operator==(const GcStatus&, const GcStatus&) = default;
};

// {"running":..,"cleaned":..,"failed":..,"bytes":..,"took_ms":..}; the event
// payload and the command reply keep this order (nlohmann::ordered_json).
template <class Json>
void to_json(Json& j, const GcStatus& s) {
  j = Json::object();
  j["running"] = s.running;
  j["cleaned"] = s.cleaned;
  j["failed"] = s.failed;
  j["bytes"] = s.bytes;
  j["took_ms"] = s.took_ms;
}

// The compact JSON text of `s`, keys in the order above.
std::string status_json(const GcStatus& s);

// One pass; when another pass is under way, the current status at once.
GcStatus run_startup_cleanup();

// The status of the last or current pass; all zero before the first.
GcStatus status();

// (device, bytes available to the user) of the volume holding `path`,
// measured on its parent folder (the path itself when it has none); none
// when the folder cannot be examined.
std::optional<std::pair<uint64_t, uint64_t>> volume_available(std::string_view path);

// Runs one pass on a detached thread, then calls `done` once with its status.
void spawn_startup_cleanup(std::function<void(const GcStatus&)> done);

}  // namespace quorsel::core::deletion::gc
