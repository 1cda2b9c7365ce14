#include "shell/commands/palette.hpp"

#include "core/design_tokens.hpp"

namespace quorsel::shell::commands {

Json palette(bool dark) { return core::design_tokens::to_json(core::design_tokens::palette(dark)); }

}  // namespace quorsel::shell::commands
