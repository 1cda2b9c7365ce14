#pragma once
// The task run time of the commands: a small fixed pool of workers for tasks,
// and the blocking pool, which grows by one thread per blocking job so a long
// job never holds a worker.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorsel::shell::commands {

class TaskPool {
 public:
  explicit TaskPool(size_t threads);
  // Runs the queued tasks, then joins the workers.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`; it runs guarded on one of the workers.
  void post(std::function<void()> task);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Starts `job` on a new detached thread of the blocking pool. The job owns
// what it captures. Answers the reason when no thread could be started.
std::optional<std::string> run_blocking(std::function<void()> job);

}  // namespace quorsel::shell::commands
