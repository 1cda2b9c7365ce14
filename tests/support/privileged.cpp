#include "tests/support/privileged.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <variant>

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
  const std::string path = fakes + ":" + (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  setenv("FAKE_LOG", log_path().c_str(), 1);
  setenv("FAKE_ROOT_PATH", root_bin_.path().c_str(), 1);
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

}  // namespace quorsel::test
