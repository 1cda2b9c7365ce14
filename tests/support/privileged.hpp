#pragma once
// Helpers for tests of the privileged deletion routes: a fixture tree that
// the safety gate admits, the fake sudo / pkexec / bioutil / script on the
// tool table, and the reading of a DeleteMessage stream.

#include <optional>
#include <string>
#include <vector>

#include "core/deletion/delete_message.hpp"
#include "core/deletion/recovery.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorsel::test {

// A home (HOME) and a fixture tree registered as a vetted scan root; the
// fakes of the privileged tools and of the gate's probes are on the tool
// table, and FAKE_LOG records their calls.
class PrivilegedFixture {
 public:
  PrivilegedFixture();
  std::string tree(const std::string& rel = "") const { return rel.empty() ? root_.path() : root_.sub(rel); }
  std::string log_path() const { return home_.sub("tools.log"); }
  // The recorded calls whose first word is `tool`.
  std::vector<std::string> calls(const std::string& tool) const;
  // A folder that the root scripts' PATH finds first (through the fake
  // sudo's FAKE_ROOT_PATH); `name` becomes an executable there.
  void root_tool(const std::string& name, const std::string& body);
  std::string home() const { return home_.path(); }
  // The administrator prompt (osascript) runs its command as the calling
  // user, or answers as FAKE_OSA says (tests/fakes/bin/osascript_admin).
  void use_admin_prompt() const;

 private:
  TempDir home_, root_, root_bin_;
};

// Every message until the channel closes.
std::vector<core::deletion::DeleteMessage> drain(std::optional<core::deletion::DeleteReceiver>& slot);

// The display lines of Item and Log messages, in order.
std::vector<std::string> lines_of(const std::vector<core::deletion::DeleteMessage>& msgs);
std::vector<core::deletion::msg::Item> items_of(const std::vector<core::deletion::DeleteMessage>& msgs);

// True when the last message is msg::Finished.
bool ends_with_finished(const std::vector<core::deletion::DeleteMessage>& msgs);

// Creates `path` as a folder holding one file.
void make_tree(const std::string& path);

// The body of a root tool `rm` (PrivilegedFixture::root_tool) that slows
// root's removal of each entry named in `names`: it removes `part` of the
// pinned entry (a path below it), writes "<pin program's pid> <its own pid>"
// to "<marks>/<name>" and waits to be killed. Other removals run as usual.
std::string slowed_root_rm(const std::string& marks, const std::vector<std::string>& names, const std::string& part);

// True once slowed_root_rm marked each of `names` (waits two minutes at most).
bool root_marked(const std::string& marks, const std::vector<std::string>& names);

// One start-up recovery pass in this process, with what it logged.
struct LoggedStart {
  core::deletion::gc::GcStatus status;
  std::string log;
};
LoggedStart logged_start();

// How many lines of `log` hold `text`.
size_t lines_naming(const std::string& log, const std::string& text);

// Stops root's side on the entry `name` that slowed_root_rm marked: kills
// its pin program and its rm, as a logout or a crash would.
void stop_root_on(const std::string& marks, const std::string& name);

}  // namespace quorsel::test
