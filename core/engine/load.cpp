/*
 * Decides how many jobs may run at once from their durations and time-outs. A job waits in admit,
 * runs, hands its duration to finished and frees its slot through release. Both finished and
 * report_timeout go through maybe_adjust, which turns the counts since the previous adjustment
 * into a new limit.
 */
#include "core/engine/load.hpp"

#include <sched.h>

#include <algorithm>

namespace quorsel::core::engine::load {

using namespace std::chrono_literals;

std::optional<unsigned> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int n = CPU_COUNT(&set);
  if (n <= 0) return std::nullopt;
  return static_cast<unsigned>(n);
}

unsigned first_limit(std::optional<unsigned> cpus) { return cpus ? std::clamp(*cpus, 4u, 8u) : 8u; }

unsigned pool_width(std::optional<unsigned> cpus) {
  if (!cpus || *cpus < 8) return 16;
  return std::min(*cpus * 2, 32u);
}

Load::Load(std::optional<unsigned> cpus, Clock clk) : cap(pool_width(cpus)), clock(std::move(clk)) {
  gate.limit = first_limit(cpus);
  last_adjust = now();
}

void Load::admit() {
  std::unique_lock lock(gate_mu);
  // After a halving, in_flight may exceed the limit: running jobs go on, and newcomers wait until
  // enough have ended.
  admission.wait(lock, [&] { return gate.in_flight < gate.limit; });
  ++gate.in_flight;
}

void Load::release() {
  {
    std::lock_guard lock(gate_mu);
    if (gate.in_flight > 0) --gate.in_flight;
  }
  admission.notify_one();
}

void Load::finished(std::chrono::steady_clock::duration took) {
  const auto us =
      static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  const uint64_t old = ewma_us.load(std::memory_order_relaxed);
  // The newest job weighs one fifth: an average of 100,000 followed by a job of 50,000 gives
  // 90,000.
  ewma_us.store(old == 0 ? us : (us + 4 * old) / 5, std::memory_order_relaxed);
  completed.fetch_add(1, std::memory_order_relaxed);
  maybe_adjust(false);
}

namespace {
// 8 becomes 4 and 6 becomes 3, but 5 and below give 2.
unsigned halved(unsigned limit) { return limit / 2 >= 3 ? limit / 2 : 2; }
}  // namespace

void Load::maybe_adjust(bool force) {
  std::lock_guard adjust(adjust_mu);
  if (!force && now() - last_adjust < 1200ms) return;

  // Reading and zeroing in one step leaves a job that ends meanwhile to the next period.
  const uint64_t done = completed.exchange(0);
  const uint64_t timed_out = timeouts.exchange(0);
  const uint64_t ewma = ewma_us.load(std::memory_order_relaxed);
  const uint64_t total = done + timed_out;

  unsigned old_limit = 0;
  {
    std::lock_guard lock(gate_mu);
    old_limit = gate.limit;
    if (force || (total > 0 && static_cast<double>(timed_out) / static_cast<double>(total) >= 0.12)) {
      gate.limit = halved(gate.limit);
    } else if (timed_out > 0 || ewma > 80'000) {
      if (ewma > 299'999) gate.limit = halved(gate.limit);
    } else if (done >= 8) {
      gate.limit = std::min(gate.limit + 2, cap);
    }
    last_adjust = now();
  }
  // current_limit locks gate_mu itself, so this must follow the block that held it. A raise can
  // open several slots, hence all waiters wake.
  if (old_limit < current_limit()) admission.notify_all();
}

void Load::report_timeout() {
  timeouts.fetch_add(1);
  maybe_adjust(true);
}

unsigned Load::current_limit() {
  std::lock_guard lock(gate_mu);
  return gate.limit;
}

Load& load() {
  static Load& instance = *new Load();
  return instance;
}

}  // namespace quorsel::core::engine::load
