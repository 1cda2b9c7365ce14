#include "core/engine/io_pool.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace io = quorsel::core::engine::io_pool;
namespace load = quorsel::core::engine::load;
using Kind = io::CommandOutcome::Kind;
using namespace std::chrono_literals;

namespace {

std::set<std::string> thread_names() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    names.insert(name);
  }
  return names;
}

TEST(IoPool, ValuesTimeOutsAndThrowingJobs) {
  EXPECT_EQ(io::run_with_timeout([] { return std::string("listed"); }, 5s), "listed");
  const unsigned width = load::pool_width(load::available_processors());
  EXPECT_EQ(io::pool().workers.size(), width);
  // Workers name themselves when they start, which may be after the first job ran.
  const std::string last = "quorsel-io-" + std::to_string(width - 1);
  auto names = thread_names();
  for (int i = 0; i < 500 && !(names.count("quorsel-io-0") && names.count(last)); ++i) {
    std::this_thread::sleep_for(10ms);
    names = thread_names();
  }
  EXPECT_TRUE(names.count("quorsel-io-0")) << "workers are named";
  EXPECT_TRUE(names.count(last));

  // A job that outruns its limit: none, the time-out is counted (it halves
  // the gate's limit at once), and the job still runs to its end.
  const unsigned before = load::load().current_limit();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(io::run_with_timeout(
                [finished] {
                  std::this_thread::sleep_for(1s);
                  *finished = true;
                  return 1;
                },
                50ms),
            std::nullopt);
  EXPECT_EQ(load::load().current_limit(), std::max(2u, before / 2 >= 3 ? before / 2 : 2u));
  EXPECT_FALSE(*finished);
  for (int i = 0; i < 500 && !*finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*finished);

  // Throwing jobs answer none at once, count no time-out, and leave every
  // worker alive: more of them than there are workers, then a normal job.
  const unsigned limit = load::load().current_limit();
  for (unsigned i = 0; i < width + 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(io::run_with_timeout([]() -> int { throw std::runtime_error("listing failed"); }, 10s), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  EXPECT_EQ(load::load().current_limit(), limit);
  EXPECT_EQ(io::run_with_timeout([] { return 7; }, 5s), 7);
}

TEST(IoPool, SaturatedGateTimesOutTheStartAndLaterJobsRunOnceSlotsFree) {
  // Jobs that never finish (while the latch is closed) hold their gate slots.
  auto gate_open = std::make_shared<std::latch>(1);
  const unsigned limit = load::load().current_limit();
  for (unsigned i = 0; i + 1 < limit; ++i) {
    io::pool().tx.send(io::Task([gate_open] { gate_open->wait(); }));
  }
  // One slot is left: a job still runs.
  EXPECT_EQ(io::run_with_timeout([] { return 1; }, 5s, 5s), 1);

  io::pool().tx.send(io::Task([gate_open] { gate_open->wait(); }));
  std::this_thread::sleep_for(50ms);
  // No slot is left: the job does not start in time, which counts as a time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(io::run_with_timeout([] { return 2; }, 5s, 200ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_LT(load::load().current_limit(), limit);

  gate_open->count_down();
  EXPECT_EQ(io::run_with_timeout([] { return 3; }, 5s), 3);
}

TEST(IoPool, CommandOutputChecked) {
  struct Row {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    Kind kind;
    int exit_code;
    int signal;
    std::string out, err;
  };
  const Row rows[] = {
      {"success", "sh", {"-c", "echo out; echo err >&2"}, Kind::Success, 0, 0, "out\n", "err\n"},
      {"exit 1", "sh", {"-c", "echo partial; exit 1"}, Kind::NonZeroExit, 1, 0, "partial\n", ""},
      {"killed", "sh", {"-c", "kill -9 $$"}, Kind::NonZeroExit, -1, 9, "", ""},
      {"no standard input", "sh", {"-c", "cat; echo done"}, Kind::Success, 0, 0, "done\n", ""},
      {"missing", "/nonexistent/quorsel-tool", {}, Kind::SpawnError, -1, 0, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto o = io::command_output_checked(r.program, r.args, 10s);
    ASSERT_EQ(o.kind, r.kind);
    EXPECT_EQ(o.output.exit_code, r.exit_code);
    EXPECT_EQ(o.output.signal, r.signal);
    EXPECT_EQ(o.output.out, r.out);
    EXPECT_EQ(o.output.err, r.err);
    EXPECT_EQ(o.error.empty(), r.kind != Kind::SpawnError);
  }

  // A child past its limit: TimedOut, and it is not stopped.
  const std::string mark = "/tmp/quorsel-io-pool-test-" + std::to_string(getpid());
  const auto start = std::chrono::steady_clock::now();
  const auto slow = io::command_output_checked("sh", {"-c", "sleep 2; touch " + mark}, 200ms);
  EXPECT_EQ(slow.kind, Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1800ms);
  bool appeared = false;
  for (int i = 0; i < 1000 && !appeared; ++i) {
    std::this_thread::sleep_for(10ms);
    appeared = std::filesystem::exists(mark);
  }
  EXPECT_TRUE(appeared) << "the timed-out child runs on";
  std::filesystem::remove(mark);
}

}  // namespace
