#pragma once
// Dispatch of the page's command requests: find the command by its exact
// name, read its arguments, run it where its kind says and answer once.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "shell/commands/args.hpp"
#include "shell/commands/runtime.hpp"
#include "shell/commands/table.hpp"

namespace quorsel::shell::commands {

// Receives the one answer of a request; called from whichever thread finished it.
using Respond = std::function<void(const Reply&)>;

struct DispatchOptions {
  size_t workers = 4;
  // The desktop shell delivers requests on its GUI thread, which must never
  // wait: immediate commands then run on a worker too.
  bool immediate_on_worker = false;
};

class Dispatcher {
 public:
  // `index` must outlive the dispatcher.
  explicit Dispatcher(AppHandle app, DispatchOptions options = {}, const CommandIndex& index = command_index());

  // Handles one request: `args_json` is the JSON text of the arguments object
  // (empty means none). Returns false, answering nothing, when `name` is no
  // command; otherwise `respond` is called exactly once, now or later.
  bool dispatch(std::string_view name, std::string args_json, Respond respond);

 private:
  void run(const Command& command, const std::string& args_json, const Respond& respond);

  AppHandle app_;
  DispatchOptions options_;
  const CommandIndex& index_;
  TaskPool pool_;
};

}  // namespace quorsel::shell::commands
