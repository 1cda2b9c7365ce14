#include "shell/commands/clean_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/base/path.hpp"
#include "core/engine/scanner.hpp"
#include "core/safety/safety.hpp"
#include "shell/commands/runtime.hpp"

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

  // The single item's path (as given) that is `normalised` itself; none when
  // there is none.
  const std::string* same(const std::string& normalised) const {
    const auto it = paths_.find(normalised);
    return it == paths_.end() ? nullptr : &it->second;
  }

  // The outermost single item's path (as given) strictly above `normalised`;
  // none when there is none.
  const std::string* above(const std::string& normalised) const {
    std::string folder;
    const auto comps = core::base::path::components(normalised);
    for (size_t k = 0; k + 1 < comps.size(); ++k) {
      folder += '/';
      folder += comps[k];
      if (const std::string* cover = same(folder)) return cover;
    }
    return nullptr;
  }

 private:
  std::unordered_map<std::string, std::string> paths_;
};

}  // namespace

uint64_t members_share(uint64_t size, uint64_t members, uint64_t kept) {
  if (members == 0 || kept >= members) return size;
  return size / members * kept + size % members * kept / members;
}

uint64_t file_count(const std::vector<std::string>& paths, const FileOf& file_of) {
  if (!file_of) return paths.size();
  uint64_t n = 0;
  std::unordered_set<std::string> files;
  for (const std::string& p : paths) {
    const std::string file = file_of(p);
    if (file.empty() || files.insert(file).second) ++n;
  }
  return n;
}

uint64_t files_share(uint64_t size, const std::vector<std::string>& members, const std::vector<std::string>& kept,
                     const FileOf& file_of) {
  return members_share(size, file_count(members, file_of), file_count(kept, file_of));
}

NestedFold without_nested(std::vector<CleanItemReq> items, const FileOf& file_of) {
  namespace path = core::base::path;
  const Singles singles(items);
  std::unordered_set<std::string> seen;
  NestedFold out;
  out.items.reserve(items.size());
  for (CleanItemReq& it : items) {
    if (it.batch_paths.empty()) {
      if (path::is_absolute(it.path)) {
        std::string own = path::normalize(it.path);
        if (const std::string* cover = singles.above(own)) {
          std::string by = *cover;
          out.held.push_back(Held{std::move(it), {std::move(by)}});
          continue;
        }
        if (!seen.insert(own).second) {
          const std::string* cover = singles.same(own);
          if (*cover != it.path) out.covered.emplace_back(it.path, *cover);
          continue;
        }
      }
      out.items.push_back(std::move(it));
      continue;
    }
    const std::vector<std::string> before = it.batch_paths;
    Held held{CleanItemReq{it.path, it.category, {}, 0, it.recommend, it.use_trash}, {}};
    std::erase_if(it.batch_paths, [&](const std::string& m) {
      if (!path::is_absolute(m)) return false;
      const std::string own = path::normalize(m);
      if (const std::string* cover = singles.same(own)) {
        out.covered.emplace_back(m, *cover);
        return true;
      }
      const std::string* cover = singles.above(own);
      if (cover == nullptr) return false;
      held.covers.push_back(*cover);
      held.item.batch_paths.push_back(m);
      return true;
    });
    if (!held.item.batch_paths.empty()) {
      const uint64_t kept = files_share(it.size_bytes, before, it.batch_paths, file_of);
      held.item.size_bytes = it.size_bytes - kept;
      it.size_bytes = kept;
      out.held.push_back(std::move(held));
    } else if (it.batch_paths.size() < before.size()) {
      it.size_bytes = files_share(it.size_bytes, before, it.batch_paths, file_of);
    }
    if (!it.batch_paths.empty()) out.items.push_back(std::move(it));
  }
  return out;
}

DeletableTest default_deletable_test() {
  return [](std::string_view p) { return core::engine::check_deletable(p); };
}

