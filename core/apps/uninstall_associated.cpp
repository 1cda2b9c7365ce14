// What an installed application keeps outside its bundle: probes of the
// user's Library by name and identifier keys, the launchd folders, the
// admission test, and the filter that keeps other installed products' files
// out of the list.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unordered_map>

#include "core/apps/uninstall.hpp"
#include "core/apps/uninstall_detail.hpp"
#include "core/base/path.hpp"
#include "core/engine/dir_size.hpp"
#include "core/engine/fs_guard.hpp"
#include "core/platform/system_places.hpp"
#include "core/safety/fold.hpp"
#include "core/safety/provenance.hpp"

namespace quorsel::core::apps::uninstall {

const std::array<std::string_view, 15> EDITION_SUFFIXES = {
    "Nightly", "Beta",    "Alpha",  "Dev", "Canary", "Preview",           "Insider",           "Insiders",
    "Edge",    "Stable",  "Release", "RC", "LTS",    "Developer Edition", "Technology Preview",
};

namespace {

using Clock = std::chrono::steady_clock;

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = s.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(s.substr(at, hit - at));
    out.append(to);
  }
  out.append(s.substr(at));
  return out;
}

using detail::contains;
using detail::exists;

bool listed(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void add_key(std::vector<SearchKey>& keys, std::string text, KeyOrigin origin) {
  for (const auto& k : keys) {
    if (k.text == text) return;
  }
  keys.push_back({std::move(text), origin});
}

std::vector<SearchKey> only_safe(std::vector<SearchKey> keys) {
  std::erase_if(keys, [](const SearchKey& k) { return !is_safe_path_segment(k.text); });
  return keys;
}

// The roots of the admission test, each resolved when it can be.
std::vector<std::string> admission_roots(std::string_view home) {
  const auto& places = platform::system_places();
  std::vector<std::string> roots;
  for (const std::string& root : {std::string(home), places.launch_agents(), places.launch_daemons()}) {
    if (root.empty()) continue;
    roots.push_back(base::path::canonical(root).value_or(root));
  }
  return roots;
}

bool admitted(std::string_view p, const std::vector<std::string>& roots) {
  for (const auto c : base::path::components(p)) {
    if (c == "..") return false;
  }
  const std::string resolved = base::path::canonical(p).value_or(std::string(p));
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return safety::provenance::path_is_under_key(resolved, root); });
}

// True when a word ends at byte `at` of `s`: at its end, or before a
// character that is neither a letter nor a digit (invalid UTF-8 included).
bool word_ends_at(std::string_view s, size_t at) {
  if (at >= s.size()) return true;
  const auto n = static_cast<int32_t>(s.size());
  auto i = static_cast<int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(s.data(), i, n, c);
  return c < 0 || !(u_isalpha(c) || u_isdigit(c));
}

// The first place of `needle` in `s` after which a word ends.
size_t find_whole(std::string_view s, std::string_view needle) {
  for (size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + 1)) {
    if (word_ends_at(s, at + needle.size())) return at;
  }
  return std::string_view::npos;
}

// `s` without every occurrence of `pattern` after which a word ends.
std::string remove_whole(std::string_view s, std::string_view pattern) {
  std::string out;
  size_t at = 0;
  for (size_t from = 0, hit; (hit = s.find(pattern, from)) != std::string_view::npos;) {
    if (word_ends_at(s, hit + pattern.size())) {
      out.append(s.substr(at, hit - at));
      at = from = hit + pattern.size();
    } else {
      from = hit + 1;
    }
  }
  out.append(s.substr(at));
  return out;
}

