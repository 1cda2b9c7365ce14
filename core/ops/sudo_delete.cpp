/*
 * Removes items that need root by passing them to a bash script run through sudo, on a detached
 * thread that reports over a message channel. start_sudo_delete_touchid first has
 * sanitize_before_delete refuse items or pin them to a parent folder, a name and a device:inode
 * pair. sudo_thread then handles simulator volumes by themselves and gives the rest to the script,
 * which checks each pin again just before removing. parse_script_output cuts the script's output
 * into sections, and classify weighs these against what is still on disk. Each return of the
 * thread function is preceded by a Finished message.
 */
#include "core/ops/sudo_delete.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/file_io.hpp"
#include "core/i18n.hpp"
#include "core/logger.hpp"
#include "core/ops/sudo_simulator.hpp"
#include "core/path.hpp"
#include "core/process.hpp"
#include "core/safety.hpp"
#include "core/safety/delete_log.hpp"
#include "types/text.hpp"

namespace quorsel::core::ops {

namespace {

using i18n::t_lang;
using i18n::tf_lang;

constexpr size_t kTempAttempts = 64;

// Platform spellings inside root scripts.
#ifdef __APPLE__
constexpr std::string_view kStatIdent = "stat -f '%d:%i'";
// Keeps rm from descending into another file system mounted below the item.
constexpr std::string_view kRmOneFs = "-x";
#else
// Must print decimal device and inode joined by a colon, the form PinnedPath::id_arg builds,
// because the script compares the two as text.
constexpr std::string_view kStatIdent = "stat -c '%d:%i'";
constexpr std::string_view kRmOneFs = "--one-file-system";
#endif

// The text of a catalogue key as a reason: every "{}" removed, trimmed.
std::string reason_text(bool en, std::string_view key) {
  std::string s(t_lang(en, key));
  // Each erase shortens the text by two, so the search from the start ends: "a {} b{}" becomes "a
  // b".
  for (size_t at = s.find("{}"); at != std::string::npos; at = s.find("{}")) s.erase(at, 2);
  return std::string(text::trim_ascii_space(s));
}

std::string trimmed(std::string_view s) { return std::string(text::trim_ascii_space(s)); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The process's temporary folder: TMPDIR when it is an absolute path, else /tmp.
std::string temp_folder() {
  const char* t = std::getenv("TMPDIR");
  // A relative TMPDIR would depend on the working directory, so it is not used. Trailing slashes
  // are cut, "/x//" to "/x", while "/" alone stays.
  std::string dir = t != nullptr && t[0] == '/' ? t : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// The shell function that re-checks one path as root and leaves the shell in
// its parent. Statuses: 0 go ahead, 3 changed, 4 a symbolic link, 5 gone.
std::string verify_function() {
  // Arguments are the parent, the name and the identity, or "-" when there is none to compare. It
  // must run in a subshell or background job, because it changes the working directory of its
  // caller.
  std::string s;
  s += "quorsel_verify() {\n";
  // Once inside, later commands use "./name" relative to the directory the shell already stands
  // in, so swapping a folder higher up the path no longer changes what they reach.
  s += "  cd -P -- \"$1\" 2>/dev/null || return 3\n";
  // Equal only when the given parent contains no symbolic link: a parent passed as /tmp/a where
  // /tmp links to /private/tmp ends in 3. This is why the pin stores the canonical parent.
  s += "  [ \"$(pwd -P)\" = \"$1\" ] || return 3\n";
  // The link test has to precede -e, which follows links: a dangling link would otherwise be
  // reported as gone and a live one would pass.
  s += "  [ -L \"./$2\" ] && return 4\n";
  s += "  [ -e \"./$2\" ] || return 5\n";
  s += "  if [ \"$3\" != \"-\" ]; then\n";
  // If stat fails, its output is empty and differs from the identity, so the answer is "changed".
  s += "    [ \"$(" + std::string(kStatIdent) + " \"./$2\" 2>/dev/null)\" = \"$3\" ] || return 3\n";
  s += "  fi\n";
  s += "  return 0\n";
  s += "}\n";
  return s;
}

// The fixed PATH decides which rm, find or stat root runs. LC_ALL=C keeps tool messages in
// English, which classify relies on when it looks for "Operation not permitted". The umask closes
// the script's work files to other users.
std::string script_preamble() {
  std::string s = "export PATH=" + std::string(kRootPath) + "\n";
  s += "export LC_ALL=C\n";
  s += "umask 077\n";
  return s;
}

void send(DeleteSender& tx, DeleteMessage m) { tx.send(std::move(m)); }
void send_log(DeleteSender& tx, std::string line) { send(tx, msg::Log{std::move(line)}); }
void send_item(DeleteSender& tx, std::string line, const std::string& path, const std::string& category, bool ok) {
  send(tx, msg::Item{std::move(line), path, category, ok});
}

// lstat looks at the link itself, so a link whose target is missing still counts as present.
bool path_gone(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0 && ::stat(p.c_str(), &st) != 0;
}

// The diagnostic file of a run: created at the start, filled at the end.
struct Diagnostics {
  std::optional<PrivateTempFile> file;
  std::vector<std::string> lines;

  // Truncates and writes from offset 0, so a second call replaces the text rather than adding to
  // it. Without a file it does nothing, and a run does not depend on it.
  void write() {
    if (!file || !file->fd) return;
    std::string all;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) all += '\n';
      all += lines[i];
    }
    if (::ftruncate(file->fd.get(), 0) != 0) return;
    (void)file_io::pwrite_all(file->fd.get(), all, 0);
  }
};

// Owns what the detached thread works with, so nothing in it refers to the starter's stack. A null
// `sim` stands for the default services and a null `stop` for a run without a stop flag.
struct ThreadContext {
  DeleteSender tx;
  std::vector<RefusedItem> refused;
  std::vector<PinnedPath> kept;
  std::shared_ptr<std::atomic<bool>> stop;
  bool en = false;
  std::shared_ptr<const SimulatorServices> sim;
};

void report_cancel_all(ThreadContext& c, const std::vector<PinnedPath>& items) {
  const std::string cancel(t_lang(c.en, "log_touchid_cancel"));
  send_log(c.tx, "🔒 " + cancel);
  for (const auto& it : items) {
    send_item(c.tx, "✗ " + cancel + ": " + it.path, it.path, it.category, false);
    safety::log_deletion(it.path, it.category, false, cancel);
  }
}

// Judges by what is on disk more than by exit codes: an rm that returned 1 but left nothing counts
// as deleted. `normal` must be in the order given to touchid_sudo_argv, because a position in it
// is the section index.
void classify(ThreadContext& c, const std::vector<PinnedPath>& normal, const process::Output& run,
              const ScriptOutput& parsed) {
  const bool en = c.en;
  if (!run.started()) {
    for (const auto& it : normal) {
      logger::warnf("[sudo删除] 无法启动 sudo: {} — {}", it.path, run.error);
      send_item(c.tx, "✗ " + tf_lang(en, "log_cannot_start_sudo", {it.path, run.error}), it.path, it.category, false);
      safety::log_deletion(it.path, it.category, false, run.error);
    }
    return;
  }
  if (output_says_cancelled(parsed)) {
    report_cancel_all(c, normal);
    for (const auto& it : normal) logger::warnf("[sudo删除] Touch ID 授权取消: {}", it.path);
    return;
  }
  for (size_t i = 0; i < normal.size(); ++i) {
    const auto& it = normal[i];
    const Section* sec = parsed.find(i);
    const std::string status = sec != nullptr ? sec->status : std::string();
    // Tested before path_gone, since a path that root left alone may be missing for another reason
    // and must not be reported as this run's deletion. The status "gone" is not caught here and
    // goes on to the disk check.
    if (status == "changed" || status == "link") {
      // Root found the path changed since the check and left it alone.
      const std::string reason = reason_text(en, "log_sudo_path_changed");
      logger::warnf("[sudo删除] 失败: {} — {}", it.path, reason);
      send_item(c.tx, "✗ " + tf_lang(en, "log_delete_failed", {it.path, reason}), it.path, it.category, false);
      safety::log_deletion(it.path, it.category, false, reason);
      continue;
    }
    if (path_gone(it.path)) {
      send_item(c.tx, "✓ " + tf_lang(en, "log_deleted_touchid", {it.category, it.path}), it.path, it.category, true);
      safety::log_deletion(it.path, it.category, true);
      continue;
    }
    // A missing section leaves this empty, as when the script ended before it printed anything.
    const std::string output = sec != nullptr ? sec->text : std::string();
    const bool denied = contains(output, "Operation not permitted");
    // Whatever remains below this folder is reported as system-protected, even without a denial in
    // the output, and the ACL question is not asked for it.
    const bool sim_cache = it.path.starts_with("/Library/Developer/CoreSimulator/Caches");
    if (denied && !sim_cache && safety::path_is_acl_protected(it.path)) {
      logger::warnf("[sudo删除] ACL 保护: {}", it.path);
      const std::string text = tf_lang(en, "log_acl_protected", {it.path});
      send_item(c.tx, "🔒 " + text, it.path, it.category, false);
      safety::log_deletion(it.path, it.category, false, text);
    } else if (denied || sim_cache) {
      logger::warnf("[sudo删除] SIP 保护: {}", it.path);
      send_item(c.tx, "🔒 " + tf_lang(en, "log_sip_protected", {it.path}), it.path, it.category, false);
      safety::log_deletion(it.path, it.category, false, t_lang(en, "log_sip_reason"));
    } else {
      const std::string t = trimmed(output);
      // rm can be stopped by its time limit without writing a word; the reason is then that the
      // item still exists.
      const std::string reason = t.empty() ? std::string(t_lang(en, "log_still_exists")) : t;
      logger::warnf("[sudo删除] 失败: {} — {}", it.path, reason);
      send_item(c.tx, "✗ " + tf_lang(en, "log_delete_failed", {it.path, reason}), it.path, it.category, false);
      safety::log_deletion(it.path, it.category, false, reason);
    }
  }
}

void sudo_thread(ThreadContext& c) {
  const bool en = c.en;
  // Looked at once, before any item is reported or touched.
  if (c.stop && c.stop->load()) {
    send_log(c.tx, std::string(t_lang(en, "log_delete_cancelled")));
    send(c.tx, msg::Finished{});
    return;
  }
  for (const auto& r : c.refused) {
    send_item(c.tx, "⛔ " + tf_lang(en, "log_sudo_rejected", {r.path, r.reason}), r.path, r.category, false);
    safety::log_deletion(r.path, r.category, false, r.reason);
  }
  // With everything refused the run ends here, so no authorization is requested for nothing.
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
    // These steps run before the root script, so a cancel here ends the run while the ordinary
    // items are still untouched.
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
  send_log(c.tx, "🔄 " + tf_lang(en, "log_sudo_execute", {std::to_string(normal.size())}));

  // A fresh value for each run. rm's messages quote file names, and text in a name cannot pass for
  // a marker line without knowing it.
  const std::string nonce = random_hex(16);
  const std::string script = touchid_removal_script(nonce);
  diag.lines.push_back(fmt::format("delete script: bash -s ({} bytes, {} paths)", script.size(), normal.size()));
  send_log(c.tx, "⏳ " + std::string(t_lang(en, "log_wait_touchid")));

  // The script travels through standard input; the paths are arguments.
  // No time limit here: the limits are inside the script.
  process::Options options;
  options.input = script;
  const auto run = process::run(touchid_sudo_argv(normal, owner_name()), options);

  send_log(c.tx, "✅ " + std::string(t_lang(en, "log_sudo_done2")));
  const std::string out = text::lossy_utf8(run.out);
  diag.lines.push_back(fmt::format("sudo touchid exit code: {}",
                                   exit_code_form(run.status == process::Status::Exited, run.exit_code)));
  diag.lines.push_back("sudo touchid stdout:\n" + out);
  if (!run.err.empty()) diag.lines.push_back("sudo touchid stderr:\n" + text::lossy_utf8(run.err));
  const ScriptOutput parsed = parse_script_output(out, nonce);
  diag.write();
  classify(c, normal, run, parsed);
  send(c.tx, msg::Finished{});
}

}  // namespace

bool is_simulator_volume(std::string_view category) {
  return category == kSimulatorImageCategory || category == kSimulatorCryptexCategory;
}

// "-" tells the shell function to leave out the identity comparison. Device 16 and inode 42 give
// "16:42".
std::string PinnedPath::id_arg() const {
  if (!id) return "-";
  return std::to_string(id->dev) + ":" + std::to_string(id->ino);
}

bool has_unsafe_characters(std::string_view path) {
  for (const char ch : path) {
    // The cast matters where char is signed: the bytes of non-ASCII UTF-8 would be negative, hence
    // below 0x20, and such paths would be refused.
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f || ch == '`') return true;
  }
  // A lone dollar sign or parenthesis is allowed; just the opening of a command substitution is
  // not.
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
    struct stat st {};
    // A failed lstat is no refusal, since root may see what this user cannot. Such an item is
    // pinned without an identity.
    const bool readable = ::lstat(p.c_str(), &st) == 0;
    if (readable && S_ISLNK(st.st_mode)) {
      refuse(reason_text(en, "log_sudo_symlink_rejected"));
      continue;
    }
    if (has_unsafe_characters(p)) {
      refuse(reason_text(en, "log_sudo_unsafe_path"));
      continue;
    }
    // Pin what root must find: the canonical parent, the name, the identity.
    const auto comps = path::components(p);
    // The script needs a parent and a child name. "/" has no component, and a final ".." names a
    // folder above rather than a child.
    if (!path::is_absolute(p) || comps.empty() || comps.back() == "..") {
      refuse(reason_text(en, "log_sudo_unsafe_path"));
      continue;
    }
    PinnedPath pin;
    pin.path = p;
    pin.category = category;
    pin.name = std::string(comps.back());
    // For /tmp/a/b with /tmp linking to /private/tmp, the lexical parent is /tmp/a, the stored one
    // /private/tmp/a and the name b. If the parent cannot be resolved, the lexical text is kept
    // and the script's own pwd comparison decides.
    const std::string lexical_parent = path::parent(path::normalize(p)).value_or("/");
    pin.parent = path::canonical(lexical_parent).value_or(lexical_parent);
    if (readable) pin.id = Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    // Resolving links can bring in folder names that did not occur in the original path, so the
    // characters are tested again.
    if (has_unsafe_characters(pin.parent)) {
      refuse(reason_text(en, "log_sudo_unsafe_path"));
      continue;
    }
    out.kept.push_back(std::move(pin));
  }
  return out;
}

