/*
 * Registers a command that prints one of two colour palettes, picked by a flag, as a single line
 * of JSON; registration happens during static initialization, before main looks the name up.
 */
#include <cstdio>

#include "core/base/design_tokens.hpp"
#include "tools/cli/cli.hpp"

namespace {
const quorsel::cli::Registrar kPalette(
    "palette", "palette [--dark]          print the colour palette as JSON", [](const std::vector<std::string>& args) {
      bool dark = false;
      for (const auto& a : args) {
        if (a == "--dark") {
          dark = true;
        } else {
          // Returns before the palette is built, so a wrong call leaves standard output empty.
          return quorsel::cli::usage_error("palette: unknown argument " + a);
        }
      }
      const auto json = quorsel::core::base::design_tokens::to_json(quorsel::core::base::design_tokens::palette(dark));
      std::printf("%s\n", json.dump().c_str());
      return 0;
    });
}  // namespace
