#include "core/safety/fold.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fold = quorsel::core::safety::fold;

namespace {

// Names compare in one spelling: either Unicode form, any case, full folding.
TEST(Fold, NamesHaveOneSpelling) {
  const std::string nfc = "Caf\xC3\xA9 Notes", nfd = "Cafe\xCC\x81 Notes";
  EXPECT_EQ(fold::name_fold(nfc), "caf\xC3\xA9 notes");
  EXPECT_EQ(fold::name_fold(nfd), "caf\xC3\xA9 notes");
  EXPECT_EQ(fold::name_fold("CAFE\xCC\x81 NOTES"), "caf\xC3\xA9 notes");
  EXPECT_EQ(fold::name_fold("Stra\xC3\x9F" "e"), "strasse");
  EXPECT_EQ(fold::name_fold("Zephyr Tools"), "zephyr tools");

  // The compact form keeps the accents: "cafénotes", never "cafenotes".
  EXPECT_EQ(fold::name_compact(nfc), "caf\xC3\xA9notes");
  EXPECT_EQ(fold::name_compact(nfd), "caf\xC3\xA9notes");
  EXPECT_EQ(fold::name_compact("Zephyr_Tools-2"), "zephyrtools2");
  // A letter with a mark that has no composed form keeps its mark.
  EXPECT_EQ(fold::name_compact("Q\xCC\x81x"), "q\xCC\x81x");

  // Without accents, for the vendor parts of identifiers.
  EXPECT_EQ(fold::name_compact_unaccented("Se\xC3\xB1" "al"), "senal");
  EXPECT_EQ(fold::name_compact_unaccented("Sen\xCC\x83" "al Labs"), "senallabs");
  EXPECT_EQ(fold::name_compact_unaccented("\xC3\x85kerman"), "akerman");
  EXPECT_EQ(fold::name_compact_unaccented("orbithq"), "orbithq");
}

// The one fold is Unicode's NFKC case fold: compatibility forms and
// default-ignorable characters fold too; a language's own rules do not apply.
TEST(Fold, CompatibilityFormsAndIgnorablesAreTheSameName) {
  const std::string fw_acme = "\xEF\xBC\xA1\xEF\xBD\x83\xEF\xBD\x8D\xEF\xBD\x85";  // "Ａｃｍｅ"
  const std::string vs16 = "\xEF\xB8\x8F", zwj = "\xE2\x80\x8D";
  struct Case {
    std::string a, b;
    bool same;  // by name_fold
    bool same_compact;
  };
  const Case cases[] = {
      {fw_acme + " Notes", "Acme Notes", true, true},                                      // full-width letters
      {"\xEF\xBC\xA1\xEF\xBC\xA3\xEF\xBC\xAD\xEF\xBC\xA5 NOTES", "acme notes", true, true},  // and capitals
      {"Acme Notes" + vs16, "Acme Notes", true, true},                                     // a variation selector
      {"Acme" + vs16 + " Notes", "Acme Notes", true, true},
      {"Acme" + zwj + "Notes", "AcmeNotes", true, true},                                   // a zero-width joiner
      {"\xEF\xAC\x81le Notes", "FILE NOTES", true, true},                                // the ligature "ﬁ"
      {"Stra\xC3\x9F" "e", "STRASSE", true, true},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", true, true},  // "ΟΔΟΣ", final sigma
      {"Caf\xC3\xA9", "CAFE\xCC\x81", true, true},                                        // NFC and NFD
      {"Acme Notes. ", "Acme Notes", false, true},                                        // trailing dots and spaces
      {"Acme Notes", "Acme Note", false, false},
      // Turkish dotted and dotless i are that language's own rule.
      {"\xC4\xB0stanbul", "istanbul", false, false},
      {"\xC4\xB1zmir", "izmir", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fold::name_fold(c.a) == fold::name_fold(c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(fold::name_compact(c.a) == fold::name_compact(c.b), c.same_compact) << c.a << " / " << c.b;
  }
  EXPECT_EQ(fold::name_fold(fw_acme + " Notes" + vs16), "acme notes");
  EXPECT_EQ(fold::name_compact_unaccented(fw_acme + " Caf\xC3\xA9" + vs16), "acmecafe");
}

// Spelt in Latin letters of ASCII, for names that no decomposition brings
// there: letters of their own (Æ, ø, Ł, ß), other scripts, in any Unicode
// form, case and compatibility form.
TEST(Fold, NamesSpeltInLatinLettersOfAscii) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xC3\x86r\xC3\xB8", "aero"},                                                 // Ærø
      {"\xC3\xA6R\xC3\x98", "aero"},                                                 // æRØ
      {"\xC3\x98stergaard", "ostergaard"},                                          // Østergaard
      {"\xC5\x81\xC4\x85" "cka Soft", "lackasoft"},                                  // Łącka Soft
      {"\xC5\x81" "a\xCC\xA8" "cka", "lacka"},                                       // the same in NFD
      {"Wei\xC3\x9F" "feld", "weissfeld"},                                            // Weißfeld
      {"\xD0\xA1\xD0\xB5\xD0\xB2\xD0\xB5\xD1\x80\xD1\x81\xD0\xBE\xD1\x84\xD1\x82", "seversoft"},  // Северсофт
      {"\xD0\xA1\xD0\x95\xD0\x92\xD0\x95\xD0\xA0\xD0\xA1\xD0\x9E\xD0\xA4\xD0\xA2", "seversoft"},  // СЕВЕРСОФТ
      {"\xCE\x9B\xCF\x8D\xCF\x81\xCE\xB1", "lyra"},                                   // Λύρα
      {"\xEF\xBC\xA1\xEF\xBD\x83\xEF\xBD\x8D\xEF\xBD\x85 Notes\xEF\xB8\x8F", "acmenotes"},  // full-width, VS16
      {"Se\xC3\xB1" "al", "senal"},
      {"Nimbus Labs", "nimbuslabs"},
  };
  for (const auto& [name, latin] : cases) EXPECT_EQ(fold::name_compact_latin(name), latin) << name;
  // Only this form spells them so; the unaccented one leaves such letters be.
  EXPECT_EQ(fold::name_compact_unaccented("\xC3\x86r\xC3\xB8"), "\xC3\xA6r\xC3\xB8");
}

}  // namespace