namespace {

// Paths judged per helper at the least; a request of fewer is judged here alone.
constexpr size_t kPathsPerHelper = 64;

// The gate's verdict on each path (with its category), in slots of the
// paths' order. This thread and helpers on the blocking pool take the paths
// one at a time as they come free: the helpers run as a command does, not in
// the background, since the user waits for the answer, and a slow one holds
// up no more than the path it took. They own what they share; a helper that
// cannot start leaves its part to the others.
std::vector<core::safety::SafetyVerdict> judge_paths(std::vector<std::pair<std::string, std::string>> paths) {
  struct Shared {
    std::vector<std::pair<std::string, std::string>> paths;
    core::safety::GateContext gate;
    std::vector<core::safety::SafetyVerdict> verdicts;
    std::atomic<size_t> next{0};
    std::mutex mu;
    std::condition_variable finished;
    size_t done = 0;
    std::exception_ptr fault;  // the first exception of a verdict (a programming fault)
  };
  auto shared = std::make_shared<Shared>();
  shared->gate = core::safety::gate_context();
  shared->paths = std::move(paths);
  const size_t n = shared->paths.size();
  shared->verdicts.resize(n);
  const auto work = [shared, n] {
    size_t mine = 0;
    std::exception_ptr fault;
    for (size_t k; (k = shared->next.fetch_add(1)) < n; ++mine) {
      const auto& [path, category] = shared->paths[k];
      try {
        shared->verdicts[k] = core::safety::check_path_safety_with_category(path, category, shared->gate);
      } catch (...) {
        if (!fault) fault = std::current_exception();
      }
    }
    std::lock_guard lock(shared->mu);
    if (fault && !shared->fault) shared->fault = fault;
    shared->done += mine;
    if (shared->done == n) shared->finished.notify_all();
  };
  const size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  const size_t helpers = std::min<size_t>(cpus - 1, n / kPathsPerHelper);
  for (size_t h = 0; h < helpers; ++h) {
    if (run_blocking(work)) break;
  }
  work();
  std::unique_lock lock(shared->mu);
  shared->finished.wait(lock, [&] { return shared->done == n; });
  if (shared->fault) std::rethrow_exception(shared->fault);
  return std::move(shared->verdicts);
}

}  // namespace

std::vector<PreviewItemDto> clean_preview(const std::vector<CleanItemReq>& items, const DeletableTest& deletable) {
  using Kind = core::safety::SafetyVerdict::Kind;
  // The gate's verdicts are the bulk of the work (each looks at the disk):
  // every path asked about (a single item's own path, each member of a
  // group) is judged side by side, with the homes read once for the request.
  std::vector<size_t> first(items.size() + 1, 0);  // item k's paths are slots first[k] .. first[k + 1] - 1
  std::vector<std::pair<std::string, std::string>> paths;
  for (size_t k = 0; k < items.size(); ++k) {
    const CleanItemReq& it = items[k];
    if (it.batch_paths.empty()) paths.emplace_back(it.path, it.category);
    for (const std::string& member : it.batch_paths) paths.emplace_back(member, it.category);
    first[k + 1] = paths.size();
  }
  std::vector<core::safety::SafetyVerdict> verdicts = judge_paths(std::move(paths));
  // The answers, and the deletability test, in request order on this thread.
  std::vector<PreviewItemDto> out;
  out.reserve(items.size());
  for (size_t k = 0; k < items.size(); ++k) {
    const CleanItemReq& it = items[k];
    PreviewItemDto d{it.path, it.category, it.size_bytes, false, {}, it.recommend};
    if (!it.batch_paths.empty()) {
      const auto begin = verdicts.begin() + static_cast<std::ptrdiff_t>(first[k]);
      const auto end = verdicts.begin() + static_cast<std::ptrdiff_t>(first[k + 1]);
      const auto refused = static_cast<size_t>(
          std::count_if(begin, end, [](const core::safety::SafetyVerdict& v) { return !v.is_pass(); }));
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
