#pragma once
// The status item: a tray icon whose tooltip and menu show the start-up
// disk's usage, with entries that bring the window "main" to the front, open
// the Trash and quit. Shown and removed by menu_bar_apply (the setup hook and
// "menu_bar_set"); while it exists, refreshers rewrite the usage text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "shell/commands/events.hpp"
#include "types/result.hpp"

namespace quorsel::shell {

inline constexpr std::string_view kStatusItemId = "quorsel-menubar";

struct StatusItemOptions {
  // How often a refresher rewrites the usage text.
  std::chrono::milliseconds refresh_period = std::chrono::seconds(60);
  // Whether the desktop has a tray to show the item in.
  std::function<bool()> tray_available;  // empty: QSystemTrayIcon::isSystemTrayAvailable
  // (total, available) bytes of the start-up disk.
  std::function<std::pair<uint64_t, uint64_t>()> disk_usage;  // empty: core::platform::disk_info
};

// "quorsel · 已用 46.3% · 可用 500.0 GB / 931.0 GB" for (total, available) bytes:
// used share, available and total decimal gigabytes, in single precision.
std::string usage_text(uint64_t total, uint64_t available);

// The usage text as of now.
std::string menubar_tooltip();

// Shows (true) or removes (false) the status item. The work runs on the GUI
// thread; a caller on another thread waits for it. Showing an item that is
// shown, or hiding when none is, changes nothing. A failure leaves the slots
// as they were and starts no refresher. Each successful show starts one
// refresher, which runs until the process ends (after a hide it finds the
// slots empty; after another show, it updates the new item too).
Result<void> menu_bar_apply(bool show, const StatusItemOptions& options = {});

// What the status item's menu entries do, by identifier: "menubar-open",
// "menubar-trash", "menubar-quit"; any other identifier is ignored.
void handle_menu_event(std::string_view id);

// The status item as the command layer reaches it (through AppHandle).
std::shared_ptr<commands::StatusItemControl> status_item_control();

}  // namespace quorsel::shell
