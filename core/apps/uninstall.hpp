#pragma once
// Installed applications: the inventory of bundles with their metadata,
// protection, web-app kind and icon; their sizes, measured under a time
// budget and streamed per application; the files an application keeps
// outside its bundle; the leftovers of removed applications; and the
// applications scanner that offers all of these as scan items.
//
// Everything here only reads (the size cache aside). The fixed folders
// ("/Applications", "/Library/LaunchAgents", the brew programs) come from
// platform::system_places(); the home is fs_guard::scanner_home(), the empty
// path when there is none.
//
// Files: uninstall_meta.cpp (one bundle), uninstall_inventory.cpp (the
// list), uninstall_sizes.cpp, uninstall_associated.cpp,
// uninstall_leftovers.cpp, uninstall_scanner.cpp.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/plist.hpp"
#include "core/deletion/nofollow.hpp"
#include "types/scan.hpp"
#include "types/text.hpp"

namespace quorsel::core::apps::uninstall {

// ===== Records =============================================================

// One installed application as the uninstall page lists it.
struct InstalledApp {
  std::string name;
  std::string path;  // the bundle path as listed (lossy UTF-8)
  std::string bundle_id;
  std::string version;
  uint64_t app_size = 0;  // the three sizes are 0 in the inventory
  uint64_t data_size = 0;
  uint64_t cache_size = 0;
  bool is_pwa = false;
  std::string pwa_kind;  // "chrome", "edge", "brave", "chromium", "safari" or empty
  bool deletable = true;
  std::string undeletable_reason;  // "protection_critical", "protection_official_uninstaller:{vendor}" or empty
  std::string protection;          // "none", "critical", "official" or "data"
  bool has_official_uninstaller = false;
  std::optional<std::string> icon;  // "data:image/png;base64,..."; the key is left out when none
};

template <class Json>
void to_json(Json& j, const InstalledApp& a) {
  j = Json::object();
  j["name"] = text::lossy_utf8(a.name);
  j["path"] = text::lossy_utf8(a.path);
  j["bundle_id"] = text::lossy_utf8(a.bundle_id);
  j["version"] = text::lossy_utf8(a.version);
  j["app_size"] = a.app_size;
  j["data_size"] = a.data_size;
  j["cache_size"] = a.cache_size;
  j["is_pwa"] = a.is_pwa;
  j["pwa_kind"] = a.pwa_kind;
  j["deletable"] = a.deletable;
  j["undeletable_reason"] = text::lossy_utf8(a.undeletable_reason);
  j["protection"] = a.protection;
  j["has_official_uninstaller"] = a.has_official_uninstaller;
  if (a.icon) j["icon"] = *a.icon;
}

// The sizes of one application: the payload of "app-size".
struct AppInventorySize {
  std::string path;  // exactly as the caller gave it
  uint64_t app_size = 0;
  uint64_t data_size = 0;
  uint64_t cache_size = 0;
};

template <class Json>
void to_json(Json& j, const AppInventorySize& s) {
  j = Json::object();
  j["path"] = text::lossy_utf8(s.path);
  j["app_size"] = s.app_size;
  j["data_size"] = s.data_size;
  j["cache_size"] = s.cache_size;
}

// ===== One bundle: metadata, protection, web-app kind, icon ================

// The display names of the system's own applications (ASCII case-insensitive,
// whole names).
extern const std::array<std::string_view, 55> SYSTEM_APP_NAMES;
bool is_system_app_name(std::string_view name);

struct PwaPrefix {
  std::string_view prefix;  // of the bundle identifier, case-sensitive
  std::string_view kind;
};
extern const std::array<PwaPrefix, 5> PWA_BUNDLE_PREFIXES;

// The text used when an application has no name at all.
inline constexpr std::string_view kUnknownAppName = "未知应用";

// The bundle's "Contents/Info.plist", parsed once (4 MiB cap); none when it
// is missing, not a regular file, or not a property list.
std::optional<base::plist::Plist> read_info_plist(std::string_view bundle);

// One string of the bundle's Info.plist (trimmed; blank counts as none).
std::optional<std::string> read_plist_string(std::string_view bundle, std::string_view key);

// CFBundleIdentifier, undecoded.
std::optional<std::string> get_bundle_id(std::string_view bundle);
std::optional<std::string> bundle_id_of(const base::plist::Plist& info);

// CFBundleDisplayName, else CFBundleName, each through decode_unicode_escapes
// and not empty.
std::optional<std::string> get_app_display_name(std::string_view bundle);
std::optional<std::string> display_name_of(const base::plist::Plist& info);

// CFBundleName alone, through decode_unicode_escapes and not empty.
std::optional<std::string> cf_bundle_name_of(const base::plist::Plist& info);

// The name callers use when they need one in every case: the display name,
// else the bundle's file name without its extension (when valid UTF-8), else
// kUnknownAppName.
std::string app_name_or_fallback(std::string_view bundle, const std::optional<std::string>& display_name);

// `s` with its "\uXXXX" / "\UXXXX" escapes decoded (surrogate pairs joined);
// an escape that is short, not hexadecimal or a lone surrogate stays as it is.
std::string decode_unicode_escapes(std::string_view s);

// The web-app kind by identifier prefix, else by the ".localized" folder in
// the path text; none otherwise.
std::optional<std::string> pwa_kind_for(std::string_view bundle_id, std::string_view path_text);

// A browser's app-shortcut bundle in "…/Applications/X.localized/Y.app":
// its kind from CrBundleIdentifier ("chromium" when absent); none when the
// path or the property list does not make it a shortcut.
std::optional<std::string> shortcut_pwa_kind(std::string_view path_text, const base::plist::Plist& info);

// The icon file of the bundle: Contents/Resources/<CFBundleIconFile> (with
// ".icns" added when needed), else the Resources entry ending in ".icns"
// whose name begins with "appicon" or is "app.icns", else the first ".icns"
// entry. A CFBundleIconFile that is not a single safe path segment is
// ignored (it never leads out of the bundle's Resources folder).
std::optional<std::string> locate_app_icns(std::string_view bundle, const base::plist::Plist& info);
std::optional<std::string> locate_app_icns(std::string_view bundle);

// "data:image/png;base64,..." of the icon file, or none (no image, or a PNG
// under 16 bytes).
std::optional<std::string> icon_data_url(const std::string& icon_file);

// The InstalledApp of one bundle (sizes 0), or none for a bundle under
// "/System/" or without a readable identifier. The official-uninstaller
// search runs only where the protection table says so.
std::optional<InstalledApp> inspect_app_meta(std::string_view bundle, bool want_icon);

// ===== The inventory ========================================================

// Entries of an application folder: the time-limited listing, else a direct
// one (a second direct attempt 300 ms after a failed first); none when both
// fail. Each fallback is logged at WARN. A folder that is not there gives
// none at once, without a word.
std::optional<std::vector<std::string>> list_apps_dir(const std::string& folder);

// True for a file name that names a bundle: valid UTF-8, at least 4 bytes,
// ending in ".app" (case-sensitive).
bool is_app_bundle_name(std::string_view name);

// The bundles in the applications folder (not its subfolders), then those in
// the home's "Applications" and one level below it; directories only, links
// followed. Empty without a home.
std::vector<std::string> collect_app_paths();
// The same with the applications folder and the home given (an empty home
// gives the empty list).
std::vector<std::string> collect_app_paths(const std::string& applications, const std::string& home);

// The name of a bundle as the uninstall admits one: its extension is "app".
bool names_bundle(std::string_view name);

// Every bundle below `root` at any depth, in walk order: `root` itself and
// a linked folder right inside it (a suite linked to another volume) are
// followed, no other link is; a bundle is not entered.
std::vector<std::string> bundles_below(const std::string& root);

// How much of one volume volume_bundles lists: this many entries, or this
// much time; then it stops listing that volume (with a WARN line). Tests
// narrow them. Read by every volume walk, changed by no other code.
struct VolumeLimits {
  uint64_t entries = 200'000;
  std::chrono::milliseconds time{20'000};
};
VolumeLimits& volume_limits();

// The bundles of the volumes mounted in the volumes folder
// (platform::volumes_in): those at the top of each volume, then every one
// below the volume's own "Applications" as bundles_below finds them, each a
// directory whose name names_bundle, whatever its other bytes. A link on the
// volume (its "Applications" included) is followed only to a folder of the
// volume itself (its device, below its mount point), never out of it; each
// volume is walked within volume_limits(). Folders are read with the
// time-limited listing; a volume of a network or FUSE file system is not
// looked into.
std::vector<std::string> volume_bundles();

// Every bundle an application's files must be told apart from: those of
// collect_app_paths, then every bundle below the applications folder and the
// home's "Applications" at any depth (bundles_below), then those of
// volume_bundles, each path once. It holds every bundle the uninstall admits.
std::vector<std::string> collect_matching_app_paths();
// The same with collect_app_paths' list already at hand.
std::vector<std::string> collect_matching_app_paths(std::vector<std::string> app_paths);

// Every bundle of collect_app_paths inspected on the background pool, icon
// included; sorted stably by name in byte order.
std::vector<InstalledApp> list_installed_apps_light();

// The identifiers of all bundles of collect_app_paths.
std::set<std::string> installed_bundle_id_set();

// A set of installed application names with exact membership, each kept with
// its folded and compact forms (safety::fold::name_fold, name_compact) for
// is_app_installed.
class InstalledNames {
 public:
  struct Folded {
    std::string lower;
    std::string compact;
  };
  void insert(std::string name);
  bool contains(std::string_view name) const { return names_.find(name) != names_.end(); }
  bool empty() const { return names_.empty(); }
  size_t size() const { return names_.size(); }
  const std::set<std::string, std::less<>>& names() const { return names_; }
  const std::vector<Folded>& folded() const { return folded_; }

