#pragma once
// quorsel-cli: each subcommand lives in a file of its own and registers itself.

#include <functional>
#include <string>
#include <vector>

#include "types/scan.hpp"

namespace quorsel::cli {

// A subcommand receives its arguments (without its own name) and returns the exit code.
using Handler = std::function<int(const std::vector<std::string>& args)>;

struct Registrar {
  Registrar(const char* name, const char* usage, Handler handler);
};

// Prints `text` and a line feed to standard error; returns 2 (usage error).
int usage_error(const std::string& text);

// `quorsel-cli scanner KIND ARGS...`: each kind registers itself the same
// way; the handler receives the arguments after KIND.
struct ScannerRegistrar {
  ScannerRegistrar(const char* kind, const char* usage, Handler handler);
};

// A scanner's items as one JSON array, fields in their declared order, on
// standard output.
void print_scan_items(const domain::ScanResult& result);

// Takes every "--root-prefix DIR" out of `args` and, when one was given,
// moves the process-wide system places below DIR (the last one wins). Call it
// before any thread starts. False (after a usage line on standard error) when
// the option lacks its folder.
bool take_root_prefix(std::vector<std::string>& args);

}  // namespace quorsel::cli
