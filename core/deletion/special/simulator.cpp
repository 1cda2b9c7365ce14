/*
 * Finds the simulator runtimes whose mount paths belong to a chosen volume and deletes them by
 * identifier through "xcrun simctl", never by removing files. For a volume, control runs through a
 * gate (simulator running, mounts readable, volume not mounted), then the JSON runtime list, then
 * one delete command per matching runtime. The gate must come first, as nothing later looks at
 * mounts or running processes again. A single runtime named directly takes a shorter route that
 * checks only its identifier. Refusals carry a gate code that is turned into text separately,
 * while failures carry their text with them.
 */
#include "core/deletion/special/simulator.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core/base/i18n.hpp"
#include "core/base/process.hpp"
#include "core/deletion/special/tool_arg.hpp"
#include "core/platform/mounts.hpp"
#include "core/safety/safety.hpp"
#include "types/text.hpp"

namespace quorsel::core::deletion::special {
namespace {

using Json = nlohmann::json;

// Builds the document like nlohmann's own DOM reader, but refuses a key that
// repeats inside one runtime's value (depth 2), which the DOM reader would
// silently overwrite.
class RuntimeListReader final : public nlohmann::json_sax<Json> {
 public:
  // The parser writes into `root` by reference, so `root` must outlive the reader. The false
  // argument turns off its exceptions; errors come back as a false return instead.
  explicit RuntimeListReader(Json& root) : dom_(root, false) {}
  std::string error;

