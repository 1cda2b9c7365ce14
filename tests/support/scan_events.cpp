/*
 * Collects the events sent to it under a mutex, so a scan may send from one thread while a test
 * reads or waits in another. The listing methods work on a copy of the events.
 */
#include "tests/support/scan_events.hpp"

namespace quorsel::test {

void ScanEvents::send(std::string_view name, std::string payload) noexcept {
  {
    std::lock_guard lock(mu_);
    // The payload must be valid JSON: parse throws otherwise, which ends the process, as send is
    // noexcept.
    events_.push_back(Event{std::string(name), nlohmann::json::parse(payload)});
  }
  cv_.notify_all();
}

std::vector<ScanEvents::Event> ScanEvents::all() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<ScanEvents::Progress> ScanEvents::progress() {
  std::vector<Progress> out;
  for (const auto& e : all()) {
    if (e.name == "scan-progress") {
      out.push_back({e.payload.at("stage").get<std::string>(), e.payload.at("label").get<std::string>(),
                     e.payload.at("pct").get<unsigned>()});
    }
  }
  return out;
}

std::vector<nlohmann::json> ScanEvents::modules() {
  std::vector<nlohmann::json> out;
  for (const auto& e : all()) {
    if (e.name == "scan-module") out.push_back(e.payload);
  }
  return out;
}

bool ScanEvents::wait_label(const std::string& label) {
  std::unique_lock lock(mu_);
  // Looks through the events stored so far, so a label that came before the call counts too.
  return cv_.wait_for(lock, std::chrono::minutes(1), [&] {
    for (const auto& e : events_) {
      if (e.name == "scan-progress" && e.payload.value("label", "") == label) return true;
    }
    return false;
  });
}

}  // namespace quorsel::test
