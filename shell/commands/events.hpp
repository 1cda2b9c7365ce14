#pragma once
// How commands talk back to the page outside their answer: named events with a
// JSON payload, sent to every listening page.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "types/result.hpp"

namespace quorsel::shell::commands {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends event `name` with `payload` (JSON text) to every listener. Callable
  // from any thread; never throws. Events sent from one thread arrive in the
  // order they were sent. A failure to deliver drops the event.
  virtual void send(std::string_view name, std::string payload) noexcept = 0;
};

// A sink that drops every event (no page listens).
std::shared_ptr<EventSink> null_sink();

// JSON text of `value`: invalid UTF-8 in its texts becomes U+FFFD, so this
// never throws on text content.
template <class Json>
std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The status item as commands see it. The desktop shell fills it; without a
// desktop (quorsel-cli, tests) showing and hiding succeed and show nothing.
class StatusItemControl {
 public:
  virtual ~StatusItemControl() = default;
  // Shows (true) or removes (false) the status item; the error text when
  // that fails. Callable from any thread; never throws.
  virtual Result<void> apply(bool show) noexcept = 0;
};

// The control of a process without a desktop.
std::shared_ptr<StatusItemControl> headless_status_item();

// What handlers that need the application receive: the way to send events
// and the status item. Copies share both, so a copy may outlive the command
// that got it.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<EventSink> events,
                     std::shared_ptr<StatusItemControl> status_item = headless_status_item())
      : events_(std::move(events)), status_item_(std::move(status_item)) {}

  // Sends `payload` as JSON. Payloads built as JSON objects are meant to be
  // `nlohmann::json` (keys in ascending order). Never throws.
  template <class Json>
  void emit(std::string_view name, const Json& payload) const noexcept {
    try {
      events_->send(name, dump_json(payload));
    } catch (...) {
      // an event that cannot be built is dropped, like one that cannot be delivered
    }
  }

  const std::shared_ptr<EventSink>& events() const { return events_; }
  StatusItemControl& status_item() const { return *status_item_; }

 private:
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<StatusItemControl> status_item_;
};

}  // namespace quorsel::shell::commands
