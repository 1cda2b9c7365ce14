/*
 * Builds the configuration from the defaults in its types and replaces only the updater's part
 * with the build's values.
 */
#include "shell/app/config.hpp"

#include "core/base/logger.hpp"
#include "shell/app/build_config.hpp"

namespace quorsel::shell {

UpdaterConfig updater_config(std::string_view host, std::string_view public_key) {
  UpdaterConfig c;
  if (!host.empty()) c.endpoint = "https://" + std::string(host) + kUpdatePath;
  // An empty key passes without a warning. One of 151 characters is dropped, which makes
  // configured() false although the endpoint stays set.
  if (!public_key.empty() && public_key.size() != kUpdateKeyLength) {
    core::base::logger::warnf("[updater] 更新公钥长度为 {} 个字符，应为 {} 个字符，已忽略，本版本不检查更新", public_key.size(),
                        kUpdateKeyLength);
  } else {
    c.public_key = public_key;
  }
  return c;
}

ShellConfig build_config() {
  ShellConfig c;
  c.updater = updater_config(build::kUpdateHost, build::kUpdatePublicKey);
  return c;
}

}  // namespace quorsel::shell
