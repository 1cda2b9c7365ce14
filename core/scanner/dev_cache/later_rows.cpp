// The sub-scans whose rows are in the table but whose searches are not
// written yet: Xcode data, Homebrew, Kubernetes, containers, AI model caches
// and CLI histories, orphaned launch agents and installer files. Each finds
// nothing until it moves into a file of its own.

#include "core/scanner/dev_cache.hpp"

namespace quorsel::core::scanner::dev_cache {

std::vector<domain::ScanItem> scan_xcode(const DevCacheOptions&) { return {}; }
std::vector<domain::ScanItem> scan_homebrew(const DevCacheOptions&) { return {}; }
std::vector<domain::ScanItem> scan_k8s(const DevCacheOptions&) { return {}; }
std::vector<domain::ScanItem> scan_docker(const DevCacheOptions&) { return {}; }
std::vector<domain::ScanItem> scan_ai_models(const DevCacheOptions&) { return {}; }
std::vector<domain::ScanItem> scan_ai_histories(const DevCacheOptions&) { return {}; }
std::vector<domain::ScanItem> scan_launchd_orphans(const DevCacheOptions&) { return {}; }
std::vector<domain::ScanItem> scan_installers(const DevCacheOptions&) { return {}; }

}  // namespace quorsel::core::scanner::dev_cache
