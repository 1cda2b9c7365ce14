#include "core/deletion/privileged/sudo_delete.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/base/file_io.hpp"
#include "core/base/i18n.hpp"
#include "core/base/logger.hpp"
#include "core/base/path.hpp"
#include "core/base/process.hpp"
#include "core/deletion/delete_log.hpp"
#include "core/deletion/privileged/sudo_simulator.hpp"
#include "core/deletion/root_pins.hpp"
#include "core/platform/platform.hpp"
#include "core/safety/safety.hpp"
#include "types/text.hpp"

namespace quorsel::core::deletion::privileged {

namespace {

using base::i18n::t_lang;
using base::i18n::tf_lang;

constexpr size_t kTempAttempts = 64;

// Platform spellings inside root scripts.
#ifdef __APPLE__
constexpr std::string_view kStatIdent = "stat -f '%d:%i'";
constexpr std::string_view kRmOneFs = "-x";
// A new folder may inherit access control entries from its parent: drop them.
constexpr std::string_view kPinAclReset = "system(\"/bin/chmod\", \"-N\", $pin);\n";
// Mount points from the mount list ("SOURCE on POINT (OPTIONS)").
constexpr std::string_view kMountedFn = R"PL(sub mounted {
  my $t = shift;
  open(my $m, "-|", "/sbin/mount") or return 1;
  my $hit = 0;
  while (my $l = <$m>) {
    next unless $l =~ / on (.*) \([^()]*\)$/;
    $hit = 1 if $1 eq $t || index($1, "$t/") == 0;
  }
  close($m) or return 1;
  return $hit;
}
)PL";
#else
constexpr std::string_view kStatIdent = "stat -c '%d:%i'";
constexpr std::string_view kRmOneFs = "--one-file-system";
constexpr std::string_view kPinAclReset = "";
// Mount points from the kernel's table (field 5, with \ooo escapes).
constexpr std::string_view kMountedFn = R"PL(sub mounted {
  my $t = shift;
  open(my $m, "<", "/proc/self/mountinfo") or return 1;
  while (my $l = <$m>) {
    my $mp = (split(/ /, $l))[4];
    return 1 unless defined $mp;
    $mp =~ s/\\([0-7]{3})/chr(oct($1))/ge;
    return 1 if $mp eq $t || index($mp, "$t/") == 0;
  }
  return 0;
}
)PL";
#endif

// Exit statuses of the pin program beyond rm's own (rm never uses them).
constexpr int kPinChanged = 200;
constexpr int kPinLink = 201;
constexpr int kPinGone = 202;
constexpr int kPinBusy = 203;
constexpr int kPinRefused = 204;

// A decimal index of at most nine digits.
std::optional<size_t> parse_index(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  size_t v = 0;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<size_t>(ch - '0');
  }
  return v;
}

// The text of a catalogue key as a reason: every "{}" removed, trimmed.
std::string reason_text(bool en, std::string_view key) {
  std::string s(t_lang(en, key));
  for (size_t at = s.find("{}"); at != std::string::npos; at = s.find("{}")) s.erase(at, 2);
  return std::string(text::trim_ascii_space(s));
}

std::string trimmed(std::string_view s) { return std::string(text::trim_ascii_space(s)); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The text given to `index` in a list of (index, text); empty when none.
std::string value_of(const std::vector<std::pair<size_t, std::string>>& list, size_t index) {
  for (const auto& [i, text] : list) {
    if (i == index) return text;
  }
  return {};
}

// The pin program (perl, run as root from the verified parent). Arguments:
// NAME IDENT PIN CHFLAGS_SECONDS RM_SECONDS, where PIN is the folder that
// `mktemp -d` just made in the parent, CHFLAGS_SECONDS "-" skips the flag
// steps and RM_SECONDS 0 sets no limit. It enters PIN only when that is a
// real folder of root's, mode 0700, empty and inside the parent; renames
// ../NAME into it (clearing the entry's own immutable flags first when the
// rename is refused and the flag steps are on); checks there that it is
// still the recorded entry, not a link, and that no mount lies at or below
// it; clears the immutable flags of the tree and removes it; puts back
// whatever is left; removes PIN. Its exit status is rm's (1 when rm said 0
// but something is left), or one of kPin*.
// It holds no single quote: the scripts carry it between them.
std::string pin_program() {
  std::string s = "use strict;\n";
  s += fmt::format("use constant {{CHANGED => {}, LINK => {}, GONE => {}, BUSY => {}, REFUSED => {}}};\n", kPinChanged,
                   kPinLink, kPinGone, kPinBusy, kPinRefused);
  s += R"PL(use Cwd qw(getcwd);
my ($name, $ident, $pin, $cf, $rmt) = @ARGV;
my @here = stat(".") or exit REFUSED;
)PL";
  s += kPinAclReset;
  s += R"PL(my @p = lstat($pin);
exit REFUSED unless @p && -d _ && $p[4] == $> && ($p[2] & 07777) == 0700;
chdir($pin) or exit REFUSED;
my @c = stat(".");
my @up = stat("..");
exit REFUSED unless @c && @up && $c[0] == $p[0] && $c[1] == $p[1] && $up[0] == $here[0] && $up[1] == $here[1];
sub leave {
  chdir("..");
  my @q = lstat($pin);
  rmdir($pin) if @q && $q[0] == $p[0] && $q[1] == $p[1];
  exit $_[0];
}
opendir(my $d, ".") or leave(REFUSED);
for (readdir($d)) { leave(REFUSED) if $_ ne "." && $_ ne ".."; }
closedir($d);
sub run_limited {
  my ($secs, $quiet, @cmd) = @_;
  my $pid = fork();
  return 255 unless defined $pid;
  if ($pid == 0) {
    if ($quiet) { open(STDOUT, ">", "/dev/null"); open(STDERR, ">", "/dev/null"); }
    alarm($secs) if $secs > 0;
    exec { $cmd[0] } @cmd;
    exit 127;
  }
  waitpid($pid, 0);
  return ($? & 127) ? 128 + ($? & 127) : $? >> 8;
}
sub back {
  return unless lstat("./$name");
  my $at = getcwd() // ".";
  if (lstat("../$name")) { print STDERR "quorsel: ../$name is taken meanwhile)PL";
  s += kStaysIn;
  s += R"PL($at\n"; return; }
  rename("./$name", "../$name") or print STDERR "quorsel: cannot put ./$name back ($!))PL";
  s += kStaysIn;
  s += R"PL($at\n";
}
)PL";
  s += kMountedFn;
  s += R"PL(unless (rename("../$name", "./$name")) {
  leave(GONE) if $!{ENOENT};
  leave(BUSY) if $!{EBUSY};
  my $err = "$!";
  my @s = lstat("../$name");
  if ($cf ne "-" && @s && !-l _ && "$s[0]:$s[1]" eq $ident) {
    run_limited($cf, 1, "chflags", "-h", "nouchg", "../$name");
    rename("../$name", "./$name") or $err = "$!";
  }
  unless (lstat("./$name")) { print STDERR "rm: ./$name: $err\n"; leave(1); }
}
my @s = lstat("./$name");
my $why = !@s ? GONE : -l _ ? LINK : "$s[0]:$s[1]" ne $ident ? CHANGED : 0;
if ($why) { back(); leave($why); }
my $t = getcwd();
if (!defined($t) || mounted("$t/$name")) { back(); leave(BUSY); }
run_limited($cf, 1, "chflags", "-R", "nouchg", "./$name") if $cf ne "-";
my $st = run_limited($rmt, 0, "rm", "-rf", ")PL";
  s += kRmOneFs;
  s += R"PL(", "--", "./$name");
