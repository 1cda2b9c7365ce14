#pragma once
// The deletability test attached to every scanned item: whether the path can
// be removed at all and what the user should know first. Reads metadata only.

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

namespace quorsel::core::safety {

// (false, "SIP保护: ...") for a critical system path; (true, "root 属主: ...")
// for a path owned by root while `effective_uid` is not root; (true, "") for
// everything else, "snapshot:" pseudo paths and unreadable paths included.
std::pair<bool, std::string> check_deletable(std::string_view p, uid_t effective_uid = ::geteuid());

}  // namespace quorsel::core::safety
