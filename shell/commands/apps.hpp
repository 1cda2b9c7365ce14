#pragma once
// The uninstall page's application commands: the inventory, the sizes with
// their "app-size" events, and launching an application by its identifier.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/commands/args.hpp"
#include "types/result.hpp"

namespace quorsel::shell::commands {

// "apps_inventory": every installed application, sorted by name, sizes 0.
Json apps_inventory();

// The sizing's worker count: the threads available to the process clamped to
// 2..6, or 4 when that number is unknown.
size_t app_size_workers(std::optional<long> available);

// The threads the process may run on (sched_getaffinity), or none.
std::optional<long> available_threads();

// "apps_sizes": the applications measured within 20 seconds, in completion
// order; each also goes to the page as "app-size" as soon as it is measured,
// possibly after the reply.
Json apps_sizes(const std::vector<std::string>& paths, const AppHandle& app);

// True for an identifier of 1 to 255 ASCII letters, digits, ".", "-" and "_".
bool is_valid_bundle_id(std::string_view bundle_id);

// What starts an application by its identifier: the program and the
// arguments before the identifier ("open", "-b"); none where the system has
// no such launcher.
std::optional<std::vector<std::string>> bundle_opener();

// "app_open": checks the identifier, then runs `opener` + identifier (10 s
// limit) and waits for it.
Result<void> app_open_with(const std::string& bundle_id, const std::optional<std::vector<std::string>>& opener);
Result<void> app_open(const std::string& bundle_id);

// "app_uninstall": the uninstall report of the bundle, with the setting
// settings_prefer_official_uninstaller read afresh.
Json app_uninstall(const std::string& app_path, bool lang_en);

}  // namespace quorsel::shell::commands