# Done only when nothing of it is left; what is left goes back under its name.
$st = 1 if $st == 0 && lstat("./$name");
back();
leave($st);
)PL";
  return s;
}

// The shell side of the checks: `quorsel_verify PARENT NAME IDENT` re-checks
// one path as root and leaves the shell in its parent (statuses: 0 go ahead,
// 3 changed, 4 a symbolic link, 5 gone); `quorsel_pinned MARK NAME IDENT CF
// RM` then pins and removes it from there (the pin program's statuses). As
// soon as the pin folder is made, before anything moves into it, MARK and
// the folder's name go out on descriptor 5 as one line: root's word on
// where the entry is pinned, which a stop later cannot take back. When that
// word cannot be given, the folder goes and nothing is pinned.
std::string root_functions() {
  std::string s = "quorsel_pin_pl='" + pin_program() + "'\n";
  s += "quorsel_verify() {\n";
  s += "  [ \"$3\" = \"-\" ] && return 3\n";
  s += "  cd -P -- \"$1\" 2>/dev/null || return 3\n";
  s += "  [ \"$(pwd -P)\" = \"$1\" ] || return 3\n";
  s += "  [ -L \"./$2\" ] && return 4\n";
  s += "  [ -e \"./$2\" ] || return 5\n";
  s += "  [ \"$(" + std::string(kStatIdent) + " \"./$2\" 2>/dev/null)\" = \"$3\" ] || return 3\n";
  s += "  return 0\n";
  s += "}\n";
  s += "quorsel_pinned() {\n";
  s += "  local pin\n";
  s += "  pin=$(mktemp -d ./.quorsel_pin.XXXXXXXXXX 2>/dev/null) && [ -n \"$pin\" ] ||\n";
  s += "    { echo \"quorsel: cannot make a private folder beside ./$2\"; return 1; }\n";
  s += "  printf '%s%s\\n' \"$1\" \"${pin#./}\" >&5 || { rmdir -- \"$pin\"; return 1; }\n";
  // What the pin program and rm print is root's word on the entry; the
  // shell's own notice of a killed program is not, and goes nowhere.
  s += "  { perl -e \"$quorsel_pin_pl\" -- \"$2\" \"$3\" \"$pin\" \"$4\" \"$5\" 2>&3 3>&- 5>&-; } 3>&2 2>/dev/null\n";
  s += "}\n";
  return s;
}

std::string script_preamble() {
  std::string s = "export PATH=" + std::string(kRootPath) + "\n";
  s += "export LC_ALL=C\n";
  s += "umask 077\n";
  s += root_functions();
  return s;
}

void send(DeleteSender& tx, DeleteMessage m) { tx.send(std::move(m)); }
void send_log(DeleteSender& tx, std::string line) { send(tx, msg::Log{std::move(line)}); }
void send_item(DeleteSender& tx, std::string line, const std::string& path, const std::string& category, bool ok) {
  send(tx, msg::Item{std::move(line), path, category, ok});
}

bool path_gone(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0 && ::stat(p.c_str(), &st) != 0;
}

// The diagnostic file of a run: created at the start, filled at the end.
struct Diagnostics {
  std::optional<PrivateTempFile> file;
  std::vector<std::string> lines;

