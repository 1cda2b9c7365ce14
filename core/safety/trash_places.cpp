// The Trash's own folders: never removed, wherever they lie, so that no
// choice can take a Trash's records from its entries.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/path.hpp"
#include "core/platform/mounts.hpp"
#include "core/platform/trash.hpp"
#include "core/safety/safety.hpp"

namespace quorsel::core::safety {
namespace {

bool same_ascii_name(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A Trash of a volume's top by its name: ".Trash" (shared, and the home
// Trash of the other layout) or ".Trash-<uid>".
bool trash_name(std::string_view name) {
  if (same_ascii_name(name, ".Trash")) return true;
  return name.size() > 7 && same_ascii_name(name.substr(0, 7), ".Trash-") && all_digits(name.substr(7));
}

// The home Trash's components, as configured and as resolved.
std::vector<std::vector<std::string_view>> home_trash_forms(std::vector<std::string>& store) {
  store.clear();
  const std::string trash = platform::trash::home_trash_dir();
  if (trash.empty()) return {};
  store.push_back(base::path::normalize(trash));
  if (auto resolved = base::path::canonical(trash); resolved && !base::path::same(*resolved, store[0])) {
    store.push_back(std::move(*resolved));
  }
  std::vector<std::vector<std::string_view>> forms;
  for (const auto& s : store) forms.push_back(base::path::components(s));
  return forms;
}

// True when the first `n` components of `comps` name a Trash folder.
bool trash_at(const std::vector<std::string_view>& comps, size_t n,
              const std::vector<std::vector<std::string_view>>& home_forms) {
  const std::string_view name = comps[n - 1];
  if (trash_name(name)) return true;
  if (n >= 2 && same_ascii_name(comps[n - 2], ".Trash") && all_digits(name)) return true;  // .Trash/<uid>
  return std::any_of(home_forms.begin(), home_forms.end(), [&](const auto& form) {
    return form.size() == n && std::equal(form.begin(), form.end(), comps.begin());
  });
}

using platform::trash::FileId;
using platform::trash::TrashFolders;

bool among(const std::vector<FileId>& ids, const FileId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<uint64_t> devices_of(const std::vector<FileId>& ids) {
  std::vector<uint64_t> out;
  for (const auto& id : ids) {
    if (std::find(out.begin(), out.end(), id.dev) == out.end()) out.push_back(id.dev);
  }
  return out;
}

// The identities of "/" and of each folder on the way to `p` (absolute), as
// the path leads (links followed), then of `p` itself; the chain stops at
// the first that cannot be examined. `found`: it did not stop.
std::vector<FileId> path_chain(std::string_view p, bool& found) {
  std::vector<FileId> chain;
  found = false;
  std::string at = "/";
  auto id = platform::trash::file_id(AT_FDCWD, at.c_str(), true);
  if (!id) return chain;
  chain.push_back(*id);
  for (const auto c : base::path::components(p)) {
    at = base::path::join(at, c);
    if (!(id = platform::trash::file_id(AT_FDCWD, at.c_str(), true))) return chain;
    chain.push_back(*id);
  }
  found = true;
  return chain;
}

// The role of `p` by identity.
TrashRole role_of_path(std::string_view p) {
  bool found = false;
  const auto chain = path_chain(p, found);
  if (chain.empty()) return TrashRole::None;
  return trash_role(chain, found, platform::trash::trash_folders(devices_of(chain)));
}

}  // namespace

TrashRole trash_role(const std::vector<FileId>& chain, bool entry_found, const TrashFolders& known) {
  if (chain.empty()) return TrashRole::None;
  size_t above = chain.size();  // the folders above the entry: chain[0, above)
  if (entry_found) {
    const FileId& entry = chain.back();
    if (among(known.trashes, entry) || among(known.records, entry) || among(known.parts, entry)) {
      return TrashRole::Folder;
    }
    if (among(known.holders, entry)) return TrashRole::Holder;
    --above;
  }
  for (size_t k = above; k-- > 0;) {
    if (among(known.records, chain[k])) return TrashRole::Record;
    if (among(known.trashes, chain[k]) || among(known.parts, chain[k])) return TrashRole::None;
  }
  return TrashRole::None;
}

TrashRole trash_role_at(int dirfd, const std::string& name) {
  auto chain = platform::trash::folders_above(dirfd);
  if (chain.empty()) return TrashRole::None;
  const auto entry = platform::trash::file_id(dirfd, name.c_str(), false);
  if (entry) chain.push_back(*entry);
  return trash_role(chain, entry.has_value(), platform::trash::trash_folders(devices_of(chain)));
}

std::optional<SafetyVerdict> check_trash_folders(std::string_view p, std::string_view shown) {
  if (!base::path::is_absolute(p)) return std::nullopt;
  const auto comps = base::path::components(p);
  std::vector<std::string> store;
  const auto home_forms = home_trash_forms(store);
  // The innermost Trash on the path (an entry in one Trash may be a Trash).
  size_t trash = 0;
  for (size_t n = 1; n <= comps.size(); ++n) {
    if (trash_at(comps, n, home_forms)) trash = n;
  }
  const auto folder = [&] {
    return SafetyVerdict::blocked(fmt::format("废纸篓自身的目录（废纸篓及其 info、files、expunged），拒绝删除: {}", shown));
  };
  const auto record = [&] {
    return SafetyVerdict::blocked(fmt::format("废纸篓的删除记录（info 中的记录），拒绝删除: {}", shown));
  };
  if (trash != 0) {
    if (trash == comps.size()) return folder();
    const std::string_view part = comps[trash];
    const bool own_folder =
        same_ascii_name(part, "info") || same_ascii_name(part, "files") || same_ascii_name(part, "expunged");
    if (trash + 1 == comps.size() && own_folder) return folder();
    if (same_ascii_name(part, "info")) return record();
  }
  // By identity: the same folders reached under other names.
  switch (role_of_path(p)) {
    case TrashRole::Folder: return folder();
    case TrashRole::Record: return record();
    case TrashRole::Holder:
    case TrashRole::None: break;
  }
  return std::nullopt;
}

bool holds_trash(std::string_view folder) {
  if (!base::path::is_absolute(folder)) return false;
  std::vector<std::string> store;
  const auto home_forms = home_trash_forms(store);
  const auto comps = base::path::components(folder);
  for (const auto& form : home_forms) {
    if (form.size() > comps.size() && std::equal(comps.begin(), comps.end(), form.begin())) return true;
  }
  struct stat st {};
  for (const std::string& name : {std::string(".Trash"), ".Trash-" + std::to_string(::getuid())}) {
    if (::lstat(base::path::join(folder, name).c_str(), &st) == 0) return true;
  }
  // By identity: the folder is one above a Trash, or a mount at it or below
  // it is a Trash folder or one above one (removing the folder would reach
  // into it).
  const auto self = platform::trash::file_id(AT_FDCWD, std::string(folder).c_str(), true);
  if (!self) return false;
  std::vector<FileId> ids{*self};
  for (const auto& mount : platform::mounts_at_or_below(folder)) {
    if (const auto id = platform::trash::file_id(AT_FDCWD, mount.c_str(), true)) ids.push_back(*id);
  }
  const TrashFolders known = platform::trash::trash_folders(devices_of(ids));
  if (among(known.holders, *self)) return true;
  return std::any_of(ids.begin() + 1, ids.end(), [&](const FileId& id) {
    return among(known.trashes, id) || among(known.records, id) || among(known.parts, id) || among(known.holders, id);
  });
}

}  // namespace quorsel::core::safety