// Gives two digits per byte, so a count of 16 returns 32 characters.
std::string random_hex(size_t count) {
  std::string bytes(count, '\0');
  size_t got = 0;
  while (got < count) {
    // May deliver fewer bytes than asked for, so the loop continues from `got`; an interrupted
    // call is simply repeated.
    const ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No random source: fall back to the clock and the process id, mixed.
      const auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      // Bytes already received are kept and only the rest is filled.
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
    // Taken as unsigned so both halves index kHex within 0 to 15: 0xa7 gives "a" and then "7".
    const auto u = static_cast<unsigned char>(b);
    out += kHex[u >> 4];
    out += kHex[u & 0xf];
  }
  return out;
}

std::optional<PrivateTempFile> create_private_temp_file(std::string_view prefix, std::string_view suffix) {
  const std::string dir = temp_folder();
  // Each try uses a new random name. Any open error uses up a try, so an unwritable folder ends in
  // nullopt instead of an endless loop.
  for (size_t attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string p = dir + "/" + std::string(prefix) + "_" + random_hex(16) + "." + std::string(suffix);
    // O_EXCL makes open fail when the name exists, even as a link, so the descriptor belongs to a
    // file created here. Mode 0600 leaves it to its owner.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return PrivateTempFile{std::move(p), UniqueFd(fd)};
  }
  return std::nullopt;
}