 private:
  std::set<std::string, std::less<>> names_;
  std::vector<Folded> folded_;  // one per name, in insertion order
};

// Every entry name of the applications folder and of the home's
// "Applications", and of everything one level inside the latter's folders.
InstalledNames collect_installed_app_names();

// True when `name` (a Library entry's name and the like) belongs to an
// installed application of `installed`: exact, folded, by its last
// dot-separated part, by substring either way, or by prefix of the compact
// forms (in any Unicode form and case).
bool is_app_installed(std::string_view name, const InstalledNames& installed);

// ===== Associated files =====================================================

extern const std::array<std::string_view, 15> EDITION_SUFFIXES;

// Where a search key comes from: the name or identifier itself (and its
// spellings), or a derived form that may name another product (the edition
// cut "X" of "X Beta", the identifier without "-beta").
enum class KeyOrigin { Own, Derived };

struct SearchKey {
  std::string text;
  KeyOrigin origin = KeyOrigin::Own;
  friend bool operator==(const SearchKey&, const SearchKey&) = default;
};

// The name keys of a display name and the bundle keys of an identifier, in
// order, only those that pass is_safe_path_segment. An edition word is cut
// only where it stands as a whole word: " Dev" in "Acme Devices" and "-dev"
// in "com.acme.app-devices" are no edition.
std::vector<SearchKey> name_keys(std::string_view display_name);
std::vector<SearchKey> bundle_keys(std::string_view bundle_id);

// The vendor part of a reverse-DNS identifier: its second label, folded
// (safety::fold::name_fold), with spaces removed ("zephyr" of "com.zephyr.edgemac"); empty when the
// identifier has no second label.
std::string vendor_part(std::string_view bundle_id);

// The spellings in which a name and a vendor part are compared: accents
// taken off (safety::fold::name_compact_unaccented) and spelt in Latin
// letters of ASCII (safety::fold::name_compact_latin), so that "Ærø" and
// "aero", "Северсофт" and "seversoft" are one vendor. Each once, none empty.
std::vector<std::string> vendor_spellings(std::string_view name);

// A key that may stand as one path component.
bool is_safe_path_segment(std::string_view key);

// Contains, lower-cased, "library/caches/", "library/logs/" or "library/httpstorages/".
bool is_cache_like_path(std::string_view path);

// True when `path` (no ".." component; resolved when it can be) lies at or
// below `home`, the system LaunchAgents or the system LaunchDaemons folder
// (each resolved when it can be). An empty home admits nothing.
bool is_allowed_associated_path(std::string_view path, std::string_view home);

// One installed application as the associated-file search tells products apart.
struct AppIdentity {
  std::string path;  // the bundle as found
  std::string bundle_id;
  std::string name;          // app_name_or_fallback
  std::string bundle_name;   // the bundle's file name without ".app" (lossy UTF-8)
  std::string cf_name = {};  // CFBundleName, empty when none (it may differ from the display name)