  bool null() override { return dom_.null(); }
  bool boolean(bool v) override { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) override { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override { return dom_.number_float(v, s); }
  bool string(string_t& v) override { return dom_.string(v); }
  bool binary(binary_t& v) override { return dom_.binary(v); }
  bool start_object(std::size_t n) override {
    // One key set per open level: the outer map makes the size 1 and a runtime's value makes it 2.
    // Every start must have its matching pop, or the depth test in key() would look at the wrong
    // level.
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& k) override {
    // Only depth 2 is checked: a runtime holding "deletable" twice is refused, since the later
    // value would otherwise decide whether it may be deleted. Repeats at other depths pass on to
    // the DOM parser.
    if (keys_.size() == 2 && !keys_.back().insert(k).second) return fail("duplicate field `" + k + "`");
    return dom_.key(k);
  }
  bool end_object() override {
    keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) override {
    keys_.emplace_back();  // arrays count as a level, so objects inside them are not runtime values
    return dom_.start_array(n);
  }
  bool end_array() override {
    keys_.pop_back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

 private:
  bool fail(std::string text) {
    // Keeps the first cause; returning false is what makes the parser stop.
    if (error.empty()) error = std::move(text);
    return false;
  }
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::vector<std::set<std::string>> keys_;
};

// Has three outcomes: a missing key or JSON null is a success holding no text, a string is a
// success holding it, and any other type is an error.
Result<std::optional<std::string>> optional_text(const Json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Err{std::string("invalid type for `") + key + "`, expected a string"};
  return std::optional<std::string>(it->get<std::string>());
}

// "/a/b//" becomes "/a/b", and "/" becomes empty, a case the callers have to allow for.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// substr clips the count to what is there, so an `s` shorter than the prefix compares unequal and
// does not throw.
bool has_prefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string decoded_trimmed(const std::string& bytes) {
  return std::string(text::trim_ascii_space(text::lossy_utf8(bytes)));
}

base::process::Output run_xcrun(std::vector<std::string> args) {
  args.insert(args.begin(), "xcrun");
  base::process::Options options;
  options.c_locale = true;
  return base::process::run(args, options);
}

// `prefix` is the path with a slash added, so for "/a/b" a mount at "/a/b/c" belongs but one at
// "/a/bc" does not. A runtime without that mount path never matches.
bool belongs_to(const std::optional<std::string>& mount, std::string_view path, std::string_view prefix) {
  return mount && (*mount == path || has_prefix(*mount, prefix));
}

}  // namespace

Result<std::map<std::string, SimRuntimeInfo>> parse_sim_runtime_list(std::string_view json) {
  Json root;
  RuntimeListReader reader(root);
  // The last argument asks for strict parsing, so text following the JSON document is an error
  // too.
  const bool ok = Json::sax_parse(json.begin(), json.end(), &reader, nlohmann::detail::input_format_t::json, true);
  if (!ok) return Err{reader.error.empty() ? std::string("invalid runtime list") : reader.error};
  if (!root.is_object()) return Err{"invalid type: expected a map of runtimes"};
  std::map<std::string, SimRuntimeInfo> out;
  // One malformed runtime fails the whole list, so a caller never acts on a partly understood one.
  for (const auto& [id, value] : root.items()) {
    if (!value.is_object()) return Err{"invalid type for runtime `" + id + "`, expected a map"};
    SimRuntimeInfo info;
    auto mount = optional_text(value, "mountPath");
    if (!mount) return Err{mount.error()};
    auto parent = optional_text(value, "parentMountPath");
    if (!parent) return Err{parent.error()};
    info.mount_path = std::move(*mount);
    info.parent_mount_path = std::move(*parent);
    // Without the key, the default of SimRuntimeInfo stands. Unlike the two paths, a null here is
    // an error.
    if (auto it = value.find("deletable"); it != value.end()) {
      if (!it->is_boolean()) return Err{"invalid type for `deletable`, expected a boolean"};
      info.deletable = it->get<bool>();
    }
    out.emplace(id, std::move(info));
  }
  return out;
}

std::vector<std::string> get_mount_points() { return platform::mount_points(); }

void set_mount_table(std::string mounts_file) { platform::set_mount_table(std::move(mounts_file)); }

bool is_path_mounted(std::string_view path, const std::vector<std::string>& mounts) {
  const std::string_view p = without_trailing_slashes(path);
  for (const auto& raw : mounts) {
    const std::string_view m = without_trailing_slashes(raw);
    if (m.empty()) continue;  // the root holds everything; it says nothing about this volume
    if (m == p) return true;
    // A mount point below the path, or the path inside the mount point.
    if (m.size() > p.size() && has_prefix(m, p) && m[p.size()] == '/') return true;
    if (p.size() > m.size() && has_prefix(p, m) && p[m.size()] == '/') return true;
  }
  return false;
}

SimGateCode sim_volume_gate_now(std::string_view path) {
  const auto mounts = get_mount_points();
  const bool running = safety::is_simulator_running();
  const bool mounted = is_path_mounted(path, mounts);
  // A running simulator is reported ahead of any mount finding. An empty mount list is refused
  // next, because is_path_mounted answers false for it, which would otherwise read as a free
  // volume.
  if (running) return SIM_GATE_RUNNING;
  if (mounts.empty()) return SIM_GATE_NO_MOUNTS;
  if (mounted) return SIM_GATE_MOUNTED;
  return SIM_GATE_GO;
}

std::string sim_refusal_message(SimGateCode code, bool lang_en) {
  switch (code) {
    case SIM_GATE_NO_MOUNTS: return std::string(base::i18n::t_lang(lang_en, "log_cannot_get_mount"));
    case SIM_GATE_MOUNTED: return std::string(base::i18n::t_lang(lang_en, "log_mount_in_use"));
    case SIM_GATE_NO_RUNTIMES: return std::string(base::i18n::t_lang(lang_en, "log_no_sim_runtimes"));
    default: break;
  }
  std::string s(base::i18n::t_lang(lang_en, "log_skip_running"));
  // The message has a slot for a name, but none is at hand here, so the four characters "[{}]" are
  // cut out and the space left at the ends is trimmed.
  if (const auto at = s.find("[{}]"); at != std::string::npos) s.erase(at, 4);
  return std::string(text::trim_ascii_space(s));
}

Result<std::vector<std::string>> resolve_simulator_uuids(std::string_view path) {
  const std::string_view trimmed = text::trim_ascii_space(path);
  // An empty path would make the prefix "/", which every absolute mount path begins with, so all
  // deletable runtimes would be selected.
  if (trimmed.empty() || trimmed == "/") return Err{"resolve_simulator_uuids: 归属路径为空，拒绝解析"};
  const auto out = run_xcrun({"simctl", "runtime", "list", "-j"});
  if (!out.started()) return Err{base::i18n::fill("xcrun simctl runtime list -j: {}", {out.error})};
  if (!out.success()) return Err{base::i18n::fill("xcrun simctl runtime list -j: {}", {decoded_trimmed(out.err)})};
  auto list = parse_sim_runtime_list(out.out);
  if (!list) return Err{base::i18n::fill("解析模拟器 runtime 列表失败: {}", {list.error()})};
  const std::string prefix = std::string(path) + "/";
  std::vector<std::string> ids;
  for (const auto& [id, info] : *list) {
    // Identifiers become command arguments later, so one that fails the name check is dropped here
    // without an error, just like a runtime not marked deletable.
    if (!info.deletable || !is_safe_tool_name(id)) continue;
    if (belongs_to(info.mount_path, path, prefix) || belongs_to(info.parent_mount_path, path, prefix)) {
      ids.push_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

SimVolumeResult delete_simulator_volumes(std::string_view path, bool lang_en) {
  if (const SimGateCode gate = sim_volume_gate_now(path); gate != SIM_GATE_GO) {
    return SimVolumeError{SimVolumeError::Kind::Refused, gate, {}};
  }
  auto ids = resolve_simulator_uuids(path);
  if (!ids) return SimVolumeError{SimVolumeError::Kind::Failed, 0, ids.error()};
  // No match is a refusal with its own code, not a success, so the caller can tell that nothing
  // was deleted. It also means the loop below runs at least once.
  if (ids->empty()) return SimVolumeError{SimVolumeError::Kind::Refused, SIM_GATE_NO_RUNTIMES, {}};

  size_t deleted = 0;
  std::vector<std::string> failures;
  for (const auto& id : *ids) {
    const auto out = run_xcrun({"simctl", "runtime", "delete", id});
    if (!out.started()) {
      failures.push_back(base::i18n::fill("{}: {}", {id, out.error}));
    } else if (out.success()) {
      ++deleted;
    } else {
      const std::string err = text::lossy_utf8(out.err);
      // The runtime may have gone since the list was read; the wanted state is reached, so it
      // counts as deleted.
      if (err.find("not found") != std::string::npos || err.find("No such") != std::string::npos) {
        ++deleted;  // already gone
      } else {
        failures.push_back(base::i18n::fill("{}: {}", {id, text::trim_ascii_space(err)}));
      }
    }
  }
  // There was at least one identifier, so zero deletions means `failures` has an entry for each
  // and the message is never left without a cause.
  if (deleted == 0) {
    std::string text(base::i18n::t_lang(lang_en, "log_unknown"));
    text += ": ";
    for (size_t i = 0; i < failures.size(); ++i) {
      if (i > 0) text += "; ";
      text += failures[i];
    }
    return SimVolumeError{SimVolumeError::Kind::Failed, 0, std::move(text)};
  }
  // With three runtimes, two deleted and one failed, the result is a success with the count 2 and
  // a suffix giving 1; the individual error texts are not passed on.
  const std::string suffix =
      failures.empty() ? std::string() : base::i18n::tf_lang(lang_en, "log_sim_failed_suffix", {std::to_string(failures.size())});
  return base::i18n::tf_lang(lang_en, "log_sim_deleted", {std::to_string(deleted), suffix});
}

Result<void> delete_simulator_runtime(std::string_view path) {
  std::string_view id = path;
  // The last separator is used, so a label that itself contains " | " does no harm: "A | B | ID"
  // gives "ID". Without a separator the whole text is taken as the identifier.
  if (const auto at = path.rfind(" | "); at != std::string_view::npos) id = path.substr(at + 3);
  if (!is_safe_tool_name(id)) return Err{base::i18n::fill("非法的运行时标识: {}", {id})};
  const auto out = run_xcrun({"simctl", "runtime", "delete", std::string(id)});
  if (!out.started()) return Err{base::i18n::fill("执行 xcrun 失败: {}", {out.error})};
  // Any non-zero exit is an error here, including a runtime that no longer exists, which
  // delete_simulator_volumes would count as deleted.
  if (!out.success()) return Err{base::i18n::fill("删除运行时失败: {}", {decoded_trimmed(out.err)})};
  return {};
}

}  // namespace quorsel::core::deletion::special
