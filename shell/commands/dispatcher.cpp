#include "shell/commands/dispatcher.hpp"

#include <exception>
#include <memory>

#include "core/base/json_strict.hpp"
#include "core/base/logger.hpp"

namespace quorsel::shell::commands {

namespace {

Result<Json> parse_args(std::string_view command, const std::string& text) {
  if (text.empty()) return Json::object();
  // A key given twice is refused, not settled by taking one of the values.
  auto parsed = core::base::json_strict::parse(text);
  if (!parsed.ok()) {
    const std::string& why = parsed.error();
    return Err{fmt::format("invalid arguments of command `{}`: {}", command,
                           why.starts_with("duplicate key") ? why : std::string("not valid JSON"))};
  }
  Json args = std::move(*parsed);
  if (!args.is_object()) {
    return Err{
        fmt::format("invalid arguments of command `{}`: expected an object, found {}", command, json_type_name(args))};
  }
  return args;
}

// Runs an invocation; an escaping exception (a programming fault) is logged
// as a panic and answered as a failure, so the page never waits forever.
Reply invoke_guarded(std::string_view place, const Invocation& invocation, std::string_view failure_prefix) {
  std::string what;
  try {
    return invocation();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  core::base::logger::panic(place, what);
  return Reply::rejected(fmt::format("{}: background task failed: {}", failure_prefix, what));
}

}  // namespace

Dispatcher::Dispatcher(AppHandle app, DispatchOptions options, const CommandIndex& index)
    : app_(std::move(app)), options_(options), index_(index), pool_(options.workers) {}

bool Dispatcher::dispatch(std::string_view name, std::string args_json, Respond respond) {
  const Command* command = index_.find(name);
  if (!command) return false;
  if (command->kind == Kind::Immediate && !options_.immediate_on_worker) {
    run(*command, args_json, respond);
  } else {
    pool_.post([this, command, args_json = std::move(args_json), respond = std::move(respond)] {
      run(*command, args_json, respond);
    });
  }
  return true;
}

void Dispatcher::run(const Command& command, const std::string& args_json, const Respond& respond) {
  auto args = parse_args(command.name, args_json);
  if (!args.ok()) return respond(Reply::rejected(args.error()));
  auto invocation = command.run(Call{command.name, *args, app_});
  if (!invocation.ok()) return respond(Reply::rejected(invocation.error()));

  const std::string place = fmt::format("command {}", command.name);
  if (command.kind != Kind::Blocking) {
    const std::string prefix = fmt::format("command {} failed", command.name);
    return respond(invoke_guarded(place, *invocation, prefix));
  }
  // The job owns its invocation and a share of the responder; if no thread
  // can be started, this frame still holds the responder and answers.
  auto shared_respond = std::make_shared<Respond>(respond);
  auto job = [place, prefix = command.failure_prefix, invocation = std::move(*invocation), shared_respond] {
    (*shared_respond)(invoke_guarded(place, invocation, prefix));
  };
  if (auto failure = run_blocking(std::move(job))) {
    (*shared_respond)(Reply::rejected(fmt::format("{}: {}", command.failure_prefix, *failure)));
  }
}

}  // namespace quorsel::shell::commands
