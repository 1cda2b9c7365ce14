#include "core/apps/uninstall_app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/apps/official_uninstaller.hpp"
#include "core/apps/uninstall.hpp"
#include "core/base/i18n.hpp"
#include "core/base/fault_points.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/unique_fd.hpp"
#include "core/base/process.hpp"
#include "core/deletion/delete_run.hpp"
#include "core/deletion/nofollow.hpp"
#include "core/deletion/privileged/admin_bundle.hpp"
#include "core/deletion/staged_remove.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/engine/sizecache.hpp"
#include "core/platform/system_places.hpp"
#include "core/safety/app_protection.hpp"
#include "core/safety/fold.hpp"
#include "core/safety/provenance.hpp"
#include "core/safety/safety.hpp"
#include "types/text.hpp"

namespace quorsel::core::apps::uninstall_app {

namespace {

namespace apps = uninstall;
namespace ou = official_uninstaller;

constexpr auto kQuitRequestLimit = std::chrono::seconds(10);
constexpr auto kQuitWait = std::chrono::milliseconds(2500);
constexpr auto kQuitPoll = std::chrono::milliseconds(250);

// The refusal of a found entry that its last check kept.
constexpr std::string_view kKeptOnRecheck = "refused_kept_on_recheck";

// Failed paths in these Library folders need Full Disk Access.
constexpr std::array<std::string_view, 6> kProtectedLibraryMarkers = {
    "/library/containers/",  "/library/group containers/",   "/library/httpstorages/",
    "/library/cookies/",     "/library/webkit/",             "/library/application scripts/"};

UninstallAppReport blocked(std::string message) {
  UninstallAppReport r = delegated(std::move(message));
  r.status = "blocked";
  return r;
}

// The size a path adds to the estimate: a folder's cached tree size (0 when
// never measured), else the entry's own length.
uint64_t size_of(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return engine::sizecache::dir_size_peek_cached(p).value_or(0);
  return static_cast<uint64_t>(st.st_size);
}

deletion::DeleteItem make_item(std::vector<std::string> paths, std::string category) {
  deletion::DeleteItem item;
  item.path = paths.front();
  item.category = std::move(category);
  for (const auto& p : paths) item.size += size_of(p);
  item.members = std::move(paths);
  item.use_trash = false;
  return item;
}

// Asks a running application to quit, then waits up to 2.5 seconds for it.
// The identifier reaches the script only as its argument.
void ask_to_quit(const std::string& bundle, const std::string& bundle_id) {
  base::process::Options options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kQuitRequestLimit);
  (void)base::process::run({"/usr/bin/osascript", "-e", "on run argv", "-e", "tell application id (item 1 of argv) to quit",
                      "-e", "end run", bundle_id},
                     options);
  const auto deadline = std::chrono::steady_clock::now() + kQuitWait;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      base::logger::warnf("[uninstall] 应用仍在运行，删除前需要用户先退出: {}", bundle);
      return;
    }
    if (!safety::app_bundle_running(bundle)) {
      base::logger::infof("[uninstall] 已先退出应用: {}", bundle);
      return;
    }
    std::this_thread::sleep_for(kQuitPoll);
  }
}

void read_run(deletion::DeleteReceiver& rx, UninstallAppReport& report, std::vector<std::string>& failed) {
  while (auto m = rx.recv()) {
    if (const auto* item = std::get_if<deletion::msg::Item>(&*m)) {
      if (item->ok) {
        ++report.deleted;
      } else {
        ++report.intercepted;
        failed.push_back(item->path);
      }
    } else if (std::holds_alternative<deletion::msg::Skipped>(*m)) {
      ++report.skipped;
    } else if (const auto* rec = std::get_if<deletion::msg::Recorded>(&*m)) {
      report.backup_id = rec->id;
      report.restorable = rec->restorable;
      report.total = rec->total;
    } else if (std::holds_alternative<deletion::msg::Finished>(*m)) {
      return;
    }
  }
}

// What the administrator retry of the chosen bundle came to.
struct BundleOutcome {
  bool left = false;  // the bundle is still there
  deletion::privileged::BundleRemoval::Prompt prompt = deletion::privileged::BundleRemoval::Prompt::None;
};

