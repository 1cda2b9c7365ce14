#pragma once
// An application bundle that the uninstall could not remove, removed for good
// with administrator rights. Three routes, in order: sudo with credentials
// still cached (no prompt); sudo with Touch ID inside a pseudo-terminal,
// where sudo's PAM files enable it and a finger is enrolled (then no other
// route); otherwise the administrator prompt through AppleScript.
//
// Before any route the bundle must lie in /Applications or the user's own
// Applications folder, end in ".app", hold no ".", ".." or empty component,
// belong to root or to the home folder's owner and hold no dangerous
// character; its canonical parent plus its name must pass the same form
// test. Every route runs the same fixed re-check-and-remove script as root
// (core/deletion/privileged/sudo_delete.hpp) with the canonical parent, the name and the
// identity as arguments, so a bundle changed since the check is left alone.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/deletion/privileged/sudo_delete.hpp"

namespace quorsel::core::deletion::privileged {

// The prompt text given to sudo inside the pseudo-terminal: seeing it means
// sudo gave up on Touch ID and waits for a typed password.
inline constexpr std::string_view kSudoPasswordMarker = "QUORSEL_SUDO_PASSWORD_PROMPT";

struct BundleRouteOptions {
  std::vector<std::string> pam_files;  // empty: sudo's own PAM files
  std::chrono::milliseconds touch_id_deadline{60000};
  std::chrono::milliseconds poll_interval{150};
};

struct BundleRemoval {
  // The prompt the user was shown on the way, if any.
  enum class Prompt { None, TouchId, Password };
  bool removed = false;  // a route reported the bundle removed
  Prompt prompt = Prompt::None;
};

// Removes the bundle.
BundleRemoval sudo_remove_app(std::string_view bundle, const BundleRouteOptions& options = {});

struct SudoRmResult {
  enum class Kind { Removed, NotRemoved, Error };
  Kind kind = Kind::Error;
  std::string error;      // for Error
  bool prompted = false;  // the Touch ID route got as far as asking the user
};

// One sudo route for a pinned bundle: non-interactive ("sudo -n") or Touch ID
// in a pseudo-terminal (`script`).
SudoRmResult run_sudo_rm(const PinnedPath& target, bool non_interactive, const BundleRouteOptions& options = {});

// A non-comment line of sudo's PAM files that mentions "pam_tid".
bool pam_tid_enabled(const std::vector<std::string>& pam_files = {});

// `bioutil -r` reports an enrolled finger.
bool touch_id_enrolled();

// "do shell script "<command>" with administrator privileges", the command
// with backslashes and double quotes escaped.
std::string admin_move_applescript(std::string_view command);

// `s` between single quotes for a POSIX shell (each ' becomes '\'').
std::string shell_quote(std::string_view s);

// The bundle form test: an applications folder prefix, ".app" at the end, no
// empty, "." or ".." component.
bool bundle_form_ok(std::string_view path, const std::vector<std::string>& app_folders);

}  // namespace quorsel::core::deletion::privileged
