#pragma once
// Privileged deletion through sudo (Touch ID on a Mac whose sudo is set up
// for it). The paths that a deletion run could not remove are checked once
// more, then removed as root by one `sudo` run of a fixed bash script.
//
// What runs as root never trusts what the user's other processes could have
// changed since the check:
//   - the script text goes to `bash -s` through a pipe (no script file that
//     could be rewritten between writing and running), and every path and
//     identity reaches it as a separate argument, never as text inside the
//     script;
//   - root enters the canonical parent recorded at the check (`cd -P`),
//     compares the folder it is in with that record, refuses a final
//     symbolic link and compares (device, inode) of the entry with the
//     record;
//   - then it pins the entry: it makes a fresh private folder of its own in
//     that parent (`mktemp -d`) and names it at once, enters it (checked:
//     root's, mode 0700, empty, inside that parent), renames ./NAME into it
//     and checks the
//     identity once more there. From then on it acts only on the pinned
//     copy, which no other user can reach, so a sibling swapped in under the
//     name later is never touched. A changed entry, or one with a mount at or
//     below it (the mount table is read as root), goes back under its name
//     and is reported failed; so does whatever `rm` could not remove;
//   - the script sets PATH=/usr/bin:/bin:/usr/sbin:/sbin, stops when
//     `mktemp` fails and removes at most 16 paths at a time;
//   - a long list is split into several `sudo` runs whose arguments stay far
//     below the system's limit.
//
// Simulator volumes never reach `rm`: they go through `xcrun simctl` under
// sudo (core/deletion/privileged/sudo_simulator.hpp).

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/unique_fd.hpp"
#include "core/deletion/delete_message.hpp"
#include "core/deletion/nofollow.hpp"
#include "core/deletion/root_pins.hpp"

namespace quorsel::core::deletion::privileged {

struct SimulatorServices;

// The categories of simulator volumes, which only `xcrun simctl` removes.
inline constexpr std::string_view kSimulatorImageCategory = "模拟器镜像";
inline constexpr std::string_view kSimulatorCryptexCategory = "模拟器Cryptex";
bool is_simulator_volume(std::string_view category);

// The PATH every script run as root sets for itself.
inline constexpr std::string_view kRootPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// A kept path as the check saw it: what root compares before it acts.
struct PinnedPath {
  std::string path;      // as handed in
  std::string category;
  std::string parent;    // canonical parent folder (absolute)
  std::string name;      // the final component
  std::optional<Identity> id;  // none: the path could not be examined then

