#pragma once
// Disk-usage figures of the start-up disk and the commands that open
// something outside the application: the Trash, a page of the product's own
// web site, the two privacy panes of the system settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/opener.hpp"
#include "types/result.hpp"

namespace quorsel::shell::commands {

// The usage of the start-up disk, written as JSON with its keys in this order.
struct DiskInfoDto {
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  uint64_t used_bytes = 0;  // total - free, 0 when free is the larger
  float usage_pct = 0;      // used / total * 100 in single precision, 0 when total is 0

  bool operator==(const DiskInfoDto&) const = default;
};

// The one computation of used bytes and share from (total, available) bytes:
// "disk_info" and the status item both show it.
DiskInfoDto disk_usage(uint64_t total, uint64_t available);

// The double nearest to the shortest decimal text of `f`, so that JSON
// writes `f` as that text (46.294304, not 46.29430389404297).
double shortest_float_value(float f);

template <class Json>
void to_json(Json& j, const DiskInfoDto& d) {
  j = Json::object();
  j["total_bytes"] = d.total_bytes;
  j["free_bytes"] = d.free_bytes;
  j["used_bytes"] = d.used_bytes;
  j["usage_pct"] = shortest_float_value(d.usage_pct);
}

// "disk_info": the start-up disk's figures now (all 0 when df cannot tell).
DiskInfoDto disk_info();

// The product's web domain, a setting of the build (QUORSEL_WEB_DOMAIN).
std::string_view web_domain();

// Why "open_external_url" refuses `url`, or none when it may be opened:
// only https addresses of `domain` or a sub-domain of it (compared byte for
// byte), with no white space, control character or backslash anywhere, no
// "@" or "%" in the authority and a port of 1 to 5 digits when one is given.
std::optional<std::string> external_url_refusal(std::string_view url, std::string_view domain);

// The answer of an opener command: the start-failure text with the system's
// reason in place of "{}", the failure text, or nothing when it opened.
Result<void> opener_answer(const core::platform::opener::Opened& opened, std::string_view start_failure,
                           std::string_view failure);

// "reveal_trash" for the Trash's "files" folder `trash_files` (empty: not
// known).
Result<void> reveal_trash_folder(const std::string& trash_files);

// The handlers. "reveal_trash" opens the "files" folder of the home Trash
// that moves to the Trash use.
Result<void> reveal_trash();
Result<void> open_external_url(const std::string& url);
Result<void> open_app_management_settings();
Result<void> open_full_disk_access_settings();

// The system settings addresses of the two privacy panes.
inline constexpr std::string_view kAppManagementPane =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AppBundles";
inline constexpr std::string_view kFullDiskAccessPane =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles";

}  // namespace quorsel::shell::commands
