/*
 * Holds one process-wide atomic hook pointer; `reach` copies it once, so a concurrent `set_hook`
 * cannot null it between test and call.
 */
#include "core/base/fault_points.hpp"

#include <atomic>

namespace quorsel::core::base::fault_points {
namespace {
std::atomic<Hook> HOOK{nullptr};
}  // namespace

void set_hook(Hook hook) noexcept { HOOK.store(hook, std::memory_order_release); }

bool reach(std::string_view point) noexcept {
  const Hook hook = HOOK.load(std::memory_order_acquire);
  return hook != nullptr && hook(point);
}

}  // namespace quorsel::core::base::fault_points
