#pragma once
// Runs one maintenance task of core/apps/optimize_tasks and answers its result
// text in the page's language. Tools are found on PATH (LaunchServices'
// register tool by full path, through the process module's tool table) and
// run with a time limit; a tool that does not exit 0 within it has failed.
// Nothing runs with administrator rights.
//
// The tasks inside the user's Library act only below platform::user_home():
// without a usable home they answer their failure text (saved state: 0
// cleaned). Their folders are reached without following a symbolic link
// below the home, and an entry removed there that is a link is unlinked,
// never entered. Permission repair gives the owner access on the walk of
// removal for good (ops/tree_remove), which stays on the Library's mount.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace quorsel::core::apps::optimize {

// The two places of the register tool, in the order they are tried.
inline constexpr std::string_view kLsregisterPaths[] = {
    "/System/Library/Frameworks/CoreServices.framework/Versions/A/Frameworks/LaunchServices.framework/Versions/A/"
    "Support/lsregister",
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister"};

// Saved application states older than this many whole seconds are cleaned.
inline constexpr int64_t kSavedStateMaxAgeSeconds = 2'592'000;

// The time limit of a tool: 10 minutes for diskutil, mdutil, purge and
// sqlite3, 60 seconds for every other.
std::chrono::milliseconds optimize_tool_limit(std::string_view program);

struct OptimizeSeams {
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
};

// A task's result: its text for the user, and whether it went well (its
// success text, or one saying there was nothing to do). A failure, a need
// for administrator rights, a partial result and an unknown id are not ok.
struct OptimizeOutcome {
  std::string text;
  bool ok = false;
};

// The result of the task `id` (exact match); an unknown id answers
// opt_unknown. Never fails.
OptimizeOutcome execute_macos_optimize_task(std::string_view id, bool lang_en, const OptimizeSeams& seams = {});

}  // namespace quorsel::core::apps::optimize
