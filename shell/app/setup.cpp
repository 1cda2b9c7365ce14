#include "shell/app/setup.hpp"

#include "core/config.hpp"
#include "core/logger.hpp"

namespace quorsel::shell {

namespace {

// The status item and its refresher arrive with their own change; until then
// showing it fails quietly, as a failure to create it would: the start goes on.
void show_status_item() {}

// The schedule worker arrives with its own change; it will start here on an
// unnamed detached thread.
void start_schedule_worker() {}

// The start-up recovery arrives with the deletion engine. It is wired here:
// spawn_startup_cleanup runs one pass on a thread of its own and calls back
// once with its GcStatus, which goes to the page exactly once per start:
//   spawn_startup_cleanup([app](const GcStatus& s) { app.emit("cleanup-recovered", s); });
void start_recovery(const commands::AppHandle&) {}

}  // namespace

void run_setup(const commands::AppHandle& app) {
  // The settings are read afresh and dropped after use.
  if (core::config::load_config().settings_menubar_icon) show_status_item();
  start_schedule_worker();
  start_recovery(app);
  core::logger::info("[shell] setup done");
}

}  // namespace quorsel::shell
