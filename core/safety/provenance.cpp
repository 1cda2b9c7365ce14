#include "core/safety/provenance.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_set>

#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/safety/fold.hpp"
#include "core/safety/safety.hpp"

namespace quorsel::core::safety::provenance {

namespace {

struct Roots {
  std::shared_mutex lock;
  std::vector<std::string> list;              // in registration order
  std::unordered_set<std::string> keys;        // same_key of each entry of `list`
  std::unordered_set<std::string> under_keys;  // pieces_key of each entry with pieces
};

Roots& roots() {
  static Roots& ROOTS = *new Roots;
  return ROOTS;
}

// The non-empty "/"-separated pieces of a comparison text. Unlike
// path::components, "." pieces are kept.
std::vector<std::string> pieces_of(const std::string& key, bool fold_case) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < key.size()) {
    const size_t j = std::min(key.find('/', i), key.size());
    if (j > i) out.emplace_back(key.substr(i, j - i));
    i = j + 1;
  }
  if (fold_case) {
    for (auto& piece : out) piece = safety::fold::ascii_lower(piece);
  }
  return out;
}

// A root may vouch for what lies below it only when it is narrower than
// anything to protect: never the root folder, a critical system folder, a
// home or a folder that holds one.
bool may_vouch(const std::string& root, const std::vector<std::string>& homes) {
  if (base::path::components(root).empty()) return false;
  if (safety::is_critical_system_path(base::path::text(root))) return false;
  return std::none_of(homes.begin(), homes.end(),
                      [&](const std::string& home) { return base::path::starts_with(home, root); });
}

}  // namespace

std::string normalize(std::string_view p) {
  const bool absolute = base::path::is_absolute(p);
  std::vector<std::string_view> built;
  for (std::string_view c : base::path::components(p)) {
    if (c == "..") {
      if (built.empty()) {
        built.push_back(c);  // nothing to go up from: kept
      } else {
        built.pop_back();
      }
    } else {
      built.push_back(c);
    }
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < built.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(built[k]);
  }
  return out;
}

// A text equal for two paths exactly when path::same holds for them.
std::string same_key(std::string_view p) {
  std::string key = base::path::is_absolute(p) ? "/" : "";
  for (std::string_view c : base::path::components(p)) key.append(c).push_back('/');
  return key;
}

void add_root(std::vector<std::string>& list, std::string p) {
  if (p.empty()) return;
  for (const auto& entry : list) {
    if (base::path::same(entry, p)) return;
  }
  list.push_back(std::move(p));
}

namespace {
// The pieces of `p` as compared by path_is_under_key, each followed by "/",
// behind a "/" when `p` is absolute. Calls `take` with the key of the first
// piece, of the first two, ... until it answers true; answers whether it did.
template <class F>
bool for_each_prefix_key(std::string_view p, F&& take) {
  const std::string key = path_key_string(p);
  std::string prefix = key.starts_with('/') ? "/" : "";
  for (const auto& piece : pieces_of(key, false)) {
    prefix.append(piece).push_back('/');
    if (take(prefix)) return true;
  }
  return false;
}

// add_root with look-ups in hash sets: a scan registers every item it offers,
// so the list grows to thousands of entries and is asked about every path.
void add_root_indexed(Roots& r, std::string p) {
  if (p.empty()) return;
  if (!r.keys.insert(same_key(p)).second) return;
  std::string whole;
  for_each_prefix_key(p, [&](const std::string& prefix) {
    whole = prefix;
    return false;
  });
  if (!whole.empty()) r.under_keys.insert(std::move(whole));
  r.list.push_back(std::move(p));
}
}  // namespace

void register_root(std::string_view p) {
  const auto refuse = [&] {
    base::logger::warnf("[provenance] 拒绝登记扫描根（非绝对路径、根目录、系统关键目录、用户主目录或其上级）: {}",
                  base::path::text(p));
  };
  if (!base::path::is_absolute(p)) return refuse();
  // Every form that would be stored must be safe to vouch from, or none is
  // stored: a link must not widen what a scanner meant.
  std::vector<std::string> forms{normalize(p)};
  const auto comps = base::path::components(forms.front());
  if (!comps.empty() && (comps.front() == "var" || comps.front() == "tmp")) forms.push_back("/private" + forms.front());
  if (auto canonical = base::path::canonical(p)) forms.push_back(std::move(*canonical));
  const auto homes = safety::protected_homes();
  for (const auto& form : forms) {
    if (!may_vouch(form, homes)) return refuse();
  }

  auto& r = roots();
  std::unique_lock guard(r.lock);
  for (auto& form : forms) add_root_indexed(r, std::move(form));
}

void register_large_file_roots(std::string_view home) {
  for (const char* folder : {"Downloads", "Desktop", "Documents", "workspace", "projects", "dev", "Development"}) {
    register_root(base::path::join(home, folder));
  }
}

namespace {
bool under_some_root(const std::string& normalized, const std::optional<std::string>& canonical) {
  // A path lies under a root exactly when one of its leading runs of pieces
  // is the root's whole run.
  auto& r = roots();
  std::shared_lock guard(r.lock);
  const auto registered = [&](const std::string& prefix) { return r.under_keys.contains(prefix); };
  return for_each_prefix_key(normalized, registered) || (canonical && for_each_prefix_key(*canonical, registered));
}
}  // namespace

bool is_vetted(std::string_view p) { return under_some_root(normalize(p), base::path::canonical(p)); }

bool is_vetted_canonical(std::string_view canonical) {
  const std::string c(canonical);
  return under_some_root(c, c);
}

std::vector<std::string> registered_roots() {
  auto& r = roots();
  std::shared_lock guard(r.lock);
  return r.list;
}

std::string path_key_string(std::string_view p) {
  std::string key = base::path::text(p);
  std::replace(key.begin(), key.end(), '\\', '/');
  if (key.starts_with("//?/")) key.erase(0, 4);
  return key;
}

std::vector<std::string> path_component_key_for(std::string_view p, bool fold_case) {
  return pieces_of(path_key_string(p), fold_case);
}

std::vector<std::string> path_component_key(std::string_view p) { return path_component_key_for(p, false); }

bool path_is_under_key(std::string_view p, std::string_view root) {
  const std::string path_key = path_key_string(p);
  const std::string root_key = path_key_string(root);
  if (path_key.starts_with('/') != root_key.starts_with('/')) return false;
  const auto path_pieces = pieces_of(path_key, false);
  const auto root_pieces = pieces_of(root_key, false);
  if (root_pieces.empty() || path_pieces.size() < root_pieces.size()) return false;
  return std::equal(root_pieces.begin(), root_pieces.end(), path_pieces.begin());
}

}  // namespace quorsel::core::safety::provenance
