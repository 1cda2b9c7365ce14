#pragma once
// The application-data scanner: per-application data folders of at least
// 100 MiB in the home's "Library/Application Support", "Library/Containers"
// and "Library/Group Containers", each offered as one high-risk item that is
// never pre-selected. A section folder that cannot be listed becomes one item
// that explains why and cannot be deleted.
//
// Candidates are taken by their own type: a symbolic link is never measured
// or offered. The container of an installed messaging application is shown
// but cannot be deleted.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/scan.hpp"

namespace quorsel::core::scanners::app_data {

// A data folder is reported when its tree size is at least this.
inline constexpr uint64_t kDataFloor = 104'857'600;

// Folder names that are never reported.
extern const std::array<std::string_view, 24> SYSTEM_DIR_NAMES;

// True when `name` equals one of SYSTEM_DIR_NAMES ignoring ASCII case, or
// begins with one of them followed by "." (that test is case-sensitive).
bool is_system_dir(std::string_view name);

// Section 1: the data folders of `home`'s "Library/Application Support";
// nothing when that folder is missing.
void scan_application_support(const std::string& home, std::vector<domain::ScanItem>& items);

// Sections 2 and 3: the folders of `section` (a container folder) under the
// category `category`; a missing section adds nothing. With
// `guard_messaging` the container of a known messaging application stays
// listed but is not deletable while im_data_protection says so (the installed
// bundles are read once, and only when such a container is reported).
void scan_containers(const std::string& section, std::string_view category, std::vector<domain::ScanItem>& items,
                     bool guard_messaging = false);

// Scanner "app_data" on the scanner home.
struct AppDataScanner {
  domain::ScanResult scan() const;
};

}  // namespace quorsel::core::scanners::app_data
