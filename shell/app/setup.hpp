#pragma once
// The setup hook: runs once on the GUI thread after the window exists.

#include "shell/commands/events.hpp"

namespace quorsel::shell {

// Reads the settings, shows the status item when the user wants it, starts
// the schedule worker and the start-up recovery, whose result reaches the
// page once as "cleanup-recovered".
void run_setup(const commands::AppHandle& app);

}  // namespace quorsel::shell
