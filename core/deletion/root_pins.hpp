#pragma once
// What a removal as root may leave behind. Root pins each entry before it
// removes it: it moves the entry into a fresh folder of its own beside it
// (".quorsel_pin.XXXXXXXXXX", mode 0700, root's), removes it there and then
// the folder. Root's side stopped part-way (a logout, a shutdown, a crash, a
// kill) leaves that folder with what was not yet removed, where only root can
// look.
//
// So before root starts, the entries it is about to pin are written down in
// the data folder ("root_pins/<pid>_<stamp>.json"): the path, its canonical
// folder, its name and its identity. After root's side, the entries it
// reported done are dropped; for the others the pin folders that appeared
// beside them are written down with them. The next start settles what is
// left (`settle_left`): a pin folder it can open and that holds the recorded
// entry (or nothing) is finished; one it cannot open (root's) is reported
// on every start until it is gone, never forgotten.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorsel::core::deletion::root_pins {

inline constexpr std::string_view kPinPrefix = ".quorsel_pin.";

// True for a name as `mktemp -d .quorsel_pin.XXXXXXXXXX` makes it.
bool is_pin_name(std::string_view name);

// One entry handed to root.
struct Watch {
  std::string path;    // as chosen
  std::string parent;  // canonical folder root works in
  std::string name;    // final component
  std::string ident;   // "DEV:INO" as checked before root started; "-" when none
  std::vector<std::string> pins;  // pin folders found beside it after root's side stopped
  std::vector<std::string> pins_before;  // pin folders that stood beside it before root started
};

// The pin folders in `parent` now (full paths, sorted).
std::set<std::string> pins_in(const std::string& parent);

// One root removal's record. Written before root starts; `finish` rewrites
// it with what root did not report done (removed when nothing is left).
class Record {
 public:
  // Writes the record of `watches`; the pin folders that stand beside them
  // already are noted, so that only new ones are counted as this removal's.
  explicit Record(std::vector<Watch> watches);

  // The pin folders that appeared beside watch `i` since the record was made.
  std::vector<std::string> new_pins(size_t i) const;

  // Keeps in the record only the watches `unfinished` (indices), each with
  // the pin folders new beside it; removes the record when none is left.
  void finish(const std::vector<size_t>& unfinished);

  const std::string& file() const { return file_; }

 private:
  std::string file_;  // empty: no data folder, nothing recorded
  std::vector<Watch> watches_;
};

// The folder of the records: the data folder's "root_pins"; empty without one.
std::string records_dir();

// The pin folders that the records name for `path` and that still exist.
std::vector<std::string> recorded_pins_of(const std::string& path);

// What a start-up pass did with the records of processes that have ended.
struct Settled {
  uint64_t finished = 0;  // pin folders removed (with the recorded entry in them)
  uint64_t left = 0;      // pin folders that stay and were reported
  uint64_t bytes = 0;     // bytes those removals freed (as the volume tells)
};
Settled settle_left();

}  // namespace quorsel::core::deletion::root_pins
