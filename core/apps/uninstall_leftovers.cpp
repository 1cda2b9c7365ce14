// Leftovers of removed applications in the user's Library.

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "core/apps/uninstall.hpp"
#include "core/apps/uninstall_detail.hpp"
#include "core/base/path.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/platform/system_places.hpp"
#include "core/safety/fold.hpp"
#include "core/safety/safety.hpp"

namespace quorsel::core::apps::uninstall {

// Finds data in the user's Library whose application seems to be gone and appends one scan item
// per finding. scan_app_leftovers first gathers the names of installed applications and their
// claims on folders, then hands both to a pass over Application Support, Caches and Preferences.
// An entry is dropped as soon as one test ties it to macOS or to an installed application; what
// remains is measured and gets an access check. The name lists are compared through name_fold, so
// a lookup must fold its side too. Folders on the vendor list are searched one level down instead
// of being reported whole.
const std::array<std::string_view, 37> LIBRARY_FOLDER_NAMES = {
    "ByHost",          "Caches",           "TemporaryItems",   "LaunchAgents",       "LaunchDaemons",
    "Preferences",     "Saved Application State", "SavedApplicationState", "Containers", "Group Containers",
    "GroupContainers", "HTTPStorages",     "HTTPStorage",      "Cookies",            "WebKit",
    "Application Scripts", "ApplicationScripts", "Metadata",   "Logs",               "Application Support",
    "ApplicationSupport", "MobileSync",    "SyncServices",     "KeyboardServices",   "AddressBook",
    "CallHistoryDB",   "CallHistory",      "CloudDocs",        "iCloud",             "Apple",
    "AppleSetup",      "CrashReporter",    "Dock",             "Siri",               "TelephonyUtilities",
    "CoreSimulator",   "Xcode",
};

// These names join the set in macos_names, so an entry so called is not reported as a leftover.
// The whole folded name must match: "mds" does not cover "mds_stores", which therefore has its own
// row.
const std::array<std::string_view, 101> SYSTEM_COMPONENT_NAMES = {
    "bluetoothd",       "powerd",          "sharingd",        "wifiagent",         "wifid",
    "airportd",         "awdd",            "thermalmonitord", "systemstats",       "sysmond",
    "powerlogd",        "deleted",         "photolibraryd",   "medialibraryd",     "coreduetd",
    "contextstored",    "coredatad",       "applecamerad",    "appleaccountd",     "akd",
    "aned",             "trustd",          "oahd",            "runningboardd",     "iconservicesagent",
    "iconservicesd",    "fileproviderd",   "filecoordinationd", "launchservicesd", "coreservicesd",
    "coreaudiod",       "corelocationd",   "parsed",          "distnoted",         "opendirectoryd",
    "syslogd",          "kernelmanagerd",  "kextd",           "notifyd",           "securityd",
    "mds",              "mds_stores",      "mds_worker",      "WindowServer",      "loginwindow",
    "SystemUIServer",   "talagent",        "cfprefsd",        "cshregistrar",      "cloudd",
    "bird",             "nsurlsessiond",   "nsurlstoraged",   "favord",            "suggestd",
    "knowledge-agent",  "aksd",            "biometrickitd",   "CloudKit",          "QuickLook",
    "ColorSync",        "Spotlight",       "CoreServices",    "ApplicationServices", "SystemConfiguration",
    "IOKit",            "Security",        "CoreFoundation",  "Foundation",        "CoreData",
    "CoreText",         "CoreGraphics",    "CoreImage",       "CoreVideo",         "Accelerate",
    "QuartzCore",       "AppKit",          "UIKit",           "WebKitLegacy",      "AVFoundation",
    "CFNetwork",        "ImageIO",         "Metal",           "OpenGL",            "SystemIntegrityProtection",
    "MobileAsset",      "SoftwareUpdate",  "CommerceKit",     "StoreKit",          "GameCenter",
    "GameKit",          "PassKit",         "HealthKit",       "HomeKit",           "ClassKit",
    "ReplayKit",        "SpriteKit",       "SceneKit",        "MapKit",            "EventKit",
    "AddressBookSourceSync",
};

// A folder with one of these names can hold data of several applications, so it is not offered as
// a whole; folder_pass goes into it and judges the subfolders one by one.
const std::array<std::string_view, 9> VENDOR_SHARED_DIRS = {
    "adobe", "bravesoftware", "chromium", "google", "jetbrains", "microsoft", "mozilla", "opera", "vivaldi",
};

// Folders that macOS, its services and Apple's own applications keep in the
// user's Library (Application Support, Caches, Logs, Preferences,
// Containers), beside the Library folders and system names above; some of
// those are named here again.
const std::array<std::string_view, 50> MACOS_LIBRARY_NAMES = {
    "Knowledge", "DiskImages", "Animoji", "DiagnosticReports", "CrashReporter", "AddressBook", "CallHistoryDB",
    "CloudDocs", "FileProvider", "MobileSync", "iCloud", "Accounts", "AppleMediaServices", "Assistant",
    "Assistants", "CallServices", "ControlCenter", "CoreParsec", "DifferentialPrivacy", "Family",
    "iLifeMediaBrowser", "icdd", "Keychains", "Mobile Documents", "networkserviceproxy", "NotificationCenter",
    "PersonalizationPortrait", "Quick Look", "Sharing", "Spelling", "StatusKit", "Suggestions", "SyncedPreferences",
    "TextEncodings", "Trial", "homeenergyd", "AppStore", "Calendars", "IdentityServices", "ScreenTimeAgent",
    "Screen Time", "Biome", "CoreFollowUp", "PhotoBooth", "studentd", "Voice Memos", "Translation", "Wallet",
    "Passes", "GeoServices",
};

// Bare names without ".app". One hit in the applications folder puts "JetBrains" among the
// installed names, since a data folder called "JetBrains" bears the name of none of these
// applications.
const std::array<std::string_view, 12> JETBRAINS_APP_NAMES = {
    "rider",    "clion",    "fleet",         "goland",         "pycharm", "appcode",
    "webstorm", "datagrip", "rubymine",      "intellij idea",  "android studio", "JetBrains Toolbox",
};

namespace {

using detail::exists;
using detail::is_dir;
using detail::strip_app;

// One of the list, in the one spelling of names.
template <size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view name) {
  // The list is folded again on each call, which costs little for the short lists used here; the
  // long ones go through the set of macos_names instead.
  const std::string folded = safety::fold::name_fold(name);
  return std::any_of(list.begin(), list.end(), [&](std::string_view n) { return safety::fold::name_fold(n) == folded; });
}

// The closing dot limits a match to whole labels: "com.apple.notes" starts with "com.apple.",
// "com.applecart.notes" does not. Keep the entries in folded spelling, because
// is_macos_library_name compares them unchanged with a folded name.
constexpr std::string_view kApplePrefixes[] = {"com.apple.", "org.apple.", "com.icloud.", "com.mobilenetworking."};

// Every name of the lists that macOS keeps, folded once.
const std::unordered_set<std::string>& macos_names() {
  // A function-local static is built on the first call, once even when threads race for it. A name
  // that occurs in several lists collapses into one element.
  static const std::unordered_set<std::string> names = [] {
    std::unordered_set<std::string> out;
    const auto add = [&](const auto& list) {
      for (const std::string_view n : list) out.insert(safety::fold::name_fold(n));
    };
    add(MACOS_LIBRARY_NAMES);
    add(LIBRARY_FOLDER_NAMES);
    add(SYSTEM_APP_NAMES);
    add(SYSTEM_COMPONENT_NAMES);
    return out;
  }();
  return names;
}

// `name` without a trailing ".plist", the leading labels of
// without_group_and_team, split into its labels.
std::vector<std::string> reverse_dns_labels(std::string_view whole) {
  std::string_view name = without_group_and_team(whole);
  // Without this, "com.acme.plist" would count three labels instead of two, and
  // shares_installed_labels would take it for a full identifier.
  if (name.ends_with(".plist")) name.remove_suffix(6);
  std::vector<std::string> labels;
  // The loop ends after the label that has no dot behind it, so the result has at least one
  // element. An empty name yields one empty label, and "a..b" yields "a", an empty label and "b".
  for (size_t at = 0;;) {
    const size_t dot = name.find('.', at);
    labels.emplace_back(name.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return labels;
}

bool is_family_circle(std::string_view name) {
  const std::string folded = safety::fold::name_fold(name);
  return folded == "familycircle" || folded == "familycircled";
}

// One leftover item, its access checked.
domain::ScanItem leftover_item(const std::string& p, uint64_t size, std::string_view category,
                               domain::Recommend recommend, std::string description) {
  domain::ScanItem item = detail::scan_item(base::path::text(p), size, std::string(category), recommend, std::move(description));
  // The item stays in the list either way and is merely barred from deletion. Inaccessibility is
  // tested first, so its reason is the one shown when an access list denies deletion as well.
  if (safety::path_is_inaccessible(p)) {
    item.deletable = false;
    item.undeletable_reason = std::string(kInaccessibleReason);
  } else if (safety::acl_denies_deletion(p)) {
    item.deletable = false;
    item.undeletable_reason = std::string(kAclReason);
  }
  return item;
}

constexpr std::string_view kSupportCategory = "App残留";
constexpr std::string_view kCacheCategory = "App残留缓存";
constexpr std::string_view kPrefsCategory = "App残留配置";

// The Application Support and Caches passes. A folder that an installed
// application claims is no leftover.
void folder_pass(const std::string& folder, const InstalledNames& installed, const FolderClaims& claims,
                 std::string_view category, domain::Recommend recommend, std::string_view description,
                 std::vector<domain::ScanItem>& items) {
  for (const auto& [entry, raw] : detail::named_entries(folder)) {
    const std::string name = base::path::text(raw);
    // Tests on the name alone come first; the claim test and the measuring, which need the entry
    // itself, are left for what remains.
    if (is_system_library_name(name) || is_family_circle(name) || is_app_installed(name, installed)) continue;
    // A vendor's folder, in any spelling of its vendor part ("Ærø" of
    // com.aero.*, "Северсофт" of com.seversoft.*), is the vendor's while one
    // of its applications is installed.
    if (shares_installed_labels(name, claims.installed()) || claims.installed().names_vendor(name)) continue;
    // This has to come before the item is built: the vendor folder is never an item itself, only
    // its subfolders can be, and each of them is checked on its own.
    if (is_vendor_shared_dir(name)) {
      auto inner = scan_vendor_subdir_leftovers(entry, installed, claims, category, recommend);
      std::move(inner.begin(), inner.end(), std::back_inserter(items));
      continue;
    }
    if (claims.claim_on(entry)) continue;
    const engine::SizeResult size = engine::dir_size_impl(entry);
    // The template arrives as an argument, so fmt can't check it at compile time. It has room for
    // one argument, the name; a template that asks for more throws here, in the middle of the
    // scan.
    std::string text = fmt::format(fmt::runtime(description), name);
    if (size.incomplete) text += kIncompleteNote;
    items.push_back(leftover_item(entry, size.bytes, category, recommend, std::move(text)));
  }
}

void preferences_pass(const std::string& folder, const InstalledNames& installed, const FolderClaims& claims,
                      std::vector<domain::ScanItem>& items) {
  for (const auto& [entry, raw] : detail::named_entries(folder)) {
    const std::string name = base::path::text(raw);
    if (name.size() < 6 || !name.ends_with(".plist")) continue;
    // A file called just ".plist" is dropped here because of its leading dot, so the stem below
    // can't end up empty.
    if (is_system_library_name(name)) continue;
    std::string_view stem = name;
    while (stem.ends_with(".plist")) stem.remove_suffix(6);
    // is_family_circle compares whole names and therefore needs the stem, as "familycircled.plist"
    // would not match. The installed test takes the full file name.
    if (is_family_circle(stem) || is_app_installed(name, installed)) continue;
    if (shares_installed_labels(name, claims.installed()) || claims.claim_on(entry)) continue;

    const std::string lower = safety::fold::name_fold(name);
    domain::Recommend recommend = domain::Recommend::Safe;
    std::string description;
    // The order of the branches matters: "git-credential-manager" also contains "credential", so
    // if it were tested second, such a file would be marked Caution with the wrong text.
    // "com.acme.tool.plist" matches neither branch and keeps Safe.
    if (lower.find("git-credential-manager") != std::string::npos) {
      description = "GCM 偏好设置文件，不包含密码，删除后 GCM 配置恢复默认，不影响 Git 凭证";
    } else if (lower.find("password") != std::string::npos || lower.find("keychain") != std::string::npos ||
               lower.find("credential") != std::string::npos) {
      recommend = domain::Recommend::Caution;
      description = fmt::format("{} 可能包含凭证相关偏好设置，删除后对应应用的登录/授权信息可能需要重新配置", name);
    } else {
      description = fmt::format("{} 的偏好设置文件，可安全删除", name);
    }
    // An entry ending in ".plist" can be a directory, whose contents have to be added up.
    const uint64_t size = is_dir(entry) ? engine::dir_size(entry) : detail::own_length(entry);
    items.push_back(leftover_item(entry, size, kPrefsCategory, recommend, std::move(description)));
  }
}

}  // namespace

// Peels off leading labels until one is neither a team identifier nor "group" or "groups":
// "ABCDE12345.group.com.acme.tool" becomes "com.acme.tool". The loop needs a dot after the label,
// so "group" alone comes back unchanged. The result is a view into name and must not outlive the
// text behind it.
std::string_view without_group_and_team(std::string_view name) {
  const auto team = [](std::string_view l) {
    // Exactly ten characters from A to Z and 0 to 9; a ten-letter label in lower case is kept as
    // part of the identifier.
    return l.size() == 10 && std::all_of(l.begin(), l.end(), [](char c) {
             return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
  };
  // Team identifiers are capitals: they are told apart before the fold.
  for (size_t dot; (dot = name.find('.')) != std::string_view::npos;) {
    const std::string_view label = name.substr(0, dot);
    const std::string folded = safety::fold::name_fold(label);
    if (!team(label) && folded != "group" && folded != "groups") break;
    name.remove_prefix(dot + 1);
  }
  return name;
}

// True means that the passes leave the entry alone, which is why empty and hidden names count as
// system names. The dot is tested before the group and team labels go. "group.com.apple.notes" is
// reduced to "com.apple.notes" and caught by its prefix, "Caches" by the set.
bool is_system_library_name(std::string_view whole) {
  if (whole.empty() || whole.front() == '.') return true;
  const std::string_view name = without_group_and_team(whole);
  for (const std::string_view prefix : kApplePrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return macos_names().contains(safety::fold::name_fold(name));
}

bool is_vendor_shared_dir(std::string_view name) { return in_list(VENDOR_SHARED_DIRS, name); }

// Unlike is_system_library_name, this folds the name before it tests the prefixes and has no
// special case for empty or hidden names.
bool is_macos_library_name(std::string_view name) {
  const std::string folded = safety::fold::name_fold(without_group_and_team(name));
  for (const std::string_view prefix : kApplePrefixes) {
    if (folded.starts_with(prefix)) return true;
  }
  return macos_names().contains(folded);
}

// True when name is a run of whole labels inside one of the prefixes. "apple" becomes ".apple."
// and is found in ".com.apple."; "app" becomes ".app." and is not.
bool is_apple_prefix_part(std::string_view name) {
  const std::string folded = safety::fold::name_fold(without_group_and_team(name));
  std::string_view labels = folded;
  while (labels.starts_with('.')) labels.remove_prefix(1);
  while (labels.ends_with('.')) labels.remove_suffix(1);
  if (labels.empty()) return false;
  // ".com.apple." holds ".com.", ".apple." and ".com.apple.".
  const std::string run = "." + std::string(labels) + ".";
  return std::any_of(std::begin(kApplePrefixes), std::end(kApplePrefixes),
                     [&](std::string_view prefix) { return ("." + std::string(prefix)).find(run) != std::string::npos; });
}

// Ties a reverse-DNS name to a vendor by its first two labels: "com.acme.tool" matches when an
// installed identifier starts with "com.acme.", whichever application that is. Names with fewer
// than three labels, such as "acme.cache", are turned down.
bool shares_installed_labels(std::string_view name, const InstalledApps& installed) {
  auto labels = reverse_dns_labels(name);
  if (labels.size() < 3) return false;
  const std::string prefix = safety::fold::name_fold(labels[0]) + "." + safety::fold::name_fold(labels[1]) + ".";
  // Four is the length of "a.b.", the shortest prefix with two filled labels. Anything shorter has
  // an empty one, as ".b." made from ".b.c".
  if (prefix.size() < 4) return false;
  return installed.any_other_id("", [&](const std::string& id) { return id.starts_with(prefix); });
}

// Names go in both as spelled and folded, so a lookup can use either form; bundle identifiers go
// in as spelled. An application folder that can't be listed is skipped, and the bundles passed in
// still count.
InstalledNames leftover_installed_names(const std::vector<AppIdentity>& installed) {
  const auto& places = platform::system_places();
  InstalledNames names;
  const std::string home_apps = engine::fs_guard::scanner_home().value_or("") + "/Applications";
  for (const std::string& folder : {places.applications, home_apps}) {
    const auto entries = engine::read_dir_with_timeout(folder);
    if (!entries) continue;
    for (const auto& e : *entries) {
      const std::string name = base::path::text(base::path::file_name(e).value_or(""));
      if (name.size() < 4 || !name.ends_with(".app")) continue;
      const std::string bare(strip_app(name));
      names.insert(bare);
      names.insert(safety::fold::name_fold(bare));
    }
  }
  // Every bundle found at any depth the installed set walks, by identifier and by name.
  for (const auto& app : installed) {
    if (!app.bundle_id.empty()) names.insert(app.bundle_id);
    for (const std::string& name : app.names()) {
      names.insert(name);
      names.insert(safety::fold::name_fold(name));
    }
  }
  // Homebrew is looked for by its program paths because the search above takes in only names
  // ending in ".app"; one of the two paths is enough.
  const auto brew = places.brew_programs();
  if (exists(brew[0]) || exists(brew[1])) {
    names.insert("Homebrew");
    names.insert("homebrew");
  }
  if (is_dir(places.applications)) {
    if (const auto entries = engine::read_dir_with_timeout(places.applications)) {
      for (const auto& e : *entries) {
        const std::string name = base::path::text(base::path::file_name(e).value_or(""));
        if (name.size() < 4 || !name.ends_with(".app")) continue;
        if (in_list(JETBRAINS_APP_NAMES, strip_app(name))) {
          names.insert("JetBrains");
          names.insert("jetbrains");
          break;
        }
      }
    }
  }
  return names;
}

// Judges the direct subfolders of a vendor folder much as folder_pass judges top-level ones, and
// names both vendor and subfolder in the text. Loose files are passed over. A vendor folder that
// can't be listed yields an empty result, the same as one without leftovers.
std::vector<domain::ScanItem> scan_vendor_subdir_leftovers(const std::string& vendor_dir,
                                                           const InstalledNames& installed, const FolderClaims& claims,
                                                           std::string_view category, domain::Recommend recommend) {
  std::vector<domain::ScanItem> items;
  const auto entries = engine::read_dir_with_timeout(vendor_dir);
  if (!entries) return items;
  const std::string vendor = base::path::text(base::path::file_name(vendor_dir).value_or(""));
  for (const auto& entry : *entries) {
    if (!is_dir(entry)) continue;
    const std::string name = base::path::text(base::path::file_name(entry).value_or(""));
    if (is_app_installed(name, installed) || is_system_library_name(name)) continue;
    // Tested before the measuring, so a remote folder is neither walked nor listed.
    if (engine::fs_guard::is_remote_path(entry)) continue;
    if (shares_installed_labels(name, claims.installed()) || claims.claim_on(entry)) continue;
    const engine::SizeResult size = engine::dir_size_impl(entry);
    // A subfolder that measures zero bytes gets no item; folder_pass has no such limit for
    // top-level folders.
    if (size.bytes == 0) continue;
    std::string text = fmt::format("{} 中 {} 的残留数据（App 可能已卸载）", vendor, name);
    if (size.incomplete) text += kIncompleteNote;
    items.push_back(leftover_item(entry, size.bytes, category, recommend, std::move(text)));
  }
  return items;
}

void scan_app_leftovers(std::vector<domain::ScanItem>& items) { scan_app_leftovers(items, installed_app_identities()); }

void scan_app_leftovers(std::vector<domain::ScanItem>& items, const InstalledApps& apps) {
  const InstalledNames installed = leftover_installed_names(apps.list());
  // With no installed name to compare against, data of applications still in use would look
  // orphaned, so the scan adds nothing.
  if (installed.empty()) return;
  const std::string home = engine::fs_guard::scanner_home().value_or("");
  // Built once, from the same apps as the names, and lent by const reference to all three passes.
  const FolderClaims claims(apps, "");
  folder_pass(base::path::join(home, "Library/Application Support"), installed, claims, kSupportCategory,
              domain::Recommend::Advanced, "{} 的残留数据（App 可能已卸载）", items);
  folder_pass(base::path::join(home, "Library/Caches"), installed, claims, kCacheCategory,
              domain::Recommend::CacheOnly, "{} 的残留缓存，删除后无影响（App 可能已卸载）", items);
  preferences_pass(base::path::join(home, "Library/Preferences"), installed, claims, items);
}

}  // namespace quorsel::core::apps::uninstall
