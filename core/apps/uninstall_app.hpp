#pragma once
// One-click uninstall of an installed application: its bundle, its data and
// its caches, removed for good through one deletion run. In order: the path
// is admitted (an application bundle inside an applications folder; from
// then on its canonical path is used), its identifier and name are read,
// protected applications are refused, the application's own uninstaller
// takes over when preferred and found, a running application is asked to
// quit, its files are collected and removed (every removal passes the safety
// gate; the bundle first, then each found path, checked again where it is
// removed: once set aside under its stage name, against the installed
// applications read again), bundles that failed are retried with
// administrator rights, the size cache is dropped and the outcome is
// reported with advice. Nothing is measured: sizes come from the size cache
// or the entry's own metadata.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorsel::core::apps::uninstall_app {

struct UninstallAppReport {
  std::string status;  // "blocked", "delegated" or "done"
  std::string message;
  uint64_t deleted = 0;
  uint64_t intercepted = 0;
  uint64_t skipped = 0;
  uint64_t restorable = 0;
  uint64_t total = 0;
  std::optional<std::string> backup_id;
  uint64_t freed_bytes = 0;
  bool needs_full_disk_access = false;
  bool needs_app_management = false;
  bool needs_running = false;
};

template <class Json>
void to_json(Json& j, const UninstallAppReport& r) {
  j = Json::object();
  j["status"] = r.status;
  j["message"] = r.message;
  j["deleted"] = r.deleted;
  j["intercepted"] = r.intercepted;
  j["skipped"] = r.skipped;
  j["restorable"] = r.restorable;
  j["total"] = r.total;
  if (r.backup_id) {
    j["backup_id"] = *r.backup_id;
  } else {
    j["backup_id"] = nullptr;
  }
  j["freed_bytes"] = r.freed_bytes;
  j["needs_full_disk_access"] = r.needs_full_disk_access;
  j["needs_app_management"] = r.needs_app_management;
  j["needs_running"] = r.needs_running;
}

// The "delegated" report: the message, everything else zero, null or false.
UninstallAppReport delegated(std::string message);

// The canonical bundle path one-click uninstall may act on, or none: the
// path's extension is exactly "app", no component is "..", it is a folder
// (links followed), and its canonical form, itself named "*.app", lies in
// the applications folder or the home's "Applications" (each canonical).
std::optional<std::string> admitted_bundle(std::string_view path);
bool is_uninstallable_app_path(std::string_view path);

// Starts the own uninstaller of the bundle at `path`, for a deletion run that
// allows a hand-over: true when one was started. Only a bundle in an
// applications folder that the gate lets through is handed over (a program
// found in a download is never started), and only to an uninstaller inside it
// or named after it.
bool hand_to_official_uninstaller(const std::string& path, const std::string& category);

// Uninstalls the application at `app_path`; never fails, every problem is a
// report. Blocks until the run and any administrator retry are over.
UninstallAppReport uninstall_app(std::string_view app_path, bool lang_en, bool prefer_official);

}  // namespace quorsel::core::apps::uninstall_app