// Turns failed paths into advice; bundles get one administrator retry.
BundleOutcome advise(UninstallAppReport& report, const std::vector<std::string>& failed, const std::string& bundle) {
  BundleOutcome outcome;
  for (const auto& p : failed) {
    const bool chosen = p == bundle;
    outcome.left = outcome.left || chosen;
    const std::string lower = safety::fold::full_lower(text::lossy_utf8(p));
    bool protected_data = false;
    for (const auto marker : kProtectedLibraryMarkers) protected_data = protected_data || lower.find(marker) != std::string::npos;
    if (protected_data) {
      report.needs_full_disk_access = true;
      continue;
    }
    if (!lower.ends_with(".app") || lower.find("/applications/") == std::string::npos) continue;
    if (safety::app_bundle_running(p)) {
      report.needs_running = true;
      continue;
    }
    const auto removal = deletion::privileged::sudo_remove_app(p);
    if (chosen) outcome.prompt = removal.prompt;
    if (removal.removed) {
      ++report.deleted;
      if (report.intercepted > 0) --report.intercepted;
      if (chosen) outcome.left = false;
    } else {
      report.needs_app_management = true;
    }
  }
  return outcome;
}

// The advice for a bundle that administrator rights did not remove: it
// names only the prompt the user was actually shown.
std::string_view admin_hint(deletion::privileged::BundleRemoval::Prompt prompt) {
  using Prompt = deletion::privileged::BundleRemoval::Prompt;
  switch (prompt) {
    case Prompt::TouchId: return "uninstall_hint_app_management";
    case Prompt::Password: return "uninstall_hint_admin_password";
    case Prompt::None: break;
  }
  return "uninstall_hint_admin_none";
}

// Another installed bundle with this identifier (not the chosen bundle
// under another path), if any.
std::optional<std::string> other_copy(const std::string& bundle, const std::string& bundle_id,
                                      const std::vector<apps::AppIdentity>& installed) {
  struct stat own {};
  if (::stat(bundle.c_str(), &own) != 0) return std::nullopt;
  for (const auto& app : installed) {
    if (app.bundle_id != bundle_id) continue;
    struct stat st {};
    if (::stat(app.path.c_str(), &st) != 0 || (st.st_dev == own.st_dev && st.st_ino == own.st_ino)) continue;
    return app.path;
  }
  return std::nullopt;
}

// The hints naming the folders found by a key that stayed whole: those
// another installed application claims, each with the claimed entry (the
// folder's own name when the folder itself is claimed) and that
// application; then those whose every entry could not be checked, each with
// where the check stopped; then those kept as the vendor's, each with the
// vendor's application still installed.
std::string kept_hint(bool en, const std::vector<apps::KeptFolder>& kept) {
  using Kind = apps::FolderClaim::Kind;
  std::string shared, unchecked, vendor;
  const auto append = [&](std::string& list, std::string item) {
    if (!list.empty()) list += en ? "; " : "；";
    list += item;
  };
  for (const auto& k : kept) {
    const std::string path = text::lossy_utf8(k.path);
    const std::string entry = text::lossy_utf8(
        k.claim.entry.empty() ? base::path::text(base::path::file_name(k.path).value_or("")) : k.claim.entry);
    switch (k.claim.kind) {
      case Kind::Claimed:
        append(shared, base::i18n::tf_lang(en, "uninstall_kept_folder", {path, text::lossy_utf8(k.claim.app), entry}));
        break;
      case Kind::TooLarge:
        append(unchecked, base::i18n::tf_lang(en, "uninstall_kept_too_large", {path, std::to_string(k.claim.checked)}));
        break;
      case Kind::Unreadable:
        append(unchecked, base::i18n::tf_lang(en, "uninstall_kept_unreadable", {path, entry}));
        break;
      case Kind::Changed:
        append(unchecked, base::i18n::tf_lang(en, "uninstall_kept_changed", {path}));
        break;
      case Kind::Vendor:
        append(vendor, base::i18n::tf_lang(en, "uninstall_kept_vendor", {path, text::lossy_utf8(k.claim.app)}));
        break;
    }
  }
  std::string out;
  if (!shared.empty()) out += base::i18n::tf_lang(en, "uninstall_hint_kept_shared", {shared});
  if (!unchecked.empty()) out += base::i18n::tf_lang(en, "uninstall_hint_kept_unchecked", {unchecked});
  if (!vendor.empty()) out += base::i18n::tf_lang(en, "uninstall_hint_kept_vendor", {vendor});
  return out;
}

