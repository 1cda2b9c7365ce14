// quorsel-cli invoke [--root-prefix DIR] NAME [JSON]: runs one page command
// through the command table, headlessly (--root-prefix moves the fixed system
// places below DIR). Each event goes to standard error as one JSON line
// {"event":NAME,"payload":...}; then the result goes to standard output as JSON
// (exit 0), or the error text to standard error (exit 1).

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "core/logger.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/commands/outbox.hpp"
#include "tools/cli/cli.hpp"

namespace {

namespace cmd = quorsel::shell::commands;

// The error text of a rejection: the JSON string's content.
std::string error_text(const std::string& json) {
  auto v = cmd::Json::parse(json, nullptr, false);
  return v.is_string() ? v.get<std::string>() : json;
}

void print_event(const cmd::OutMessage& m) {
  auto payload = cmd::Json::parse(m.json, nullptr, false);
  if (payload.is_discarded()) payload = nullptr;
  cmd::Json line = cmd::Json::object();
  line["event"] = m.name;
  line["payload"] = std::move(payload);
  std::fprintf(stderr, "%s\n", cmd::dump_json(line).c_str());
}

int invoke(const std::vector<std::string>& all) {
  constexpr const char* kUsage = "usage: quorsel-cli invoke [--root-prefix DIR] NAME [JSON]";
  // Options come before NAME.
  std::vector<std::string> options;
  size_t k = 0;
  while (k < all.size() && all[k].rfind("--", 0) == 0) {
    if (all[k] != "--root-prefix" || k + 1 >= all.size()) return quorsel::cli::usage_error(kUsage);
    options.push_back(all[k]);
    options.push_back(all[k + 1]);
    k += 2;
  }
  if (!quorsel::cli::take_root_prefix(options)) return 2;
  const std::vector<std::string> args(all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
  if (args.empty() || args.size() > 2) return quorsel::cli::usage_error(kUsage);
  const std::string& name = args[0];
  auto outbox = std::make_shared<cmd::Outbox>();
  std::optional<int> code;
  {
    cmd::Dispatcher dispatcher{cmd::AppHandle(outbox), cmd::DispatchOptions{.workers = 2}};
    const bool handled = dispatcher.dispatch(name, args.size() == 2 ? args[1] : std::string(),
                                             [outbox](const cmd::Reply& r) { outbox->answer("cli", r.ok, r.json); });
    if (!handled) {
      std::fprintf(stderr, "unknown command: %s\n", name.c_str());
      return 1;
    }
    while (!code) {
      for (const auto& m : outbox->wait_take(std::chrono::milliseconds(200))) {
        if (m.kind == cmd::OutMessage::Kind::Event) {
          print_event(m);
        } else if (!code) {
          if (m.ok) {
            std::printf("%s\n", m.json.c_str());
            code = 0;
          } else {
            std::fprintf(stderr, "%s\n", error_text(m.json).c_str());
            code = 1;
          }
        }
      }
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Work a command left running (the sizing workers of apps_sizes) ends with
  // the process: no static destructor may run under it.
  quorsel::core::logger::flush();
  ::_exit(*code);
}

const quorsel::cli::Registrar kInvoke("invoke",
                                      "invoke [--root-prefix DIR] NAME [JSON]   run one page command; result JSON on stdout",
                                      invoke);

}  // namespace
