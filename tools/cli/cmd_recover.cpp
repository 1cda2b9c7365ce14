/*
 * Registers a command that makes one synchronous call into the deletion core and prints the status
 * it returns.
 */
#include <cstdio>

#include "core/deletion/recovery.hpp"
#include "tools/cli/cli.hpp"

namespace {

// Runs the start-up recovery once and prints its status as one JSON line.
const quorsel::cli::Registrar kRecover("recover", "recover                   one start-up recovery pass; its status as JSON",
                                       [](const std::vector<std::string>& args) {
                                         // Arguments are refused before the pass starts, so a
                                         // mistyped option never sets it off.
                                         if (!args.empty()) return quorsel::cli::usage_error("usage: quorsel-cli recover");
                                         const auto s = quorsel::core::deletion::gc::run_startup_cleanup();
                                         std::printf("%s\n", quorsel::core::deletion::gc::status_json(s).c_str());
                                         // The exit status does not depend on what the pass
                                         // reports; a caller has to read the JSON.
                                         return 0;
                                       });

}  // namespace
