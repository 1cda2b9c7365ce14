/*
 * Drives the load gate that bounds how many jobs run at once, from its starting limit and cap to
 * the rule that grows, holds or halves the limit. Where time matters, a test passes in a clock it
 * advances by hand and sets the limit and counters directly, so one call of maybe_adjust works on
 * known input. Real threads show that jobs past the limit wait for a slot or a raised limit.
 */
#include "core/engine/load.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace load = quorsel::core::engine::load;
using namespace std::chrono_literals;

namespace {

// The first limit is the processor count held between 4 and 8; the width is twice the count held
// between 16 and 32, so 12 processors give 8 and 24. An unknown count gives 8 and 16.
TEST(Load, SizesFollowTheProcessorCount) {
  struct Row {
    std::optional<unsigned> cpus;
    unsigned first, width;
  };
  for (const Row& r : {Row{std::nullopt, 8, 16}, Row{1, 4, 16}, Row{4, 4, 16}, Row{7, 7, 16}, Row{8, 8, 16},
                       Row{12, 8, 24}, Row{16, 8, 32}, Row{20, 8, 32}}) {
    SCOPED_TRACE(r.cpus.value_or(0));
    EXPECT_EQ(load::first_limit(r.cpus), r.first);
    EXPECT_EQ(load::pool_width(r.cpus), r.width);
    load::Load l(r.cpus);
    EXPECT_EQ(l.current_limit(), r.first);
    EXPECT_EQ(l.cap, r.width);
  }
}

TEST(Load, AdjustmentsOnAFakeClock) {
  struct Row {
    const char* what;
    unsigned limit;
    std::chrono::milliseconds since_last;
    uint64_t completed, timeouts, ewma_us;
    bool force;
    unsigned want;
    bool counters_reset;
  };
  // Neighbouring rows sit on both sides of a threshold: 3 time-outs in 25 jobs are the 12% that
  // halves, while 1 in 101 only blocks growth. Halving is integer division with a floor of 2.
  const Row rows[] = {
      {"quiet period grows by 2", 8, 1200ms, 8, 0, 80'000, false, 10, true},
      {"growth stops at the cap", 15, 5000ms, 50, 0, 10, false, 16, true},
      {"at the cap stays", 16, 5000ms, 50, 0, 10, false, 16, true},
      {"slow jobs hold", 8, 1200ms, 8, 0, 80'001, false, 8, true},
      {"very slow jobs halve", 8, 1200ms, 8, 0, 300'000, false, 4, true},
      {"299999 us still holds", 8, 1200ms, 8, 0, 299'999, false, 8, true},
      {"7 completions hold", 8, 1200ms, 7, 0, 0, false, 8, true},
      {"within 1.2 s nothing changes", 8, 1199ms, 8, 0, 0, false, 8, false},
      {"12% time-outs halve", 8, 1200ms, 22, 3, 0, false, 4, true},
      {"few time-outs hold", 8, 1200ms, 100, 1, 0, false, 8, true},
      {"few time-outs, very slow jobs halve", 8, 1200ms, 100, 1, 300'000, false, 4, true},
      {"forced halves at once", 8, 0ms, 0, 1, 0, true, 4, true},
      {"6 halves to 3", 6, 0ms, 0, 1, 0, true, 3, true},
      {"5 halves to 2", 5, 0ms, 0, 1, 0, true, 2, true},
      {"2 stays 2", 2, 0ms, 0, 1, 0, true, 2, true},
      {"nothing happened", 8, 3000ms, 0, 0, 0, false, 8, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto now = std::make_shared<load::TimePoint>(std::chrono::steady_clock::time_point{} + 1000s);
    // Four processors give a cap of 16, so the row at 15 grows to 16 and not to 17.
    load::Load l(4, [now] { return *now; });
    l.gate.limit = r.limit;
    *now += r.since_last;
    l.completed = r.completed;
    l.timeouts = r.timeouts;
    l.ewma_us = r.ewma_us;
    l.maybe_adjust(r.force);
    EXPECT_EQ(l.current_limit(), r.want);
    EXPECT_EQ(l.completed.load() == 0 && l.timeouts.load() == 0, r.counters_reset || (r.completed + r.timeouts) == 0);
    EXPECT_EQ(l.last_adjust == *now, r.counters_reset);
    EXPECT_EQ(l.ewma_us.load(), r.ewma_us) << "the smoothed duration is never reset";
  }
}

TEST(Load, SmoothedDurationAndTimeoutReports) {
  auto now = std::make_shared<load::TimePoint>();
  load::Load l(4, [now] { return *now; });
  // The job moves the clock itself, so it lasts exactly 1000 us; the first sample is stored
  // unaveraged, and later ones weigh one fifth.
  l.gated_run([&] { *now += 1000us; });
  EXPECT_EQ(l.ewma_us.load(), 1000u);
  l.gated_run([&] { *now += 6000us; });
  EXPECT_EQ(l.ewma_us.load(), (6000u + 4 * 1000u) / 5);
  EXPECT_EQ(l.completed.load(), 2u);
  // Only 7 ms have passed on this clock, so the halving from 4 to 2 did not wait for the 1.2 s
  // period.
  l.report_timeout();
  EXPECT_EQ(l.current_limit(), 2u);
  EXPECT_EQ(l.completed.load(), 0u);
}

TEST(Load, SaturatedGateAdmitsOnlyLimitJobsAndAThrowingJobGivesItsSlotBack) {
  load::Load l(4);
  l.gate.limit = 2;
  std::latch release(1);
  std::atomic<int> running{0}, peak{0}, done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&] {
      l.gated_run([&] {
        const int now = ++running;
        // A failed exchange reloads p, so the loop ends once peak is at least now, whichever
        // thread stored it.
        for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
        release.wait();
        --running;
      });
      ++done;
    });
  }
  // Both slots must fill first; the further 50 ms give a wrongly admitted third job time to show.
  for (int i = 0; i < 500 && running.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running.load(), 2);
  EXPECT_EQ(done.load(), 0);
  release.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(peak.load(), 2);
  EXPECT_EQ(l.gate.in_flight, 0u);

  EXPECT_THROW(l.gated_run([] { throw std::runtime_error("job failed"); }), std::runtime_error);
  EXPECT_EQ(l.gate.in_flight, 0u);
}

TEST(Load, RaisingTheLimitWakesWaitingJobs) {
  auto now = std::make_shared<load::TimePoint>();
  load::Load l(4, [now] { return *now; });
  l.gate.limit = 2;
  // These two slots are never given back, so only a higher limit can admit the third call.
  l.admit();
  l.admit();
  std::atomic<bool> third{false};
  std::thread t([&] {
    l.admit();
    third = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third.load());
  *now += 2s;
  l.completed = 8;
  // Eight completions at a smoothed duration of 0 meet the growth rule. If the raise did not wake
  // the waiter, the join would hang.
  l.maybe_adjust(false);  // 2 -> 4
  t.join();
  EXPECT_TRUE(third.load());
  EXPECT_EQ(l.gate.in_flight, 3u);
}

}  // namespace
