#pragma once
// Test helpers: run a program and capture what it prints.

#include <string>
#include <vector>

namespace quorsel::test {

struct Output {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a path) and waits; standard input is /dev/null.
Output run_program(const std::vector<std::string>& argv);

// Runs quorsel-cli with `args`.
Output run_cli(const std::vector<std::string>& args);

}  // namespace quorsel::test