// On success the file is closed and stays on disk, and the caller has to remove it. After a failed
// write or close it is unlinked, so no partial file is left.
std::optional<std::string> write_private_temp_file(std::string_view prefix, std::string_view suffix,
                                                   std::string_view contents) {
  auto f = create_private_temp_file(prefix, suffix);
  if (!f) return std::nullopt;
  if (!contents.empty() && !file_io::write_all(f->fd.get(), contents).ok()) {
    ::unlink(f->path.c_str());
    return std::nullopt;
  }
  // release() hands the descriptor over so that it is not closed twice, and the explicit close
  // lets a late write error be noticed.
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
  s += verify_function();
  // Runs as a background job, so its cd stays its own, and it writes to its own file so that
  // parallel output does not mix. Arguments are index, parent, name, identity and owner.
  s += "quorsel_one() {\n";
  s += "  local out=\"$workdir/$1.out\"\n";
  // Written before the check, so an item turned away early still has a section to carry its
  // status.
  s += "  echo \">QUORSEL_BEGIN:" + n + ":$1\" > \"$out\"\n";
  s += "  quorsel_verify \"$2\" \"$3\" \"$4\"\n";
  s += "  case $? in\n";
  s += "    0) ;;\n";
  s += "    4) echo \">QUORSEL_EXIT:" + n + ":$1:link\" >> \"$out\"; return ;;\n";
  s += "    5) echo \">QUORSEL_EXIT:" + n + ":$1:gone\" >> \"$out\"; return ;;\n";
  s += "    *) echo \">QUORSEL_EXIT:" + n + ":$1:changed\" >> \"$out\"; return ;;\n";
  s += "  esac\n";
  // A pending alarm survives exec, so the tool is ended after the given seconds. Clearing the user
  // immutable flag comes first because rm would fail on a flagged file.
  s += "  perl -e 'alarm shift; exec @ARGV' 10 chflags -R nouchg \"./$3\" 2>/dev/null\n";
  // Hard-linked files are left to their owner: a link to a file elsewhere
  // must not hand that file to the user.
  s += "  find -P \"./$3\" -xdev \\( -type d -o -links 1 \\) -exec chown -h -- \"$5:staff\" {} + 2>/dev/null\n";
  s += "  chmod -R u+w \"./$3\" 2>/dev/null\n";
  s += "  perl -e 'alarm shift; exec @ARGV' 20 rm -rf " + std::string(kRmOneFs) + " -- \"./$3\" >> \"$out\" 2>&1\n";
  // $? has to be read directly after rm. A removal ended by the alarm gives 142, which is 128 plus
  // signal 14.
  s += "  echo \">QUORSEL_EXIT:" + n + ":$1:$?\" >> \"$out\"\n";
  s += "}\n";
  s += "quorsel_main() {\n";
  s += "  local owner=\"$1\"\n";
  s += "  shift\n";
  s += "  workdir=$(mktemp -d) || exit 1\n";
  s += "  [ -n \"$workdir\" ] && [ -d \"$workdir\" ] || exit 1\n";
  s += "  trap 'rm -rf -- \"$workdir\" >/dev/null 2>&1' EXIT\n";
  s += "  local running=0\n";
  // Takes four arguments per item, in the order touchid_sudo_argv writes them.
  s += "  while [ $# -ge 4 ]; do\n";
  s += "    quorsel_one \"$1\" \"$2\" \"$3\" \"$4\" \"$owner\" &\n";
  s += "    shift 4\n";
  s += "    running=$((running + 1))\n";
  // Waits for the whole batch before starting the next: 40 items run as 16, 16 and 8.
  s += "    if [ \"$running\" -ge 16 ]; then wait; running=0; fi\n";
  s += "  done\n";
  s += "  wait\n";
  // Printed after the last wait, when the files are complete. The pattern sorts as text, with
  // 10.out before 2.out, so sections must be found by index and not by position.
  s += "  for f in \"$workdir\"/*.out; do [ -f \"$f\" ] && cat -- \"$f\"; done\n";
  // Failed removals do not show in the exit code; they are told by the markers.
  s += "  exit 0\n";
  s += "}\n";
  // The whole script is read before anything runs, and nothing it runs can
  // read the rest of standard input.
  s += "quorsel_main \"$@\" </dev/null\n";
  s += "exit 0\n";
  return s;
}