  // Every name it goes by, each once, empty ones left out: the display name,
  // CFBundleName and the bundle's file name.
  std::vector<std::string> names() const;
};

// The identities of the given bundles; one without an identifier (or
// without a readable Info.plist) counts by its names, with an empty one.
std::vector<AppIdentity> app_identities(const std::vector<std::string>& bundle_paths);
// app_identities(collect_matching_app_paths()).
std::vector<AppIdentity> installed_app_identities();

// True when `key` may name this application's files: at least 3 characters,
// not a bare domain part ("com", "org", "net", "io", "app"), not a vendor's
// shared folder, not a system name, not a name macOS keeps
// (is_macos_library_name), not Apple's prefix nor a part of it
// (is_apple_prefix_part); each in the one spelling of names.
bool is_usable_key(std::string_view key);

// What keeps a folder found by a key: the entry that another installed
// application claims and that application, or the entry at which the check
// of every entry stopped (the folder was too large, or the folder itself or
// an entry inside it could not be read or lies on another volume), so that
// it cannot be shown to hold nothing of another application.
struct FolderClaim {
  // Vendor: found by a key cut from the name while another application of
  // the same vendor is installed (search_associated_files). Changed: the
  // entry removed would not be the one checked (another took its place).
  enum class Kind { Claimed, TooLarge, Unreadable, Vendor, Changed };
  std::string entry;  // relative to the folder ("Pro", "Tools/Pro"); empty for the folder itself
  std::string app;    // the claiming application's display name (Vendor: the vendor's other application)
  Kind kind = Kind::Claimed;
  uint64_t checked = 0;  // the entries checked before a stop (TooLarge)
};

// How far one claim check walks a folder before it keeps the folder whole:
// this many entries, or this much time. Generous by default (a browser's
// own profile of several hundred thousand entries is still checked whole);
// tests narrow them. Read by every claim check, changed by no other code.
struct ClaimLimits {
  uint64_t entries = 3'000'000;
  std::chrono::milliseconds time{60'000};
};
ClaimLimits& claim_limits();

// The installed applications with every form of their names and identifiers
// that the searches compare, worked out once and shared by copies, so that
// any number of searches against one list costs one indexing. A list passed
// where these are asked for is indexed there.
class InstalledApps {
 public:
  InstalledApps();
  InstalledApps(std::vector<AppIdentity> apps);  // NOLINT(google-explicit-constructor)

