#include "shell/commands/clean_request.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "core/base/path.hpp"
#include "core/engine/scanner.hpp"
#include "core/safety/safety.hpp"

namespace quorsel::shell::commands {

namespace {

// An unsigned 64-bit integer: no sign, no fraction, nothing larger.
std::optional<std::string> read_u64(const Json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return std::nullopt;
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return std::nullopt;
  }
  if (v.is_number()) return fmt::format("expected an unsigned 64-bit integer, found {}", v.dump());
  return fmt::format("expected an unsigned 64-bit integer, found {}", json_type_name(v));
}

template <class T>
std::optional<std::string> read_field(std::string_view name, const Json& v, T& out) {
  std::optional<std::string> why;
  if constexpr (std::is_same_v<T, uint64_t>) {
    why = read_u64(v, out);
  } else {
    why = ArgType<T>::read(v, out);
  }
  if (why) return fmt::format("field `{}`: {}", name, *why);
  return std::nullopt;
}

// Calls f(name, field, required) for the fields in their order.
template <class F>
std::optional<std::string> for_each_field(CleanItemReq& r, F&& f) {
  std::optional<std::string> why;
  (void)((why = f("path", r.path, true)) || (why = f("category", r.category, true)) ||
         (why = f("batch_paths", r.batch_paths, false)) || (why = f("size_bytes", r.size_bytes, true)) ||
         (why = f("recommend", r.recommend, true)) || (why = f("use_trash", r.use_trash, false)));
  return why;
}

constexpr size_t kFields = 6;
constexpr size_t kRequiredPositions = 5;  // `use_trash` may be left off the array form

}  // namespace

std::optional<std::string> ArgType<CleanItemReq>::read(const Json& v, CleanItemReq& out) {
  out = CleanItemReq{};
  if (v.is_object()) {
    return for_each_field(out, [&v](std::string_view name, auto& field, bool required) -> std::optional<std::string> {
      auto it = v.find(name);
      if (it == v.end()) {
        if (required) return fmt::format("missing field `{}`", name);
        return std::nullopt;
      }
      return read_field(name, *it, field);
    });
  }
  if (v.is_array()) {
    if (v.size() < kRequiredPositions || v.size() > kFields) {
      return fmt::format("expected {} of {} or {} values, found an array of {}", expected, kRequiredPositions,
                         kFields, v.size());
    }
    size_t k = 0;
    return for_each_field(out, [&v, &k](std::string_view name, auto& field, bool) -> std::optional<std::string> {
      const size_t at = k++;
      if (at >= v.size()) return std::nullopt;
      return read_field(name, v[at], field);
    });
  }
  return fmt::format("expected {}, found {}", expected, json_type_name(v));
}

std::optional<std::string> ArgType<std::vector<CleanItemReq>>::read(const Json& v, std::vector<CleanItemReq>& out) {
  if (!v.is_array()) return fmt::format("expected {}, found {}", expected, json_type_name(v));
  out.clear();
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    CleanItemReq item;
    if (auto why = ArgType<CleanItemReq>::read(v[i], item)) return fmt::format("element {}: {}", i, *why);
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

namespace {

// The single items' paths, normalised, for look-ups of a path and its
// folders; each with the path as its first item gave it.
class Singles {
 public:
  explicit Singles(const std::vector<CleanItemReq>& items) {
    for (const CleanItemReq& it : items) {
      if (it.batch_paths.empty() && core::base::path::is_absolute(it.path)) {
        paths_.emplace(core::base::path::normalize(it.path), it.path);
      }
    }
  }

  // The single item's path (as given) that is `normalised` itself, when
  // `self` counts, or one of the folders above it; none when there is none.
  const std::string* cover(const std::string& normalised, bool self) const {
    if (self) {
      if (auto it = paths_.find(normalised); it != paths_.end()) return &it->second;
    }
    std::string above;
    const auto comps = core::base::path::components(normalised);
    for (size_t k = 0; k + 1 < comps.size(); ++k) {
      above += '/';
      above += comps[k];
      if (auto it = paths_.find(above); it != paths_.end()) return &it->second;
    }
    return nullptr;
  }

 private:
  std::unordered_map<std::string, std::string> paths_;
};

}  // namespace

NestedFold without_nested(std::vector<CleanItemReq> items) {
  namespace path = core::base::path;
  const Singles singles(items);
  std::unordered_set<std::string> seen;
  NestedFold out;
  out.items.reserve(items.size());
  for (CleanItemReq& it : items) {
    if (it.batch_paths.empty()) {
      if (path::is_absolute(it.path)) {
        std::string own = path::normalize(it.path);
        const std::string* cover = singles.cover(own, /*self=*/false);
        if (cover == nullptr && !seen.insert(own).second) cover = singles.cover(own, /*self=*/true);
        if (cover != nullptr) {
          if (*cover != it.path) out.covered.emplace_back(it.path, *cover);
          continue;
        }
      }
      out.items.push_back(std::move(it));
      continue;
    }
    const size_t before = it.batch_paths.size();
    std::erase_if(it.batch_paths, [&](const std::string& m) {
      if (!path::is_absolute(m)) return false;
      const std::string* cover = singles.cover(path::normalize(m), /*self=*/true);
      if (cover != nullptr) out.covered.emplace_back(m, *cover);
      return cover != nullptr;
    });
    if (it.batch_paths.empty()) continue;
    if (it.batch_paths.size() < before) {
      // Members are alike in size: the group keeps the share of those left.
      const uint64_t kept = it.batch_paths.size();
      it.size_bytes = it.size_bytes / before * kept + it.size_bytes % before * kept / before;
    }
    out.items.push_back(std::move(it));
  }
  return out;
}

DeletableTest default_deletable_test() {
  return [](std::string_view p) { return core::engine::check_deletable(p); };
}

std::vector<PreviewItemDto> clean_preview(const std::vector<CleanItemReq>& items, const DeletableTest& deletable) {
  using Kind = core::safety::SafetyVerdict::Kind;
  std::vector<PreviewItemDto> out;
  out.reserve(items.size());
  for (const CleanItemReq& it : items) {
    PreviewItemDto d{it.path, it.category, it.size_bytes, false, {}, it.recommend};
    if (!it.batch_paths.empty()) {
      size_t refused = 0;
      for (const std::string& member : it.batch_paths) {
        if (!core::safety::check_path_safety_with_category(member, it.category).is_pass()) ++refused;
      }
      d.allowed = refused < it.batch_paths.size();
      if (!d.allowed) {
        d.reason = kAllMembersRefused;
      } else if (refused > 0) {
        d.reason = fmt::format(fmt::runtime(kSomeMembersRefused), refused);
      }
    } else {
      auto verdict = core::safety::check_path_safety_with_category(it.path, it.category);
      if (verdict.kind == Kind::Blocked) {
        d.reason = std::move(verdict.reason);
      } else {
        auto [ok, note] = deletable(it.path);
        d.allowed = ok;
        d.reason = verdict.kind == Kind::Skipped && note.empty() ? std::move(verdict.reason) : std::move(note);
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace quorsel::shell::commands
