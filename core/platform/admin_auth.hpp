#pragma once
// The administrator dialog and Touch ID set-up, as the platform offers them.
//
// On a Mac the rights request is Authorization Services (one password panel,
// then any number of elevated commands). Here it is polkit: one `pkexec`
// run starts a small privileged helper, which asks the dialog once and then
// runs, one after another, the commands this process sends it over a private
// socket; it ends when the rights are released. pkexec's statuses map to the
// Authorization Services ones: granted 0, dismissed (126) -60006 (cancelled),
// not authorised (127) -60005 (denied), anything else a failure.
//
// Touch ID is read from the same files as on a Mac: sudo's PAM files and the
// output of `bioutil -r`; absent here, so the dialog route is taken.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/process.hpp"
#include "core/base/unique_fd.hpp"

namespace quorsel::core::platform::admin_auth {

inline constexpr int32_t kDenied = -60005;             // the rights were refused
inline constexpr int32_t kCanceled = -60006;           // the user dismissed the dialog
inline constexpr int32_t kInteractionNotAllowed = -60007;
inline constexpr int32_t kInternal = -60008;           // the dialog failed for another reason
inline constexpr int32_t kToolExecuteFailure = -60031; // the privileged helper could not run

// The outcome of a rights request.
struct AuthDecision {
  enum class Kind { Proceed, Cancelled, Denied, Failed };
  Kind kind = Kind::Failed;
  int32_t status = 0;  // the status a Failed decision carries
  // "Proceed", "Cancelled", "Denied", "Failed(<status>)".
  std::string name() const;
};

// 0 Proceed; -60005 and -60007 Denied; -60006 Cancelled; else Failed.
AuthDecision decide(int32_t status);

// One rights request and the elevated commands it serves.
class AdminRights {
 public:
  AdminRights() = default;
  ~AdminRights();
  AdminRights(const AdminRights&) = delete;
  AdminRights& operator=(const AdminRights&) = delete;

  // Shows the administrator dialog (`prompt` is its text where the platform
  // lets us set one) and waits for the user. Returns the status: 0 when the
  // rights were granted.
  int32_t request(std::string_view prompt);

  // Runs `tool` with `args` as root and waits until it has ended. Returns 0
  // when the command ran (its exit status goes to `exit_code`, the lines it
  // printed on standard output to `output`), -1 when an argument holds a NUL
  // byte (nothing runs), kToolExecuteFailure when the helper is gone (also
  // when it ended while the command ran) or was never granted.
  int32_t execute(const std::string& tool, const std::vector<std::string>& args, int* exit_code = nullptr,
                  std::vector<std::string>* output = nullptr);

  // Releases the rights: the helper ends. Idempotent.
  void free();

 private:
  pid_t pid_ = -1;
  base::UniqueFd io_;  // the helper's standard input and output
  std::string buffered_;

  bool read_line(std::string& line);
  base::process::Output reap();
};

// The lines of a PAM file, split at line feeds with a carriage return before
// each dropped, and trimmed; empty when the file cannot be read or is not
// valid UTF-8.
std::vector<std::string> read_pam_file(const std::string& file);

// Hands the lines of `files`, file after file, to `visit` until it answers
// true (a later file is then not read); true when some line did.
template <class F>
bool any_pam_line(const std::vector<std::string>& files, F visit);

// The PAM files sudo reads.
std::vector<std::string> default_pam_files();

// True when a line of `bioutil -r` output, trimmed, is at least 22 bytes
// long, begins with "Biometrics for unlock:" and ends with "1".
bool bioutil_says_enrolled(std::string_view output);

}  // namespace quorsel::core::platform::admin_auth

namespace quorsel::core::platform::admin_auth {
template <class F>
bool any_pam_line(const std::vector<std::string>& files, F visit) {
  for (const auto& file : files) {
    for (const auto& l : read_pam_file(file)) {
      if (visit(l)) return true;
    }
  }
  return false;
}
}  // namespace quorsel::core::platform::admin_auth
