/*
 * Checks a catalogue of English and Chinese texts: lookup by exact key, filling of placeholders,
 * and the rows themselves. t_lang picks a text by language flag and key, fill puts arguments into
 * a template, and tf_lang is expected to do both. The last test walks the table and uses
 * placeholders() to compare the two languages of a row.
 */
#include "core/i18n.hpp"

#include <gtest/gtest.h>

#include <set>

namespace i18n = quorsel::core::i18n;

namespace {

TEST(Catalogue, LookupIsExact) {
  EXPECT_EQ(i18n::t_lang(true, "delete"), "Delete");
  EXPECT_EQ(i18n::t_lang(false, "delete"), "删除");
  for (const char* key : {"Delete", "delete ", "de", "", "rescan_rescan_rescan_rescan_rescan_x"}) {
    EXPECT_EQ(i18n::t_lang(true, key), "") << key;
    EXPECT_EQ(i18n::t_lang(false, key), "") << key;
  }
  EXPECT_EQ(i18n::t_lang(true, "rescan"), "Rescan");
  // A row without Chinese answers empty; it does not fall back to English.
  EXPECT_EQ(i18n::t_lang(false, "rescan"), "");
}

TEST(Catalogue, FillingRules) {
  struct Case {
    const char* templ;
    std::vector<std::string_view> args;
    const char* want;
  };
  // Only {} advances the running index: in "a {} b {0} c {}" the two {} take x and y, and {0}
  // between them takes x again. A placeholder with no matching argument stays as written.
  const Case cases[] = {
      {"Deleted [{}] {} (success {} / fail {})", {"cache", "/tmp/a", "3", "0"}, "Deleted [cache] /tmp/a (success 3 / fail 0)"},
      {"Deleted [{}] {} (success {} / fail {})", {"cache", "/tmp/a"}, "Deleted [cache] /tmp/a (success {} / fail {})"},
      {"a {} b {0} c {}", {"x", "y"}, "a x b x c y"},
      {"{{0}}", {"x"}, "{x}"},
      {"{+1}{01}", {"a", "b"}, "bb"},
      {"{-1} {+} {a} { }", {"x"}, "{-1} {+} {a} { }"},
      {"{3}", {"x"}, "{3}"},
      {"open { no close", {"x"}, "open { no close"},
      {"{}", {"{0}"}, "{0}"},
      {"{} {}", {"a", "b", "c"}, "a b"},
      {"{99999999999999999999999}", {"x"}, "{99999999999999999999999}"},
  };
  for (const auto& c : cases) EXPECT_EQ(i18n::fill(c.templ, c.args), c.want) << c.templ;
}

TEST(Catalogue, FilledLookups) {
  EXPECT_EQ(i18n::tf_lang(true, "log_need_sudo", {"3"}), "3 items need administrator privileges");
  EXPECT_EQ(i18n::tf_lang(false, "log_need_sudo", {"3"}), "3 项需要管理员权限");
  EXPECT_EQ(i18n::tf_lang(true, "no_such_key", {"3"}), "");
  EXPECT_EQ(i18n::tf_lang(false, "rescan", {}), "");
}

// Placeholders as tf_lang reads them, in order of appearance.
std::multiset<std::string> placeholders(std::string_view s) {
  std::multiset<std::string> out;
  // Resuming at i + 1 finds nested braces: "{{0}}" gives "{0" first, which is dropped, then "0".
  for (size_t i = s.find('{'); i != std::string_view::npos; i = s.find('{', i + 1)) {
    const size_t j = s.find('}', i + 1);
    if (j == std::string_view::npos) break;
    const std::string inner(s.substr(i + 1, j - i - 1));
    std::string digits = inner;
    if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
    if (inner.empty() || (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)) {
      out.insert(inner);
    }
  }
  return out;
}

TEST(Catalogue, EveryRowIsWellFormed) {
  const std::set<std::string_view> no_chinese = {"analyzing", "home_dir_label", "no_large_files", "rescan",
                                                  "summary_backup", "summary_backup_none", "update_download_aborted"};
  for (const auto* r = i18n::rows_begin(); r != i18n::rows_end(); ++r) {
    EXPECT_FALSE(r->en.empty()) << r->key;
    // Holds both ways: translating a listed key means taking it off the list.
    EXPECT_EQ(r->zh.empty(), no_chinese.count(r->key) == 1) << r->key;
    if (!r->zh.empty()) {
      EXPECT_EQ(placeholders(r->en), placeholders(r->zh)) << r->key;
    }
    // Compares addresses, not text: the lookup must hand out the row's own characters.
    EXPECT_EQ(i18n::t_lang(true, r->key).data(), r->en.data()) << r->key;
  }
}

}  // namespace
