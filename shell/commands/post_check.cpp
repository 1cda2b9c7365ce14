/*
 * Checks the items in one pass, closing gaps as it goes: `k` reads, `kept` writes. Group members
 * or single items meet the gate first, then the deletability test.
 */
#include "shell/commands/post_check.hpp"

#include "core/engine/scanner.hpp"
#include "core/safety/safety.hpp"

namespace quorsel::shell::commands {

namespace {

bool asks_gate(domain::Recommend r) { return r == domain::Recommend::Safe || r == domain::Recommend::CacheOnly; }

}  // namespace

void post_check(std::vector<domain::ScanItem>& items, const DeletableTest& deletable) {
  size_t kept = 0;
  for (size_t k = 0; k < items.size(); ++k) {
    domain::ScanItem& item = items[k];
    if (!item.batch_paths.empty()) {
      // Skipping leaves `kept` behind, so the emptied group is overwritten or cut off at the end.
      if (!core::engine::retain_safe_batch_members(item)) continue;
    } else if (asks_gate(item.recommend)) {
      auto verdict = core::safety::check_path_safety_with_category(item.path, item.category);
      if (!verdict.is_pass()) {
        item.deletable = false;
        if (item.undeletable_reason.empty()) item.undeletable_reason = std::move(verdict.reason);
      }
    }
    auto [ok, note] = deletable(item.path);
    if (!ok) {
      item.deletable = false;
      if (!note.empty()) item.undeletable_reason = std::move(note);
    } else if (!note.empty() && !item.deletable) {
      item.undeletable_reason = std::move(note);
    }
    // If the second of three items goes, the third moves to index 1 and two remain. The test
    // avoids moving an item onto itself.
    if (kept != k) items[kept] = std::move(item);
    ++kept;
  }
  items.resize(kept);
}

}  // namespace quorsel::shell::commands
