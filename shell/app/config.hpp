#pragma once
// The application's fixed configuration: identity, its one window, the page
// and the updater. Compiled in; nothing of it changes at run time.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorsel::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title = "quorsel";
  std::string page = "quorsel://app/index.html";
  int width = 1280;  // inner size, logical pixels
  int height = 820;
  int min_width = 940;
  int min_height = 640;
};

struct UpdaterConfig {
  std::string endpoint;    // HTTPS address of the release description; empty: none
  std::string public_key;  // minisign public key (base64 of the key file); empty: none

  bool configured() const { return !endpoint.empty() && !public_key.empty(); }
};

// The path of the release description on the update host.
inline constexpr const char* kUpdatePath = "/quorsel-pro/updater/latest.json";
// The length of the public key: the base64 text of a minisign public-key file.
inline constexpr size_t kUpdateKeyLength = 152;

// The updater's settings from the build's host and key: the endpoint is
// "https://" + host + kUpdatePath. A key of another length than
// kUpdateKeyLength is refused with a WARN line and left empty, so updates
// answer as unconfigured. An empty host or key gives no updates.
UpdaterConfig updater_config(std::string_view host, std::string_view public_key);

struct ShellConfig {
  std::string product_name = "quorsel";
  std::string identifier = "com.quorsel.desktop";
  std::string version = "0.4.5";
  // The persistent web profile: local storage survives a restart.
  std::string profile_name = "quorsel";
  WindowConfig window;
  UpdaterConfig updater;
};

// The configuration of this build.
ShellConfig build_config();

// The page's origin: scheme and host of every address the window may show.
inline constexpr const char* kScheme = "quorsel";
inline constexpr const char* kHost = "app";

}  // namespace quorsel::shell
