/*
 * Checks how a channel ends and waits, and how run_detached limits the wait for a worker.
 * Ownership decides the end: once the last sender is gone the receiver still gets the queued
 * values and then Closed, and once the receiver is gone a send returns false. The tests use real
 * threads and short sleeps, with wide margins on the upper time limits.
 */
#include "core/base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/deadline.hpp"

namespace channel = quorsel::core::base::channel;
namespace deadline = quorsel::core::base::deadline;
using namespace std::chrono_literals;

namespace {

TEST(Channel, ClosesWhenTheLastSenderGoesAfterDeliveringEverything) {
  auto [tx, rx] = channel::unbounded<std::string>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([tx = tx, p]() mutable {
      // p * 1000 + i is different for each message and runs from 0 to 3999, so each has its own
      // slot in seen.
      for (int i = 0; i < 1000; ++i) tx.send(std::to_string(p * 1000 + i));
    });
  }
  { auto gone = std::move(tx); }  // only the producers' copies remain
  // Joining before anything is received works only because an unbounded send never waits for room.
  for (auto& t : producers) t.join();

  std::vector<bool> seen(4000, false);
  while (auto v = rx.recv()) seen[std::stoul(*v)] = true;
  for (size_t k = 0; k < seen.size(); ++k) ASSERT_TRUE(seen[k]) << k;
  EXPECT_EQ(rx.recv_for(10ms).status, channel::RecvStatus::Closed);
}

TEST(Channel, ASenderUnwoundByAnExceptionClosesTheChannel) {
  auto [tx, rx] = channel::unbounded<int>();
  // The sender is moved in and then moved on to mine, so unwinding the try block destroys the only
  // one left.
  std::thread t([tx = std::move(tx)]() mutable {
    try {
      auto mine = std::move(tx);
      mine.send(1);
      throw std::runtime_error("boom");
    } catch (...) {
    }
  });
  EXPECT_EQ(rx.recv(), 1);
  // If the channel stayed open, this call would wait forever.
  EXPECT_EQ(rx.recv(), std::nullopt);
  t.join();
}

TEST(Channel, BoundedSendWaitsWhileFullAndWakesWhenTheReceiverGoes) {
  auto ch = channel::bounded<int>(1);
  auto tx = std::move(ch.tx);
  // Held by pointer so that the test can destroy the receiver while a send is waiting.
  auto rx = std::make_unique<channel::Receiver<int>>(std::move(ch.rx));
  ASSERT_TRUE(tx.send(1));
  std::atomic<int> second{-1};
  std::thread t([&] { second = tx.send(2) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(second.load(), -1) << "the second send must wait while the channel is full";
  // Taking the 1 frees the only slot, which lets the waiting send of 2 finish.
  EXPECT_EQ(rx->recv(), 1);
  EXPECT_EQ(rx->recv_for(1s).value, 2);
  t.join();
  EXPECT_EQ(second.load(), 1);

  ASSERT_TRUE(tx.send(3));
  std::atomic<int> blocked{-1};
  std::thread t2([&] { blocked = tx.send(4) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  rx.reset();  // the receiver goes: the waiting send gives up
  t2.join();
  EXPECT_EQ(blocked.load(), 0);
  EXPECT_FALSE(tx.send(5));
}

TEST(Channel, ReceiveWithATimeLimit) {
  auto [tx, rx] = channel::unbounded<int>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(50ms).status, channel::RecvStatus::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    tx.send(7);
  });
  const auto got = rx.recv_for(5s);
  t.join();
  ASSERT_EQ(got.status, channel::RecvStatus::Value);
  EXPECT_EQ(*got.value, 7);
  // The sender still exists, so an empty channel reports Timeout and not Closed.
  EXPECT_EQ(rx.try_recv().status, channel::RecvStatus::Timeout);
}

TEST(Deadline, ValueInTimeLateValueDroppedThrowAnsweredAtOnce) {
  EXPECT_EQ(deadline::run_detached("t-fast", 5s, [] { return 42; }), 42);

  // A late worker keeps running after the waiter left; what it owns stays valid.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const auto late = deadline::run_detached("t-late", 50ms, [finished] {
    std::this_thread::sleep_for(1s);
    finished->store(true);
    return std::string("late");
  });
  EXPECT_EQ(late, std::nullopt);
  EXPECT_FALSE(finished->load());
  // Polls for at least five seconds if need be, since the worker sleeps for one.
  for (int i = 0; i < 500 && !finished->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished->load());

  const auto start = std::chrono::steady_clock::now();
  const auto thrown = deadline::run_detached("t-throw", 10s, []() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a failed worker must not be waited out";
}

}  // namespace