  // The forms an application is named by, each in the one spelling of
  // names (safety::fold::name_fold, or name_compact for Compact). Key: any
  // of its names (names()) as name_keys spells it (without the edition
  // cut). Compact: any of its names with every character but letters,
  // numerals and accents dropped. Id: its identifier. Label: the
  // identifier's last label (a bare "com", "org", "net", "io" or "app" is
  // none). Vendor: the identifier's vendor part (vendor_part) as
  // safety::fold::name_compact_unaccented spells it. Family: a folded beginning of one of
  // its names that ends where a word ends, in the spellings of word
  // prefixes ("acme", "acme tools", "acmetools", ...), or a beginning of its
  // identifier that ends before a "." or "-" ("com.acme" of
  // "com.acme.studio").
  enum class Form { Key, Compact, Id, Label, Family, Vendor };

  // The first application, other than those with identifier `own_bundle_id`,
  // that `value` names in `form`; none when none does.
  const AppIdentity* named_by(Form form, const std::string& value, std::string_view own_bundle_id) const;
  // Whether `pred` holds for the lower-cased identifier of an application
  // other than those with identifier `own_bundle_id`.
  bool any_other_id(std::string_view own_bundle_id, const std::function<bool(const std::string&)>& pred) const;
  // Whether `name`, in one of its vendor_spellings, is the vendor part
  // (vendor_part, in one of its) of an identifier here or begins one
  // ("Orbit" of "orbithq", "Ærø" of "aero", "Северсофт" of "seversoft").
  bool names_vendor(std::string_view name) const;

