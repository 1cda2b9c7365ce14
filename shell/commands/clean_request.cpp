#include "shell/commands/clean_request.hpp"

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include <algorithm>

#include "core/engine/bg_pool.hpp"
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

DeletableTest default_deletable_test() {
  return [](std::string_view p) { return core::engine::check_deletable(p); };
}

std::vector<PreviewItemDto> clean_preview(const std::vector<CleanItemReq>& items, const DeletableTest& deletable) {
  using Kind = core::safety::SafetyVerdict::Kind;
  // The gate's verdicts are the bulk of the work (each looks at the disk):
  // every path asked about (a single item's own path, each member of a
  // group) is judged side by side on the background pool, into its own slot,
  // with the homes read once for the whole request.
  std::vector<size_t> first(items.size() + 1, 0);  // item k's paths are slots first[k] .. first[k + 1) - 1
  for (size_t k = 0; k < items.size(); ++k) first[k + 1] = first[k] + std::max<size_t>(1, items[k].batch_paths.size());
  std::vector<core::safety::SafetyVerdict> verdicts(first.back());
  const core::safety::GateContext gate = core::safety::gate_context();
  tbb::this_task_arena::isolate([&] {
    core::engine::for_each_index(items.size(), [&](size_t k) {
      const CleanItemReq& it = items[k];
      if (it.batch_paths.empty()) {
        verdicts[first[k]] = core::safety::check_path_safety_with_category(it.path, it.category, gate);
        return;
      }
      core::engine::for_each_index(it.batch_paths.size(), [&](size_t m) {
        verdicts[first[k] + m] = core::safety::check_path_safety_with_category(it.batch_paths[m], it.category, gate);
      });
    });
  });
  // The answers, and the deletability test, in request order on this thread.
  std::vector<PreviewItemDto> out;
  out.reserve(items.size());
  for (size_t k = 0; k < items.size(); ++k) {
    const CleanItemReq& it = items[k];
    PreviewItemDto d{it.path, it.category, it.size_bytes, false, {}, it.recommend};
    if (!it.batch_paths.empty()) {
      const size_t refused =
          static_cast<size_t>(std::count_if(verdicts.begin() + static_cast<std::ptrdiff_t>(first[k]),
                                            verdicts.begin() + static_cast<std::ptrdiff_t>(first[k + 1]),
                                            [](const core::safety::SafetyVerdict& v) { return !v.is_pass(); }));
      d.allowed = refused < it.batch_paths.size();
      if (!d.allowed) {
        d.reason = kAllMembersRefused;
      } else if (refused > 0) {
        d.reason = fmt::format(fmt::runtime(kSomeMembersRefused), refused);
      }
    } else {
      auto& verdict = verdicts[first[k]];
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
