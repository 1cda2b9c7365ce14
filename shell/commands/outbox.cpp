/*
 * Moves messages from many threads to one consumer through a queue under one mutex. Events and
 * answers share `push`, which signals waiting takers and calls the wake hook when the queue was
 * empty.
 */
#include "shell/commands/outbox.hpp"

namespace quorsel::shell::commands {

void Outbox::send(std::string_view name, std::string payload) noexcept {
  try {
    push(OutMessage{OutMessage::Kind::Event, std::string(name), true, std::move(payload)});
  } catch (...) {
    // out of memory building the message: the event is dropped
  }
}

void Outbox::answer(std::string id, bool ok, std::string json) noexcept {
  push(OutMessage{OutMessage::Kind::Answer, std::move(id), ok, std::move(json)});
}

void Outbox::push(OutMessage m) noexcept {
  bool was_empty = false;
  try {
    std::lock_guard lock(mu_);
    was_empty = queue_.empty();
    queue_.push_back(std::move(m));
  } catch (...) {
    return;
  }
  cv_.notify_all();
  // Later pushes stay silent until the queue is emptied, so a wake must be followed by a take of
  // everything.
  if (was_empty && wake_) {
    try {
      wake_();
    } catch (...) {
    }
  }
}

std::vector<OutMessage> Outbox::take() {
  std::lock_guard lock(mu_);
  std::vector<OutMessage> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

std::vector<OutMessage> Outbox::wait_take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wake-ups; after a timeout the result is empty.
  cv_.wait_for(lock, timeout, [this] { return !queue_.empty(); });
  std::vector<OutMessage> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

}  // namespace quorsel::shell::commands