// Gives the owner read, write and search permission on each of `locked`
// below the entry `stage` of `dirfd`, each reached without following a link
// and changed only while it is still the folder the walk saw; parents come
// first, so each is reachable once those above it were changed.
void give_owner_access(int dirfd, const std::string& stage, const std::vector<apps::LockedFolder>& locked) {
  for (const auto& folder : locked) {
    const std::string rel = folder.rel.empty() ? stage : stage + "/" + folder.rel;
    const auto parent = base::path::parent(rel);
    const auto name = base::path::file_name(rel);
    if (!name) continue;
    int err = 0;
    const base::UniqueFd above =
        parent && !parent->empty() ? deletion::open_dir_nofollow_at(dirfd, *parent, err) : base::UniqueFd(::dup(dirfd));
    if (!above) continue;
    const base::UniqueFd fd(::openat(above.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) continue;
    if (deletion::Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} != folder.id) continue;
    (void)::fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU);
  }
}

// The found entries of one uninstall, each checked again where it is
// removed: once it lies under its stage name (so that no one reaches it by
// its path), right before it is deleted, it must still be the entry the
// search checked, and, against the installed applications read again (and
// those read at the start), nothing in it may be another application's or
// unreadable. Otherwise it goes back whole and is told as kept. The access
// fix of its removal reaches only the folders this last check saw.
class Recheck {
 public:
  Recheck(std::string bundle_id, std::vector<apps::AppIdentity> installed)
      : bundle_id_(std::move(bundle_id)), installed_(std::move(installed)) {}

  // Checks every removal for good of `path` while this lives.
  void watch(const std::string& path, std::optional<deletion::Identity> checked) {
    Entry& e = entries_.emplace_back();
    e.path = path;
    e.name = base::path::file_name(path).value_or("");
    e.checked = checked;
    deletion::StagedCheck check;
    check.judge = [this, &e](int dirfd, const std::string& stage) { return judge(e, dirfd, stage); };
    check.give_access = [this, &e](int dirfd, const std::string& stage) {
      std::vector<apps::LockedFolder> locked;
      {
        std::lock_guard lock(mu_);
        locked = e.locked;
      }
      give_owner_access(dirfd, stage, locked);
    };
    handles_.push_back(deletion::check_when_staged(path, std::move(check)));
  }

  // Why the last check of `path` kept it; none when it let it go or never ran.
  std::optional<apps::FolderClaim> kept(const std::string& path) {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (e.path == path) return e.kept;
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    std::string path;
    std::string name;  // the entry's own name, as judged
    std::optional<deletion::Identity> checked;
    std::optional<apps::FolderClaim> kept;
    std::vector<apps::LockedFolder> locked;
  };

  std::optional<std::string_view> judge(Entry& e, int dirfd, const std::string& stage) {
    std::optional<apps::FolderClaim> claim;
    std::vector<apps::LockedFolder> locked;
    int err = 0;
    const auto now = deletion::identity_at(dirfd, stage, err);
    if (!e.checked || !now || *now != *e.checked) {
      claim = apps::FolderClaim{};
      claim->kind = apps::FolderClaim::Kind::Changed;
    } else {
      const apps::FolderClaims claims(installed_now(), bundle_id_);
      claim = claims.claim_on_at(dirfd, stage, e.name, &locked);
    }
    base::fault_points::reach("uninstall.rechecked");
    std::lock_guard lock(mu_);
    e.kept = claim;
    e.locked = std::move(locked);
    if (!claim) return std::nullopt;
    base::logger::warnf("[uninstall] 删除前复核未通过，保留: {}", base::path::text(e.path));
    return kKeptOnRecheck;
  }

