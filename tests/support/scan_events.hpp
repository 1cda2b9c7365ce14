#pragma once
// The scan command's events as a page would see them, for tests that follow a
// scan while it runs.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/commands/events.hpp"

namespace quorsel::test {

class ScanEvents final : public shell::commands::EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  void send(std::string_view name, std::string payload) noexcept override;

  std::vector<Event> all();
  // "scan-progress" payloads as (stage, label, pct).
  struct Progress {
    std::string stage, label;
    unsigned pct = 0;
    bool operator==(const Progress&) const = default;
  };
  std::vector<Progress> progress();
  std::vector<nlohmann::json> modules();

  // Waits (at most a minute) until a "scan-progress" event with `label` came.
  // False when none did.
  bool wait_label(const std::string& label);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace quorsel::test
