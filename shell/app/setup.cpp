#include "shell/app/setup.hpp"

#include "core/logger.hpp"

namespace quorsel::shell {

namespace {

// The status item (shown when `settings_menubar_icon` is on, read afresh with
// load_config) and its refresher arrive with the status item's change; until
// then there is none, as after a failure to create it: the start goes on.
void show_status_item_if_wanted() {}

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
  show_status_item_if_wanted();
  start_schedule_worker();
  start_recovery(app);
  core::logger::info("[shell] setup done");
}

}  // namespace quorsel::shell
