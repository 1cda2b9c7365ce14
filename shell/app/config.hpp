#pragma once
// The application's fixed configuration: identity, its one window, the page
// and the updater. Compiled in; nothing of it changes at run time.

#include <string>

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
