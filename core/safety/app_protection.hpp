#pragma once
// Which applications may not be removed, judged from the bundle identifier
// alone: system applications, the agents of security and device-management
// vendors, and sensitive applications of other makers (password managers,
// input methods, other clean-up tools). Nothing here reads the disk.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorsel::core::safety::app_protection {

// 0 not protected, 1 system application, 2 security or device-management
// product, 3 sensitive application of another maker.
using ProtectionLevel = std::uint8_t;

inline constexpr ProtectionLevel kNotProtected = 0;
inline constexpr ProtectionLevel kSystemApp = 1;
inline constexpr ProtectionLevel kSecurityProduct = 2;
inline constexpr ProtectionLevel kSensitiveApp = 3;

struct SecurityVendor {
  std::string_view name;
  std::span<const std::string_view> prefixes;
};

// Identifier prefixes, in their fixed order. Trailing dots of a prefix do not
// matter (see matches_any_prefix).
extern const std::array<std::string_view, 38> SYSTEM_APP_PREFIXES;
extern const std::array<SecurityVendor, 6> SECURITY_VENDORS;
// Apple's professional and creative applications: explicitly not protected.
extern const std::array<std::string_view, 11> PRO_APP_PREFIXES;
extern const std::array<std::string_view, 17> SENSITIVE_APP_PREFIXES;

// True when `bundle_id` equals one of `prefixes` or begins with one followed
// by "."; letters A-Z compare as a-z and a prefix's trailing dots are ignored.
bool matches_any_prefix(std::string_view bundle_id, std::span<const std::string_view> prefixes);

// The protection level of `bundle_id`: system (1), then security vendor (2),
// then the professional applications (0), then sensitive (3), else 0.
ProtectionLevel check_bundle_protection(std::string_view bundle_id);

// The display name of the first security vendor whose prefixes match.
std::optional<std::string_view> get_security_vendor(std::string_view bundle_id);

}  // namespace quorsel::core::safety::app_protection
