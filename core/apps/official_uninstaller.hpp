#pragma once
// An application's own uninstaller, shipped inside its bundle or next to it.
// The module only reads folders and starts a process: it deletes nothing,
// logs nothing and keeps no state.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorsel::core::apps::official_uninstaller {

// AppBundle sorts before Executable: in one folder every bundle is preferred.
enum class UninstallerKind { AppBundle, Executable };

struct OfficialUninstaller {
  std::string path;  // full path as listed (lossy UTF-8)
  UninstallerKind kind = UninstallerKind::AppBundle;
};

// The folders inside a bundle that are searched, in this order.
inline constexpr std::array<std::string_view, 4> UNINSTALLER_SUBFOLDERS = {
    "Contents/Helpers", "Contents/Resources", "Contents/Library/LaunchServices", "Contents/SharedSupport"};

// True when the name (ASCII lower-cased) contains "uninstall", "卸载" or "unins".
bool looks_like_uninstaller(std::string_view file_name);

// The comparison key of a name: ASCII lower-cased, every trailing ".app"
// removed, then only "a"-"z" and "0"-"9" kept.
std::string normalize(std::string_view name);

// True when `file_name` is an uninstaller named exactly after the
// application whose comparison key is `normalized_name`: its own key is that
// key with "uninstall" or "uninstaller" before or after it ("Uninstall
// Foo.app", "Foo Uninstaller"; not "Uninstall FooBar"). False for an empty key.
bool named_after(std::string_view file_name, std::string_view normalized_name);

// Why an entry may not be started as an uninstaller, or none when it may: it
// must exist, not be a symbolic link, not be writable by group or others and
// be owned by root or by `uid` (the effective user by default).
std::optional<std::string> untrusted_reason(const std::string& path, std::optional<unsigned> uid = std::nullopt);

// The best candidate of one folder: uninstaller-looking entries (not the
// application itself), AppBundle ("*.app", any case) before Executable (a
// regular file with an execute bit), listing order among equals. `loose`
// (the bundle's own folder) also asks that the entry be named_after the
// application. Untrusted entries (see untrusted_reason) are left out.
// A folder that cannot be listed gives none.
std::optional<OfficialUninstaller> scan_dir(const std::string& dir, std::string_view normalized_name, bool loose);

// The uninstaller of the bundle at `bundle_path`: the first of
// UNINSTALLER_SUBFOLDERS that yields one, else the bundle's own folder, where
// only an uninstaller named_after `app_name` counts. None when the bundle
// path is not a folder. Callers pass only an installed bundle: whatever is
// found is trusted for being inside it or named after it.
std::optional<OfficialUninstaller> find_official_uninstaller(std::string_view bundle_path, std::string_view app_name);

// (program, arguments): an executable runs itself with no arguments; a bundle
// runs "open" with "-a" and its path.
std::pair<std::string, std::vector<std::string>> launch_command(const OfficialUninstaller& u);

// Starts the uninstaller with an argument vector (no shell), standard streams
// on /dev/null. An executable is started and not waited for (reaped in the
// background); a bundle's launcher ("open -a") is awaited like the desktop's
// opener (platform::opener::launch) and counts as started only when it
// exits 0 (or still runs after that wait). The candidate is checked again
// (untrusted_reason) right before the start. None on success, else the
// error text.
std::optional<std::string> launch(const OfficialUninstaller& u);

// The bundle's file name without its last extension, lossy UTF-8
// ("/Applications/Foo.app" -> "Foo"); empty when the path has no file name.
std::string app_display_name(std::string_view path);

}  // namespace quorsel::core::apps::official_uninstaller