  const std::vector<AppIdentity>& list() const;
  bool empty() const { return list().empty(); }

 private:
  struct Index;
  std::shared_ptr<const Index> index_;
};

// A folder of a claim walk that lacks some of its owner's read, write and
// search permission while this process (not root) is that owner: where it
// lies below the walked entry ("" for the entry itself) and its identity.
struct LockedFolder {
  std::string rel;
  deletion::Identity id;
};

// The installed applications other than one (by identifier), as the names
// that claim a folder's entries.
class FolderClaims {
 public:
  FolderClaims(InstalledApps installed, std::string_view own_bundle_id);

  // The first claim on `folder`: on the folder itself, or on any entry
  // inside it at any depth (the folder itself followed when it is a link,
  // no link inside it; within claim_limits()). An entry is claimed by
  // another application when its name (name_fold) is a Key of that
  // application, or its Compact form is one (InstalledApps::Form); when it
  // is that application's Id, begins with it and a "." (unless it is this
  // application's own identifier, or begins with it and a "." or "-", and
  // this identifier is the longer), or is its Label; or when the entries
  // from any folder above it down to it, read as one name, are a Compact
  // form of it ("Zephyr Tools" with "Pro" for "Zephyr Tools Pro"). The check
  // stops at the first claim; an entry that cannot
  // be read, a folder on another volume and the limits stop it too, with a
  // claim of that kind. A folder that cannot be opened or read itself gives
  // an Unreadable claim on the folder (entry empty), for root and for its
  // owner alike. None when nothing is claimed, for a file (judged by its
  // name alone) and for what is gone.
  std::optional<FolderClaim> claim_on(const std::string& folder) const;

  // The same check of the entry `name` of the open folder `dirfd` (a found
  // entry set aside under another name), judged as if named `shown`: the
  // entry is opened without following a link, and a link, like a file, is
  // judged by its name alone. `locked`, when given, receives the
  // LockedFolders of the walk, each folder before those inside it.
  std::optional<FolderClaim> claim_on_at(int dirfd, const std::string& name, std::string_view shown,
                                         std::vector<LockedFolder>* locked = nullptr) const;

  const InstalledApps& installed() const { return installed_; }

 private:
  const std::string* claimant(std::string_view name, const std::vector<std::string>& compacts) const;
  // Walks the folder open at `fd` (taken over) below its top.
  std::optional<FolderClaim> walk_open(int fd, std::vector<std::string>& compacts,
                                       std::vector<LockedFolder>* locked) const;
  const std::string* named(InstalledApps::Form form, const std::string& value) const;

