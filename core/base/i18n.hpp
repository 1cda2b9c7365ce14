#pragma once
// The bilingual message catalogue: every back-end line that follows the
// page's language comes from here by key.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorsel::core::base::i18n {

struct Row {
  std::string_view key;
  std::string_view en;
  std::string_view zh;  // empty for the few rows with no Chinese text
};

// The stored text of `key` in English (`en`) or Chinese; empty when the key
// is unknown or the row has no text in that language. Never allocates.
std::string_view t_lang(bool en, std::string_view key);

// The text of `key` with its placeholders filled: "{}" takes the next
// argument, "{N}" / "{+N}" argument N; a placeholder whose argument is
// missing stays as written; there is no escape for braces.
std::string tf_lang(bool en, std::string_view key, const std::vector<std::string>& args);
std::string tf_lang(bool en, std::string_view key, std::initializer_list<std::string_view> args);

// Fills a template by the same rules (for fixed texts that are not catalogue rows).
std::string fill(std::string_view templ, const std::vector<std::string_view>& args);

// Every row, ordered by key length then key.
const Row* rows_begin();
const Row* rows_end();

}  // namespace quorsel::core::base::i18n
