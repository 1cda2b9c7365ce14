#pragma once
// What a removal as root may leave behind. Root pins each entry before it
// removes it: it moves the entry into a fresh folder of its own beside it
// (".quorsel_pin.XXXXXXXXXX", mode 0700, root's), removes it there and then
// the folder. Root's side stopped part-way (a logout, a shutdown, a crash, a
// kill) leaves that folder with what was not yet removed, where only root can
// look. Root names the folder it made for each entry as soon as it has made
// it, so the folder that holds an entry is known by root's word.
//
// So before root starts, the entries it is about to pin are written down in
// the data folder ("root_pins/<pid>_<stamp>.json"): the path, its canonical
// folder, its name, its identity and the pin folders already beside it. Root
// is not started when that record cannot be written. As root's side is found
// to have left something of an entry, the pin folder holding it is written
// down with it at once; at the end the entries root reported done are
// dropped. The next start settles what is left (`settle_left`), judging each
// pin folder once, whichever records name it: one it can open that holds a
// recorded entry (or nothing) is finished; one it cannot open (root's) is
// reported on every start until it is gone, never forgotten. A record is a
// file in the home and may say anything: a start takes as a pin folder only
// what is named as the pin program names them, lies directly in the recorded
// folder and is a folder, not a link; anything else a record names is
// reported and left alone.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/deletion/nofollow.hpp"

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

// The pin folders of folders, each folder listed once, when first asked.
class PinListing {
 public:
  const std::set<std::string>& in(const std::string& parent);

 private:
  std::map<std::string, std::set<std::string>> listed_;
};

// What a pin folder holds, as this process sees it (never through a link).
struct PinLook {
  enum class Kind {
    Gone,        // nothing under that name
    NotAFolder,  // a link, a file: not a pin folder
    Closed,      // cannot be opened or listed (`error`): root's
    Empty,
    Entry,  // exactly one entry: `name`, `id`
    Other,  // anything else
  };
  Kind kind = Kind::Gone;
  int error = 0;
  std::string name;
  std::optional<Identity> id;
};
PinLook look_in(const std::string& pin);

// The identity a watch records ("DEV:INO"); none for "-" or anything else.
std::optional<Identity> parse_ident(std::string_view s);

// One root removal's record. Written before root starts; `left` writes down
// at once what root left of an entry, and `finish` keeps only those entries
// (the record is removed when none is left).
class Record {
 public:
  // Writes the record of `watches`; the pin folders that stand beside them
  // already are noted, so that only new ones are counted as this removal's.
  explicit Record(std::vector<Watch> watches);

  // True when the record is on disk, so that root may start; otherwise
  // `error` says why not, and the record does nothing more.
  bool written() const { return !file_.empty(); }
  const std::string& error() const { return error_; }

  const Watch& watch(size_t i) const { return watches_.at(i); }

  // The pin folders that appeared beside watch `i` since the record was
  // made, as `now` lists its folder.
  std::vector<std::string> new_pins(size_t i, PinListing& now) const;

  // Watch `i` is not finished: what is left of it is in `pins` (none: root
  // did not say it finished, and nothing of it is seen). Rewrites the record
  // now, so that it holds this before anything is told.
  void left(size_t i, std::vector<std::string> pins);

  // Keeps in the record only the watches given to `left`; removes the record
  // when there are none.
  void finish();

  const std::string& file() const { return file_; }

 private:
  std::string file_;  // empty: not written
  std::string error_;
  std::vector<Watch> watches_;
  std::vector<bool> unfinished_;
};

// The folder of the records: the data folder's "root_pins"; empty without one.
std::string records_dir();

// The pin folders that the records name for `path` and that still exist.
std::vector<std::string> recorded_pins_of(const std::string& path);

// What a start-up pass did with the records of processes that have ended.
// Each pin folder counts once, by what became of it, however many records
// name it or stand beside it.
struct Settled {
  uint64_t finished = 0;  // pin folders removed (with a recorded entry in them, or empty)
  uint64_t left = 0;      // pin folders that stay and were reported
  uint64_t bytes = 0;     // bytes those removals freed (as the volume tells)
};
// A pin folder a record names is its entry's; one that no record names but
// that appeared beside a recorded entry is taken as made by the newest
// record that did not see it yet. A folder that a removal still under way
// (a living process's record) could have made is left to it. A record is
// rewritten only when what it holds changed.
Settled settle_left();

}  // namespace quorsel::core::deletion::root_pins
