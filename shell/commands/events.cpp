/*
 * Supplies the event sink and status item control that do nothing, one shared instance of each per
 * process.
 */
#include "shell/commands/events.hpp"

namespace quorsel::shell::commands {

namespace {
class NullSink final : public EventSink {
 public:
  void send(std::string_view, std::string) noexcept override {}
};

class HeadlessStatusItem final : public StatusItemControl {
 public:
  Result<void> apply(bool) noexcept override { return {}; }
};
}  // namespace

std::shared_ptr<StatusItemControl> headless_status_item() {
  // The holder is deliberately never freed, so code still running during static destruction can
  // use it.
  static const auto& item = *new std::shared_ptr<StatusItemControl>(std::make_shared<HeadlessStatusItem>());
  return item;
}

std::shared_ptr<EventSink> null_sink() {
  static const auto& sink = *new std::shared_ptr<EventSink>(std::make_shared<NullSink>());
  return sink;
}

}  // namespace quorsel::shell::commands
