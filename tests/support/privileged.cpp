/*
 * Sets up a process in which the privileged deletion code meets fake tools and throwaway folders,
 * then reads back what it did. The constructor changes state of the whole process (the home, PATH,
 * the tool table, the FAKE_ variables), so a test builds its fixture before it starts a deletion.
 * Results come back through the fakes' call log and the message stream. The marks of
 * slowed_root_rm serve to interrupt a removal: root_marked waits for them, then stop_root_on kills
 * the pids they hold.
 */
#include "tests/support/privileged.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <sstream>
#include <variant>

#include <gtest/gtest.h>

#include "core/base/process.hpp"
#include "core/safety/provenance.hpp"

namespace quorsel::test {

PrivilegedFixture::PrivilegedFixture() {
  set_home(home_.path());
  const std::string fakes = QUORSEL_FAKES_BIN;
  for (const char* tool : {"/usr/bin/sudo", "/usr/bin/pkexec", "/usr/bin/bioutil", "/usr/bin/script", "/bin/ls",
                           "/bin/ps", "/usr/bin/pgrep", "/bin/date", "/usr/bin/osascript"}) {
    const std::string name = std::string(tool).substr(std::string(tool).rfind('/') + 1);
    core::base::process::set_tool(tool, fakes + "/" + name);
  }
  // The fakes come first, so a program looked up by bare name finds them as well.
  const std::string path = fakes + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  setenv("FAKE_LOG", log_path().c_str(), 1);
  setenv("FAKE_ROOT_PATH", root_bin_.path().c_str(), 1);
  // The environment outlives a fixture, so what an earlier test in this process asked of the fakes
  // is cleared.
  for (const char* var : {"FAKE_SUDO", "FAKE_SUDO_BEFORE", "FAKE_SUDO_CACHED", "FAKE_PKEXEC", "FAKE_PKEXEC_STDIN",
                          "FAKE_PKEXEC_BEFORE", "FAKE_PKEXEC_HOOK", "FAKE_BIOUTIL_OUT", "FAKE_OSA",
                          "FAKE_SUDO_ARGS"}) {
    unsetenv(var);
  }
  core::safety::provenance::register_root(root_.path());
}

std::vector<std::string> PrivilegedFixture::calls(const std::string& tool) const {
  std::vector<std::string> out;
  std::istringstream in(read_file(log_path()));
  for (std::string l; std::getline(in, l);) {
    // The space keeps longer names out: "sudo" must not match "sudoedit x".
    if (l == tool || l.starts_with(tool + " ")) out.push_back(l);
  }
  return out;
}

void PrivilegedFixture::root_tool(const std::string& name, const std::string& body) {
  const std::string p = root_bin_.sub(name);
  write_file(p, "#!/bin/bash\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

void PrivilegedFixture::use_admin_prompt() const {
  core::base::process::set_tool("/usr/bin/osascript", std::string(QUORSEL_FAKES_BIN) + "/osascript_admin");
}

std::vector<core::deletion::DeleteMessage> drain(std::optional<core::deletion::DeleteReceiver>& slot) {
  std::vector<core::deletion::DeleteMessage> out;
  if (!slot) return out;
  while (auto m = slot->recv()) out.push_back(std::move(*m));
  return out;
}

std::vector<std::string> lines_of(const std::vector<core::deletion::DeleteMessage>& msgs) {
  namespace msg = core::deletion::msg;
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    if (const auto* i = std::get_if<msg::Item>(&m)) out.push_back(i->line);
    if (const auto* l = std::get_if<msg::Log>(&m)) out.push_back(l->line);
  }
  return out;
}

std::vector<core::deletion::msg::Item> items_of(const std::vector<core::deletion::DeleteMessage>& msgs) {
  std::vector<core::deletion::msg::Item> out;
  for (const auto& m : msgs) {
    if (const auto* i = std::get_if<core::deletion::msg::Item>(&m)) out.push_back(*i);
  }
  return out;
}

bool ends_with_finished(const std::vector<core::deletion::DeleteMessage>& msgs) {
  return !msgs.empty() && std::holds_alternative<core::deletion::msg::Finished>(msgs.back());
}

void make_tree(const std::string& path) { write_file(path + "/inner/file", "data"); }

// The loop leaves the last argument, the entry, in `last`; a leading ./ is dropped before
// comparing. Names a and b give the pattern 'a'|'b', so they match literally, must hold no single
// quote, and there must be at least one. The mark is moved into place once written, so a reader
// never sees half of it, and exec lets the sleep keep the pid written there. /bin/rm goes by full
// path, so this script does not find itself.
std::string slowed_root_rm(const std::string& marks, const std::vector<std::string>& names, const std::string& part) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : "|") + ("'" + n + "'");
  return "for a in \"$@\"; do last=$a; done\n"
         "case \"${last#./}\" in\n"
         "  " + list + ")\n"
         "    /bin/rm -rf -- \"$last/" + part + "\"\n"
         "    m='" + marks + "'/\"${last#./}\"\n"
         "    echo \"$PPID $$\" > \"$m.tmp\" && /bin/mv \"$m.tmp\" \"$m\"\n"
         "    exec sleep 300 ;;\n"
         "esac\n"
         "exec /bin/rm \"$@\"";
}

bool root_marked(const std::string& marks, const std::vector<std::string>& names) {
  // One deadline covers all the names together, not two minutes for each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (const auto& n : names) {
    struct stat st {};
    while (::lstat((marks + "/" + n).c_str(), &st) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return true;
}

LoggedStart logged_start() {
  ::testing::internal::CaptureStderr();
  LoggedStart s;
  s.status = core::deletion::gc::run_startup_cleanup();
  s.log = ::testing::internal::GetCapturedStderr();
  return s;
}

size_t lines_naming(const std::string& log, const std::string& text) {
  size_t n = 0;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Pids that cannot be read stay 0 and are skipped, as kill with 0 would signal the caller's own
// process group. The parent, written first in the mark, is killed first.
void stop_root_on(const std::string& marks, const std::string& name) {
  std::istringstream pids(read_file(marks + "/" + name));
  pid_t pin_program = 0, rm = 0;
  pids >> pin_program >> rm;
  if (pin_program > 0) ::kill(pin_program, SIGKILL);
  if (rm > 0) ::kill(rm, SIGKILL);
}

}  // namespace quorsel::test