  InstalledApps installed_;
  std::string own_bundle_id_;
  std::string own_id_;  // lower-cased
};

// The result of the associated-file search: what may go with the
// application, and the folders found by a key that stay because another
// installed application claims them (FolderClaims).
struct KeptFolder {
  std::string path;
  FolderClaim claim;
};
struct AssociatedFiles {
  std::vector<std::string> paths;
  std::vector<KeptFolder> kept;
  // The identity of each entry of `paths` (a link not followed) as it was
  // just before its claim check; none for one that could not be read.
  std::map<std::string, deletion::Identity> checked;
};

// The paths an application keeps outside its bundle, in the order found,
// each once, admitted by is_allowed_associated_path. Every key, the
// application's own name and identifier included, is used only when
// is_usable_key and when it is not, folded (safety::fold::name_fold), the
// identifier or name (in any of its own spellings; any of names()) of another
// application of `installed` (another identifier); a refused key is skipped.
// A derived key (the edition cut and the identifier without its edition) is
// refused besides when it names a family: a whole-word prefix of another
// application's name ("Acme" of "Acme Studio", in the same spellings), or a
// prefix of another identifier that ends at a "." or "-" ("com.acme" of
// "com.acme.studio"); and when it is, or begins, the vendor part of this
// application's identifier or of another's, both as
// safety::fold::name_compact_unaccented spells them (vendor_part: "Zephyr"
// of "Zephyr Edge", "com.zephyr.edgemac"; "Orbit" of "orbithq"; "Señal" of
// "senal"). A key cut from the name that passes all of these still finds
// nothing while another application of `installed` has the vendor part of
// `bundle_id` (InstalledApps::Form::Vendor), however the vendor's folder is
// spelt ("Ærø" of "com.aero.*", "Северсофт" of "com.seversoft.*"): what it
// finds is moved to `kept` as the vendor's (FolderClaim::Kind::Vendor, with
// that application), after the claimed folders.
// A launchd property list matches a bundle key when its name is the key with
// ".plist", or begins with the key and "." or "-"; a name key when its name
// without ".plist", lower-cased, is the key lower-cased. A launchd property
// list whose name contains another application's identifier that
// `bundle_id` does not contain is left out, and so is one whose name
// begins with one of Apple's prefixes (is_macos_library_name). The search stops probing after
// 2 whole seconds. Last, every admitted path that another application of
// `installed` claims (FolderClaims::claim_on) is moved to `kept`: it is not
// taken, not even in part.
AssociatedFiles search_associated_files(std::string_view bundle_id, std::string_view display_name,
                                        const InstalledApps& installed);
// search_associated_files(...).paths.
std::vector<std::string> find_associated_files(std::string_view bundle_id, std::string_view display_name,
                                               const InstalledApps& installed);
// The same against installed_app_identities().
std::vector<std::string> find_associated_files(std::string_view bundle_id, std::string_view display_name);

// ===== Sizes ================================================================

// The sizes of one bundle (size cache used), or none for a bundle under
// "/System/" or without an identifier. `installed` tells its associated
// files from other products' (see find_associated_files).
std::optional<AppInventorySize> app_inventory_size_one(const std::string& path,
                                                       const InstalledApps& installed);
// The same against installed_app_identities().
std::optional<AppInventorySize> app_inventory_size_one(const std::string& path);

using SizeCallback = std::function<void(const AppInventorySize&)>;
using SizeMeasure = std::function<std::optional<AppInventorySize>(const std::string& path)>;

// Measures the bundles on `workers` threads (1 to 16) fed by one feeder
// thread, within `budget` from the call. `callback` gets each record on the
// worker that measured it, also after this call returned; it must be safe
// from any thread at any time. Answers the records finished within the
// budget, in completion order, after writing the size cache back. Threads
// still busy are left running and own everything they use. Throws
// std::system_error when a thread cannot be started. `measure` (a test's
// seam) defaults to app_inventory_size_one against the installed
// applications, learned once per request by the first worker that needs them.
std::vector<AppInventorySize> app_inventory_sizes_bounded(std::vector<std::string> paths, size_t workers,
                                                          std::chrono::nanoseconds budget, SizeCallback callback,
                                                          SizeMeasure measure = {});

// ===== Leftovers of removed applications ====================================

extern const std::array<std::string_view, 37> LIBRARY_FOLDER_NAMES;
extern const std::array<std::string_view, 101> SYSTEM_COMPONENT_NAMES;
extern const std::array<std::string_view, 9> VENDOR_SHARED_DIRS;
extern const std::array<std::string_view, 50> MACOS_LIBRARY_NAMES;
extern const std::array<std::string_view, 12> JETBRAINS_APP_NAMES;

inline constexpr std::string_view kInaccessibleReason =
    "系统保护: 此路径受系统访问控制保护，无法读取或删除（含管理员/Touch ID）";
inline constexpr std::string_view kAclReason = "ACL保护: 系统规则禁止删除此路径，任何权限均无法删除";
inline constexpr std::string_view kIncompleteNote = "（上次遍历卡死，大小可能不准）";

// `name` without its leading "group." or "groups." (in the one spelling of
// names) and team identifier (ten capitals and digits), in any order: what
// names the application in the name of a group container or a shared
// preference ("com.acme.shared" of "group.com.acme.shared",
// "com.apple.podcasts" of "243LU875E5.groups.com.apple.podcasts"). The
// checks of names against Apple's below all look at this part.
std::string_view without_group_and_team(std::string_view name);

// Empty, hidden, and, without_group_and_team: Apple's prefixes, Library
// folders, system applications, system components and MACOS_LIBRARY_NAMES.
bool is_system_library_name(std::string_view name);
// One of VENDOR_SHARED_DIRS, in the one spelling of names.
bool is_vendor_shared_dir(std::string_view name);

// A name that macOS or Apple's own applications keep in the user's Library
// (Application Support, Caches, Logs, Preferences, Containers), compared in
// the one spelling of names (safety::fold::name_fold): one of
// MACOS_LIBRARY_NAMES, LIBRARY_FOLDER_NAMES, SYSTEM_APP_NAMES or
// SYSTEM_COMPONENT_NAMES, or a name beginning with "com.apple.",
// "org.apple.", "com.icloud." or "com.mobilenetworking.", each once
// without_group_and_team ("group.com.apple.notes"). No key equal to one
// finds anything.
bool is_macos_library_name(std::string_view name);

// Apple's prefix or a part of it: the name, without_group_and_team, in the
// one spelling of names and without dots at either end, is a run of whole
// labels of one of Apple's prefixes ("com.apple", "com", "apple",
// "org.apple", "com.icloud", "mobilenetworking", "group.com.apple", ...).
// No key equal to one finds anything.
bool is_apple_prefix_part(std::string_view name);

// A reverse-DNS name ("com.acme.shared", "group.com.acme.shared.plist",
// "TEAMID1234.com.acme.shared") whose first two labels (after "group." or a
// team identifier, before ".plist") begin an identifier of `installed`,
// compared in the one spelling of names.
bool shares_installed_labels(std::string_view name, const InstalledApps& installed);

// The names the leftover finder counts as installed: bundle names without
// ".app" (and lower-cased), the identifiers and every name (names()) of
// `installed` (so a folder named after an installed application is never a
// leftover),
// "Homebrew" when a brew program exists, "JetBrains" when one of its IDEs is
// installed.
InstalledNames leftover_installed_names(const std::vector<AppIdentity>& installed);

// The orphaned, non-empty sub-folders of a vendor folder: none that shares
// an installed identifier's first two labels or that an installed
// application of `claims` claims.
std::vector<domain::ScanItem> scan_vendor_subdir_leftovers(const std::string& vendor_dir,
                                                           const InstalledNames& installed, const FolderClaims& claims,
                                                           std::string_view category, domain::Recommend recommend);

// Appends the leftovers in the home's Application Support, Caches and
// Preferences to `items`; nothing when no application is installed. A
// folder that an application of `installed` claims (FolderClaims) is no
// leftover.
void scan_app_leftovers(std::vector<domain::ScanItem>& items, const InstalledApps& installed);
// The same against installed_app_identities().
void scan_app_leftovers(std::vector<domain::ScanItem>& items);

// ===== The applications scanner =============================================

// Binary units: "1023B", "1.0K", "1.5M", "1.0G".
std::string format_size_local(uint64_t bytes);

// The items of one bundle: none, one protected item, or the uninstall item
// with its data and cache items.
std::vector<domain::ScanItem> scan_app(const std::string& bundle, const InstalledApps& installed);

// The scanner "apps": every application's items, the bundles in the Trash and
// in Downloads, and the leftovers; largest first (stable). Every deletable
// item's path and members (symbolic links aside) are registered as vetted
// scan roots.
struct UninstallScanner {
  domain::ScanResult scan() const;
};

}  // namespace quorsel::core::apps::uninstall
