#pragma once
// The page's command table: every command the page may invoke, the JSON
// arguments it reads and where it runs.

#include <span>
#include <string_view>
#include <vector>

#include "shell/commands/args.hpp"

namespace quorsel::shell::commands {

enum class Kind {
  Immediate,  // answered by the thread that delivers the request
  Task,       // handed to a worker of the task pool
  Blocking,   // arguments read on a worker, the handler run on the blocking pool
};

struct Command {
  std::string_view name;
  Kind kind;
  // Blocking commands only: the text in front of ": " and the failure's
  // description when the handler's job fails.
  std::string_view failure_prefix;
  Runner run;
};

// Finds a command by its exact name: byte for byte, case-sensitive, no
// trimming, no prefixes. Candidates are picked by the name's length first.
class CommandIndex {
 public:
  // `commands` must outlive the index.
  explicit CommandIndex(std::span<const Command> commands);

  const Command* find(std::string_view name) const;
  std::span<const Command> commands() const { return commands_; }

 private:
  std::span<const Command> commands_;
  std::vector<std::vector<const Command*>> by_length_;
};

// The page's commands, in table order.
const CommandIndex& command_index();

}  // namespace quorsel::shell::commands
