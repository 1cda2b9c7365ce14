/*
 * Picks the dark or light token set and converts it to JSON.
 */
#include "shell/commands/palette.hpp"

#include "core/base/design_tokens.hpp"

namespace quorsel::shell::commands {

Json palette(bool dark) { return core::base::design_tokens::to_json(core::base::design_tokens::palette(dark)); }

}  // namespace quorsel::shell::commands