  // The applications installed now, and those installed at the start that
  // are no longer found (a volume unmounted meanwhile): each bundle once.
  std::vector<apps::AppIdentity> installed_now() const {
    std::vector<apps::AppIdentity> all = installed_;
    std::set<std::string> known;
    for (const auto& app : all) known.insert(app.path);
    for (auto& app : apps::installed_app_identities()) {
      if (known.insert(app.path).second) all.push_back(std::move(app));
    }
    return all;
  }

  std::string bundle_id_;
  std::vector<apps::AppIdentity> installed_;
  std::mutex mu_;
  std::deque<Entry> entries_;  // stable addresses for the checks
  std::vector<deletion::StagedCheckHandle> handles_;
};

}  // namespace

UninstallAppReport delegated(std::string message) {
  UninstallAppReport r;
  r.status = "delegated";
  r.message = std::move(message);
  return r;
}

std::optional<std::string> admitted_bundle(std::string_view path_in) {
  const std::string p(path_in);
  const auto is_app = [](std::string_view q) {
    const auto ext = base::path::extension(q);
    return ext && *ext == "app";
  };
  if (!is_app(p)) return std::nullopt;
  for (const auto c : base::path::components(p)) {
    if (c == "..") return std::nullopt;
  }
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const std::string canonical = base::path::canonical(p).value_or(p);
  // A link named "*.app" must lead to a bundle, not into one.
  if (!is_app(canonical)) return std::nullopt;
  const auto home = engine::fs_guard::scanner_home();
  const std::string user_apps = home ? base::path::join(*home, "Applications") : std::string("Applications");
  for (const std::string& root : {platform::system_places().applications, user_apps}) {
    const std::string real_root = base::path::canonical(root).value_or(root);
    if (!base::path::starts_with(canonical, real_root)) continue;
    // A bundle inside another bundle (a helper) is part of that application.
    const auto below = base::path::components(canonical);
    const size_t first = base::path::components(real_root).size();
    for (size_t k = first; k + 1 < below.size(); ++k) {
      if (apps::names_bundle(below[k])) return std::nullopt;
    }
    return canonical;
  }
  return std::nullopt;
}

bool is_uninstallable_app_path(std::string_view path) { return admitted_bundle(path).has_value(); }

