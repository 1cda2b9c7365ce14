// Application sizes under a time budget, streamed per application.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/apps/uninstall.hpp"
#include "core/apps/uninstall_detail.hpp"
#include "core/base/channel.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/engine/sizecache.hpp"

namespace quorsel::core::apps::uninstall {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollStep = std::chrono::milliseconds(100);

// One associated path: a folder (links followed) through the size cache,
// anything else by its own length.
uint64_t associated_size(const std::string& p) {
  return detail::is_dir(p) ? engine::sizecache::dir_size_accurate_cached(p).bytes : detail::own_length(p);
}

// Shared by the caller, the feeder and the workers of one request; the last
// thread to let go of it frees it. Workers may outlive the request and the
// caller's frame, so they own the callback and the measure through it.
struct SizeState {
  Clock::time_point start;
  Clock::duration budget;
  size_t total = 0;
  SizeCallback callback;
  SizeMeasure measure;
  base::channel::Receiver<std::string> queue;

  std::mutex mu;
  std::condition_variable progressed;
  size_t done = 0;  // guarded by mu
  std::vector<AppInventorySize> results;  // guarded by mu, in completion order

  SizeState(base::channel::Receiver<std::string> rx) : queue(std::move(rx)) {}

  bool budget_spent() const { return Clock::now() - start >= budget; }
};

void count_done(SizeState& s) {
  {
    std::lock_guard lock(s.mu);
    ++s.done;
  }
  s.progressed.notify_all();
}

void work(const std::shared_ptr<SizeState>& s) {
  while (!s->budget_spent()) {
    auto got = s->queue.recv_for(kPollStep);
    if (got.status == base::channel::RecvStatus::Closed) return;
    if (!got) continue;
    const std::string& p = *got.value;
    // Counted however the measurement ends, a throw included, so the caller
    // never waits out the budget for an application nobody is measuring.
    struct Count {
      SizeState& s;
      ~Count() { count_done(s); }
    } counted{*s};
    base::logger::run_guarded("[apps] size", [&] {
      auto record = s->measure(p);
      if (!record) return;
      s->callback(*record);
      std::lock_guard lock(s->mu);
      s->results.push_back(std::move(*record));
    });
  }
}

}  // namespace

std::optional<AppInventorySize> app_inventory_size_one(const std::string& p,
                                                       const InstalledApps& installed) {
  if (base::path::text(p).starts_with("/System/")) return std::nullopt;
  const auto info = read_info_plist(p);
  if (!info) return std::nullopt;
  const auto bundle_id = bundle_id_of(*info);
  if (!bundle_id) return std::nullopt;
  const std::string name = app_name_or_fallback(p, display_name_of(*info));

  AppInventorySize out;
  out.path = p;
  out.app_size = engine::sizecache::dir_size_accurate_cached(p).bytes;
  for (const auto& assoc : find_associated_files(*bundle_id, name, installed)) {
    (is_cache_like_path(assoc) ? out.cache_size : out.data_size) += associated_size(assoc);
  }
  return out;
}

std::optional<AppInventorySize> app_inventory_size_one(const std::string& p) {
  return app_inventory_size_one(p, installed_app_identities());
}

std::vector<AppInventorySize> app_inventory_sizes_bounded(std::vector<std::string> paths, size_t workers,
                                                          std::chrono::nanoseconds budget, SizeCallback callback,
                                                          SizeMeasure measure) {
  auto [tx, rx] = base::channel::unbounded<std::string>();
  auto state = std::make_shared<SizeState>(std::move(rx));
  state->start = Clock::now();
  state->budget = std::chrono::duration_cast<Clock::duration>(budget);
  state->total = paths.size();
  state->callback = std::move(callback);
  if (!measure) {
    // The installed applications, learned once for the whole request.
    struct Installed {
      std::once_flag once;
      InstalledApps apps;
    };
    measure = [installed = std::make_shared<Installed>()](const std::string& p) {
      std::call_once(installed->once, [&] { installed->apps = installed_app_identities(); });
      return app_inventory_size_one(p, installed->apps);
    };
  }
  state->measure = std::move(measure);
  const size_t count = std::clamp<size_t>(workers, 1, 16);

  // The feeder hands out the paths; the queue closes when it ends.
  base::logger::spawn_detached("quorsel-apps-feed", [tx = std::move(tx), paths = std::move(paths)]() mutable {
    for (auto& p : paths) {
      if (!tx.send(std::move(p))) break;
    }
  });
  for (size_t k = 0; k < count; ++k) {
    base::logger::spawn_detached("quorsel-apps-size", [state] { work(state); });
  }

  {
    std::unique_lock lock(state->mu);
    while (state->done < state->total && !state->budget_spent()) {
      state->progressed.wait_for(lock, kPollStep);
    }
  }
  engine::sizecache::flush();
  std::lock_guard lock(state->mu);
  return state->results;
}

}  // namespace quorsel::core::apps::uninstall
