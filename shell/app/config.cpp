#include "shell/app/config.hpp"

#include "shell/app/build_config.hpp"

namespace quorsel::shell {

ShellConfig build_config() {
  ShellConfig c;
  c.updater.endpoint = build::kUpdateEndpoint;
  c.updater.public_key = build::kUpdatePublicKey;
  return c;
}

}  // namespace quorsel::shell
