/*
 * Runs command work away from the calling thread: queued tasks on a fixed set of workers, blocking
 * jobs each on a detached thread.
 */
#include "shell/commands/runtime.hpp"

#include <system_error>

#include "core/base/logger.hpp"

namespace quorsel::shell::commands {

TaskPool::TaskPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.push_back(core::base::logger::spawn("quorsel-task-" + std::to_string(i), [this] { work(); }));
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a worker about to sleep cannot miss it.
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Reached only when stopping: tasks already queued are still run before the destructor's
      // joins return.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the lock, so other workers and `post` can go on.
    core::base::logger::run_guarded("command task", task);
  }
}

std::optional<std::string> run_blocking(std::function<void()> job) {
  try {
    core::base::logger::spawn_detached("quorsel-blocking", std::move(job));
    return std::nullopt;
  } catch (const std::system_error& e) {
    // No value means the job was started, not that it finished.
    return std::string(e.what());
  }
}

}  // namespace quorsel::shell::commands
