#pragma once
// quorsel-cli: each subcommand lives in a file of its own and registers itself.

#include <functional>
#include <string>
#include <vector>

namespace quorsel::cli {

// A subcommand receives its arguments (without its own name) and returns the exit code.
using Handler = std::function<int(const std::vector<std::string>& args)>;

struct Registrar {
  Registrar(const char* name, const char* usage, Handler handler);
};

// Prints `text` and a line feed to standard error; returns 2 (usage error).
int usage_error(const std::string& text);

}  // namespace quorsel::cli
