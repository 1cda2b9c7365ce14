/*
 * Deletes the simulator runtimes on one volume by piping a fixed bash script to sudo, with the
 * runtime identifiers as its arguments. run_simulator_step first asks the supplied services
 * whether the volume may be touched and which runtimes it holds, and stops before sudo when the
 * gate refuses or no identifier passes is_runtime_identifier. The script's exit status says
 * nothing about the deletions, so parse_sim_counts reads the result from the two count lines it
 * prints.
 */
#include "core/deletion/privileged/sudo_simulator.hpp"

#include "core/base/i18n.hpp"
#include "core/base/logger.hpp"
#include "core/base/process.hpp"
#include "core/deletion/delete_log.hpp"
#include "core/deletion/privileged/sudo_delete.hpp"
#include "core/deletion/special/simulator.hpp"
#include "types/text.hpp"

namespace quorsel::core::deletion::privileged {

namespace {

using base::i18n::t_lang;
using base::i18n::tf_lang;


// Chosen only when the gate says go but no usable identifier was found, so it never hides a
// refusal code.
constexpr uint8_t kNoRuntimes = 4;

bool is_hex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

std::optional<uint64_t> parse_count(std::string_view s) {
  s = text::trim_ascii_space(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(ch - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161, the digit
    // 5 gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and
    // the text is rejected.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

void send_item(DeleteSender& tx, std::string line, const AdminPath& item, bool ok) {
  tx.send(msg::Item{std::move(line), item.first, item.second, ok});
}

std::string one_line(std::string_view s) {
  std::string out(text::trim_ascii_space(s));
  for (char& ch : out) {
    if (ch == '\n') ch = ' ';
  }
  return out;
}

}  // namespace

const SimulatorServices& default_simulator_services() {
  // Allocated once and never freed, so the reference stays usable even while static objects are
  // being destroyed at exit.
  static const SimulatorServices& services = *new SimulatorServices{
      [](std::string_view path) -> uint8_t { return special::sim_volume_gate_now(path); },
      [](std::string_view path) { return special::resolve_simulator_uuids(path); },
      [](uint8_t code, bool en) { return special::sim_refusal_message(code, en); },
  };
  return services;
}

bool is_runtime_identifier(std::string_view id) {
  // Requiring a hexadecimal digit first rejects text such as "-rf", which a command could
  // otherwise read as an option.
  if (id.empty() || !is_hex(id.front())) return false;
  for (const char ch : id) {
    if (!is_hex(ch) && ch != '-') return false;
  }
  return true;
}

std::string simulator_script() {
  std::string s = "#!/bin/bash\n";
  s += "export PATH=" + std::string(kRootPath) + "\n";
  // The work sits in a function because bash reads this script from its standard input: the whole
  // body is parsed before the first command in it runs.
  s += "quorsel_main() {\n";
  s += "  count=0\n";
  s += "  fail=0\n";
  s += "  for uuid in \"$@\"; do\n";
  s += "    xcrun simctl runtime delete \"$uuid\" 2>/dev/null\n";
  s += "    rc=$?\n";
  s += "    if [ $rc -eq 0 ]; then\n";
  s += "      count=$((count + 1))\n";
  s += "    else\n";
  s += "      fail=$((fail + 1))\n";
  s += "    fi\n";
  s += "  done\n";
  s += "  echo \"xcrun_deleted:$count\"\n";
  s += "  echo \"xcrun_failed:$fail\"\n";
  s += "}\n";
  // Without </dev/null, xcrun would inherit the pipe that carries the script and could swallow the
  // lines bash has yet to read.
  s += "quorsel_main \"$@\" </dev/null\n";
  s += "exit 0\n";
  return s;
}

SimCounts parse_sim_counts(std::string_view out_text) {
  SimCounts c;
  bool seen_deleted = false;
  bool seen_failed = false;
  for (const std::string_view line : text::split_lines(out_text)) {
    // The first line of each kind decides, even when its number is malformed: "xcrun_deleted:x"
    // followed by "xcrun_deleted:2" leaves deleted at 0. The offsets 14 and 13 are the lengths of
    // the two prefixes.
    if (!seen_deleted && line.starts_with("xcrun_deleted:")) {
      seen_deleted = true;
      c.deleted = parse_count(line.substr(14)).value_or(0);
    } else if (!seen_failed && line.starts_with("xcrun_failed:")) {
      seen_failed = true;
      c.failed = parse_count(line.substr(13));
    }
  }
  return c;
}

SimStepOutcome run_simulator_step(const AdminPath& item, bool en, DeleteSender& tx, std::vector<std::string>& diag,
                                  const SimulatorServices& services) {
  const std::string& path = item.first;
  tx.send(msg::Log{"🔄 " + tf_lang(en, "log_touchid_prepare_xcrun", {path})});

  const uint8_t gate = services.gate_now(path);
  auto resolved = services.resolve_uuids(path);
  std::vector<std::string> ids;
  if (resolved.ok()) {
    for (auto& id : resolved.value()) {
      // Unusable identifiers are dropped without a message; if none remains, the volume is handled
      // like one with no runtimes.
      if (is_runtime_identifier(id)) ids.push_back(std::move(id));
    }
  }
  const uint8_t code = gate != special::SIM_GATE_GO ? gate : (!resolved.ok() || ids.empty()) ? kNoRuntimes : 5;
  const std::string still = tf_lang(en, "log_still_exists", {path});

  // Any answer of the volume gate but "go ahead" is a refusal.
  if (gate != special::SIM_GATE_GO) {
    const std::string refusal = services.refusal_message(code, en);
    send_item(tx, "⛔ " + path + " — " + refusal, item, false);
    log_deletion(path, item.second, false, refusal);
    base::logger::warnf("[删除] 模拟器镜像安全拒绝，跳过 sudo xcrun: {} — {}", path, refusal);
    return SimStepOutcome::Continue;
  }
  if (code == kNoRuntimes) {
    const std::string reason = !resolved.ok()
                                   ? "模拟器镜像解析失败（" + resolved.error() + "），已跳过 sudo rm 以防误删"
                                   : std::string("该模拟器卷下未解析到可删运行时，已跳过 sudo rm");
    send_item(tx, "⚠️ " + still + " — " + reason, item, false);
    base::logger::warnf("[删除] 模拟器镜像跳过 sudo rm: {} — {}", path, reason);
    return SimStepOutcome::Continue;
  }

  // Forget cached credentials, so this volume is authorised afresh.
  (void)base::process::run({"/usr/bin/sudo", "-k"});
  tx.send(msg::Log{"⏳ " + std::string(t_lang(en, "log_wait_touchid"))});

  // "-s" makes bash take the script from standard input, and "--" ends its options, so the
  // identifiers arrive as "$@".
  std::vector<std::string> argv{"/usr/bin/sudo", "/bin/bash", "-s", "--"};
  argv.insert(argv.end(), ids.begin(), ids.end());
  base::process::Options options;
  options.input = simulator_script();
  const auto run = base::process::run(argv, options);

  const std::string out = text::lossy_utf8(run.out);
  diag.push_back("xcrun touchid stdout:\n" + out);
  tx.send(msg::Log{"✅ " + tf_lang(en, "log_xcrun_done", {one_line(out)})});

  bool succeeded = false;
  SimCounts counts;
  if (!run.started()) {
    diag.push_back("xcrun touchid error: " + run.error);
  } else {
    const bool said_cancel = out.find("canceled") != std::string::npos || out.find("cancelled") != std::string::npos;
    if (!run.success() && said_cancel) return SimStepOutcome::Cancelled;
    counts = parse_sim_counts(out);
    // One failed runtime is enough to deny success: counts of 2 deleted and 1 failed report the
    // volume as not removed, although two runtimes are gone.
    succeeded = counts.succeeded();
  }
  if (succeeded) {
    send_item(tx, "✓ " + tf_lang(en, "log_touchid_xcrun_deleted", {std::to_string(counts.deleted)}), item, true);
    log_deletion(path, item.second, true);
    return SimStepOutcome::Continue;
  }
  base::logger::warnf("[删除] 模拟器镜像 xcrun 删除未成功，跳过 sudo rm: {}", path);
  send_item(tx, "⚠️ " + still + " — 模拟器镜像 xcrun 删除未成功，已跳过 sudo rm", item, false);
  return SimStepOutcome::Continue;
}

}  // namespace quorsel::core::deletion::privileged
