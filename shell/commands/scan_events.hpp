#pragma once
// What the scan command's parts share: the outcome of one scan step and the
// events a scan sends ("scan-progress", "scan-module" and "scan-unlisted").

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/scanner.hpp"
#include "shell/commands/events.hpp"
#include "types/scan.hpp"

namespace quorsel::shell::commands {

// The result of one scan step inside the command layer.
struct ScanOutcome {
  std::vector<domain::ScanItem> items;        // already through the post-scan check
  std::vector<std::string> partial_segments;  // application-cache segments given up, in that order
  bool partial = false;                       // a scanner overran or failed, or a segment did not finish
  core::engine::Unlisted unlisted;            // found beyond the items, by a finder that lists only its largest

  // Appends `other`'s items and segment ids; `partial` by logical or; adds
  // up what was left unlisted.
  void absorb(ScanOutcome other);
};

// The scanners of the caches-and-data sequence (the scope "all" and the
// full scan's first lane), in the order they run, with their label and
// module percentage.
struct CachesStep {
  std::string_view id;
  std::string_view label;
  unsigned pct;
};
inline constexpr std::array<CachesStep, 3> kCachesSequence = {{
    {"dev_cache", "开发者缓存", 20},
    {"app_cache", "应用缓存", 55},
    {"app_data", "应用数据与残留", 85},
}};

// "scan-progress" {label, pct, stage}.
void emit_progress(const AppHandle& app, std::string_view stage, std::string_view label, unsigned pct);

// "scan-module" {items: [], scope, status: "start"}.
void emit_module_start(const AppHandle& app, std::string_view scope);

// "scan-module" {items, partial, partial_segments, scope, status: "done"}.
void emit_module_done(const AppHandle& app, std::string_view scope, const std::vector<domain::ScanItem>& items,
                      bool partial, const std::vector<std::string>& partial_segments);

// "scan-unlisted" {bytes, count, scope}: what the scan of `scope` found
// beyond the items it lists (a finder that lists only its largest findings):
// how many findings, and their size in all. Nothing is sent when nothing was
// left out.
void emit_unlisted(const AppHandle& app, std::string_view scope, const core::engine::Unlisted& unlisted);

}  // namespace quorsel::shell::commands
