#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/deletion/staged_remove.hpp"
#include "core/deletion/staging_journal.hpp"
#include "tools/cli/cli.hpp"

namespace {

namespace deletion = quorsel::core::deletion;

const char* outcome_text(deletion::StagedRemoval::Outcome o) {
  switch (o) {
    case deletion::StagedRemoval::Outcome::Removed: return "removed";
    case deletion::StagedRemoval::Outcome::Gone: return "gone";
    case deletion::StagedRemoval::Outcome::Failed: break;
  }
  return "failed";
}

// Removes each path for good through a staging name, as a deletion run does
// (no safety gate: the caller chose the paths), and prints one JSON line per
// path: {"path", "outcome": removed|gone|failed, "reason": key or null,
// "retry_path": text or null}. The journal is compacted at the end, as after
// a run. Exit status 1 when any path failed.
const quorsel::cli::Registrar kRemove(
    "remove", "remove PATH...            remove paths for good through staging; one JSON line each",
    [](const std::vector<std::string>& args) {
      if (args.empty()) return quorsel::cli::usage_error("remove: no path given");
      int status = 0;
      for (const auto& p : args) {
        const deletion::StagedRemoval r = deletion::remove_for_good(p);
        nlohmann::ordered_json line;
        line["path"] = p;
        line["outcome"] = outcome_text(r.outcome);
        line["reason"] = r.reason ? nlohmann::ordered_json(std::string(deletion::fail_reason_key(*r.reason))) : nullptr;
        line["retry_path"] = r.outcome == deletion::StagedRemoval::Outcome::Failed && !r.retry_path.empty()
                                 ? nlohmann::ordered_json(r.retry_path)
                                 : nullptr;
        std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
        if (r.outcome == deletion::StagedRemoval::Outcome::Failed) status = 1;
      }
      quorsel::core::deletion::staging_journal::compact_finished();
      return status;
    });

}  // namespace