  void write() {
    if (!file || !file->fd) return;
    std::string all;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) all += '\n';
      all += lines[i];
    }
    if (::ftruncate(file->fd.get(), 0) != 0) return;
    (void)base::file_io::pwrite_all(file->fd.get(), all, 0);
  }
};

struct ThreadContext {
  DeleteSender tx;
  std::vector<RefusedItem> refused;
  std::vector<PinnedPath> kept;
  std::shared_ptr<std::atomic<bool>> stop;
  bool en = false;
  std::shared_ptr<const SimulatorServices> sim;
};

void report_cancelled(ThreadContext& c, const PinnedPath& it, const std::string& cancel) {
  send_item(c.tx, "✗ " + cancel + ": " + it.path, it.path, it.category, false);
  log_deletion(it.path, it.category, false, cancel);
}

void report_cancel_all(ThreadContext& c, const std::vector<PinnedPath>& items) {
  const std::string cancel(t_lang(c.en, "log_touchid_cancel"));
  send_log(c.tx, "🔒 " + cancel);
  for (const auto& it : items) report_cancelled(c, it, cancel);
}

// `told_whole`: the reason is a whole line of its own, shown as it is.
void report_failed(ThreadContext& c, const PinnedPath& it, const std::string& reason, bool told_whole = false) {
  base::logger::warnf("[sudo删除] 失败: {} — {}", it.path, reason);
  const std::string line = told_whole ? reason : tf_lang(c.en, "log_delete_failed", {it.path, reason});
  send_item(c.tx, "✗ " + line, it.path, it.category, false);
  log_deletion(it.path, it.category, false, reason);
}

// What became of one path of the normal list.
struct PathOutcome {
  enum class Kind { NotRun, StartFailed, Cancelled, Ran };
  Kind kind = Kind::NotRun;
  std::string error;     // StartFailed: why sudo could not start
  Section section;       // Ran: what root printed for the path
  bool started = false;  // Ran: root's side began its run
  bool tried = false;    // Ran: root came to this path
  std::string pinned;    // Ran: the name of the pin folder root said it made for the path
};

// What classifying a run's paths shares: the record, the pin folders root
// named for any of them, the pin folders beside them now.
struct Judging {
  root_pins::Record& record;
  std::set<std::string> named;
  root_pins::PinListing now;
};

// Tells a path that root did not finish and writes it down in the record
// first: `pins` hold what is left of it (none: it is gone and nothing of it
// is seen).
void report_unfinished(ThreadContext& c, const PinnedPath& it, root_pins::Record& record, size_t index,
                       std::vector<std::string> pins, std::string_view said) {
  const std::string text = unfinished_root_text(it.path, pins, said, c.en);
  record.left(index, std::move(pins));
  base::logger::warnf("[sudo删除] 未完成: {}", text);
  send_item(c.tx, "✗ " + text, it.path, it.category, false);
  log_deletion(it.path, it.category, false, text);
}

// Root's side reported the path done ("0": removed; "gone": nothing was
// there) only through its status. Otherwise what is left of it may be in a
// pin folder beside it, whatever stands under its name now.
void classify_ran(ThreadContext& c, const PinnedPath& it, const PathOutcome& o, Judging& j, size_t index) {
  root_pins::Record& record = j.record;
  const bool en = c.en;
  const Section& sec = o.section;
  if (sec.status == "0") {
    send_item(c.tx, "✓ " + tf_lang(en, "log_deleted_touchid", {it.category, it.path}), it.path, it.category, true);
    log_deletion(it.path, it.category, true);
    return;
  }
  if (sec.status == "gone") {
    // Gone before root came to it: not this removal's.
    send(c.tx, already_gone(it.path, it.category, en));
    return;
  }
  if (o.started && !o.tried) {
    // Root's side ended before it came to the path.
    if (path_gone(it.path)) {
      send(c.tx, already_gone(it.path, it.category, en));
    } else {
      report_failed(c, it, tf_lang(en, "log_root_not_tried", {it.path}), /*told_whole=*/true);
    }
    return;
  }
  if (auto pins = pins_left(record, index, {root_stopped(sec.status), o.pinned}, j.named, j.now); !pins.empty()) {
    report_unfinished(c, it, record, index, std::move(pins), sec.text);
    return;
  }
  if (sec.status == "changed" || sec.status == "link") {
    // Root found the path changed since the check and left it alone.
    report_failed(c, it, reason_text(en, "log_sudo_path_changed"));
    return;
  }
  if (sec.status == "busy") {
    // A mount lies at or below the entry: root put it back untouched.
    report_failed(c, it, std::string(t_lang(en, "fail_reason_inuse")));
    return;
  }
  if (path_gone(it.path)) {
    report_unfinished(c, it, record, index, {}, sec.text);
    return;
  }
  const bool denied = contains(sec.text, "Operation not permitted");
  const bool sim_cache = it.path.starts_with("/Library/Developer/CoreSimulator/Caches");
  if (denied && !sim_cache && safety::path_is_acl_protected(it.path)) {
    base::logger::warnf("[sudo删除] ACL 保护: {}", it.path);
    const std::string text = tf_lang(en, "log_acl_protected", {it.path});
    send_item(c.tx, "🔒 " + text, it.path, it.category, false);
    log_deletion(it.path, it.category, false, text);
  } else if (denied || sim_cache) {
    base::logger::warnf("[sudo删除] SIP 保护: {}", it.path);
    send_item(c.tx, "🔒 " + tf_lang(en, "log_sip_protected", {it.path}), it.path, it.category, false);
    log_deletion(it.path, it.category, false, t_lang(en, "log_sip_reason"));
  } else {
    const std::string t = trimmed(sec.text);
    report_failed(c, it, t.empty() ? std::string(t_lang(en, "log_still_exists")) : t);
  }
}

