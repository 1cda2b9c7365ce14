/*
 * Checks that the pool's worker threads run at nice 10 while a thread that only submits work keeps
 * its own priority, sampling both from inside a parallel loop.
 */
#include "core/engine/bg_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace engine = quorsel::core::engine;

namespace {

int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }
// The I/O priority value holds its class above 13 bits of class data, so the shift leaves the
// class: 3 << 13 = 24576 comes back as 3.
long own_io_class() { return syscall(SYS_ioprio_get, 1 /* a thread */, static_cast<int>(gettid())) >> 13; }

TEST(BackgroundPool, NamedWorkersAtBackgroundPriority) {
  EXPECT_TRUE(engine::install_background_pool());
  EXPECT_FALSE(engine::install_background_pool()) << "installed once only";

  const int caller_nice = own_nice();
  std::mutex mu;
  std::map<std::string, int> nice_by_worker;
  engine::background_pool().execute([&] {
    tbb::parallel_for(0, 400, [&](int) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      const int nice = own_nice();
      // Stretches each step so that other workers get a share; otherwise one thread could finish
      // the loop alone.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(mu);
      nice_by_worker[name] = nice;
    });
  });
  int workers = 0;
  for (const auto& [name, nice] : nice_by_worker) {
    if (name.rfind("quorsel-bg-", 0) != 0) continue;
    ++workers;
    EXPECT_EQ(nice, 10) << name;
  }
  EXPECT_GT(workers, 0) << "the pool's own threads took part";
  EXPECT_EQ(own_nice(), caller_nice) << "a thread that only calls in keeps its priority";

  // Comes last because it lowers the calling thread itself, whose unchanged value was just
  // compared.
  engine::apply_bg_priority();
  EXPECT_EQ(own_nice(), 10);
  EXPECT_EQ(own_io_class(), 3) << "idle I/O class";
}

}  // namespace
