#include "shell/app/setup.hpp"

#include "core/config.hpp"
#include "core/logger.hpp"
#include "core/ops/recovery.hpp"

namespace quorsel::shell {

namespace {

// The status item and its refresher arrive with their own change; until then
// showing it fails quietly, as a failure to create it would: the start goes on.
void show_status_item() {}

// The schedule worker arrives with its own change; it will start here on an
// unnamed detached thread.
void start_schedule_worker() {}

// The start-up recovery: one pass on a thread of its own, whose GcStatus goes
// to the page exactly once per start as "cleanup-recovered" (keys in their
// documented order). An event that finds no listener is dropped; the page
// asks "gc_status" when it starts.
void start_recovery(const commands::AppHandle& app) {
  core::gc::spawn_startup_cleanup(
      [app](const core::gc::GcStatus& s) { app.emit("cleanup-recovered", nlohmann::ordered_json(s)); });
}

}  // namespace

void run_setup(const commands::AppHandle& app) {
  // The settings are read afresh and dropped after use.
  if (core::config::load_config().settings_menubar_icon) show_status_item();
  start_schedule_worker();
  start_recovery(app);
  core::logger::info("[shell] setup done");
}

}  // namespace quorsel::shell
