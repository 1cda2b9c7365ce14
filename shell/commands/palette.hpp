#pragma once

#include "shell/commands/args.hpp"

namespace quorsel::shell::commands {

// "palette": the page's colour tokens, dark or light, keys in token order.
Json palette(bool dark);

}  // namespace quorsel::shell::commands