std::string without_spaces(std::string_view s) { return replace_all(s, " ", ""); }

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The lower-cased beginnings of `name` that end where a word ends (before a
// character that is neither a letter nor a digit), each as it stands and
// with its spaces removed, or replaced by "_" or "-": "Acme Tools Lite" gives
// "acme", "acme tools", "acmetools", "acme_tools", "acme-tools".
std::vector<std::string> word_prefixes(std::string_view name) {
  std::vector<std::string> out;
  const std::string lower = safety::fold::name_fold(name);
  const auto n = static_cast<int32_t>(lower.size());
  bool in_word = false;
  for (int32_t i = 0; i < n;) {
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(lower.data(), i, n, c);
    const bool word_char = c >= 0 && (u_isalpha(c) || u_isdigit(c));
    if (!word_char && in_word) {
      const std::string prefix(text::trim_unicode_space(std::string_view(lower).substr(0, static_cast<size_t>(at))));
      for (const std::string& form : {prefix, replace_all(prefix, " ", ""), replace_all(prefix, " ", "_"),
                                      replace_all(prefix, " ", "-")}) {
        if (!form.empty() && std::find(out.begin(), out.end(), form) == out.end()) out.push_back(form);
      }
    }
    in_word = word_char;
  }
  return out;
}

class Search {
  using Form = InstalledApps::Form;

 public:
  using Keys = std::vector<std::pair<std::string, std::string>>;

  Search(std::string_view bundle_id, std::string home, const InstalledApps& installed)
      : own_id_(bundle_id),
        own_id_lower_(safety::fold::name_fold(bundle_id)),
        own_vendor_(safety::fold::name_compact_unaccented(vendor_part(bundle_id))),
        own_vendor_spellings_(vendor_spellings(vendor_part(bundle_id))),
        installed_(installed),
        home_(std::move(home)),
        start_(Clock::now()) {}

  // The keys that may name this application's files, each with its folded
  // form. Given `vendors` (name keys), a key cut from the name that names no
  // other application nor its family goes there instead while another
  // installed application shares this identifier's vendor part: what it
  // finds is the vendor's, however the vendor is spelt, and is told so.
  Keys usable(const std::vector<SearchKey>& keys, Keys* vendors = nullptr) const {
    Keys out;
    const AppIdentity* sibling = vendors == nullptr ? nullptr : vendor_sibling();
    for (const auto& k : keys) {
      std::string lower = safety::fold::name_fold(k.text);
      if (!is_usable_key(k.text) || names_another_app(lower)) continue;
      if (k.origin == KeyOrigin::Derived) {
        if (names_a_family(lower)) continue;
        if (sibling != nullptr) {
          vendors->emplace_back(k.text, std::move(lower));
          continue;
        }
        if (names_a_vendor(lower)) continue;
      }
      out.emplace_back(k.text, std::move(lower));
    }
    return out;
  }

  // Another installed application whose identifier has this one's vendor part.
  const AppIdentity* vendor_sibling() const {
    return own_vendor_.empty() ? nullptr : installed_.named_by(Form::Vendor, own_vendor_, own_id_);
  }

  // Probing stops once more than 2 whole seconds have passed.
  bool out_of_time() {
    if (!stopped_ && std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_).count() > 2) {
      stopped_ = true;
    }
    return stopped_;
  }

  // Each probe and scan adds what it finds to `into` (found() or vendors()).
  void probe(const std::string& rel, std::vector<std::string>& into) {
    const std::string p = base::path::join(home_, rel);
    if (exists(p)) add(base::path::text(p), into);
  }

  void scan_launch_dir(const std::string& folder, const Keys& bundle, const Keys& names, std::vector<std::string>& into) {
    const auto entries = engine::read_dir_with_timeout(folder);
    if (!entries) return;
    for (const auto& entry : *entries) {
      const std::string name = base::path::text(base::path::file_name(entry).value_or(""));
      if (name.size() < 6 || !name.ends_with(".plist")) continue;
      // Apple's own jobs are no third-party application's, whatever key.
      if (is_macos_library_name(name)) continue;
      const std::string_view stem = std::string_view(name).substr(0, name.size() - 6);
      const std::string stem_lower = safety::fold::name_fold(stem);
      const bool by_id = std::any_of(bundle.begin(), bundle.end(), [&](const auto& k) {
        return stem == k.first || name.starts_with(k.first + ".") || name.starts_with(k.first + "-");
      });
      const bool by_name =
          !by_id && std::any_of(names.begin(), names.end(), [&](const auto& k) { return stem_lower == k.second; });
      if ((by_id || by_name) && !names_another_job(safety::fold::name_fold(name))) add(base::path::text(entry), into);
    }
  }

  // The paths of `list` that pass the admission test, in order.
  std::vector<std::string> admitted_of(const std::vector<std::string>& list) const {
    const auto roots = admission_roots(home_);
    std::vector<std::string> out;
    for (const auto& f : list) {
      if (admitted(f, roots)) out.push_back(f);
    }
    return out;
  }

  const std::string& home() const { return home_; }
  // What the usable keys found, and what the vendor's cut keys found besides.
  std::vector<std::string>& found() { return found_; }
  std::vector<std::string>& vendors() { return vendor_found_; }

 private:
  static void add(std::string text, std::vector<std::string>& into) {
    if (!listed(into, text)) into.push_back(std::move(text));
  }

  bool names_another_app(const std::string& lower) const {
    return another(Form::Id, lower) || another(Form::Key, lower);
  }

  // A cut key that also begins another application's name at a word's end,
  // or another identifier at a "." or "-".
  bool names_a_family(const std::string& lower) const { return another(Form::Family, lower); }

  // A cut key that is, or begins, the vendor part of this or another
  // identifier in one of their vendor_spellings ("Señal" and "senal",
  // "Orbit" and "orbithq", "Ærø" and "aero").
  bool names_a_vendor(const std::string& lower) const {
    for (const auto& key : vendor_spellings(lower)) {
      if (std::any_of(own_vendor_spellings_.begin(), own_vendor_spellings_.end(),
                      [&](const std::string& v) { return v.starts_with(key); })) {
        return true;
      }
    }
    return installed_.names_vendor(lower);
  }

  // A launchd job of another installed application: its file name holds
  // that application's identifier, which this application's does not.
  bool names_another_job(const std::string& file_lower) const {
    return installed_.any_other_id(own_id_, [&](const std::string& other) {
      return contains(file_lower, other) && !contains(own_id_lower_, other);
    });
  }

  bool another(Form form, const std::string& value) const {
    return installed_.named_by(form, value, own_id_) != nullptr;
  }

  std::string own_id_;
  std::string own_id_lower_;
  std::string own_vendor_;
  std::vector<std::string> own_vendor_spellings_;
  const InstalledApps& installed_;
  std::string home_;
  Clock::time_point start_;
  bool stopped_ = false;
  std::vector<std::string> found_;
  std::vector<std::string> vendor_found_;
};

}  // namespace

