// What one application bundle says about itself: its Info.plist (parsed
// once), protection, web-app kind and icon.

#include <openssl/evp.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "core/apps/official_uninstaller.hpp"
#include "core/apps/uninstall.hpp"
#include "core/apps/uninstall_detail.hpp"
#include "core/base/path.hpp"
#include "core/engine/dir_size.hpp"
#include "core/platform/app_icon.hpp"
#include "core/safety/app_protection.hpp"
#include "core/safety/fold.hpp"

namespace quorsel::core::apps::uninstall {

// Turns an application bundle into an InstalledApp record, mostly from its Info.plist.
// inspect_app_meta drives the work: it parses the file once and hands the same Plist to the
// helpers for identifier, name, version, web-app kind and icon, while protection builds on the
// name and identifier found before. Helpers that take only a bundle path and read the plist parse
// it again on each call, so code that needs several values should use those that take a Plist.
// Missing data travels as an empty optional, which lets a caller move on to the next source.
const std::array<std::string_view, 55> SYSTEM_APP_NAMES = {
    "Safari",           "Mail",
    "Notes",            "Calendar",
    "Messages",         "FaceTime",
    "Maps",             "News",
    "Stocks",           "Weather",
    "Reminders",        "Contacts",
    "Preview",          "TextEdit",
    "Calculator",       "Chess",
    "Stickies",         "Time Machine",
    "System Preferences", "System Settings",
    "Photo Booth",      "Dictionary",
    "Font Book",        "Grapher",
    "Terminal",         "Activity Monitor",
    "Disk Utility",     "Keychain Access",
    "Migration Assistant", "Console",
    "Automator",        "Script Editor",
    "Image Capture",    "Screenshot",
    "QuickTime Player", "VoiceOver Utility",
    "Audio MIDI Setup", "Digital Color Meter",
    "ColorSync Utility", "AirPort Utility",
    "Bluetooth File Exchange", "Tips",
    "Home",             "App Store",
    "System Information", "Launchpad",
    "Mission Control",  "Find My",
    "Podcasts",         "Music",
    "TV",               "Photos",
    "Books",            "Freeform",
    "Shortcuts",
};

// The closing dot separates a web app from its browser: "com.google.Chrome.app.xyz" matches the
// first row, "com.google.Chrome" itself does not. The comparison is case-sensitive.
const std::array<PwaPrefix, 5> PWA_BUNDLE_PREFIXES = {{
    {"com.google.Chrome.app.", "chrome"},
    {"com.microsoft.edgemac.app.", "edge"},
    {"com.brave.Browser.app.", "brave"},
    {"com.chromium.Chromium.app.", "chromium"},
    {"com.apple.Safari.WebApp.", "safari"},
}};

namespace {

using detail::ascii_iequal;
using detail::contains;
using detail::is_regular_file;

// A decoded text that is not empty.
std::optional<std::string> decoded(std::optional<std::string> v) {
  if (!v) return std::nullopt;
  // A text that decodes to nothing is treated like a missing key, so an empty CFBundleDisplayName
  // makes display_name_of fall back to CFBundleName.
  std::string d = decode_unicode_escapes(*v);
  if (d.empty()) return std::nullopt;
  return d;
}

std::string base64(std::string_view bytes) {
  // Base64 writes four characters for each started group of three bytes: 16 bytes make 6 groups
  // and 24 characters. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator and needs no extra room.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The return value is the length without the NUL; a negative one becomes an empty string.
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// What protection_of decides about a bundle. The reason is a key, followed for security products
// by a colon and the vendor; search_uninstaller tells inspect_app_meta whether to look for an
// official uninstaller.
struct Protection {
  std::string protection = "none";
  bool deletable = true;
  std::string reason;
  bool search_uninstaller = true;
};

// The name is tested first, so a bundle with a system application's name is critical whatever its
// identifier says. A security product can't be deleted here but its uninstaller is still searched
// for; a sensitive application stays deletable and is only labelled "data".
Protection protection_of(std::string_view name, std::string_view bundle_id) {
  if (is_system_app_name(name)) return {"critical", false, "protection_critical", false};
  switch (safety::app_protection::check_bundle_protection(bundle_id)) {
    case safety::app_protection::kSystemApp: return {"critical", false, "protection_critical", false};
    case safety::app_protection::kSecurityProduct: {
      const auto vendor = safety::app_protection::get_security_vendor(bundle_id);
      return {"official", false, fmt::format("protection_official_uninstaller:{}", vendor ? *vendor : "官方"), true};
    }
    case safety::app_protection::kSensitiveApp: return {"data", true, "", true};
    default: return {"none", true, "", true};
  }
}

}  // namespace

// Compares whole names without regard to ASCII case: "safari" matches, "Safari Helper" does not.
bool is_system_app_name(std::string_view name) {
  return std::any_of(SYSTEM_APP_NAMES.begin(), SYSTEM_APP_NAMES.end(),
                     [&](std::string_view n) { return ascii_iequal(n, name); });
}

std::optional<base::plist::Plist> read_info_plist(std::string_view bundle) {
  auto parsed = base::plist::read_file(base::path::join(bundle, "Contents/Info.plist"));
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> read_plist_string(std::string_view bundle, std::string_view key) {
  const auto info = read_info_plist(bundle);
  if (!info) return std::nullopt;
  return base::plist::string_for_key(*info, key);
}

std::optional<std::string> bundle_id_of(const base::plist::Plist& info) {
  return base::plist::string_for_key(info, "CFBundleIdentifier");
}

std::optional<std::string> get_bundle_id(std::string_view bundle) {
  return read_plist_string(bundle, "CFBundleIdentifier");
}

std::optional<std::string> display_name_of(const base::plist::Plist& info) {
  if (auto n = decoded(base::plist::string_for_key(info, "CFBundleDisplayName"))) return n;
  return decoded(base::plist::string_for_key(info, "CFBundleName"));
}

std::optional<std::string> cf_bundle_name_of(const base::plist::Plist& info) {
  return decoded(base::plist::string_for_key(info, "CFBundleName"));
}

std::optional<std::string> get_app_display_name(std::string_view bundle) {
  const auto info = read_info_plist(bundle);
  if (!info) return std::nullopt;
  return display_name_of(*info);
}

// Falls back from the plist name to the bundle's file name, "Acme.app" giving "Acme", and then to
// a fixed text. A stem that is not valid UTF-8 is passed over, so it does not end up in the
// record's name.
std::string app_name_or_fallback(std::string_view bundle, const std::optional<std::string>& display_name) {
  if (display_name) return *display_name;
  if (auto stem = base::path::file_stem(bundle); stem && text::is_valid_utf8(*stem)) return *stem;
  return std::string(kUnknownAppName);
}

// Replaces a backslash, "u" or "U" and four hex digits by the character they stand for, joining
// surrogate pairs into one character. Escapes that don't form a valid character stay in the text
// as written.
std::string decode_unicode_escapes(std::string_view s) {
  // Code points with their byte offsets, so "four characters" means four
  // characters, whatever their encoding.
  std::vector<UChar32> cps;
  std::vector<size_t> starts;
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    starts.push_back(static_cast<size_t>(i));
    UChar32 c = 0;
    // Malformed bytes give a negative value, which can match neither a backslash nor a hex digit;
    // they are later copied unchanged by their offsets.
    U8_NEXT(s.data(), i, n, c);
    cps.push_back(c);
  }
  // The extra offset marks the end of the last character, so starts[k + 1] exists for each k in
  // the copy step.
  starts.push_back(s.size());

  const auto hex4 = [&](size_t at) -> std::optional<uint32_t> {
    if (at + 4 > cps.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const UChar32 c = cps[k];
      uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      v = v * 16 + d;
    }
    return v;
  };
  // Checks the bounds itself, so it may be asked about a position past the end, as happens with k
  // + 6 below.
  const auto is_escape_start = [&](size_t k) {
    return k + 1 < cps.size() && cps[k] == '\\' && (cps[k + 1] == 'u' || cps[k + 1] == 'U');
  };
  const auto append_cp = [](std::string& out, uint32_t cp) {
    char buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(cp), err);
    if (!err) out.append(buf, static_cast<size_t>(len));
  };