void classify(ThreadContext& c, const std::vector<PinnedPath>& normal, const std::vector<PathOutcome>& outcomes,
              root_pins::Record& record) {
  Judging j{record, {}, {}};
  for (size_t i = 0; i < normal.size(); ++i) {
    if (auto pin = named_pin(normal[i].parent, outcomes[i].pinned); !pin.empty()) j.named.insert(std::move(pin));
  }
  const std::string cancel(t_lang(c.en, "log_touchid_cancel"));
  bool cancel_told = false;
  for (size_t i = 0; i < normal.size(); ++i) {
    const auto& it = normal[i];
    const auto& o = outcomes[i];
    switch (o.kind) {
      case PathOutcome::Kind::NotRun: break;
      case PathOutcome::Kind::StartFailed:
        base::logger::warnf("[sudo删除] 无法启动 sudo: {} — {}", it.path, o.error);
        send_item(c.tx, "✗ " + tf_lang(c.en, "log_cannot_start_sudo", {it.path, o.error}), it.path, it.category, false);
        log_deletion(it.path, it.category, false, o.error);
        break;
      case PathOutcome::Kind::Cancelled:
        if (!cancel_told) send_log(c.tx, "🔒 " + cancel);
        cancel_told = true;
        base::logger::warnf("[sudo删除] Touch ID 授权取消: {}", it.path);
        report_cancelled(c, it, cancel);
        break;
      case PathOutcome::Kind::Ran: classify_ran(c, it, o, j, i); break;
    }
  }
  record.finish();
}

// Runs the removal script over `normal`, one sudo run per argument-sized
// slice. A cancelled authentication or a sudo that cannot start ends the
// runs: every path not yet run gets that outcome. A stop asked for between
// runs leaves the rest unrun; answers true then.
bool run_removal(ThreadContext& c, const std::vector<PinnedPath>& normal, std::vector<PathOutcome>& outcomes,
                 Diagnostics& diag) {
  const auto runs = touchid_runs(normal);
  for (size_t r = 0; r < runs.size(); ++r) {
    const auto [begin, end] = runs[r];
    if (r > 0 && c.stop && c.stop->load()) return true;
    const std::string nonce = random_hex(16);
    // The script travels through standard input; the paths are arguments.
    // No time limit here: the limits are inside the script.
    base::process::Options options;
    options.input = touchid_removal_script(nonce);
    diag.lines.push_back(
        fmt::format("delete script: bash -s ({} bytes, paths {} to {})", options.input->size(), begin, end - 1));
    const auto run = base::process::run(touchid_sudo_argv(std::span(normal).subspan(begin, end - begin)), options);
    const std::string out = text::lossy_utf8(run.out);
    diag.lines.push_back(fmt::format("sudo touchid exit code: {}",
                                     exit_code_form(run.status == base::process::Status::Exited, run.exit_code)));
    diag.lines.push_back("sudo touchid stdout:\n" + out);
    if (!run.err.empty()) diag.lines.push_back("sudo touchid stderr:\n" + text::lossy_utf8(run.err));
    const ScriptOutput parsed = parse_script_output(out, nonce);
    const bool cancelled = run.started() && output_says_cancelled(parsed);
    if (!run.started() || cancelled) {
      for (size_t i = begin; i < normal.size(); ++i) {
        outcomes[i].kind = cancelled ? PathOutcome::Kind::Cancelled : PathOutcome::Kind::StartFailed;
        outcomes[i].error = run.error;
      }
      return false;
    }
    for (size_t i = begin; i < end; ++i) {
      PathOutcome& o = outcomes[i];
      o.kind = PathOutcome::Kind::Ran;
      if (const Section* sec = parsed.find(i - begin)) o.section = *sec;
      o.section.status = parsed.status_of(i - begin);
      o.started = parsed.started;
      o.tried = std::find(parsed.tried.begin(), parsed.tried.end(), i - begin) != parsed.tried.end();
      o.pinned = parsed.pinned_of(i - begin);
    }
  }
  return false;
}