std::vector<std::string> touchid_sudo_argv(const std::vector<PinnedPath>& items, std::string_view owner) {
  // "-s" makes bash read the script from standard input and "--" ends its options. The paths stay
  // separate arguments and are not parsed as shell code.
  std::vector<std::string> argv{"/usr/bin/sudo", "/bin/bash", "-s", "--", std::string(owner)};
  argv.reserve(argv.size() + items.size() * 4);
  for (size_t i = 0; i < items.size(); ++i) {
    argv.push_back(std::to_string(i));
    argv.push_back(items[i].parent);
    argv.push_back(items[i].name);
    argv.push_back(items[i].id_arg());
  }
  return argv;
}

// The plain variant without sections: it reports one exit status for all items. With three items
// and the second changed, the first and third are removed and the status is 1.
std::string recheck_remove_script() {
  std::string s = script_preamble();
  s += verify_function();
  s += "rc=0\n";
  s += "while [ $# -ge 3 ]; do\n";
  // The parentheses keep the cd of the check inside, so the next item starts from the original
  // folder. An item already gone counts as success.
  s += "  (\n";
  s += "    quorsel_verify \"$1\" \"$2\" \"$3\"\n";
  s += "    case $? in\n";
  s += "      0) rm -rf " + std::string(kRmOneFs) + " -- \"./$2\" ;;\n";
  s += "      5) exit 0 ;;\n";
  s += "      *) exit 1 ;;\n";
  s += "    esac\n";
  s += "  ) </dev/null >/dev/null 2>&1 || rc=1\n";
  s += "  shift 3\n";
  s += "done\n";
  s += "exit $rc\n";
  return s;
}