  // The identity argument of the root scripts: "DEV:INO", or "-" when none
  // was recorded (root then refuses the path as changed).
  std::string id_arg() const;
};

// A path refused before any privileged step, with the reason (no path in it).
struct RefusedItem {
  std::string path;
  std::string category;
  std::string reason;
};

struct PreCheck {
  std::vector<PinnedPath> kept;
  std::vector<RefusedItem> refused;
};

// True when the path holds a control character, a backtick or "$(".
bool has_unsafe_characters(std::string_view path);

// Checks each item, in order: a protected root, the safety gate, a path that
// cannot be read (without following a final link), a symbolic link, unsafe
// characters, then records the kept ones (canonical parent, name,
// identity). A final component that is empty, "." or ".." is refused as
// unsafe. Reasons are catalogue texts with "{}" removed and trimmed.
PreCheck sanitize_before_delete(const std::vector<AdminPath>& items, bool en);

// A private temporary file: created exclusively, write-only, mode 0600,
// O_NOFOLLOW | O_CLOEXEC, named PREFIX_<32 random hex digits>.SUFFIX in the
// per-user temporary folder (platform::user_temp_dir). Up to 64 attempts.
struct PrivateTempFile {
  std::string path;
  base::UniqueFd fd;
};
std::optional<PrivateTempFile> create_private_temp_file(std::string_view prefix, std::string_view suffix);

// Creates a private temporary file with `contents`; its path, or none (a file
// whose write failed is removed).
std::optional<std::string> write_private_temp_file(std::string_view prefix, std::string_view suffix,
                                                   std::string_view contents);

// `count` random bytes as lower-case hexadecimal.
std::string random_hex(size_t count);

// Starts a Touch ID sudo deletion of `items`. An empty list answers false and
// leaves `slot` alone. Otherwise the items are checked, `slot` receives a new
// channel and one detached thread removes the kept paths and reports every
// outcome, ending with msg::Finished. `stop` is read once, when the thread
// starts. `sim` answers the simulator volume questions (defaults when null).
bool start_sudo_delete_touchid(std::vector<AdminPath> items, bool en, std::optional<DeleteReceiver>& slot,
                               std::shared_ptr<std::atomic<bool>> stop,
                               std::shared_ptr<const SimulatorServices> sim = nullptr);

// ---- Pieces of the route, exposed for the other privileged routes and tests.

// The entries root is about to pin, for the record written before it starts.
std::vector<root_pins::Watch> pin_watches(const std::vector<PinnedPath>& items);

// What root prints, after the entry's name, when it cannot put what is left
// of a pinned entry back under its name: "...<kStaysIn><pin folder>".
inline constexpr std::string_view kStaysIn = ", the entry stays in ";

// True when root's side ended without a word on the path (`status` empty)
// or the program working on it was killed (a status of 128 + a signal).
bool root_stopped(std::string_view status);

// What root's side told of a path that it did not report done.
struct RootTold {
  bool stopped = false;  // see root_stopped
  std::string pinned;    // the name of the pin folder it said it made for the path; empty when none
};

// The pin folder root named `name` in `parent`, as a full path; empty when
// `name` is not named as pin folders are.
std::string named_pin(const std::string& parent, std::string_view name);

// The pin folders that hold what root left of watch `index` of `record`:
// the one root named for it, while it is there. When root stopped on the
// path before it named one, the pin folders new beside it (as `now` lists
// them) that root named for no path of the run (`named`, full paths),
// unless what can be seen in one shows another entry; one seen to hold
// this very entry is the only one.
std::vector<std::string> pins_left(const root_pins::Record& record, size_t index, const RootTold& told,
                                   const std::set<std::string>& named, root_pins::PinListing& now);

// What to tell of an entry that root did not report done, when something of
// it is left in `pins`, or it is gone from its path (`pins` empty: nothing of
// it is left there, root just never said so). `said` is what root printed of
// it, told as its reason when there is any.
std::string unfinished_root_text(const std::string& path, const std::vector<std::string>& pins, std::string_view said,
                                 bool en);

// Root's words on one path as one line: the lines it printed, trimmed and
// joined with "; ", the first few only.
std::string root_words(std::string_view said);

// How a path that was gone before root came to it is told: skipped (already
// gone), not removed by this run.
msg::Skipped already_gone(const std::string& path, const std::string& category, bool en);

// The removal script (read by `bash -s`). Arguments: per path INDEX PARENT
// NAME IDENT. It prints ">QUORSEL_STARTED:<nonce>" as it starts,
// ">QUORSEL_TRIED:<nonce>:<index>" as it comes to each path and
// ">QUORSEL_PINNED:<nonce>:<index>:<pin folder's name>" as soon as it has
// made the folder it pins the path in. Per path it
// prints a section
//   >QUORSEL_BEGIN:<nonce>:<index>
//   ...what rm printed...
//   >QUORSEL_EXIT:<nonce>:<index>:<status>
// where status is rm's exit status, "changed" (parent or identity differ),
// "link" (the entry is a symbolic link), "gone", or "busy" (a mount lies at
// or below the entry, or the mount table could not be read). As each path
// ends it also prints ">QUORSEL_DONE:<nonce>:<index>:<status>" at once, so
// a run stopped part-way still tells which paths root finished.
std::string touchid_removal_script(std::string_view nonce);

// The most bytes the argument vector of one `sudo` run may take (each
// argument's bytes, its NUL and its pointer); far below the system's limit
// (1 MiB on a Mac, environment included).
inline constexpr size_t kSudoArgBudget = 256 * 1024;

// The argument vector of `sudo` for the removal script and `items`; a path's
// index is its place in `items`.
std::vector<std::string> touchid_sudo_argv(std::span<const PinnedPath> items);

// Splits `items` into consecutive runs [begin, end) whose argument vectors
// stay within `budget` bytes (a path that alone exceeds it gets a run of its
// own).
std::vector<std::pair<size_t, size_t>> touchid_runs(const std::vector<PinnedPath>& items,
                                                    size_t budget = kSudoArgBudget);

// The bytes an argument vector takes as the system counts them.
size_t argv_bytes(const std::vector<std::string>& argv);

// A fixed script that re-checks, pins and removes paths given as arguments,
// three per path: PARENT NAME IDENT; for `/bin/bash -c SCRIPT NAME0 ARGS...`.
// It exits 0 when every path was removed or already gone. As it comes to a
// path it prints "QUORSEL_RECHECK_TRIED:<index>", then each line root printed
// on it as "QUORSEL_RECHECK_SAID:<index>:<line>". As the path ends it prints
// "QUORSEL_RECHECK_DONE:<index>" when root removed it,
// "QUORSEL_RECHECK_GONE:<index>" when nothing was there any more when root
// came to it, at its check or at its pin, and otherwise
// "QUORSEL_RECHECK_FAILED:<index>:<status>" with the pin program's status
// (index: its place among the arguments, from 0). As soon as it has made the
// folder it pins a path in, it prints "QUORSEL_RECHECK_PINNED:<index>:<name>".
inline constexpr std::string_view kRecheckDone = "QUORSEL_RECHECK_DONE:";
inline constexpr std::string_view kRecheckGone = "QUORSEL_RECHECK_GONE:";
inline constexpr std::string_view kRecheckTried = "QUORSEL_RECHECK_TRIED:";
inline constexpr std::string_view kRecheckFailed = "QUORSEL_RECHECK_FAILED:";
inline constexpr std::string_view kRecheckSaid = "QUORSEL_RECHECK_SAID:";
inline constexpr std::string_view kRecheckPinned = "QUORSEL_RECHECK_PINNED:";
std::string recheck_remove_script();
// What the script's output says of each path, by index.
struct RecheckMarks {
  std::vector<size_t> done;
  std::vector<size_t> gone;
  std::vector<size_t> tried;
  std::vector<std::pair<size_t, std::string>> failed;  // index, status
  std::vector<std::pair<size_t, std::string>> said;    // index, text (each line with "\n")
  std::vector<std::pair<size_t, std::string>> pinned;  // index, the pin folder's name
  // The status root gave a path that it did not remove; empty when it never said.
  std::string failed_status(size_t index) const;
  // What root printed on a path.
  std::string said_of(size_t index) const;
  bool was_tried(size_t index) const;
  // The name of the pin folder root made for a path; empty when it named none.
  std::string pinned_of(size_t index) const;
};
RecheckMarks recheck_marks(const std::vector<std::string>& output);
std::vector<std::string> recheck_remove_args(const std::vector<PinnedPath>& items);

// What the removal script printed, by path index.
struct Section {
  std::string text;    // the lines inside the section, each with "\n"
  std::string status;  // the EXIT status; empty when no EXIT line was seen
};
struct ScriptOutput {
  bool started = false;  // the STARTED mark was seen: root's side ran
  std::vector<std::pair<size_t, Section>> sections;
  std::vector<std::pair<size_t, std::string>> done;  // the DONE marks: index, status
  std::vector<size_t> tried;                         // the TRIED marks
  std::vector<std::pair<size_t, std::string>> pinned;  // the PINNED marks: index, pin folder's name
  std::vector<std::string> outside;  // non-empty lines outside every section
  const Section* find(size_t index) const;
  // The status root gave the path: its section's, else its DONE mark's;
  // empty when root never said (its side stopped before).
  std::string status_of(size_t index) const;
  // The name of the pin folder root made for the path; empty when it named none.
  std::string pinned_of(size_t index) const;
};
ScriptOutput parse_script_output(std::string_view text, std::string_view nonce);

// True when a line outside the per-path sections says the authentication
// was cancelled ("canceled" or "cancelled").
bool output_says_cancelled(const ScriptOutput& out);

// "Some(N)" for a normal exit with status N, "None" otherwise.
std::string exit_code_form(bool exited, int code);

}  // namespace quorsel::core::deletion::privileged