std::vector<SearchKey> name_keys(std::string_view display_name) {
  std::vector<SearchKey> keys;
  const std::string name(display_name);
  add_key(keys, name, KeyOrigin::Own);
  add_key(keys, replace_all(name, " ", ""), KeyOrigin::Own);
  add_key(keys, replace_all(name, " ", "_"), KeyOrigin::Own);
  add_key(keys, replace_all(name, " ", "-"), KeyOrigin::Own);
  add_key(keys, safety::fold::name_fold(name), KeyOrigin::Own);
  for (const auto suffix : EDITION_SUFFIXES) {
    const auto at = find_whole(name, " " + std::string(suffix));
    if (at == std::string::npos) continue;
    const std::string base(text::trim_unicode_space(std::string_view(name).substr(0, at)));
    if (base.empty()) continue;
    add_key(keys, base, KeyOrigin::Derived);
    add_key(keys, replace_all(base, " ", ""), KeyOrigin::Derived);
    add_key(keys, safety::fold::name_fold(base), KeyOrigin::Derived);
    break;
  }
  return only_safe(std::move(keys));
}

std::vector<SearchKey> bundle_keys(std::string_view bundle_id) {
  std::vector<SearchKey> keys;
  add_key(keys, std::string(bundle_id), KeyOrigin::Own);
  const std::string lower = safety::fold::full_lower(bundle_id);
  for (const auto suffix : EDITION_SUFFIXES) {
    const std::string s = safety::fold::full_lower(suffix);
    for (const std::string& form : {replace_all(s, " ", "-"), replace_all(s, " ", "")}) {
      std::string stripped = remove_whole(lower, "-" + form);
      if (stripped == lower) continue;  // no whole-word occurrence
      if (stripped != bundle_id) add_key(keys, std::move(stripped), KeyOrigin::Derived);
    }
  }
  return only_safe(std::move(keys));
}

std::string vendor_part(std::string_view bundle_id) {
  const auto first = bundle_id.find('.');
  if (first == std::string_view::npos) return {};
  std::string_view rest = bundle_id.substr(first + 1);
  rest = rest.substr(0, rest.find('.'));
  return without_spaces(safety::fold::name_fold(rest));
}

std::vector<std::string> vendor_spellings(std::string_view name) {
  std::vector<std::string> out;
  for (std::string spelt : {safety::fold::name_compact_unaccented(name), safety::fold::name_compact_latin(name)}) {
    if (!spelt.empty() && !listed(out, spelt)) out.push_back(std::move(spelt));
  }
  return out;
}