// Three arguments per item, in the order the loop of recheck_remove_script shifts them.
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

// Returns the first section with this index, or null. The pointer lasts as long as `sections` is
// unchanged.
const Section* ScriptOutput::find(size_t index) const {
  for (const auto& [i, s] : sections) {
    if (i == index) return &s;
  }
  return nullptr;
}

// For the nonce N, the lines ">QUORSEL_BEGIN:N:3", "rm: x" and ">QUORSEL_EXIT:N:3:1" give section
// 3 with the text "rm: x" plus a newline and the status "1". Markers with another nonce are
// ordinary text.
ScriptOutput parse_script_output(std::string_view text, std::string_view nonce) {
  const std::string begin = ">QUORSEL_BEGIN:" + std::string(nonce) + ":";
  const std::string exit = ">QUORSEL_EXIT:" + std::string(nonce) + ":";
  ScriptOutput out;
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t current = kNone;  // position in out.sections
  auto parse_index = [](std::string_view s) -> std::optional<size_t> {
    // Nine digits reach at most 999999999, so the sum below cannot overflow.
    if (s.empty() || s.size() > 9) return std::nullopt;
    size_t v = 0;
    for (const char ch : s) {
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + static_cast<size_t>(ch - '0');
    }
    return v;
  };
  for (std::string_view line : text::split_lines(text)) {
    if (line.empty()) continue;
    if (line.starts_with(begin)) {
      // A new begin closes a section still open, which then keeps an empty status.
      current = kNone;
      if (auto idx = parse_index(line.substr(begin.size()))) {
        out.sections.push_back({*idx, Section{}});
        current = out.sections.size() - 1;
      }
      continue;
    }
    if (line.starts_with(exit)) {
      const std::string_view rest = line.substr(exit.size());
      const size_t colon = rest.find(':');
      // An exit line sets the status only for the section it names; with another index it still
      // closes the open one.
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

// Searches just the lines outside sections, so an rm message about a path containing "cancelled"
// does not turn the whole run into a cancelled one.
bool output_says_cancelled(const ScriptOutput& out) {
  for (const auto& l : out.outside) {
    if (contains(l, "canceled") || contains(l, "cancelled")) return true;
  }
  return false;
}

// The name becomes the user part of the script's chown. LOGNAME is asked when USER is unset or not
// valid UTF-8.
std::string owner_name() {
  for (const char* var : {"USER", "LOGNAME"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && text::is_valid_utf8(v)) return v;
  }
  return "root";
}

std::string exit_code_form(bool exited, int code) { return exited ? fmt::format("Some({})", code) : "None"; }

bool start_sudo_delete_touchid(std::vector<AdminPath> items, bool en, std::optional<DeleteReceiver>& slot,
                               std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const SimulatorServices> sim) {
  // An empty list leaves the slot as it was and starts no thread. Otherwise the answer is true
  // even when all items are refused, since refusals arrive through the stream.
  if (items.empty()) return false;
  PreCheck checked = sanitize_before_delete(items, en);
  auto [tx, rx] = channel::unbounded<DeleteMessage>();
  // The former receiver is dropped before the new one takes its place, and the slot is filled
  // before the thread can send.
  slot.reset();
  slot.emplace(std::move(rx));
  auto ctx = std::make_shared<ThreadContext>(
      ThreadContext{std::move(tx), std::move(checked.refused), std::move(checked.kept), std::move(stop), en, std::move(sim)});
  // The thread holds the last sender: the stream closes when it ends.
  logger::start_detached_or_stop("sudo touchid", [ctx] { sudo_thread(*ctx); });
  return true;
}

}  // namespace quorsel::core::ops
