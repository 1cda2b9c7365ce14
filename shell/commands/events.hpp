#pragma once
// How commands talk back to the page outside their answer: named events with a
// JSON payload, sent to every listening page.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// What handlers that need the application receive: the way to send events.
// Copies share the sink, so a copy may outlive the command that got it.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<EventSink> events) : events_(std::move(events)) {}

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

 private:
  std::shared_ptr<EventSink> events_;
};

}  // namespace quorsel::shell::commands
