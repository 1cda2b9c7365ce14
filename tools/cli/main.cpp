#include <cstdio>
#include <map>
#include <string>
#include <vector>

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
