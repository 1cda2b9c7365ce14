#pragma once
// The maintenance tasks the page lists: fourteen fixed tasks, each written as
// a ScanItem whose path is the task id that "optimize_run" sends back. Only
// the description of "login_items_audit" changes, with live counts of login
// items and launchd jobs. Building the list reads a few folders and one
// property list; it starts no process and never fails.

#include <string>
#include <string_view>
#include <vector>

#include "types/scan.hpp"

namespace quorsel::core::apps::optimize {

inline constexpr std::string_view kTaskCategory = "系统优化";

// The task's ScanItem: size 0, not selected, not deletable.
domain::ScanItem make_task(std::string_view id, std::string_view description, domain::Recommend level);

// Direct entries of `folder` whose extension is exactly "plist" (files,
// folders and links alike); 0 when it cannot be listed.
size_t count_plist_files(const std::string& folder);

// Login items: the "Path" entries, at any depth, of the home's
// Library/Preferences/com.apple.loginitems.plist; 0 without a home or a
// readable list.
size_t count_login_items();

// The 14 tasks in their fixed order.
std::vector<domain::ScanItem> macos_optimize_tasks();

// The tasks of the running platform (the same list here).
std::vector<domain::ScanItem> current_platform_tasks();

}  // namespace quorsel::core::apps::optimize
