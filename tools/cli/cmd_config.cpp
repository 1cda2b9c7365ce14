/*
 * Loads the settings and prints them as one JSON line, refusing any argument with a usage error
 * that names the first one.
 */
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/base/config.hpp"
#include "tools/cli/cli.hpp"

namespace {
const quorsel::cli::Registrar kConfig("config", "config                    print the loaded settings as JSON",
                                      [](const std::vector<std::string>& args) {
                                        if (!args.empty())
                                          return quorsel::cli::usage_error("config: unknown argument " + args.front());
                                        // ordered_json keeps keys in insertion order, where the
                                        // library's plain json type would sort them by name.
                                        const nlohmann::ordered_json json = quorsel::core::base::config::load_config();
                                        std::printf("%s\n", json.dump().c_str());
                                        return 0;
                                      });
}  // namespace
