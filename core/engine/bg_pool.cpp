#include "core/engine/bg_pool.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <tbb/task_scheduler_observer.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>

#include "core/base/logger.hpp"
#include "core/engine/load.hpp"

namespace quorsel::core::engine {

namespace {
// <linux/ioprio.h> is not shipped by every libc; the values are kernel ABI.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;
constexpr int kBackgroundNice = 10;

// Names each worker thread once, the first time it enters the arena, and
// gives it background priority. Threads that merely call into the arena
// keep their names and priorities.
class Observer final : public tbb::task_scheduler_observer {
 public:
  explicit Observer(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {}

  void on_scheduler_entry(bool is_worker) override {
    thread_local bool named = false;
    if (!is_worker || named) return;
    named = true;
    base::logger::set_thread_name(fmt::format("quorsel-bg-{}", next_.fetch_add(1)));
    apply_bg_priority();
  }

 private:
  std::atomic<unsigned> next_{0};
};

struct Background {
  explicit Background(int threads) : arena(threads), observer(arena) {}
  tbb::task_arena arena;
  Observer observer;
};

std::mutex& INSTALL_MU = *new std::mutex;
std::atomic<Background*> BACKGROUND{nullptr};
}  // namespace

void apply_bg_priority() {
  const auto tid = static_cast<id_t>(gettid());
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && current < kBackgroundNice) setpriority(PRIO_PROCESS, tid, kBackgroundNice);
  syscall(SYS_ioprio_set, kIoprioWhoProcess, static_cast<int>(tid), kIoprioClassIdle << kIoprioClassShift);
}

bool install_background_pool() {
  std::lock_guard lock(INSTALL_MU);
  if (BACKGROUND.load(std::memory_order_acquire) != nullptr) return false;
  const auto cpus = load::available_processors();
  const int threads = cpus ? static_cast<int>(*cpus) : tbb::task_arena::automatic;
  try {
    // Never destroyed: a late task may still run while the process exits.
    auto* bg = new Background(threads);
    bg->arena.initialize();
    bg->observer.observe(true);
    BACKGROUND.store(bg, std::memory_order_release);
    return true;
  } catch (const std::exception& e) {
    base::logger::errorf("background pool not started: {}", e.what());
    return false;
  }
}

tbb::task_arena& background_pool() {
  if (Background* bg = BACKGROUND.load(std::memory_order_acquire)) return bg->arena;
  install_background_pool();
  if (Background* bg = BACKGROUND.load(std::memory_order_acquire)) return bg->arena;
  // The pool could not be set up: work still runs, on a plain arena.
  static tbb::task_arena& plain = *new tbb::task_arena;
  return plain;
}

}  // namespace quorsel::core::engine
