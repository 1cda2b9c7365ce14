#include "shell/app/setup.hpp"

#include "core/base/config.hpp"
#include "core/base/logger.hpp"
#include "core/deletion/recovery.hpp"
#include "shell/app/status_item.hpp"
#include "shell/commands/schedule_worker.hpp"

#include <system_error>
#include <thread>

namespace quorsel::shell {

namespace {

// A status item that cannot be shown (no tray on this desktop) is dropped
// without a word: the start goes on without it.
void show_status_item() { (void)menu_bar_apply(true); }

// The schedule worker, on an unnamed detached thread for the life of the
// process. Without a thread the start goes on without it.
void start_schedule_worker() {
  try {
    std::thread([] { core::base::logger::run_guarded("schedule worker", commands::start_schedule_worker); }).detach();
  } catch (const std::system_error& e) {
    core::base::logger::errorf("[scheduler] worker not started: {}", e.what());
  }
}

// The start-up recovery: one pass on a thread of its own, whose GcStatus goes
// to the page exactly once per start as "cleanup-recovered" (keys in their
// documented order). An event that finds no listener is dropped; the page
// asks "gc_status" when it starts.
void start_recovery(const commands::AppHandle& app) {
  core::deletion::gc::spawn_startup_cleanup(
      [app](const core::deletion::gc::GcStatus& s) { app.emit("cleanup-recovered", nlohmann::ordered_json(s)); });
}

}  // namespace

void run_setup(const commands::AppHandle& app) {
  // The settings are read afresh and dropped after use.
  if (core::base::config::load_config().settings_menubar_icon) show_status_item();
  start_schedule_worker();
  start_recovery(app);
  core::base::logger::info("[shell] setup done");
}

}  // namespace quorsel::shell