UninstallAppReport uninstall_app(std::string_view app_path, bool en, bool prefer_official) {
  const auto admitted = admitted_bundle(app_path);
  if (!admitted) {
    base::logger::warnf("[uninstall] 拒绝非白名单路径: {}", text::lossy_utf8(app_path));
    return blocked(std::string(base::i18n::t_lang(en, "uninstall_invalid_path")));
  }
  const std::string& bundle = *admitted;
  const auto bundle_id = apps::get_bundle_id(bundle);
  if (!bundle_id) return blocked(std::string(base::i18n::t_lang(en, "uninstall_no_bundle")));
  const std::string name = apps::app_name_or_fallback(bundle, apps::get_app_display_name(bundle));

  const auto level = safety::app_protection::check_bundle_protection(*bundle_id);
  if (level == safety::app_protection::kSecurityProduct) {
    const auto vendor = safety::app_protection::get_security_vendor(*bundle_id);
    return blocked(base::i18n::tf_lang(en, "uninstall_blocked_official", {vendor ? *vendor : std::string_view("官方")}));
  }
  // The inventory marks the system's own applications critical by name, too.
  if (level == safety::app_protection::kSystemApp || apps::is_system_app_name(name)) {
    return blocked(std::string(base::i18n::t_lang(en, "uninstall_blocked_critical")));
  }

  if (prefer_official) {
    if (const auto u = ou::find_official_uninstaller(bundle, name)) {
      if (const auto err = ou::launch(*u); !err) {
        base::logger::infof("[uninstall] 交由官方卸载器处理: {} -> {}", bundle, u->path);
        return delegated(base::i18n::tf_lang(en, "uninstall_delegated", {u->path}));
      } else {
        base::logger::warnf("[uninstall] 官方卸载器启动失败，回落到删除: {} ({})", bundle, *err);
      }
    }
  }

  if (safety::app_bundle_running(bundle)) ask_to_quit(bundle, *bundle_id);

  // While another copy stays installed, the data is that copy's too: only
  // the chosen bundle goes.
  const auto installed = apps::installed_app_identities();
  const auto copy = other_copy(bundle, *bundle_id, installed);
  std::vector<std::string> data, caches;
  std::vector<apps::KeptFolder> kept;  // found by a key, but another installed application's too
  // Each found entry is checked again where it is removed, after the bundle.
  Recheck recheck(*bundle_id, installed);
  if (!copy) {
    auto found = apps::search_associated_files(*bundle_id, name, installed);
    for (auto& p : found.paths) {
      const auto checked = found.checked.find(p);
      recheck.watch(p, checked == found.checked.end() ? std::nullopt : std::optional(checked->second));
      (apps::is_cache_like_path(p) ? caches : data).push_back(std::move(p));
    }
    kept = std::move(found.kept);
  }
  std::vector<deletion::DeleteItem> items;
  items.push_back(make_item({bundle}, fmt::format("{} (卸载)", name)));
  if (!data.empty()) items.push_back(make_item(std::move(data), fmt::format("{} 数据", name)));
  if (!caches.empty()) items.push_back(make_item(std::move(caches), fmt::format("{} 缓存", name)));

  UninstallAppReport report;
  report.status = "done";
  for (const auto& item : items) {
    report.freed_bytes += item.size;
    // The uninstall vouches for exactly these paths; the gate's other rules
    // (critical places, the system launchd folders) still decide.
    safety::provenance::register_root(item.path);
    for (const auto& m : item.members) safety::provenance::register_root(m);
  }

  std::optional<deletion::DeleteReceiver> slot;
  deletion::start_delete(items, en, slot, /*handover=*/nullptr, std::make_shared<std::atomic<bool>>(false));
  std::vector<std::string> failed;
  if (slot) read_run(*slot, report, failed);
  slot.reset();
  // What its last check kept is told as kept, not as failed.
  std::erase_if(failed, [&](const std::string& p) {
    auto claim = recheck.kept(p);
    if (!claim) return false;
    kept.push_back({p, std::move(*claim)});
    if (report.intercepted > 0) --report.intercepted;
    return true;
  });

  const BundleOutcome outcome = advise(report, failed, bundle);
  engine::sizecache::invalidate_all();

  if (outcome.left) {
    report.message = base::i18n::tf_lang(en, "uninstall_not_removed",
                                         {name, std::to_string(report.intercepted), std::to_string(report.deleted)});
  } else if (report.intercepted == 0) {
    report.message = base::i18n::tf_lang(en, "uninstall_done", {name, std::to_string(report.deleted)});
  } else {
    report.message = base::i18n::tf_lang(en, "uninstall_partial", {name, std::to_string(report.intercepted)});
  }
  if (report.needs_app_management) report.message += base::i18n::t_lang(en, admin_hint(outcome.prompt));
  if (report.needs_running) report.message += base::i18n::t_lang(en, "uninstall_hint_running");
  if (report.needs_full_disk_access) report.message += base::i18n::t_lang(en, "uninstall_hint_fda");
  if (copy) report.message += base::i18n::tf_lang(en, "uninstall_hint_other_copy", {text::lossy_utf8(*copy)});
  if (!kept.empty()) report.message += kept_hint(en, kept);

  base::logger::infof("[uninstall] {} 一键卸载完成: {} 项, {} 项被拦截, 涉及 {} 字节 (fda={}, am={})", name, report.deleted,
                report.intercepted, report.freed_bytes, report.needs_full_disk_access, report.needs_app_management);
  return report;
}

bool hand_to_official_uninstaller(const std::string& path, const std::string& category) {
  namespace ou = official_uninstaller;
  const auto bundle = admitted_bundle(path);
  if (!bundle) return false;
  const auto u = ou::find_official_uninstaller(*bundle, ou::app_display_name(*bundle));
  if (!u) return false;
  if (!safety::gate_decision(path, category).is_pass()) return false;  // the item's own route reports it
  base::logger::infof("交由官方卸载器处理: {} -> {}", text::lossy_utf8(path), u->path);
  if (const auto err = ou::launch(*u)) {
    base::logger::warnf("官方卸载器启动失败，回落到删除目录: {} ({})", text::lossy_utf8(path), *err);
    return false;
  }
  return true;
}

}  // namespace quorsel::core::apps::uninstall_app