bool is_safe_path_segment(std::string_view key) {
  if (key.empty() || key.size() > 255) return false;
  if (key == "." || key == ".." || contains(key, "..")) return false;
  if (contains(key, "/") || contains(key, "\\")) return false;
  if (key.front() == '.') return false;
  const auto n = static_cast<int32_t>(key.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(key.data(), i, n, c);
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;  // invalid UTF-8 (c < 0) included
  }
  return true;
}

bool is_cache_like_path(std::string_view p) {
  const std::string lower = safety::fold::full_lower(p);
  return contains(lower, "library/caches/") || contains(lower, "library/logs/") ||
         contains(lower, "library/httpstorages/");
}

bool is_usable_key(std::string_view key) {
  if (char_count(key) < 3) return false;
  const std::string folded = safety::fold::name_fold(key);
  for (const std::string_view part : {"com", "org", "net", "io", "app"}) {
    if (folded == part) return false;
  }
  return !is_vendor_shared_dir(key) && !is_system_library_name(key) && !is_macos_library_name(key) &&
         !is_apple_prefix_part(key);
}

bool is_allowed_associated_path(std::string_view p, std::string_view home) { return admitted(p, admission_roots(home)); }

std::vector<std::string> AppIdentity::names() const {
  std::vector<std::string> out;
  for (const std::string* n : {&name, &cf_name, &bundle_name}) {
    if (!n->empty() && std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(*n);
  }
  return out;
}

std::vector<AppIdentity> app_identities(const std::vector<std::string>& bundle_paths) {
  std::vector<AppIdentity> out;
  for (const auto& bundle : bundle_paths) {
    const auto info = read_info_plist(bundle);
    std::string bundle_name = base::path::text(base::path::file_name(bundle).value_or(""));
    bundle_name = std::string(detail::strip_app(bundle_name));
    if (!info) {
      // Still an application by its file name: its files stay.
      out.push_back({bundle, "", app_name_or_fallback(bundle, std::nullopt), std::move(bundle_name)});
      continue;
    }
    out.push_back({bundle, bundle_id_of(*info).value_or(""), app_name_or_fallback(bundle, display_name_of(*info)),
                   std::move(bundle_name), cf_bundle_name_of(*info).value_or("")});
  }
  return out;
}

struct InstalledApps::Index {
  std::vector<AppIdentity> apps;
  // Each form with the applications it names, in list order.
  std::array<std::unordered_map<std::string, std::vector<size_t>>, 6> by_form;
  std::set<std::string, std::less<>> vendors;  // vendor_spellings

  void add(Form form, std::string value, size_t app) {
    if (value.empty()) return;
    auto& list = by_form[static_cast<size_t>(form)][std::move(value)];
    if (list.empty() || list.back() != app) list.push_back(app);
  }
};

InstalledApps::InstalledApps() : InstalledApps(std::vector<AppIdentity>{}) {}

InstalledApps::InstalledApps(std::vector<AppIdentity> apps) {
  auto index = std::make_shared<Index>();
  index->apps = std::move(apps);
  for (size_t k = 0; k < index->apps.size(); ++k) {
    const AppIdentity& app = index->apps[k];
    const std::string id = safety::fold::name_fold(app.bundle_id);
    index->add(Form::Id, id, k);
    if (const auto dot = id.rfind('.'); dot != std::string::npos) {
      const std::string label = id.substr(dot + 1);
      const bool generic = label == "com" || label == "org" || label == "net" || label == "io" || label == "app";
      if (!generic) index->add(Form::Label, label, k);
    }
    for (size_t at = 0; at < id.size(); ++at) {
      if (id[at] == '.' || id[at] == '-') index->add(Form::Family, id.substr(0, at), k);
    }
    const std::string vendor = vendor_part(app.bundle_id);
    index->add(Form::Vendor, safety::fold::name_compact_unaccented(vendor), k);
    for (auto& spelt : vendor_spellings(vendor)) index->vendors.insert(std::move(spelt));
    // The names in each of their own spellings ("Acme Editor", "AcmeEditor", ...).
    for (const std::string& name : app.names()) {
      for (const auto& key : name_keys(name)) {
        if (key.origin == KeyOrigin::Own) index->add(Form::Key, safety::fold::name_fold(key.text), k);
      }
      index->add(Form::Compact, safety::fold::name_compact(name), k);
      for (auto& prefix : word_prefixes(name)) index->add(Form::Family, std::move(prefix), k);
    }
  }
  index_ = std::move(index);
}

const AppIdentity* InstalledApps::named_by(Form form, const std::string& value,
                                           std::string_view own_bundle_id) const {
  const auto& map = index_->by_form[static_cast<size_t>(form)];
  const auto it = map.find(value);
  if (it == map.end()) return nullptr;
  for (const size_t k : it->second) {
    // Another copy of the same application is no other application.
    if (own_bundle_id.empty() || index_->apps[k].bundle_id != own_bundle_id) return &index_->apps[k];
  }
  return nullptr;
}

bool InstalledApps::any_other_id(std::string_view own_bundle_id,
                                 const std::function<bool(const std::string&)>& pred) const {
  for (const auto& [id, apps] : index_->by_form[static_cast<size_t>(Form::Id)]) {
    const bool other = std::any_of(apps.begin(), apps.end(),
                                   [&](size_t k) { return index_->apps[k].bundle_id != own_bundle_id; });
    if (other && pred(id)) return true;
  }
  return false;
}

bool InstalledApps::names_vendor(std::string_view name) const {
  const auto spellings = vendor_spellings(name);
  return std::any_of(spellings.begin(), spellings.end(), [&](const std::string& key) {
    const auto it = index_->vendors.lower_bound(key);
    return it != index_->vendors.end() && it->starts_with(key);
  });
}

const std::vector<AppIdentity>& InstalledApps::list() const { return index_->apps; }

FolderClaims::FolderClaims(InstalledApps installed, std::string_view own_bundle_id)
    : installed_(std::move(installed)),
      own_bundle_id_(own_bundle_id),
      own_id_(safety::fold::name_fold(own_bundle_id)) {}

// The display name of the application other than this one that `value`
// names in `form`; none when none does.
const std::string* FolderClaims::named(InstalledApps::Form form, const std::string& value) const {
  if (value.empty()) return nullptr;
  const AppIdentity* app = installed_.named_by(form, value, own_bundle_id_);
  return app == nullptr ? nullptr : &app->name;
}

// `name` is the entry judged; `compacts` holds the name_compact forms of the
// folder's name and of the entries down to it, which is the last.
const std::string* FolderClaims::claimant(std::string_view name, const std::vector<std::string>& compacts) const {
  using Form = InstalledApps::Form;
  const std::string lower = safety::fold::name_fold(name);
  if (const auto* n = named(Form::Key, lower)) return n;
  if (const auto* n = named(Form::Compact, compacts.back())) return n;
  if (const auto* n = named(Form::Id, lower)) return n;
  if (const auto* n = named(Form::Label, lower)) return n;
  // Another identifier followed by "."; not when the name is this
  // application's own identifier (or begins with it and "." or "-"), the
  // longer one.
  const bool own =
      !own_id_.empty() && (lower == own_id_ || lower.starts_with(own_id_ + ".") || lower.starts_with(own_id_ + "-"));
  for (size_t dot = lower.find('.'); dot != std::string::npos; dot = lower.find('.', dot + 1)) {
    if (own && own_id_.size() > dot) continue;
    if (const auto* n = named(Form::Id, lower.substr(0, dot))) return n;
  }
  // The entries from each folder above down to it, read as one name.
  std::string joined = compacts.back();
  for (size_t k = compacts.size() - 1; k-- > 0;) {
    joined.insert(0, compacts[k]);
    if (const auto* n = named(Form::Compact, joined)) return n;
  }
  return nullptr;
}

ClaimLimits& claim_limits() {
  static ClaimLimits limits;
  return limits;
}

namespace {

// One walk of a found folder below its top, entry by entry, depth first.
class ClaimWalk {
 public:
  using Judge = std::function<const std::string*(std::string_view, const std::vector<std::string>&)>;

  ClaimWalk(Judge judge, dev_t dev, std::vector<LockedFolder>* locked)
      : judge_(std::move(judge)), dev_(dev), limits_(claim_limits()), locked_(locked) {
    deadline_ = Clock::now() + limits_.time;
  }

  // Walks the folder open at `fd` (taken over); `compacts` ends with its own.
  std::optional<FolderClaim> walk(int fd, std::vector<std::string>& compacts) {
    note_locked(fd);
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return stop(FolderClaim::Kind::Unreadable);
    }
    std::optional<FolderClaim> out;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (seen_ >= limits_.entries || ((seen_ & 1023) == 0 && Clock::now() > deadline_)) {
        rel_.emplace_back(name);
        out = stop(FolderClaim::Kind::TooLarge);
        break;
      }
      ++seen_;
      rel_.emplace_back(name);
      compacts.push_back(safety::fold::name_compact(name));
      if (const std::string* app = judge_(name, compacts)) {
        out = FolderClaim{joined(), *app};
        break;
      }
      if (auto inner = enter(::dirfd(d), e, compacts)) {
        out = std::move(inner);
        break;
      }
      compacts.pop_back();
      rel_.pop_back();
      errno = 0;
    }
    if (!out && errno != 0) out = stop(FolderClaim::Kind::Unreadable);
    ::closedir(d);
    return out;
  }

 private:
  // Walks the entry when it is a folder of its own (no link) on the same volume.
  std::optional<FolderClaim> enter(int parent, const dirent* e, std::vector<std::string>& compacts) {
    const unsigned char type = e->d_type;
    if (type != DT_DIR && type != DT_UNKNOWN) return std::nullopt;
    struct stat st {};
    if (::fstatat(parent, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return stop(FolderClaim::Kind::Unreadable);
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    if (st.st_dev != dev_ || rel_.size() > kMaxDepth) return stop(FolderClaim::Kind::Unreadable);
    const int fd = ::openat(parent, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return stop(FolderClaim::Kind::Unreadable);
    return walk(fd, compacts);
  }

  // Notes the folder open at `fd` when it lacks some of its owner's
  // permission and this process, not root, is that owner.
  void note_locked(int fd) {
    if (locked_ == nullptr || me_ == 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != me_ || (st.st_mode & S_IRWXU) == S_IRWXU) return;
    locked_->push_back({joined(), {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}});
  }

  FolderClaim stop(FolderClaim::Kind kind) const {
    FolderClaim c{joined(), ""};
    c.kind = kind;
    c.checked = seen_;
    return c;
  }

  std::string joined() const {
    std::string out;
    for (const auto& part : rel_) out += (out.empty() ? "" : "/") + part;
    return out;
  }

  static constexpr size_t kMaxDepth = 256;
  Judge judge_;
  dev_t dev_;
  ClaimLimits limits_;
  Clock::time_point deadline_;
  uint64_t seen_ = 0;
  std::vector<std::string> rel_;  // the entry's path below the folder
  std::vector<LockedFolder>* locked_;
  uid_t me_ = ::geteuid();
};

FolderClaim unreadable() {
  FolderClaim c;
  c.kind = FolderClaim::Kind::Unreadable;
  return c;
}

}  // namespace

// A folder that cannot be opened and read is kept whole, whoever asks: its
// owner's removal would give itself access and take what was never seen.
// One on a network volume is walked as any other, within the same bounds.
std::optional<FolderClaim> FolderClaims::claim_on(const std::string& folder) const {
  const std::string name = base::path::text(base::path::file_name(folder).value_or(""));
  std::vector<std::string> compacts{safety::fold::name_compact(name)};
  if (const auto* app = claimant(name, compacts)) return FolderClaim{"", *app};
  // The folder itself is followed when it is a link. A file is judged by its
  // name alone, and what is gone holds nothing.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return unreadable();
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::nullopt : std::optional(unreadable());
  return walk_open(fd, compacts, nullptr);
}

std::optional<FolderClaim> FolderClaims::claim_on_at(int dirfd, const std::string& name, std::string_view shown,
                                                     std::vector<LockedFolder>* locked) const {
  std::vector<std::string> compacts{safety::fold::name_compact(shown)};
  if (const auto* app = claimant(shown, compacts)) return FolderClaim{"", *app};
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::nullopt : std::optional(unreadable());
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::nullopt : std::optional(unreadable());
  return walk_open(fd, compacts, locked);
}

std::optional<FolderClaim> FolderClaims::walk_open(int fd, std::vector<std::string>& compacts,
                                                   std::vector<LockedFolder>* locked) const {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return unreadable();
  }
  ClaimWalk walk([this](std::string_view n, const std::vector<std::string>& c) { return claimant(n, c); }, st.st_dev,
                 locked);
  return walk.walk(fd, compacts);
}

std::vector<AppIdentity> installed_app_identities() { return app_identities(collect_matching_app_paths()); }

AssociatedFiles search_associated_files(std::string_view bundle_id, std::string_view display_name,
                                        const InstalledApps& installed) {
  Search s(bundle_id, engine::fs_guard::scanner_home().value_or(""), installed);
  using Keys = Search::Keys;
  const Keys bundle = s.usable(bundle_keys(bundle_id));
  Keys vendor_cuts;  // cut from the name, refused as the vendor's
  const Keys names = s.usable(name_keys(display_name), &vendor_cuts);

  // Rows of probes: (template, keys). "{}" stands for the key.
  struct Row {
    std::string_view pattern;
    const Keys* keys;
  };
  const auto fill = [](std::string_view pattern, const std::string& key) { return replace_all(pattern, "{}", key); };
  const auto run_rows = [&](std::initializer_list<Row> rows) {
    for (const auto& row : rows) {
      auto& into = row.keys == &vendor_cuts ? s.vendors() : s.found();
      for (const auto& k : *row.keys) {
        if (s.out_of_time()) return false;
        s.probe(fill(row.pattern, k.first), into);
        // Group containers are also named "group." and the identifier.
        if (row.pattern == "Library/Group Containers/{}") s.probe(fill(row.pattern, "group." + k.first), into);
      }
    }
    return true;
  };

  const bool in_time = run_rows({
      {"Library/Containers/{}", &bundle},
      {"Library/Group Containers/{}", &bundle},
      {"Library/Caches/{}", &bundle},
      {"Library/Application Support/{}", &names},
      {"Library/Preferences/{}.plist", &bundle},
      {"Library/Preferences/{}", &bundle},
      {"Library/Logs/{}", &names},
      {"Library/Saved Application State/{}.savedState", &bundle},
      {"Library/HTTPStorages/{}", &bundle},
      {"Library/Cookies/{}.binarycookies", &bundle},
      {"Library/WebKit/{}", &bundle},
      {"Library/Application Scripts/{}", &bundle},
      {"Library/Metadata/{}", &bundle},
      {"Library/Caches/{}", &names},
  });
  const auto& places = platform::system_places();
  const std::string launch_dirs[] = {base::path::join(s.home(), "Library/LaunchAgents"), places.launch_agents(),
                                     places.launch_daemons()};
  if (in_time && !s.out_of_time()) {
    for (const auto& dir : launch_dirs) s.scan_launch_dir(dir, bundle, names, s.found());
    run_rows({{"Library/Preferences/{}", &names}});
  }
  // What is found is judged by what it holds: nothing another installed
  // application claims goes, whatever key found it.
  AssociatedFiles out;
  const FolderClaims claims(installed, bundle_id);
  for (auto& p : s.admitted_of(s.found())) {
    int err = 0;
    const auto before = deletion::identity_of(p, err);
    if (auto claim = claims.claim_on(p)) {
      out.kept.push_back({std::move(p), std::move(*claim)});
      continue;
    }
    if (before) out.checked.emplace(p, *before);
    out.paths.push_back(std::move(p));
  }
  // What the vendor's cut keys find stays, and is told as the vendor's.
  if (const AppIdentity* sibling = s.vendor_sibling(); sibling != nullptr && !vendor_cuts.empty()) {
    if (run_rows({{"Library/Application Support/{}", &vendor_cuts},
                  {"Library/Logs/{}", &vendor_cuts},
                  {"Library/Caches/{}", &vendor_cuts},
                  {"Library/Preferences/{}", &vendor_cuts}})) {
      for (const auto& dir : launch_dirs) s.scan_launch_dir(dir, {}, vendor_cuts, s.vendors());
    }
    for (auto& p : s.admitted_of(s.vendors())) {
      if (listed(s.found(), p)) continue;
      FolderClaim claim{"", sibling->name};
      claim.kind = FolderClaim::Kind::Vendor;
      out.kept.push_back({std::move(p), std::move(claim)});
    }
  }
  return out;
}

std::vector<std::string> find_associated_files(std::string_view bundle_id, std::string_view display_name,
                                               const InstalledApps& installed) {
  return search_associated_files(bundle_id, display_name, installed).paths;
}

std::vector<std::string> find_associated_files(std::string_view bundle_id, std::string_view display_name) {
  return find_associated_files(bundle_id, display_name, installed_app_identities());
}

}  // namespace quorsel::core::apps::uninstall
