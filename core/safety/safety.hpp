#pragma once
// The rules of the safety gate: which paths must never be removed, which
// trees a package manager or build tool owns, which cache folders may go,
// which copies of duplicate files may go, and the probes of running
// processes and access rights. Every rule is a pure test: none changes the
// file system, none fails (whatever cannot be read gives the stated answer).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/trash.hpp"

namespace quorsel::core::safety {

// The gate's verdict on one path.
struct SafetyVerdict {
  enum class Kind {
    Pass,     // the path may be removed
    Blocked,  // never remove it
    Skipped,  // leave it alone this time (sensitive name, running application)
  };
  Kind kind = Kind::Pass;
  std::string reason;  // empty for Pass

  static SafetyVerdict pass() { return {}; }
  static SafetyVerdict blocked(std::string reason) { return {Kind::Blocked, std::move(reason)}; }
  static SafetyVerdict skipped(std::string reason) { return {Kind::Skipped, std::move(reason)}; }
  bool is_pass() const { return kind == Kind::Pass; }
  friend bool operator==(const SafetyVerdict&, const SafetyVerdict&) = default;
};

// ---- Critical system paths and protected homes ----------------------------

// True for the operating system's folders that must never go: in Windows form
// (drive roots, network paths, system folders, compared lower-cased) or in
// macOS form (exact folders and folder prefixes, compared as given).
bool is_critical_system_path(std::string_view p);

// The homes to protect, computed afresh: HOME (or, when unset or empty, the
// password database's home of the real user), then the password database's
// home of getuid(). Each is given in its normalised form followed by its
// canonical form when that differs (a home reached through a symbolic link),
// without duplicates (component-wise).
std::vector<std::string> protected_homes();

// Folders that a removal must never take with it: the critical system
// folders, our own data folder, the homes and the protected folders of each
// home (absolute homes only), without trailing "/".
std::vector<std::string> protected_places(const std::vector<std::string>& homes);

// Our own data folder (settings, journal, manifests, size cache, logs) as
// resolved when first asked: its normalised form, then its resolved form
// when that differs. Our modules write there themselves; the gate refuses it
// and everything in it like a critical system path.
const std::vector<std::string>& own_data_places();

// True when `p` is our data folder or lies below it (component-wise, ASCII
// case ignored).
bool is_own_data_path(std::string_view p);

// The folders an XDG user-dirs file names (lines XDG_<NAME>_DIR="$HOME/..."
// or with an absolute path), normalised, `home` put for "$HOME"; the home
// itself and "/" are left out.
std::vector<std::string> xdg_user_dirs(std::string_view file_text, std::string_view home);

// True when `home` may be used to admit paths: it is absolute and not "/".
// Relative homes and "/" still protect, but never admit.
bool home_admits(std::string_view home);

// The loose components of a path: the pieces of its comparison text, each in
// Unicode NFC and fully lower-cased.
std::vector<std::string> loose_components(std::string_view path);

// The home rules: a home itself gives Blocked "拒绝删除用户主目录", a protected
// folder of a home gives Blocked "拒绝删除用户关键目录: " + `text`; otherwise none.
// The protected folders include the home's standard folders as a whole
// (Desktop, Documents, Downloads, Library, Movies, Music, Pictures, Public,
// Applications, and those its ".config/user-dirs.dirs" names), never what
// lies inside them.
std::optional<SafetyVerdict> check_home_paths(std::string_view path, std::string_view text,
                                              const std::vector<std::string>& homes);

// The protection policy of privileged deletion: 16 fixed roots and the homes.
struct RootPolicy {
  std::vector<std::string> roots;
  std::vector<std::string> homes;
};

// The 16 roots and protected_homes().
RootPolicy root_policy();

// True when `path` (or its canonical form) is one of the protected roots or a
// home itself; an empty path counts as protected.
bool is_protected_root(std::string_view path);
bool is_protected_root_checked(std::string_view path, const std::optional<std::string>& canonical_text,
                               const RootPolicy& policy);

// The non-empty pieces of `text` between "/" characters, case kept.
std::vector<std::string> root_components(std::string_view text);

// ---- The Trash's own folders ----------------------------------------------

// The Trash's own folders, wherever they lie: a Trash folder (the home Trash,
// and by name ".Trash", ".Trash-<digits>" and ".Trash/<digits>", names
// compared ignoring ASCII case), its "info", "files" and "expunged" folders
// give Blocked "废纸篓自身的目录（废纸篓及其 info、files、expunged），拒绝删除: " + `shown`;
// anything inside its "info" (the records) gives Blocked
// "废纸篓的删除记录（info 中的记录），拒绝删除: " + `shown`. An entry in its
// "files" or "expunged" gives none. `p` is absolute and normalised;
// `resolved`: `p` has no symbolic link on it (realpath's form), so the
// places its mount shows it at are judged too (see below).
std::optional<SafetyVerdict> check_trash_folders(std::string_view p, std::string_view shown, bool resolved = true);

// True when the folder `folder` holds a Trash: the home Trash lies below it,
// or it has a ".Trash" or ".Trash-<uid>" of its own (as a volume's top
// does), or (with `resolved`, as above) a mount at it or below it shows a
// Trash folder, a record, something in a Trash or a folder above the home
// Trash.
bool holds_trash(std::string_view folder, bool resolved = true);

// Both rules above also know the Trash folders reached under other names
// (platform::trash::trash_place): a resolved path is judged where the mount
// table says its mount shows it, in its own file system (a bind mount of the
// Trash, of its folder or of a folder above it) and through an overlay's
// layers or a FUSE mount's source folder, so it is refused alike.

// What an entry is to the Trash's own folders.
enum class TrashRole {
  None,
  Folder,   // a Trash folder, or its "info", "files" or "expunged"
  Record,   // it lies in a Trash's "info"
  Holder,   // a folder above the home Trash
  Unknown,  // its folder's path cannot be told (the folder was removed)
};

// The role of the entry `name` of the open folder `dirfd` as they stand now
// (the entry not followed if a link): what a removal acting relative to that
// folder would take.
TrashRole trash_role_at(int dirfd, const std::string& name);

// ---- Project, cache-root and process rules --------------------------------

// A component is a package-manager marker ("node_modules", "site-packages",
// ".venv3" ...), the inside of an application bundle ("X.app/Contents"), or
// the Go module cache ("go/pkg/mod").
bool is_manifest_managed_path(std::string_view p);

// True when the folder `p` holds, at most 8 levels down, a package-manager
// marker folder or a "pyvenv.cfg" file. Walks breadth-first, follows no links
// below `p`, stays on `p`'s device and looks at no more than 20,000 entries.
// A mount point below `p` (by the mount table) counts by its name alone: it
// is never opened or examined, nor is anything mounted there.
bool contains_manifest_managed_descendant(std::string_view p);

// True when some normal component of `p` is exactly "node_modules".
bool canonical_has_component(std::string_view p);

// A home's package caches (".npm", ".cache/pip", ...) and the "*.ShipIt"
// folders directly in its "Library/Caches".
bool is_reclaimable_cache_root(std::string_view p);

// A direct child of a home's "Library/Application Support".
bool is_app_support_data_root(std::string_view p);

// An application bundle ("*.app" with a regular "Contents/Info.plist")
// directly in "/Applications" or in one of the homes' "Applications". A
// bundle whose "Contents" or "Info.plist" is a mount point is none (nothing
// mounted there is examined).
bool app_bundle_target_with_homes(std::string_view p, const std::vector<std::string>& homes);

// A temporary folder of an endpoint-security agent under /var/folders.
bool is_endpoint_security_cache_path(std::string_view text);

// The first sensitive name that `name` equals (ignoring ASCII case) or that
// `text` contains, or none.
std::optional<std::string> sensitive_name_hit(std::string_view text, std::string_view name);

// True when a running process's executable path contains
// "/" + name + ".app/Contents/MacOS/". The paths come from "/bin/ps -Ao"
// with "pid=,comm=" on macOS (where comm is the full path) and "pid=,exe="
// on Linux (where comm is only the first 15 bytes of the name).
bool is_app_running(std::string_view name);

// is_app_running for the bundle's name without its ".app".
bool app_bundle_running(std::string_view bundle);

// True when Xcode, Simulator, CoreSimulatorService, simdiskimaged or a
// com.apple.CoreSimulator process runs, as "/usr/bin/pgrep -x" on each name
// and "-f" on the last would tell: answered from one pass over /proc, or,
// while the tool table points pgrep at another program, asked of that.
bool is_simulator_running();

// A folder that cannot be listed, a regular file that cannot be opened for
// reading, or anything that is neither (missing, broken link, FIFO ...).
bool path_is_inaccessible(std::string_view p);

// True when "/bin/ls -lde" shows an access-control entry of `p` that denies
// something.
bool path_is_acl_protected(std::string_view p);

// The same question answered in process, for checks made once per entry of
// a scan: no child is started. On Linux no access-control entry denies a
// removal (POSIX ACLs only grant, and Linux's `ls` refuses "-e", so the
// listing above never shows one): always false here. On macOS this would be
// one acl_get_link_np call looking for a deny entry.
bool acl_denies_deletion(std::string_view p);

// ---- Duplicate-file rules -------------------------------------------------

// The 46 extensions (lower case) of files that are never removed as copies.
const std::vector<std::string_view>& protected_extensions();

// Below a home's "Library/Caches" or ".cache", below "/Library/Caches", or
// below a sandbox container's "Data/Library/Caches".
bool is_repeat_cache_dir(std::string_view p);

// The homes' "Library/Caches" and ".cache" folders, resolved from the homes
// as they stand now; a scan that asks about every file takes them once.
struct RepeatCacheHomes {
  std::vector<std::string> dirs;
};
RepeatCacheHomes repeat_cache_homes();
// The same folders of the given homes (those that may admit).
RepeatCacheHomes repeat_cache_homes(const std::vector<std::string>& homes);
bool is_repeat_cache_dir(std::string_view p, const RepeatCacheHomes& homes);

// In a repeat-cache folder and without a protected extension.
bool duplicate_candidate_allowed(std::string_view p);
bool duplicate_candidate_allowed(std::string_view p, const RepeatCacheHomes& homes);

// True when a folder above `p` holds a ".git" entry; the search stops at "/"
// and at any of `homes` (a home's own ".git" does not count).
bool is_inside_git_project(std::string_view p, const std::vector<std::string>& homes);

// is_inside_git_project, remembered per path for the life of the process (a
// later call with other homes gets the stored answer).
bool is_inside_git_project_cached(std::string_view p, const std::vector<std::string>& homes);

// ---- Admission of paths outside vetted scan roots --------------------------

// The home-based admission rules for one home: the places where the scanners
// find removable items (developer caches, the Library folders of
// applications, application bundles, large files, build outputs in project
// folders). `resolved` is the resolved path being judged.
bool admitted_by_home(std::string_view resolved, std::string_view category, std::string_view home);

// admitted_by_home for some home of `homes` that may admit (home_admits).
bool admitted_by_homes(std::string_view resolved, std::string_view category, const std::vector<std::string>& homes);

// ---- The gate --------------------------------------------------------------

// Where a path leads on disk.
struct Resolution {
  // The canonical form of the path; when it has none (a part does not exist
  // yet, or cannot be read), the canonical form of its longest ancestor that
  // has one, joined with the rest. None when nothing resolves (a relative
  // path that does not exist).
  std::optional<std::string> path;
  // A link on the way loops, is too long, or points at nothing: where the
  // path leads cannot be known.
  bool unresolvable = false;
  // `path` is an ancestor's canonical form joined with parts that do not
  // exist (or cannot be read).
  bool partial = false;
};
Resolution resolve(std::string_view p);

// True for a well-formed pseudo path: "docker:NAME", "orbstack:NAME" or
// "com.apple.TimeMachine.SNAPSHOT | VOLUME", names of ASCII letters, digits,
// space, "-", ".", ":" and "_" without "..".
bool is_well_formed_pseudo_path(std::string_view text);

// The gate: the verdict on removing `path` as an item of `category`. Never
// fails; never changes the file system.
SafetyVerdict check_path_safety_with_category(std::string_view path, std::string_view category);

// What the verdicts of one request share: the protected homes and their
// protected places, read once when the request starts (each verdict of the
// call above reads them afresh). Nothing of the paths judged is kept.
struct GateContext {
  std::vector<std::string> homes;   // protected_homes()
  std::vector<std::string> places;  // protected_places(homes)
  RepeatCacheHomes repeat;          // repeat_cache_homes(homes)
};
GateContext gate_context();

// The gate's verdict with the homes of `context`: the same verdict as above
// as long as the homes have not changed since the context was read. Safe to
// call from several threads with one context.
SafetyVerdict check_path_safety_with_category(std::string_view path, std::string_view category,
                                              const GateContext& context);

// The same verdict; the entry point of the deletion engine and the scanners.
SafetyVerdict gate_decision(std::string_view path, std::string_view category);

}  // namespace quorsel::core::safety
