#pragma once
// Unicode folding for path comparisons (ICU): lower-casing, and the one fold
// of names (NFKC case fold). Pure ASCII input takes a fast path with the same
// result.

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
// compared: Unicode's NFKC case fold. Canonical and compatibility forms are
// one ("Cafe\u0301", "CAFÉ" -> "café"; full-width "Ａｃｍｅ" -> "acme"; "ﬁ" ->
// "fi"), case is folded in full ("Straße" -> "strasse", final sigma as
// sigma), default-ignorable characters go (a zero-width joiner, a variation
// selector such as U+FE0F). Language rules are not applied: Turkish dotted
// and dotless i stay apart from i. Invalid UTF-8 bytes become U+FFFD.
std::string name_fold(std::string_view s);

// name_fold without every character that is neither a letter, a numeral
// nor a combining mark: "Café Notes" -> "cafénotes" in either Unicode form.
std::string name_compact(std::string_view s);

// name_compact with the accents taken off the letters (canonical
// decomposition, combining marks dropped): "Señal" -> "senal".
std::string name_compact_unaccented(std::string_view s);

// name_compact_unaccented of the name spelt in Latin letters of ASCII
// (ICU's "Any-Latin; Latin-ASCII"), for names that no decomposition brings
// to ASCII: "Ærø" -> "aero", "Łącka" -> "lacka", "Weißfeld" -> "weissfeld",
// "Северсофт" -> "seversoft", "Λύρα" -> "lyra". Other scripts go by ICU's
// romanisation ("青木" -> "qingmu"). Without ICU's transliteration data, it is
// name_compact_unaccented.
std::string name_compact_latin(std::string_view s);

}  // namespace quorsel::core::safety::fold
