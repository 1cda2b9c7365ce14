#pragma once
// Clean-ups done by a container product's own tool rather than by removing
// files: Docker's prune ("docker:system-prune") and the deletion of
// OrbStack's stopped machines ("orbstack:system-clean"). The pseudo paths of
// their items are judged by the safety gate; these operations never read them.
//
// Tools are found through PATH and waited for without a time limit; where
// they do not exist the operation fails cleanly with the start error. Nothing
// here writes a log line.

#include <string>
#include <string_view>
#include <vector>

#include "types/result.hpp"

namespace quorsel::core::deletion::special {

// "docker info", then "docker system prune -a -f". The success text names
// the reclaimed space; the error text tells a missing tool from a daemon that
// does not answer.
Result<std::string> run_docker_prune(bool lang_en);

// "orbctl status", "orbctl list", then "orbctl delete <name>" for each
// stopped machine. Success when nothing was stopped or at least one machine
// was deleted; the texts are Chinese in both languages.
Result<std::string> run_orbctl_clean(bool lang_en);

// The reclaimed amount in prune output: the first line holding "Total
// reclaimed space", between its first ":" and the next (or the line's end),
// trimmed; "Unknown"/"未知" when no line holds it.
std::string docker_reclaimed_amount(std::string_view prune_output, bool lang_en);

// The names of the stopped machines in "orbctl list" output, in order: first
// field of each line whose second field is exactly "stopped", except the
// header "NAME". Names are returned as listed, hostile ones included (the
// caller refuses them).
std::vector<std::string> orbctl_stopped_machines(std::string_view list_output);

}  // namespace quorsel::core::deletion::special
