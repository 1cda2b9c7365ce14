/*
 * Runs docker and orbctl as child processes and turns their exit status and printed text into one
 * message for the user. Each clean-up first asks the tool for its state, so that a missing or
 * unresponsive tool is told apart from a failed deletion, and only then removes anything. The two
 * text parsers do no input or output of their own, and decoding to UTF-8 happens before they are
 * called.
 */
#include "core/deletion/special/container_clean.hpp"

#include "core/base/i18n.hpp"
#include "core/base/process.hpp"
#include "core/deletion/special/tool_arg.hpp"
#include "types/text.hpp"

namespace quorsel::core::deletion::special {
namespace {

constexpr std::string_view kNothingStopped = "OrbStack 没有可清理的已停止虚拟机";

base::process::Output run_tool(const std::vector<std::string>& argv) {
  base::process::Options options;
  // The parsers below match the English words "Total reclaimed space" and "stopped", which a
  // translated output would not contain.
  options.c_locale = true;
  return base::process::run(argv, options);
}

std::string decoded_trimmed(const std::string& bytes) {
  return std::string(text::trim_ascii_space(text::lossy_utf8(bytes)));
}

// "Unknown: <system error>" for a tool that could not be started.
std::string start_failure(bool lang_en, const base::process::Output& out) {
  return std::string(base::i18n::t_lang(lang_en, "log_unknown")) + ": " + out.error;
}

}  // namespace

std::string docker_reclaimed_amount(std::string_view prune_output, bool lang_en) {
  size_t pos = 0;
  while (pos <= prune_output.size()) {
    size_t end = prune_output.find('\n', pos);
    if (end == std::string_view::npos) end = prune_output.size();
    const std::string_view line = prune_output.substr(pos, end - pos);
    // For "Total reclaimed space: 1.2GB" the text after the colon is " 1.2GB", and trimming gives
    // "1.2GB". A matching line without a colon gives an empty amount, not the "unknown" text.
    if (line.find("Total reclaimed space") != std::string_view::npos) {
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return {};
      std::string_view rest = line.substr(colon + 1);
      rest = rest.substr(0, rest.find(':'));
      return std::string(text::trim_ascii_space(rest));
    }
    pos = end + 1;
  }
  return std::string(base::i18n::t_lang(lang_en, "log_unknown"));
}

std::vector<std::string> orbctl_stopped_machines(std::string_view list_output) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < list_output.size()) {
    size_t end = list_output.find('\n', pos);
    if (end == std::string_view::npos) end = list_output.size();
    std::string_view line = list_output.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto f = text::split_ascii_space(line);
    // Needing two fields skips blank lines and keeps f[1] in range. A line "dev stopped ubuntu"
    // yields "dev", while "dev running ubuntu" yields nothing.
    if (f.size() >= 2 && f[1] == "stopped" && f[0] != "NAME") out.emplace_back(f[0]);
    pos = end + 1;
  }
  return out;
}

Result<std::string> run_docker_prune(bool lang_en) {
  // This command needs an answer from the daemon, so a non-zero exit is reported as Docker not
  // running before any prune is tried.
  const auto info = run_tool({"docker", "info"});
  if (!info.started()) return Err{start_failure(lang_en, info)};
  if (!info.success()) return Err{std::string(base::i18n::t_lang(lang_en, "log_docker_not_running"))};

  // "-f" skips the confirmation question, which nobody could answer here; "-a" extends the prune
  // from dangling images to every image no container uses.
  const auto prune = run_tool({"docker", "system", "prune", "-a", "-f"});
  if (!prune.started()) return Err{start_failure(lang_en, prune)};
  if (!prune.success()) return Err{base::i18n::fill("docker prune: {}", {decoded_trimmed(prune.err)})};
  const std::string amount = docker_reclaimed_amount(text::lossy_utf8(prune.out), lang_en);
  return base::i18n::tf_lang(lang_en, "log_docker_done", {amount});
}

Result<std::string> run_orbctl_clean(bool lang_en) {
  const auto status = run_tool({"orbctl", "status"});
  if (!status.started()) return Err{start_failure(lang_en, status)};
  if (!status.success()) return Err{"orbctl 不可用，请确认 OrbStack 已安装并启动"};

  const auto list = run_tool({"orbctl", "list"});
  if (!list.success()) return std::string(kNothingStopped);

  std::vector<std::string> records;
  // Tells a partial success from a total failure, since `records` mixes both kinds of line.
  bool any_deleted = false;
  for (const auto& name : orbctl_stopped_machines(text::lossy_utf8(list.out))) {
    if (!is_safe_tool_name(name)) {
      // A name the tool would read as an option (or a relative name) is never passed on.
      records.push_back(base::i18n::fill("删除虚拟机失败 {}: {}", {name, "名称不安全，已拒绝"}));
      continue;
    }
    // Each machine is deleted by its own command, so one failure is recorded and the loop goes on
    // to the next.
    const auto del = run_tool({"orbctl", "delete", name});
    if (!del.started()) {
      records.push_back(base::i18n::fill("删除虚拟机失败 {}: {}", {name, del.error}));
    } else if (!del.success()) {
      records.push_back(base::i18n::fill("删除虚拟机失败 {}: {}", {name, decoded_trimmed(del.err)}));
    } else {
      records.push_back(base::i18n::fill("已删除虚拟机: {}", {name}));
      any_deleted = true;
    }
  }
  if (records.empty()) return std::string(kNothingStopped);
  std::string joined;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) joined += "；";
    joined += records[i];
  }
  // With one machine deleted and one refused, the result is a success whose text still names the
  // refusal. Only when no deletion worked does the same joined text become the error.
  if (any_deleted) return joined;
  return Err{std::move(joined)};
}

}  // namespace quorsel::core::deletion::special
