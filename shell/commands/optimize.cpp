/*
 * Turns the maintenance tasks and the outcome of a run into JSON for the page.
 */
#include "shell/commands/optimize.hpp"

#include "core/apps/optimize_run.hpp"
#include "core/apps/optimize_tasks.hpp"

namespace quorsel::shell::commands {

Json optimize_list() {
  Json out = Json::array();
  for (const auto& task : core::apps::optimize::current_platform_tasks()) out.push_back(task);
  return out;
}

// The id is passed on unchecked; a failed task is a normal answer with `ok` false.
Json optimize_run(const std::string& task_id, bool lang_en) {
  const auto outcome = core::apps::optimize::execute_macos_optimize_task(task_id, lang_en);
  Json out = Json::object();
  out["message"] = outcome.text;
  out["ok"] = outcome.ok;
  return out;
}

}  // namespace quorsel::shell::commands
