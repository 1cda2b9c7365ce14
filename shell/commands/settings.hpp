#pragma once
// The settings commands: a typed patch of the user-changeable keys, and the
// status-item switch. Every change is one load, change and save under the
// settings lock; a refused patch writes nothing.

#include "core/base/config.hpp"
#include "shell/commands/args.hpp"

namespace quorsel::shell::commands {

// Applies `patch` to `config` key by key in a fixed order (not the patch's);
// the first key that breaks its rule answers its error, and the caller then
// drops the record. Absent keys and null leave a setting as it is; keys the
// patch may not change are ignored.
Result<void> apply_settings_patch(core::base::config::AppConfig& config, const Json& patch);

// "settings_set": the patch applied and saved; the patch's error or the
// save's error text.
Result<void> settings_set(const Json& patch);

// "menu_bar_set": stores the preference, then shows or hides the status item
// (a failed save answers its error and leaves the item as it is).
Result<void> menu_bar_set(bool show, const AppHandle& app);

// "menu_bar_status": the stored preference, not what is on screen.
bool menu_bar_status();

}  // namespace quorsel::shell::commands
