#pragma once
// Named points inside the deletion engine where a test can stop the process
// (to prove that a crash at that instant loses nothing) or make the next step
// fail (to prove that the failure path restores what it should). In the
// application no hook is installed and reaching a point costs one atomic load.

#include <string_view>

namespace quorsel::core::base::fault_points {

// Called at each point with its name; returns true to make the step that
// follows the point fail.
using Hook = bool (*)(std::string_view point);

// Installs `hook` for the whole process (nullptr removes it).
void set_hook(Hook hook) noexcept;

// Runs the hook, if any, for `point`; true when the caller must fail the step.
bool reach(std::string_view point) noexcept;

}  // namespace quorsel::core::base::fault_points
