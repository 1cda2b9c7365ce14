#pragma once
// The command "scan": picks a segment rescan, the full scan, the sequence
// "all" or one scanner, runs every scanner on a thread of its own under its
// deadline (the post-scan check inside that deadline), reports progress and
// writes the size cache back. A scanner that overruns or fails is abandoned:
// it contributes nothing, one WARN line is logged, and the scan goes on.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/commands/args.hpp"
#include "shell/commands/scan_events.hpp"

namespace quorsel::shell::commands {

// What a search gives: its items and, for a finder that lists only its
// largest findings, what it found beyond them.
struct Findings {
  Findings(std::vector<domain::ScanItem> found = {}, core::engine::Unlisted beyond = {})
      : items(std::move(found)), unlisted(beyond) {}
  std::vector<domain::ScanItem> items;
  core::engine::Unlisted unlisted;
};

// One scanner the scope may name: its id, how long it may take (its items'
// post-scan check included) and the search. The search may be abandoned
// while it runs, so it owns what it uses.
struct ScannerRow {
  std::string id;
  std::chrono::milliseconds deadline;
  std::function<Findings()> scan;
  // Which of its items are files the user keeps rather than caches (large
  // files, installers, duplicate copies, each with every name it has): each
  // such file is recorded as this scan listed it (core/engine/listed), and a
  // clean removes it only while it is still that file. None: caches and
  // data, which change by nature.
  std::function<bool(const domain::ScanItem&)> keeps_files;
};

// The deadline of an id that names no scanner (its thread answers nothing at once).
inline constexpr std::chrono::seconds kUnknownScannerDeadline{120};

// What a scan runs: the scanners by id and the segmented application-cache
// scan (given a segment filter, or none for all segments).
struct ScanSetup {
  std::vector<ScannerRow> scanners;
  std::function<ScanOutcome(const std::optional<std::vector<std::string>>& filter)> app_cache;
};

// The real scanners: "dev_cache" 150 s, "app_data" 90 s, "large" (files of
// 100 MiB and more, at most 200) 180 s, "dup" (files of 200 KiB and more, at
// most 2000 groups) 420 s, "apps" 120 s; the application caches in segments.
// "large" and "dup" tell what they found beyond the items they list. The
// files "large" and "dup" list, and the installers "dev_cache" lists, are
// files the user keeps.
const ScanSetup& real_scan_setup();

// One scanner under its deadline, or the segmented scan for "app_cache". An
// overrun or a failure gives one WARN line and an empty, partial outcome
// (nothing unlisted: what it found is not known).
ScanOutcome run_scanner(std::string_view id, const ScanSetup& setup = real_scan_setup());

// The scope "all": developer caches, application caches, application data,
// each announced with its percentage, then "完成" 100.
ScanOutcome run_all_scanners(const AppHandle& app, const ScanSetup& setup = real_scan_setup());

// The whole command after its arguments were read: a rescan of the
// application-cache segments `only_segments` when that list is not empty,
// otherwise a scan of `scope`. Answers the items.
std::vector<domain::ScanItem> run_scan(const AppHandle& app, const std::string& scope,
                                       const std::optional<std::vector<std::string>>& only_segments,
                                       const ScanSetup& setup = real_scan_setup());

// "scan": run_scan with the real setup, the items as the page reads them.
Json scan(const std::string& scope, const std::optional<std::vector<std::string>>& only_segments, const AppHandle& app);

}  // namespace quorsel::shell::commands
