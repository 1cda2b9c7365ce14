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

}  // namespace
