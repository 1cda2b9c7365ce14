#include "shell/commands/events.hpp"

namespace quorsel::shell::commands {

namespace {
class NullSink final : public EventSink {
 public:
  void send(std::string_view, std::string) noexcept override {}
};
}  // namespace

std::shared_ptr<EventSink> null_sink() {
  static const auto& sink = *new std::shared_ptr<EventSink>(std::make_shared<NullSink>());
  return sink;
}

}  // namespace quorsel::shell::commands
