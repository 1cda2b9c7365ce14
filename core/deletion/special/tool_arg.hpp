#pragma once
// Names that the clean-up routes take from a tool's output or from a pseudo
// path and hand back to a tool as one argument (runtime identifiers, snapshot
// stamps, machine names).

#include <string_view>

namespace quorsel::core::deletion::special {

// False for a name that is empty or begins with "-" or ".": the tool would
// read it as an option, or as a relative name ("." or "..") that stands for
// far more than one entry.
inline bool is_safe_tool_name(std::string_view name) {
  return !name.empty() && name.front() != '-' && name.front() != '.';
}

}  // namespace quorsel::core::deletion::special
