/*
 * Works out disk usage figures and opens the trash folder, two system settings panes and web links
 * through the platform's opener. A link must first pass a check of its text against the build's
 * own domain, and a refused one never reaches the opener. Every opening ends in the same
 * translation of the opener's status into success or an error text for the page.
 */
#include "shell/commands/system.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/base/unicode.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/trash.hpp"

#ifndef QUORSEL_WEB_DOMAIN
#error "QUORSEL_WEB_DOMAIN is set by the build"
#endif

namespace quorsel::shell::commands {

namespace op = core::platform::opener;

namespace {

constexpr std::string_view kOnlyHttps = "仅支持 https 链接";
constexpr std::string_view kOnlyOwnSite = "仅可打开官方网站链接";

// True for an empty text, so the caller tests for an empty port itself.
bool all_digits(std::string_view s) {
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

DiskInfoDto disk_usage(uint64_t total, uint64_t available) {
  // Total 500 and available 125 give 375 used and 75 percent. More available than total counts as
  // nothing used, and a total of 0 keeps the percentage at 0 instead of dividing by it.
  DiskInfoDto d{total, available, total > available ? total - available : 0, 0.0f};
  if (total != 0) d.usage_pct = static_cast<float>(d.used_bytes) / static_cast<float>(total) * 100.0f;
  return d;
}

// Widening a float directly exposes its rounding: 0.1f becomes 0.10000000149011612. Printing the
// shortest text that still identifies the float and reading that back as a double gives 0.1.
// `value` starts as the plain widening, which remains if the parse fails.
double shortest_float_value(float f) {
  const std::string shortest = fmt::format("{}", f);
  double value = f;
  std::from_chars(shortest.data(), shortest.data() + shortest.size(), value);
  return value;
}

DiskInfoDto disk_info() {
  const auto [total, available] = core::platform::disk_info();
  return disk_usage(total, available);
}

std::string_view web_domain() { return QUORSEL_WEB_DOMAIN; }

std::optional<std::string> external_url_refusal(std::string_view url, std::string_view domain) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return std::string(kOnlyHttps);
  // No address of ours holds white space, a control character or a
  // backslash (which browsers read as "/").
  if (core::base::unicode::has_space_or_control(url) || url.find('\\') != std::string_view::npos) {
    return std::string(kOnlyOwnSite);
  }
  const std::string_view rest = url.substr(kScheme.size());
  // The authority ends at the first slash, question mark or hash, or at the end of the text:
  // "x:443/p?q" gives "x:443".
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Text before an "@" is user information, so the real host would be what follows it; a "%" could
  // hide host characters from the plain comparison below.
  if (authority.find_first_of("@%") != std::string_view::npos) return std::string(kOnlyOwnSite);
  const size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    // The host was cut at the first colon, so any further colon lands in the port and fails the
    // digit test. This also refuses bracketed IPv6 hosts.
    if (port.empty() || port.size() > 5 || !all_digits(port)) return std::string(kOnlyOwnSite);
  }
  const bool own = host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                      host[host.size() - domain.size() - 1] == '.');
  if (!own) return std::string(kOnlyOwnSite);
  return std::nullopt;
}

Result<void> opener_answer(const op::Opened& opened, std::string_view start_failure, std::string_view failure) {
  switch (opened.status) {
    case op::Opened::Status::Opened: return {};
    case op::Opened::Status::Failed: return Err{std::string(failure)};
    case op::Opened::Status::NotStarted: break;
  }
  std::string text(start_failure);
  // The texts are plain strings filled in here at run time, not format strings; only the first
  // "{}" is replaced.
  if (const size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, opened.error);
  return Err{std::move(text)};
}

Result<void> reveal_trash_folder(const std::string& trash_files) {
  if (trash_files.empty()) return Err{"无法定位废纸篓"};
  return opener_answer(op::open(trash_files), "无法打开废纸篓: {}", "打开废纸篓失败");
}

Result<void> reveal_trash() { return reveal_trash_folder(core::platform::trash::home_trash_files_dir()); }

Result<void> open_external_url(const std::string& url) {
  if (auto refusal = external_url_refusal(url, web_domain())) return Err{std::move(*refusal)};
  return opener_answer(op::open(url), "无法打开链接: {}", "打开链接失败");
}

Result<void> open_app_management_settings() {
  return opener_answer(op::open(kAppManagementPane), "无法打开系统设置: {}", "打开系统设置失败");
}

Result<void> open_full_disk_access_settings() {
  return opener_answer(op::open(kFullDiskAccessPane), "无法打开系统设置: {}", "打开系统设置失败");
}

}  // namespace quorsel::shell::commands