void sudo_thread(ThreadContext& c) {
  const bool en = c.en;
  if (c.stop && c.stop->load()) {
    send_log(c.tx, std::string(t_lang(en, "log_delete_cancelled")));
    send(c.tx, msg::Finished{});
    return;
  }
  for (const auto& r : c.refused) {
    send_item(c.tx, "⛔ " + tf_lang(en, "log_sudo_rejected", {r.path, r.reason}), r.path, r.category, false);
    log_deletion(r.path, r.category, false, r.reason);
  }
  if (c.kept.empty()) {
    send(c.tx, msg::Finished{});
    return;
  }
  send_log(c.tx, std::string(t_lang(en, "log_touchid_verifying")));

  Diagnostics diag;
  diag.file = create_private_temp_file("quorsel_sudo_tid_dbg", "log");
  diag.lines.push_back(fmt::format("[touchid sudo] started, {} items", c.kept.size()));

  const SimulatorServices& sim = c.sim ? *c.sim : default_simulator_services();
  std::vector<PinnedPath> normal;
  for (const auto& it : c.kept) {
    if (!is_simulator_volume(it.category)) {
      normal.push_back(it);
      continue;
    }
    if (run_simulator_step({it.path, it.category}, en, c.tx, diag.lines, sim) == SimStepOutcome::Cancelled) {
      report_cancel_all(c, c.kept);
      diag.write();
      send(c.tx, msg::Finished{});
      return;
    }
  }
  if (normal.empty()) {
    send_log(c.tx, "✅ " + std::string(t_lang(en, "log_no_sudo_needed")));
    diag.write();
    send(c.tx, msg::Finished{});
    return;
  }
  // Written down before root starts: what a stop part-way may leave is found
  // again. Root does not start when it cannot be.
  root_pins::Record record(pin_watches(normal));
  if (!record.written()) {
    base::logger::errorf("[sudo删除] 无法写入提权删除记录，不启动 sudo: {}", record.error());
    for (const auto& it : normal) {
      report_failed(c, it, tf_lang(en, "log_root_unrecorded", {it.path, record.error()}), /*told_whole=*/true);
    }
    diag.write();
    send(c.tx, msg::Finished{});
    return;
  }
  send_log(c.tx, "🔄 " + tf_lang(en, "log_sudo_execute", {std::to_string(normal.size())}));
  send_log(c.tx, "⏳ " + std::string(t_lang(en, "log_wait_touchid")));
  std::vector<PathOutcome> outcomes(normal.size());
  const bool stopped = run_removal(c, normal, outcomes, diag);
  send_log(c.tx, "✅ " + std::string(t_lang(en, "log_sudo_done2")));
  diag.write();
  classify(c, normal, outcomes, record);
  if (stopped) send_log(c.tx, std::string(t_lang(en, "log_delete_cancelled")));
  send(c.tx, msg::Finished{});
}

}  // namespace

std::vector<root_pins::Watch> pin_watches(const std::vector<PinnedPath>& items) {
  std::vector<root_pins::Watch> out;
  out.reserve(items.size());
  for (const PinnedPath& it : items) out.push_back(root_pins::Watch{it.path, it.parent, it.name, it.id_arg(), {}, {}});
  return out;
}

bool root_stopped(std::string_view status) {
  if (status.empty()) return true;
  const auto code = parse_index(status);
  return code && *code > 128 && *code <= 128 + 64;
}

std::string named_pin(const std::string& parent, std::string_view name) {
  return root_pins::is_pin_name(name) ? base::path::join(parent, std::string(name)) : std::string();
}

std::vector<std::string> pins_left(const root_pins::Record& record, size_t index, const RootTold& told,
                                   const std::set<std::string>& named, root_pins::PinListing& now) {
  const root_pins::Watch& w = record.watch(index);
  if (!told.pinned.empty()) {
    const std::string pin = named_pin(w.parent, told.pinned);
    struct stat st {};
    if (pin.empty() || ::lstat(pin.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return {pin};
  }
  if (!told.stopped) return {};
  // Root stopped before it said which folder is this entry's: any it named
  // for no path, unless one is seen to hold another entry.
  using Kind = root_pins::PinLook::Kind;
  const auto id = root_pins::parse_ident(w.ident);
  std::vector<std::string> out;
  for (const std::string& pin : record.new_pins(index, now)) {
    if (named.count(pin) != 0) continue;
    const root_pins::PinLook look = root_pins::look_in(pin);
    if (look.kind == Kind::Entry && look.name == w.name && id && look.id == id) return {pin};
    if (look.kind == Kind::Closed || look.kind == Kind::Empty) out.push_back(pin);
  }
  return out;
}

std::string root_words(std::string_view said) {
  constexpr size_t kLines = 4;
  std::string out;
  size_t n = 0;
  for (const std::string_view line : text::split_lines(said)) {
    const std::string_view l = text::trim_ascii_space(line);
    if (l.empty()) continue;
    if (++n > kLines) {
      out += "; …";
      break;
    }
    out += (out.empty() ? "" : "; ") + text::lossy_utf8(l);
  }
  return out;
}

std::string unfinished_root_text(const std::string& path, const std::vector<std::string>& pins, std::string_view said,
                                 bool en) {
  if (pins.empty()) return tf_lang(en, "log_root_unconfirmed", {path});
  std::string list;
  for (const auto& p : pins) list += (list.empty() ? "" : ", ") + p;
  const std::string words = root_words(said);
  if (words.empty()) return tf_lang(en, "log_root_unfinished", {path, list});
  return tf_lang(en, "log_root_left", {path, words, list});
}

msg::Skipped already_gone(const std::string& path, const std::string& category, bool en) {
  return msg::Skipped{"⏭️ " + tf_lang(en, "log_skipped", {path, t_lang(en, "already_cleaned")}), path, category};
}

bool is_simulator_volume(std::string_view category) {
  return category == kSimulatorImageCategory || category == kSimulatorCryptexCategory;
}

std::string PinnedPath::id_arg() const {
  if (!id) return "-";
  return std::to_string(id->dev) + ":" + std::to_string(id->ino);
}

bool has_unsafe_characters(std::string_view path) {
  for (const char ch : path) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f || ch == '`') return true;
  }
  return contains(path, "$(");
}

