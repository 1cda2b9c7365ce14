/*
 * Runs commands as root through one bash helper started by pkexec, and reads the text that tells
 * how Touch ID is set up. request gives the helper one end of a socket pair as standard input and
 * output and waits for its first line. execute then sends one command at a time and reads the
 * reply up to its closing status line, and free closes the socket and collects the helper. They
 * share the process id, the socket and the read buffer without a lock, so calls on one object must
 * not overlap.
 */
#include "core/platform/admin_auth.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/file_io.hpp"
#include "core/base/process.hpp"
#include "types/text.hpp"

namespace quorsel::core::platform::admin_auth {

namespace {

constexpr std::string_view kPkexec = "/usr/bin/pkexec";
constexpr std::string_view kGranted = "QUORSEL_GRANTED";
constexpr std::string_view kDone = "QUORSEL_DONE:";
constexpr std::string_view kOut = "QUORSEL_OUT:";

// The privileged helper: says it runs, then runs the commands it is sent,
// each as "<count>\0<arg>\0...", with standard input and error away from
// the protocol; each line the command prints comes back as
// "QUORSEL_OUT:<line>", then "QUORSEL_DONE:<status>" after it.
std::string helper_script() {
  // Arguments are read up to a NUL, so spaces and line feeds in them survive. The count must be
  // all digits before it is used as a number. PIPESTATUS[0] is the status of the command itself,
  // not of the loop that prefixes its lines.
  return "export PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"
         "umask 077\n"
         "printf 'QUORSEL_GRANTED\\n'\n"
         "while IFS= read -r -d '' n; do\n"
         "  case $n in ''|*[!0-9]*) exit 1 ;; esac\n"
         "  args=()\n"
         "  i=0\n"
         "  while [ \"$i\" -lt \"$n\" ]; do\n"
         "    IFS= read -r -d '' a || exit 1\n"
         "    args[$i]=$a\n"
         "    i=$((i + 1))\n"
         "  done\n"
         "  [ \"$n\" -gt 0 ] && \"${args[@]}\" </dev/null 2>/dev/null |\n"
         "    while IFS= read -r l; do printf 'QUORSEL_OUT:%s\\n' \"$l\"; done\n"
         "  printf 'QUORSEL_DONE:%s\\n' \"${PIPESTATUS[0]}\"\n"
         "done\n"
         "exit 0\n";
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a helper that has gone an EPIPE error here; without it SIGPIPE would by
    // default end this process. A send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string AuthDecision::name() const {
  switch (kind) {
    case Kind::Proceed: return "Proceed";
    case Kind::Cancelled: return "Cancelled";
    case Kind::Denied: return "Denied";
    case Kind::Failed: break;
  }
  return "Failed(" + std::to_string(status) + ")";
}

AuthDecision decide(int32_t status) {
  switch (status) {
    case 0: return {AuthDecision::Kind::Proceed, 0};
    case kDenied:
    case kInteractionNotAllowed: return {AuthDecision::Kind::Denied, status};
    case kCanceled: return {AuthDecision::Kind::Cancelled, status};
    default: return {AuthDecision::Kind::Failed, status};
  }
}

AdminRights::~AdminRights() { free(); }

int32_t AdminRights::request(std::string_view /*prompt: polkit shows its action's own text*/) {
  // A helper that is already held serves again, so no second dialog appears.
  if (pid_ > 0) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return kInternal;
  base::UniqueFd mine(sv[0]);
  base::UniqueFd theirs(sv[1]);
  std::string error;
  const auto pid = base::process::spawn_attached({std::string(kPkexec), "/bin/bash", "-c", helper_script(), "quorsel-admin"},
                                           theirs.get(), theirs.get(), -1, error);
  if (!pid) return kToolExecuteFailure;
  // Our copy of the helper's end must be closed, or read_line would never see end of file when the
  // helper exits.
  theirs.reset();
  pid_ = *pid;
  io_ = std::move(mine);

  std::string line;
  // The helper prints this line only once it runs as root, so the read blocks for as long as the
  // dialog is open.
  if (read_line(line) && line == kGranted) return 0;
  // The helper never ran: the dialog was dismissed, refused or failed.
  io_.reset();
  const auto ended = reap();
  if (ended.status == base::process::Status::Exited && ended.exit_code == 126) return kCanceled;
  if (ended.status == base::process::Status::Exited && ended.exit_code == 127) return kDenied;
  return kInternal;
}

int32_t AdminRights::execute(const std::string& tool, const std::vector<std::string>& args, int* exit_code,
                             std::vector<std::string>* output) {
  // The count includes the tool: "/bin/ls" with "-l" is sent as 2, "/bin/ls", "-l", each followed
  // by a NUL. The whole frame is built before anything is sent, so a refused argument leaves the
  // helper ready for the next command.
  std::string frame = std::to_string(args.size() + 1);
  frame.push_back('\0');
  if (tool.find('\0') != std::string::npos) return -1;
  frame += tool;
  frame.push_back('\0');
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return -1;
    frame += a;
    frame.push_back('\0');
  }
  if (pid_ <= 0 || !io_) return kToolExecuteFailure;
  std::string line;
  if (!send_all(io_.get(), frame)) {
    free();
    return kToolExecuteFailure;
  }
  for (;;) {
    if (!read_line(line)) {
      free();
      return kToolExecuteFailure;
    }
    if (line.starts_with(kDone)) break;
    if (!line.starts_with(kOut)) {
      // After an unexpected line the two sides no longer agree on where a reply starts, so the
      // helper is given up and a new request is needed.
      free();
      return kToolExecuteFailure;
    }
    // Lines are appended to what the caller passed in, and those already received stay there if
    // the call fails later. A command that prints "QUORSEL_DONE:0" arrives with the output prefix
    // before it, so it cannot end the reply early.
    if (output != nullptr) output->push_back(line.substr(kOut.size()));
  }
  if (exit_code != nullptr) *exit_code = std::atoi(line.c_str() + kDone.size());
  return 0;
}

void AdminRights::free() {
  // The socket is closed first: the helper's next read then meets end of input and it exits,
  // whereas waiting first would leave both sides waiting.
  io_.reset();
  if (pid_ > 0) (void)reap();
}

// One read may bring part of a line or several lines; what follows the first line feed stays
// buffered for the next call.
bool AdminRights::read_line(std::string& line) {
  for (;;) {
    const size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return true;
    }
    char buf[512];
    const ssize_t n = ::read(io_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

base::process::Output AdminRights::reap() {
  auto out = base::process::wait_for(pid_);
  // Marks the helper as collected, so it is not waited for twice and request may start another.
  pid_ = -1;
  return out;
}

std::vector<std::string> read_pam_file(const std::string& file) {
  std::vector<std::string> out;
  auto content = base::file_io::read_file(file);
  if (!content.ok() || !text::is_valid_utf8(content.value())) return out;
  for (const std::string_view line : text::split_lines(content.value())) {
    out.emplace_back(text::trim_ascii_space(line));
  }
  return out;
}

std::vector<std::string> default_pam_files() { return {"/etc/pam.d/sudo_local", "/etc/pam.d/sudo"}; }

bool bioutil_says_enrolled(std::string_view output) {
  const std::string out = text::lossy_utf8(output);
  for (std::string_view line : text::split_lines(out)) {
    line = text::trim_ascii_space(line);
    // "Biometrics for unlock: 1" counts as enrolled, "Biometrics for unlock: 0" does not.
    if (line.size() >= 22 && line.starts_with("Biometrics for unlock:") && line.ends_with("1")) return true;
  }
  return false;
}

}  // namespace quorsel::core::platform::admin_auth
