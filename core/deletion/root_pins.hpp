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
// folder, its name and its identity. As root's side is found to have left
// something of an entry (stopped on it, or unable to put the rest back under
// a name taken meanwhile), the pin folders holding it are written down with
// it at once; at the end the entries root reported done are dropped. The
// next start settles what is left (`settle_left`): a pin folder it can open
// and that holds the recorded entry (or nothing) is finished; one it cannot
// open (root's) is reported on every start until it is gone, never
// forgotten. A record is a file in the home and may say anything: a start
// takes as a pin folder only what is named as the pin program names them,
// lies directly in the recorded folder and is a folder, not a link; anything
// else a record names is reported and left alone.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorsel::core::deletion::root_pins {

inline constexpr std::string_view kPinPrefix = ".quorsel_pin.";

// True for a name as `mktemp -d .quorsel_pin.XXXXXXXXXX` makes it.
bool is_pin_name(std::string_view name);

// True when `pin` is named as a pin folder and lies directly in `parent`
// (compared component by component): the only places a record's pin folders
// are taken from.
bool placed_as_pin(const std::string& pin, const std::string& parent);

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

// One root removal's record. Written before root starts; `left` writes down
// at once what root left of an entry, and `finish` keeps only those entries
// (the record is removed when none is left).
class Record {
 public:
  // Writes the record of `watches`; the pin folders that stand beside them
  // already are noted, so that only new ones are counted as this removal's.
  explicit Record(std::vector<Watch> watches);

  // The pin folders that appeared beside watch `i` since the record was made.
  std::vector<std::string> new_pins(size_t i) const;

  // Watch `i` is not finished: what is left of it is in `pins` (none: root
  // did not say it finished, and nothing of it is seen). Rewrites the record
  // now, so that it holds this before anything is told.
  void left(size_t i, std::vector<std::string> pins);

  // Keeps in the record only the watches given to `left`; removes the record
  // when there are none.
  void finish();

  const std::string& file() const { return file_; }

 private:
  std::string file_;  // empty: no data folder, nothing recorded
  std::vector<Watch> watches_;
  std::vector<bool> unfinished_;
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
