#include "core/engine/io_pool.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>

#include "core/base/logger.hpp"
#include "core/base/process.hpp"
#include "core/engine/bg_pool.hpp"

namespace quorsel::core::engine::io_pool {

namespace {
Pool* start_pool() {
  auto ch = base::channel::unbounded<Task>();
  auto* p = new Pool{std::move(ch.tx), {}};
  // All workers take their jobs from one receiver.
  auto rx = std::make_shared<base::channel::Receiver<Task>>(std::move(ch.rx));
  const unsigned count = load::pool_width(load::available_processors());
  p->workers.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    try {
      p->workers.push_back(base::logger::spawn(fmt::format("quorsel-io-{}", i), [rx] {
        apply_bg_priority();
        while (auto task = rx->recv()) {
          // A throwing job is logged here and its worker goes on.
          base::logger::run_guarded("quorsel-io job", [&] { gated_run(*task); });
        }
      }));
    } catch (const std::exception& e) {
      base::logger::panic("io_pool", fmt::format("failed to spawn quorsel io worker: {}", e.what()));
      std::abort();
    }
  }
  return p;
}
}  // namespace

Pool& pool() {
  static Pool& instance = *start_pool();
  return instance;
}

void gated_run(Task& task) {
  if (task.is_self_gated()) {
    task();
  } else {
    load::load().gated_run(task);
  }
}

CommandOutcome command_output_checked(const std::string& program, const std::vector<std::string>& args,
                                      Clock::duration limit) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());

  auto ran = run_with_timeout([argv = std::move(argv)] { return base::process::run(argv); }, limit);
  CommandOutcome outcome;
  if (!ran) return outcome;  // TimedOut
  base::process::Output& o = *ran;
  switch (o.status) {
    case base::process::Status::Exited:
    case base::process::Status::Signaled:
    case base::process::Status::TimedOut:  // not asked for; treated as any other abnormal end
      outcome.kind = o.success() ? CommandOutcome::Kind::Success : CommandOutcome::Kind::NonZeroExit;
      outcome.output.exit_code = o.status == base::process::Status::Exited ? o.exit_code : -1;
      outcome.output.signal = o.status == base::process::Status::Signaled ? o.signal : 0;
      outcome.output.out = std::move(o.out);
      outcome.output.err = std::move(o.err);
      break;
    case base::process::Status::NotFound:
    case base::process::Status::SpawnFailed:
      outcome.kind = CommandOutcome::Kind::SpawnError;
      outcome.error = std::move(o.error);
      break;
  }
  return outcome;
}

}  // namespace quorsel::core::engine::io_pool
