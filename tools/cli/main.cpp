/*
 * Holds the command table and the program's entry point. Registrar objects fill the table during
 * static initialization; main then looks up the first argument, hands the rest to that handler and
 * returns its value as the exit status. Usage errors go to standard error and give 2.
 */
#include <cstdio>
#include <map>
#include <string>
#include <optional>
#include <vector>

#include "core/platform/system_places.hpp"

#include "tools/cli/cli.hpp"

namespace quorsel::cli {
namespace {
struct Entry {
  std::string usage;
  Handler handler;
};
std::map<std::string, Entry>& table() {
  static auto& t = *new std::map<std::string, Entry>;
  return t;
}
}  // namespace

Registrar::Registrar(const char* name, const char* usage, Handler handler) {
  table()[name] = Entry{usage, std::move(handler)};
}

int usage_error(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 2;
}

bool take_root_prefix(std::vector<std::string>& args) {
  std::optional<std::string> prefix;
  for (size_t k = 0; k < args.size();) {
    if (args[k] != "--root-prefix") {
      ++k;
      continue;
    }
    if (k + 1 >= args.size() || args[k + 1].empty()) {
      usage_error("--root-prefix needs a folder");
      return false;
    }
    prefix = args[k + 1];
    // The index stays put, because the next argument has moved into this place. When the option is
    // repeated, the last folder wins.
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(k), args.begin() + static_cast<std::ptrdiff_t>(k) + 2);
  }
  // Applied only after the whole list is read, so a malformed option further on leaves the places
  // unchanged.
  if (prefix) core::platform::set_system_places(core::platform::SystemPlaces::with_root_prefix(*prefix));
  return true;
}

}  // namespace quorsel::cli

int main(int argc, char** argv) {
  using quorsel::cli::table;
  if (argc < 2 || table().find(argv[1]) == table().end()) {
    std::fprintf(stderr, "usage: quorsel-cli COMMAND [ARGS]\ncommands:\n");
    for (const auto& [name, entry] : table()) std::fprintf(stderr, "  %s\n", entry.usage.c_str());
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return table()[argv[1]].handler(args);
}
