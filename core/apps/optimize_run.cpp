/*
 * Carries out one system maintenance task chosen by its id and answers with a localized message
 * and a success flag. Simple tasks run one or two system tools under a time limit and turn the
 * exit status into a message key. Tasks that change files in the home do that work here, mostly
 * through folder descriptors opened without following links below the home. Every outcome is built
 * by say, which derives the success flag from the ending of the key, so the choice of key also
 * decides whether the task counts as done.
 */
#include "core/apps/optimize_run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/atomic_write.hpp"
#include "core/base/file_io.hpp"
#include "core/base/home.hpp"
#include "core/base/i18n.hpp"
#include "core/base/path.hpp"
#include "core/base/process.hpp"
#include "core/base/unique_fd.hpp"
#include "core/deletion/nofollow.hpp"
#include "core/deletion/tree_remove.hpp"
#include "core/platform/platform.hpp"

namespace quorsel::core::apps::optimize {

namespace {

// The size limit for reading the preferences file into memory before it is backed up.
constexpr size_t kMaxPreferencesBytes = 64 * 1024 * 1024;

// The text of `key` in the page's language; the task went well when the key
// tells success, or that there was nothing to do.
OptimizeOutcome say(bool en, std::string_view key, const std::vector<std::string>& args = {}) {
  // "opt_gatekeeper_empty" therefore counts as success, while "opt_icon_cache_partial" and
  // "opt_unknown" do not. A new key needs one of these endings if it is to report success.
  const bool ok = key.ends_with("_success") || key.ends_with("_opened") || key.ends_with("_empty");
  return {args.empty() ? std::string(base::i18n::t_lang(en, key)) : base::i18n::tf_lang(en, key, args), ok};
}

// The limit is looked up by the first argument, so the vector must not be empty. The tool's output
// is not used, only whether it succeeded.
bool run_ok(const std::vector<std::string>& argv) {
  base::process::Options options;
  options.timeout = optimize_tool_limit(argv.front());
  return base::process::run(argv, options).success();
}

// The folder `rel` below the home: the home itself is opened as it is, every
// component below it without following a link. Invalid with `error` set
// (ENOENT for a missing component) when it cannot be reached.
base::UniqueFd open_below_home(const std::string& home, std::string_view rel, int& error) {
  // O_PATH gives a handle that serves as a starting point for the calls relative to it, without
  // needing read permission on the home.
  base::UniqueFd base(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) {
    error = errno;
    return base::UniqueFd();
  }
  return deletion::open_dir_nofollow_at(base.get(), rel, error);
}

// Removes the saved state folders that are older than the limit. The message carries the number
// removed, and a missing home or folder is a success with 0. `now` comes from the caller, so that
// one moment is used for every entry.
OptimizeOutcome saved_state_cleanup(const std::optional<std::string>& home, bool en,
                                std::chrono::system_clock::time_point now) {
  uint32_t count = 0;
  int error = 0;
  base::UniqueFd folder = home ? open_below_home(*home, "Library/Saved Application State", error) : base::UniqueFd();
  // An O_PATH descriptor cannot be listed, so the same folder is opened again for reading through
  // ".", without resolving its path a second time.
  base::UniqueFd listing(folder ? ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
  DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
  if (dir != nullptr) {
    // The directory stream now owns the descriptor; without the release it would be closed twice.
    listing.release();
    // The names are collected first because removing entries while readdir is still running may
    // change what it returns.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    for (const auto& name : names) {
      struct stat st {};
      // With flags 0 a link is followed, so the type and the time are those of its target.
      if (::fstatat(::dirfd(dir), name.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
      const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<
          std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (mtime > now) continue;  // a time in the future
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count();
      // The age is cut to whole seconds, so an entry half a second past the limit still equals it
      // and stays; it goes once a full second more has passed.
      if (whole <= kSavedStateMaxAgeSeconds) continue;
      // Only a removal without any error is counted. A failed one lowers the number shown but does
      // not turn the outcome into a failure.
      if (!deletion::remove_tree_at(::dirfd(dir), name, false).any()) ++count;
    }
    ::closedir(dir);
  }
  return say(en, "opt_saved_state_success", {std::to_string(count)});
}

// Two results are combined: whether the store is gone, and whether Finder restarted. A store that
// remains is a failure whatever Finder did; a cleared store without a restart is reported as
// partial.
OptimizeOutcome icon_cache_rebuild(const std::optional<std::string>& home, bool en) {
  if (!home) return say(en, "opt_icon_cache_fail");
  bool cleared = false;
  int error = 0;
  base::UniqueFd caches = open_below_home(*home, "Library/Caches", error);
  if (!caches) {
    // A missing Caches folder means there is no store to remove, which is as good as cleared. Any
    // other error leaves the state unknown and counts as not cleared.
    cleared = error == ENOENT;
  } else {
    const std::string name = "com.apple.iconservices.store";
    struct stat st {};
    if (::fstatat(caches.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      cleared = errno == ENOENT;
    } else {
      cleared = !deletion::remove_tree_at(caches.get(), name, false).any();
    }
  }
  // Finder is restarted even when the store could not be removed.
  const bool restarted = run_ok({"killall", "Finder"});
  if (!cleared) return say(en, "opt_icon_cache_fail");
  return say(en, restarted ? "opt_icon_cache_success" : "opt_icon_cache_partial");
}

OptimizeOutcome gatekeeper_cleanup(const std::optional<std::string>& home, bool en) {
  if (!home) return say(en, "opt_gatekeeper_fail");
  const std::string db = base::path::join(*home, "Library/Preferences/com.apple.LaunchServices.QuarantineEventsV2");
  struct stat st {};
  if (::stat(db.c_str(), &st) != 0) return say(en, "opt_gatekeeper_empty");
  // The statements travel as one argument with no shell between. Deleting rows alone leaves the
  // file at its size; VACUUM rebuilds it without the freed pages. sqlite3 has the longer limit of
  // ten minutes.
  const bool ok = run_ok({"sqlite3", db, "DELETE FROM LSQuarantineEvent; VACUUM;"});
  return say(en, ok ? "opt_gatekeeper_success" : "opt_gatekeeper_fail");
}

// Removes the file of the user's own application associations after writing a copy beside it, with
// ".quorsel.bak" added to the name. A missing folder or file means nothing to do. Any failure up
// to the removal ends the task before cfprefsd is touched.
OptimizeOutcome legacy_overrides_clean(const std::optional<std::string>& home, bool en) {
  const auto fail = [en] { return say(en, "opt_legacy_overrides_fail"); };
  if (!home) return fail();
  int error = 0;
  base::UniqueFd prefs = open_below_home(*home, "Library/Preferences", error);
  if (!prefs) return error == ENOENT ? say(en, "opt_legacy_overrides_empty") : fail();
  const std::string name = "com.apple.LaunchServices.plist";
  struct stat st {};
  if (::fstatat(prefs.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? say(en, "opt_legacy_overrides_empty") : fail();
  }
  // The user's associations go only once a copy of them is safely written.
  const std::string file = base::path::join(*home, "Library/Preferences/" + name);
  const auto bytes = base::file_io::read_regular_file(file, kMaxPreferencesBytes, /*follow_links=*/false);
  if (!bytes || !base::atomic_write::atomic_write(file + ".quorsel.bak", *bytes).ok()) return fail();
  if (::unlinkat(prefs.get(), name.c_str(), 0) != 0) return fail();
  // cfprefsd keeps preferences in memory, so it is stopped only after the file is gone. Its result
  // is ignored: the file is already removed, and the process may simply not be running.
  run_ok({"killall", "cfprefsd"});
  return say(en, "opt_legacy_overrides_success");
}

// "chmod -R u+rwX" on the home's Library, done here on the walk of removal
// for good: no link followed, no other mount entered or changed.
OptimizeOutcome user_permissions_repair(const std::optional<std::string>& home, bool en) {
  bool ok = false;
  const base::UniqueFd base(home ? ::open(home->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
  struct stat st {};
  // The link itself is examined, so a Library that is a symbolic link is not a folder here and the
  // task fails without changing anything.
  if (base && ::fstatat(base.get(), "Library", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    const deletion::RemoveErrors errs = deletion::repair_owner_access_at(base.get(), "Library");
    ok = !(errs.not_permitted || errs.denied || errs.read_only || errs.other);  // a mount left alone is no failure
  }
  return say(en, ok ? "opt_permissions_repair_success" : "opt_permissions_repair_fail");
}

// Returns the first known location whose resolved path exists. The candidate itself is returned,
// not what it resolved to. When none exists the first is returned anyway, so that running it fails
// and the task reports that failure.
std::string lsregister_path() {
  for (const auto candidate : kLsregisterPaths) {
    const auto resolved = base::process::resolve(candidate);
    struct stat st {};
    if (resolved && ::stat(resolved->c_str(), &st) == 0) return std::string(candidate);
  }
  return std::string(kLsregisterPaths[0]);
}

// The outcome of `success_key` when `ok`, else of `fail_key`.
OptimizeOutcome pick(bool en, bool ok, std::string_view success_key, std::string_view fail_key) {
  return say(en, ok ? success_key : fail_key);
}

}  // namespace

// The name must match exactly as it is passed to run_ok; a program given by its full path, such as
// the one from lsregister_path, gets the 60 seconds.
std::chrono::milliseconds optimize_tool_limit(std::string_view program) {
  for (const std::string_view slow : {"diskutil", "mdutil", "purge", "sqlite3"}) {
    if (program == slow) return std::chrono::minutes(10);
  }
  return std::chrono::seconds(60);
}

// Maps an id to its task. The home is looked up once at the start and may be absent; only the
// tasks that work on files in it receive it and decide what its absence means.
OptimizeOutcome execute_macos_optimize_task(std::string_view id, bool en, const OptimizeSeams& seams) {
  const auto home = base::home::user_home();
  if (id == "dns_cache_flush") {
    const bool flushed = run_ok({"dscacheutil", "-flushcache"});
    // Both results are stored before they are combined, so the responder is signalled even when
    // the flush failed. Success needs both.
    const bool signalled = run_ok({"killall", "-HUP", "mDNSResponder"});
    return pick(en, flushed && signalled, "opt_dns_success", "opt_dns_fail");
  }
  if (id == "quicklook_rebuild") {
    return pick(en, run_ok({"qlmanage", "-r", "cache"}), "opt_quicklook_success", "opt_quicklook_fail");
  }
  if (id == "launchservices_rebuild") {
    return pick(en, run_ok({lsregister_path(), "-gc"}), "opt_launchservices_success", "opt_launchservices_fail");
  }
  if (id == "saved_state_cleanup") {
    // A caller may supply its own clock through the seams; an unset one falls back to the system
    // clock.
    return saved_state_cleanup(home, en, seams.now ? seams.now() : std::chrono::system_clock::now());
  }
  if (id == "gatekeeper_cleanup") return gatekeeper_cleanup(home, en);
  if (id == "memory_pressure_release") return pick(en, run_ok({"purge"}), "opt_memory_success", "opt_memory_fail");
  if (id == "spotlight_reindex") {
    return pick(en, run_ok({"mdutil", "-E", "/"}), "opt_spotlight_success", "opt_spotlight_fail");
  }
  if (id == "login_items_audit") {
    // Success means only that the settings page was opened, hence the ending "_opened"; nothing is
    // audited here.
    return pick(en, run_ok({"open", "x-apple.systempreferences:com.apple.LoginItems-Settings.extension"}),
                "opt_login_items_opened", "opt_login_items_fail");
  }
  if (id == "icon_cache_rebuild") return icon_cache_rebuild(home, en);
  if (id == "finder_service_restart") {
    return pick(en, run_ok({"killall", "Finder"}), "opt_finder_restart_success", "opt_finder_restart_fail");
  }
  if (id == "audio_service_restart") {
    return pick(en, run_ok({"killall", "coreaudiod"}), "opt_audio_restart_success", "opt_audio_restart_fail");
  }
  if (id == "legacy_overrides_clean") return legacy_overrides_clean(home, en);
  if (id == "user_permissions_repair") return user_permissions_repair(home, en);
  if (id == "startup_disk_verify") {
    return pick(en, run_ok({"diskutil", "verifyVolume", "/"}), "opt_startup_disk_success", "opt_startup_disk_fail");
  }
  // An unknown id runs no tool and names itself in the message. The key has none of the success
  // endings, so the outcome is a failure.
  return say(en, "opt_unknown", {std::string(id)});
}

}  // namespace quorsel::core::apps::optimize
