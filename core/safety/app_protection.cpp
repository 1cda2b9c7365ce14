/*
 * Classifies a bundle identifier by comparing it with fixed prefix tables. check_bundle_protection
 * asks the tables in order of precedence, and the first group that matches sets the level;
 * get_security_vendor supplies the answer for the vendor group. All comparisons end in
 * matches_prefix, which works on whole dot-separated parts and ignores ASCII case. The tables are
 * constant, so calls share no changing state and need no order.
 */
#include "core/safety/app_protection.hpp"

namespace quorsel::core::safety::app_protection {

const std::array<std::string_view, 38> SYSTEM_APP_PREFIXES = {
    "com.apple.finder",
    "com.apple.dock",
    "com.apple.Safari",
    "com.apple.mail",
    "com.apple.systempreferences",
    "com.apple.SystemSettings",
    "com.apple.Settings",
    "com.apple.controlcenter",
    "com.apple.Spotlight",
    "com.apple.notificationcenterui",
    "com.apple.loginwindow",
    "com.apple.SecurityAgent",
    "com.apple.CoreServices",
    "com.apple.SystemUIServer",
    "com.apple.backgroundtaskmanagement",
    "com.apple.loginitems",
    "com.apple.sharedfilelist",
    "com.apple.sfl",
    "com.apple.coreservices",
    "com.apple.metadata",
    "com.apple.MobileSoftwareUpdate",
    "com.apple.SoftwareUpdate",
    "com.apple.installer",
    "com.apple.frameworks",
    "com.apple.security",
    "com.apple.keychain",
    "com.apple.trustd",
    "com.apple.securityd",
    "com.apple.cloudd",
    "com.apple.iCloud",
    "com.apple.WiFi",
    "com.apple.airport",
    "com.apple.Bluetooth",
    "com.apple.inputmethod",
    "com.apple.inputsource",
    "com.apple.TextInput",
    "com.apple.CharacterPicker",
    "com.apple.PressAndHold",
};

namespace {
// SecurityVendor holds only a span, so these arrays need static storage; a span over a temporary
// list would dangle.
constexpr std::array<std::string_view, 1> ESET_PREFIXES = {"com.eset."};
constexpr std::array<std::string_view, 2> JAMF_PREFIXES = {"com.jamf.", "com.jamfsoftware."};
constexpr std::array<std::string_view, 1> CROWDSTRIKE_PREFIXES = {"com.crowdstrike."};
constexpr std::array<std::string_view, 2> SENTINELONE_PREFIXES = {"com.sentinelone.", "com.sentinel-labs."};
constexpr std::array<std::string_view, 1> GLOBALPROTECT_PREFIXES = {"com.paloaltonetworks."};
// These two name single products rather than the whole maker: "com.cisco.anyconnect.gui" matches,
// another "com.cisco." identifier does not.
constexpr std::array<std::string_view, 2> CISCO_PREFIXES = {"com.cisco.anyconnect", "com.cisco.secureclient"};
}  // namespace

const std::array<SecurityVendor, 6> SECURITY_VENDORS = {{
    {"ESET", ESET_PREFIXES},
    {"Jamf", JAMF_PREFIXES},
    {"CrowdStrike", CROWDSTRIKE_PREFIXES},
    {"SentinelOne", SENTINELONE_PREFIXES},
    {"GlobalProtect", GLOBALPROTECT_PREFIXES},
    {"Cisco", CISCO_PREFIXES},
}};

const std::array<std::string_view, 11> PRO_APP_PREFIXES = {
    "com.apple.dt.",       "com.apple.FinalCut",   "com.apple.Motion",      "com.apple.Compressor",
    "com.apple.logic",     "com.apple.garageband", "com.apple.iMovie",      "com.apple.iWork.",
    "com.apple.MainStage", "com.apple.server.",    "com.apple.Playgrounds",
};

const std::array<std::string_view, 17> SENSITIVE_APP_PREFIXES = {
    "com.1password.",
    "com.agilebits.",
    "com.lastpass.",
    "com.dashlane.",
    "com.bitwarden.",
    "com.keepassx.",
    "org.keepassx.",
    "org.keepassxc.",
    "com.tencent.inputmethod.QQInput",
    "com.sogou.inputmethod.",
    "com.baidu.inputmethod.",
    "com.googlecode.rimeime.",
    "im.rime.",
    "com.nektony.",
    "com.macpaw.",
    "com.freemacsoft.AppCleaner",
    "com.daisydiskapp.",
};

namespace {

// Bytes outside A-Z pass through unchanged, so the result does not depend on the locale.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool matches_prefix(std::string_view id, std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '.') prefix.remove_suffix(1);
  if (id.size() == prefix.size()) return ascii_iequal(id, prefix);
  // The prefix must end at a dot in the identifier. "com.jamf." is cut to 8 characters, so
  // "COM.Jamf.agent" matches with its dot at index 8, while "com.jamfsoftware.x" has "s" there and
  // needs its own entry. The size test comes first to keep the index in range.
  return id.size() > prefix.size() && id[prefix.size()] == '.' && ascii_iequal(id.substr(0, prefix.size()), prefix);
}

}  // namespace

bool matches_any_prefix(std::string_view bundle_id, std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (matches_prefix(bundle_id, prefix)) return true;
  }
  return false;
}

ProtectionLevel check_bundle_protection(std::string_view bundle_id) {
  if (matches_any_prefix(bundle_id, SYSTEM_APP_PREFIXES)) return kSystemApp;
  if (get_security_vendor(bundle_id)) return kSecurityProduct;
  // This has to stay ahead of the sensitive list, so that a professional application would remain
  // unprotected even if a prefix there came to cover it. "com.apple.dt.Xcode" passes the first two
  // tests and stops here.
  if (matches_any_prefix(bundle_id, PRO_APP_PREFIXES)) return kNotProtected;
  if (matches_any_prefix(bundle_id, SENSITIVE_APP_PREFIXES)) return kSensitiveApp;
  return kNotProtected;
}

std::optional<std::string_view> get_security_vendor(std::string_view bundle_id) {
  for (const SecurityVendor& vendor : SECURITY_VENDORS) {
    // The view refers to a string literal in the table, so it stays valid after the call.
    if (matches_any_prefix(bundle_id, vendor.prefixes)) return vendor.name;
  }
  return std::nullopt;
}

}  // namespace quorsel::core::safety::app_protection