PreCheck sanitize_before_delete(const std::vector<AdminPath>& items, bool en) {
  PreCheck out;
  for (const auto& [p, category] : items) {
    auto refuse = [&](std::string reason) { out.refused.push_back({p, category, std::move(reason)}); };
    if (safety::is_protected_root(p)) {
      refuse(reason_text(en, "log_protected_root_rejected"));
      continue;
    }
    const auto verdict = safety::gate_decision(p, category);
    if (!verdict.is_pass()) {
      refuse(verdict.reason);
      continue;
    }
    // Root acts only on the entry seen here: one that cannot be examined
    // now has no identity to compare with later.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      refuse(reason_text(en, "log_sudo_unreadable_path"));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      refuse(reason_text(en, "log_sudo_symlink_rejected"));
      continue;
    }
    if (has_unsafe_characters(p)) {
      refuse(reason_text(en, "log_sudo_unsafe_path"));
      continue;
    }
    // Pin what root must find: the canonical parent, the name, the identity.
    const auto comps = base::path::components(p);
    if (!base::path::is_absolute(p) || comps.empty() || comps.back() == "..") {
      refuse(reason_text(en, "log_sudo_unsafe_path"));
      continue;
    }
    PinnedPath pin;
    pin.path = p;
    pin.category = category;
    pin.name = std::string(comps.back());
    const std::string lexical_parent = base::path::parent(base::path::normalize(p)).value_or("/");
    pin.parent = base::path::canonical(lexical_parent).value_or(lexical_parent);
    pin.id = Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (has_unsafe_characters(pin.parent)) {
      refuse(reason_text(en, "log_sudo_unsafe_path"));
      continue;
    }
    out.kept.push_back(std::move(pin));
  }
  return out;
}

std::string random_hex(size_t count) {
  std::string bytes(count, '\0');
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No random source: fall back to the clock and the process id, mixed.
      const auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      for (size_t i = got; i < count; ++i) {
        bytes[i] = static_cast<char>((t >> ((i % 8) * 8)) ^ (static_cast<uint64_t>(::getpid()) >> (i % 3)) ^ i);
      }
      break;
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (const char b : bytes) {
    const auto u = static_cast<unsigned char>(b);
    out += kHex[u >> 4];
    out += kHex[u & 0xf];
  }
  return out;
}

std::optional<PrivateTempFile> create_private_temp_file(std::string_view prefix, std::string_view suffix) {
  const auto dir_found = platform::user_temp_dir();
  if (!dir_found) return std::nullopt;
  const std::string& dir = *dir_found;
  for (size_t attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string p = dir + "/" + std::string(prefix) + "_" + random_hex(16) + "." + std::string(suffix);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return PrivateTempFile{std::move(p), base::UniqueFd(fd)};
  }
  return std::nullopt;
}

std::optional<std::string> write_private_temp_file(std::string_view prefix, std::string_view suffix,
                                                   std::string_view contents) {
  auto f = create_private_temp_file(prefix, suffix);
  if (!f) return std::nullopt;
  if (!contents.empty() && !base::file_io::write_all(f->fd.get(), contents).ok()) {
    ::unlink(f->path.c_str());
    return std::nullopt;
  }
  if (::close(f->fd.release()) != 0) {
    ::unlink(f->path.c_str());
    return std::nullopt;
  }
  return std::move(f->path);
}

std::string touchid_removal_script(std::string_view nonce) {
  const std::string n(nonce);
  std::string s = "#!/bin/bash\n";
  s += script_preamble();
  s += "quorsel_one() {\n";
  s += "  echo \">QUORSEL_TRIED:" + n + ":$1\"\n";
  s += "  local out=\"$workdir/$1.out\"\n";
  s += "  echo \">QUORSEL_BEGIN:" + n + ":$1\" > \"$out\"\n";
  s += "  quorsel_verify \"$2\" \"$3\" \"$4\"\n";
  s += "  case $? in\n";
  s += "    0) ;;\n";
  s += "    4) echo \">QUORSEL_EXIT:" + n + ":$1:link\" >> \"$out\"; return ;;\n";
  s += "    5) echo \">QUORSEL_EXIT:" + n + ":$1:gone\" >> \"$out\"; return ;;\n";
  s += "    *) echo \">QUORSEL_EXIT:" + n + ":$1:changed\" >> \"$out\"; return ;;\n";
  s += "  esac\n";
  s += "  quorsel_pinned \">QUORSEL_PINNED:" + n + ":$1:\" \"$3\" \"$4\" 10 20 5>&1 >> \"$out\" 2>&1\n";
  s += "  local st=$?\n";
  s += fmt::format("  case $st in {}|{}) st=changed ;; {}) st=link ;; {}) st=gone ;; {}) st=busy ;; esac\n",
                   kPinChanged, kPinRefused, kPinLink, kPinGone, kPinBusy);
  s += "  echo \">QUORSEL_EXIT:" + n + ":$1:$st\" >> \"$out\"\n";
  // At once, not only in the listing at the end: a run stopped part-way
  // still says which paths root finished.
  s += "  echo \">QUORSEL_DONE:" + n + ":$1:$st\"\n";
  s += "}\n";
  s += "quorsel_main() {\n";
  s += "  echo \">QUORSEL_STARTED:" + n + "\"\n";
  s += "  workdir=$(mktemp -d) || exit 1\n";
  s += "  [ -n \"$workdir\" ] && [ -d \"$workdir\" ] || exit 1\n";
  s += "  trap 'rm -rf -- \"$workdir\" >/dev/null 2>&1' EXIT\n";
  s += "  local running=0\n";
  s += "  while [ $# -ge 4 ]; do\n";
  s += "    quorsel_one \"$1\" \"$2\" \"$3\" \"$4\" &\n";
  s += "    shift 4\n";
  s += "    running=$((running + 1))\n";
  s += "    if [ \"$running\" -ge 16 ]; then wait; running=0; fi\n";
  s += "  done\n";
  s += "  wait\n";
  s += "  for f in \"$workdir\"/*.out; do [ -f \"$f\" ] && cat -- \"$f\"; done\n";
  s += "  exit 0\n";
  s += "}\n";
  // The whole script is read before anything runs, and nothing it runs can
  // read the rest of standard input.
  s += "quorsel_main \"$@\" </dev/null\n";
  s += "exit 0\n";
  return s;
}

