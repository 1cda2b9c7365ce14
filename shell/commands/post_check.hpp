#pragma once
// The check every scanner's items pass before they leave the back end: the
// gate on single items advised Safe or CacheOnly and on each member of a
// group, then the deletability test on every item that remains.

#include <vector>

#include "shell/commands/clean_request.hpp"
#include "types/scan.hpp"

namespace quorsel::shell::commands {

// Edits `items` in place, keeping their order. A refused single item stays,
// not deletable, with the gate's reason unless its scanner gave one; refused
// members leave their group with every other name of their file (see
// `retain_safe_batch_members`), and a group left without members leaves the
// list; an item that is one file with several names stays whole, not
// deletable, when a name of it is refused. The deletability test then marks
// what cannot be removed at all, and its note replaces the reason of an item
// that is not deletable. Removes nothing from disk.
void post_check(std::vector<domain::ScanItem>& items, const DeletableTest& deletable = default_deletable_test());

}  // namespace quorsel::shell::commands