  std::string out;
  // Decoding never lengthens the text: six characters of escape become at most three bytes, a pair
  // of twelve becomes four.
  out.reserve(s.size());
  for (size_t k = 0; k < cps.size();) {
    if (is_escape_start(k)) {
      if (const auto first = hex4(k + 2)) {
        if (*first >= 0xD800 && *first <= 0xDBFF) {
          if (is_escape_start(k + 6)) {
            if (const auto second = hex4(k + 8); second && *second >= 0xDC00 && *second <= 0xDFFF) {
              // Each half carries ten bits. For D83D and DE00 this is 0x10000 + 61 * 1024 + 512 =
              // 0x1F600, and twelve characters are consumed.
              append_cp(out, 0x10000 + (*first - 0xD800) * 1024 + (*second - 0xDC00));
              k += 12;
              continue;
            }
          }
        } else if (*first < 0xDC00 || *first > 0xDFFF) {
          // Reached only by values outside the surrogate range. A lone half falls through to the
          // copy below, one character at a time, so an escape that follows it is still decoded on
          // its own.
          append_cp(out, *first);
          k += 6;
          continue;
        }
      }
    }
    // Anything else, a backslash that starts no valid escape included, is
    // copied as it stands.
    out.append(s.substr(starts[k], starts[k + 1] - starts[k]));
    ++k;
  }
  return out;
}

// The identifier decides before the path does, so a moved web app with a known prefix keeps its
// kind. The path is searched for the folder names at any position.
std::optional<std::string> pwa_kind_for(std::string_view bundle_id, std::string_view path_text) {
  for (const auto& row : PWA_BUNDLE_PREFIXES) {
    if (bundle_id.starts_with(row.prefix)) return std::string(row.kind);
  }
  if (contains(path_text, "Chrome Apps.localized")) return "chrome";
  if (contains(path_text, "Safari Web Apps.localized")) return "safari";
  if (contains(path_text, "Web Apps.localized")) return "safari";
  return std::nullopt;
}

// Recognises browser shortcuts by where they lie and by their plist keys. The path must have a
// ".localized" folder directly under "/Applications/" and end in ".app": "/Applications/Acme
// Apps.localized/Mail.app" passes, "/Applications/Mail.app" has no such folder and does not.
std::optional<std::string> shortcut_pwa_kind(std::string_view path_text, const base::plist::Plist& info) {
  constexpr std::string_view kApps = "/Applications/";
  const auto at = path_text.find(kApps);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = path_text.substr(at + kApps.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (!rest.substr(0, slash).ends_with(".localized") || !rest.substr(slash + 1).ends_with(".app")) return std::nullopt;

  const auto shortcut_id = base::plist::string_for_key(info, "CrAppModeShortcutID");
  const auto executable = base::plist::string_for_key(info, "CFBundleExecutable");
  const auto browser = base::plist::string_for_key(info, "CrBundleIdentifier");
  // Either sign is enough. A missing executable compares unequal to the text, so it counts as no
  // sign.
  if (!shortcut_id && executable != "app_mode_loader") return std::nullopt;
  if (!browser) return "chromium";
  const std::string b = safety::fold::ascii_lower(*browser);
  if (b.starts_with("com.google.chrome")) return "chrome";
  if (contains(b, "edgemac") || contains(b, "microsoftedge") || contains(b, "msedge")) return "edge";
  if (contains(b, "brave")) return "brave";
  return "chromium";
}

// Tries the icon named in the plist first, as written and then with ".icns" added, so "AppIcon"
// finds "AppIcon.icns". A key that is not accepted as a path segment is not joined to the path;
// the search then goes on to the files in Resources.
std::optional<std::string> locate_app_icns(std::string_view bundle, const base::plist::Plist& info) {
  const std::string resources = base::path::join(bundle, "Contents/Resources");
  if (auto key = base::plist::string_for_key(info, "CFBundleIconFile"); key && is_safe_path_segment(*key)) {
    std::string candidate = base::path::join(resources, *key);
    if (is_regular_file(candidate)) return candidate;
    if (!safety::fold::ascii_lower(*key).ends_with(".icns")) {
      candidate = base::path::join(resources, *key + ".icns");
      if (is_regular_file(candidate)) return candidate;
    }
  }
  const auto entries = engine::read_dir_with_timeout(resources);
  if (!entries) return std::nullopt;
  std::vector<std::pair<int, std::string>> ranked;
  for (const auto& entry : *entries) {
    if (base::path::extension(entry) != "icns") continue;
    const std::string lower = safety::fold::ascii_lower(base::path::file_name(entry).value_or(""));
    ranked.emplace_back(lower.starts_with("appicon") || lower == "app.icns" ? 0 : 1, entry);
  }
  // The stable sort puts names like "AppIcon.icns" and "app.icns" first and otherwise keeps the
  // order of the directory listing.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (ranked.empty()) return std::nullopt;
  return ranked.front().second;
}

std::optional<std::string> locate_app_icns(std::string_view bundle) {
  const auto info = read_info_plist(bundle);
  if (!info) return std::nullopt;
  return locate_app_icns(bundle, *info);
}

std::optional<std::string> icon_data_url(const std::string& icon_file) {
  const auto png = platform::icon_png(icon_file, 128);
  if (!png || png->size() < 16) return std::nullopt;
  return "data:image/png;base64," + base64(*png);
}

// Returns nothing for bundles under "/System/", for an unreadable Info.plist and for one without
// an identifier. Other gaps leave the record usable, with a fallback name or without version or
// icon.
std::optional<InstalledApp> inspect_app_meta(std::string_view bundle, bool want_icon) {
  const std::string path_text = base::path::text(bundle);
  if (path_text.starts_with("/System/")) return std::nullopt;
  const auto info = read_info_plist(bundle);
  if (!info) return std::nullopt;
  auto bundle_id = bundle_id_of(*info);
  if (!bundle_id) return std::nullopt;

  InstalledApp app;
  app.name = app_name_or_fallback(bundle, display_name_of(*info));
  app.path = path_text;
  // The identifier is moved out here, so the steps below must read app.bundle_id. The name must be
  // set by then too, since protection depends on both.
  app.bundle_id = std::move(*bundle_id);
  if (auto v = decoded(base::plist::string_for_key(*info, "CFBundleShortVersionString"))) {
    app.version = std::move(*v);
  } else if (auto v2 = decoded(base::plist::string_for_key(*info, "CFBundleVersion"))) {
    app.version = std::move(*v2);
  }

  Protection p = protection_of(app.name, app.bundle_id);
  app.protection = std::move(p.protection);
  app.deletable = p.deletable;
  app.undeletable_reason = std::move(p.reason);
  if (p.search_uninstaller) {
    app.has_official_uninstaller = official_uninstaller::find_official_uninstaller(bundle, app.name).has_value();
  }

  auto kind = pwa_kind_for(app.bundle_id, path_text);
  // The plist keys are consulted only when neither identifier nor path has settled the kind.
  if (!kind) kind = shortcut_pwa_kind(path_text, *info);
  app.is_pwa = kind.has_value();
  app.pwa_kind = kind.value_or("");

  if (want_icon) {
    if (const auto icns = locate_app_icns(bundle, *info)) app.icon = icon_data_url(*icns);
  }
  return app;
}

}  // namespace quorsel::core::apps::uninstall