std::vector<std::string> touchid_sudo_argv(std::span<const PinnedPath> items) {
  std::vector<std::string> argv{"/usr/bin/sudo", "/bin/bash", "-s", "--"};
  argv.reserve(argv.size() + items.size() * 4);
  for (size_t i = 0; i < items.size(); ++i) {
    argv.push_back(std::to_string(i));
    argv.push_back(items[i].parent);
    argv.push_back(items[i].name);
    argv.push_back(items[i].id_arg());
  }
  return argv;
}

size_t argv_bytes(const std::vector<std::string>& argv) {
  size_t n = 0;
  for (const auto& a : argv) n += a.size() + 1 + sizeof(char*);
  return n;
}

std::vector<std::pair<size_t, size_t>> touchid_runs(const std::vector<PinnedPath>& items, size_t budget) {
  const size_t fixed = argv_bytes(touchid_sudo_argv({}));
  auto cost = [&](size_t i, size_t index) {
    const PinnedPath& it = items[i];
    return std::to_string(index).size() + it.parent.size() + it.name.size() + it.id_arg().size() +
           4 * (1 + sizeof(char*));
  };
  std::vector<std::pair<size_t, size_t>> runs;
  size_t begin = 0;
  size_t used = fixed;
  for (size_t i = 0; i < items.size(); ++i) {
    size_t c = cost(i, i - begin);
    if (i > begin && used + c > budget) {
      runs.emplace_back(begin, i);
      begin = i;
      used = fixed;
      c = cost(i, 0);
    }
    used += c;
  }
  if (begin < items.size()) runs.emplace_back(begin, items.size());
  return runs;
}

std::string recheck_remove_script() {
  std::string s = script_preamble();
  // Each line root prints on path $1, marked with its index.
  s += "quorsel_said() {\n";
  s += "  local l\n";
  s += "  while IFS= read -r l || [ -n \"$l\" ]; do printf '" + std::string(kRecheckSaid) +
       "%s:%s\\n' \"$1\" \"$l\"; done\n";
  s += "}\n";
  // Root's word on where it pins each path goes straight out, unmarked by
  // quorsel_said.
  s += "exec 5>&1\n";
  s += "rc=0\n";
  s += "i=0\n";
  s += "while [ $# -ge 3 ]; do\n";
  s += "  echo \"" + std::string(kRecheckTried) + "$i\"\n";
  // Gone at the check (verify 5) or at the pin: not removed by this run.
  s += "  (\n";
  s += "    quorsel_verify \"$1\" \"$2\" \"$3\"\n";
  s += "    case $? in\n";
  s += "      0) quorsel_pinned \"" + std::string(kRecheckPinned) + "$i:\" \"$2\" \"$3\" - 0; exit $? ;;\n";
  s += fmt::format("      5) exit {} ;;\n", kPinGone);
  s += fmt::format("      *) exit {} ;;\n", kPinChanged);
  s += "    esac\n";
  s += "  ) </dev/null 2>&1 | quorsel_said \"$i\"\n";
  s += "  st=${PIPESTATUS[0]}\n";
  s += "  case $st in\n";
  s += "    0) echo \"" + std::string(kRecheckDone) + "$i\" ;;\n";
  s += fmt::format("    {}) echo \"{}$i\" ;;\n", kPinGone, kRecheckGone);
  s += "    *) echo \"" + std::string(kRecheckFailed) + "$i:$st\"; rc=1 ;;\n";
  s += "  esac\n";
  s += "  i=$((i + 1))\n";
  s += "  shift 3\n";
  s += "done\n";
  s += "exit $rc\n";
  return s;
}

RecheckMarks recheck_marks(const std::vector<std::string>& output) {
  RecheckMarks out;
  // "<index>:<rest>"
  auto indexed = [](std::string_view rest) -> std::optional<std::pair<size_t, std::string_view>> {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto idx = parse_index(rest.substr(0, colon));
    if (!idx) return std::nullopt;
    return std::pair{*idx, rest.substr(colon + 1)};
  };
  for (const std::string& line : output) {
    const std::string_view l(line);
    if (l.starts_with(kRecheckDone)) {
      if (auto idx = parse_index(l.substr(kRecheckDone.size()))) out.done.push_back(*idx);
    } else if (l.starts_with(kRecheckGone)) {
      if (auto idx = parse_index(l.substr(kRecheckGone.size()))) out.gone.push_back(*idx);
    } else if (l.starts_with(kRecheckTried)) {
      if (auto idx = parse_index(l.substr(kRecheckTried.size()))) out.tried.push_back(*idx);
    } else if (l.starts_with(kRecheckPinned)) {
      if (auto m = indexed(l.substr(kRecheckPinned.size()))) out.pinned.emplace_back(m->first, m->second);
    } else if (l.starts_with(kRecheckFailed)) {
      if (auto m = indexed(l.substr(kRecheckFailed.size()))) out.failed.emplace_back(m->first, m->second);
    } else if (l.starts_with(kRecheckSaid)) {
      if (auto m = indexed(l.substr(kRecheckSaid.size()))) {
        auto at = std::find_if(out.said.begin(), out.said.end(), [&](const auto& e) { return e.first == m->first; });
        if (at == out.said.end()) at = out.said.insert(out.said.end(), {m->first, {}});
        at->second.append(m->second).push_back('\n');
      }
    }
  }
  return out;
}

