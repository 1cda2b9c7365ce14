#pragma once
// The one ordered queue through which answers and events leave for the page.
// Producers on any thread push; one consumer takes everything in the order it
// was pushed. An event a command sends before it answers is therefore taken
// before that answer.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/commands/events.hpp"

namespace quorsel::shell::commands {

struct OutMessage {
  enum class Kind { Event, Answer };
  Kind kind = Kind::Event;
  std::string name;  // the event's name, or the request id of an answer
  bool ok = true;    // answers: resolved (true) or rejected (false)
  std::string json;  // the payload, the result, or the error text as a JSON string
};

class Outbox final : public EventSink {
 public:
  // `wake` is called (on the pushing thread, outside the lock) whenever a push
  // finds the queue empty, so the consumer can schedule one `take`.
  explicit Outbox(std::function<void()> wake = {}) : wake_(std::move(wake)) {}

  void send(std::string_view name, std::string payload) noexcept override;
  void answer(std::string id, bool ok, std::string json) noexcept;

  // Everything queued so far, oldest first.
  std::vector<OutMessage> take();

  // Waits until something is queued or `timeout` passes; then as `take`.
  std::vector<OutMessage> wait_take(std::chrono::milliseconds timeout);

 private:
  void push(OutMessage m) noexcept;

  std::function<void()> wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<OutMessage> queue_;
};

}  // namespace quorsel::shell::commands
