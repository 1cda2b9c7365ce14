#pragma once
// The maintenance page's commands: the task list and running one task.

#include <string>

#include "shell/commands/args.hpp"

namespace quorsel::shell::commands {

// "optimize_list": the maintenance tasks as scan items, in their fixed order.
Json optimize_list();

// "optimize_run": {"message": the result text of the task in the page's
// language, "ok": whether the task went well}; the page shows a result that
// is not ok as a warning.
Json optimize_run(const std::string& task_id, bool lang_en);

}  // namespace quorsel::shell::commands