std::string RecheckMarks::failed_status(size_t index) const { return value_of(failed, index); }

std::string RecheckMarks::said_of(size_t index) const { return value_of(said, index); }

bool RecheckMarks::was_tried(size_t index) const { return std::find(tried.begin(), tried.end(), index) != tried.end(); }

std::string RecheckMarks::pinned_of(size_t index) const { return value_of(pinned, index); }

std::vector<std::string> recheck_remove_args(const std::vector<PinnedPath>& items) {
  std::vector<std::string> args;
  args.reserve(items.size() * 3);
  for (const auto& it : items) {
    args.push_back(it.parent);
    args.push_back(it.name);
    args.push_back(it.id_arg());
  }
  return args;
}

const Section* ScriptOutput::find(size_t index) const {
  for (const auto& [i, s] : sections) {
    if (i == index) return &s;
  }
  return nullptr;
}

std::string ScriptOutput::status_of(size_t index) const {
  if (const Section* sec = find(index); sec != nullptr && !sec->status.empty()) return sec->status;
  return value_of(done, index);
}

std::string ScriptOutput::pinned_of(size_t index) const { return value_of(pinned, index); }

ScriptOutput parse_script_output(std::string_view text, std::string_view nonce) {
  const std::string begin = ">QUORSEL_BEGIN:" + std::string(nonce) + ":";
  const std::string exit = ">QUORSEL_EXIT:" + std::string(nonce) + ":";
  const std::string done = ">QUORSEL_DONE:" + std::string(nonce) + ":";
  const std::string started = ">QUORSEL_STARTED:" + std::string(nonce);
  const std::string tried = ">QUORSEL_TRIED:" + std::string(nonce) + ":";
  const std::string pinned = ">QUORSEL_PINNED:" + std::string(nonce) + ":";
  ScriptOutput out;
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t current = kNone;  // position in out.sections
  for (std::string_view line : text::split_lines(text)) {
    if (line.empty()) continue;
    if (line.starts_with(begin)) {
      current = kNone;
      if (auto idx = parse_index(line.substr(begin.size()))) {
        out.sections.push_back({*idx, Section{}});
        current = out.sections.size() - 1;
      }
      continue;
    }
    if (line == started) {
      out.started = true;
      continue;
    }
    if (line.starts_with(tried)) {
      if (auto idx = parse_index(line.substr(tried.size()))) out.tried.push_back(*idx);
      continue;
    }
    if (line.starts_with(done) || line.starts_with(pinned)) {
      const bool is_done = line.starts_with(done);
      const std::string_view rest = line.substr(is_done ? done.size() : pinned.size());
      const size_t colon = rest.find(':');
      if (colon != std::string_view::npos) {
        if (auto idx = parse_index(rest.substr(0, colon))) {
          (is_done ? out.done : out.pinned).emplace_back(*idx, std::string(rest.substr(colon + 1)));
        }
      }
      continue;
    }
    if (line.starts_with(exit)) {
      const std::string_view rest = line.substr(exit.size());
      const size_t colon = rest.find(':');
      if (current != kNone && colon != std::string_view::npos &&
          parse_index(rest.substr(0, colon)) == out.sections[current].first) {
        out.sections[current].second.status = std::string(rest.substr(colon + 1));
      }
      current = kNone;
      continue;
    }
    if (current != kNone) {
      out.sections[current].second.text.append(line).push_back('\n');
    } else {
      out.outside.emplace_back(line);
    }
  }
  return out;
}

bool output_says_cancelled(const ScriptOutput& out) {
  for (const auto& l : out.outside) {
    if (contains(l, "canceled") || contains(l, "cancelled")) return true;
  }
  return false;
}

std::string exit_code_form(bool exited, int code) { return exited ? fmt::format("Some({})", code) : "None"; }

bool start_sudo_delete_touchid(std::vector<AdminPath> items, bool en, std::optional<DeleteReceiver>& slot,
                               std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const SimulatorServices> sim) {
  if (items.empty()) return false;
  PreCheck checked = sanitize_before_delete(items, en);
  auto [tx, rx] = base::channel::unbounded<DeleteMessage>();
  slot.reset();
  slot.emplace(std::move(rx));
  auto ctx = std::make_shared<ThreadContext>(
      ThreadContext{std::move(tx), std::move(checked.refused), std::move(checked.kept), std::move(stop), en, std::move(sim)});
  // The thread holds the last sender: the stream closes when it ends.
  base::logger::start_detached_or_stop("sudo touchid", [ctx] { sudo_thread(*ctx); });
  return true;
}

}  // namespace quorsel::core::deletion::privileged
