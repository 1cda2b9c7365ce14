#pragma once
// Unicode folding for path comparisons (ICU): canonical composition and full
// lower-casing. Pure ASCII input takes a fast path with the same result.

#include <string>
#include <string_view>

namespace quorsel::core::safety::fold {

// A to Z turned into a to z; every other byte kept.
std::string ascii_lower(std::string_view s);

// Full Unicode lower-casing (special casing included: "İ" -> "i̇").
std::string full_lower(std::string_view s);

// NFC, then full lower-casing.
std::string nfc_lower(std::string_view s);

// Only the characters of `s` that are Unicode letters (Alphabetic) or
// numerals (general category N); invalid UTF-8 is dropped too.
std::string letters_and_numerals(std::string_view s);

// The one spelling in which names of applications and of their files are
// compared: NFC, full Unicode case folding ("Straße" -> "strasse"), NFC
// again. "Cafe\u0301" and "CAFÉ" both give "café". Invalid UTF-8 bytes
// become U+FFFD.
std::string name_fold(std::string_view s);

// name_fold without every character that is neither a letter, a numeral
// nor a combining mark: "Café Notes" -> "cafénotes" in either Unicode form.
std::string name_compact(std::string_view s);

// name_compact with the accents taken off the letters (canonical
// decomposition, combining marks dropped): "Señal" -> "senal".
std::string name_compact_unaccented(std::string_view s);

}  // namespace quorsel::core::safety::fold
