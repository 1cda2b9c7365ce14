/*
 * Hands out the process's one ManagedState, created on the first call.
 */
#include "shell/app/state.hpp"

namespace quorsel::shell {

ManagedState& managed_state() {
  static auto& state = *new ManagedState;
  return state;
}

}  // namespace quorsel::shell
