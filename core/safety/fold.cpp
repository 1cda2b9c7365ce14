/*
 * Reduces text to keys in which different spellings of the same name compare equal. The lowering
 * functions change only case and, in one of them, composition, which suits paths. The name
 * functions start from Unicode's compatibility case fold and drop more at each level: punctuation,
 * then accents, then the script. Pure ASCII input skips normalisation. Where ICU's data is
 * missing, a step falls back to a weaker form instead of failing, so compare only keys made by the
 * same function.
 */
#include "core/safety/fold.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace quorsel::core::safety::fold {

namespace {

bool is_ascii(std::string_view s) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass as
  // ASCII.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lower_unicode(icu::UnicodeString u) {
  // The root locale keeps the result independent of the user's settings; Turkish rules, for one,
  // lower "I" to a dotless letter.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Does not normalise, so a composed and a decomposed accent stay different; nfc_lower makes them
// equal.
std::string full_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  return lower_unicode(icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))));
}

std::string nfc_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // If the normaliser is unavailable or fails, the text is lowered as it came.
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfc->normalize(u, status);
    if (U_SUCCESS(status)) u = composed;
  }
  return lower_unicode(std::move(u));
}

// Copies the original bytes of the characters it keeps: "a-b 12" gives "ab12".
std::string letters_and_numerals(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s.data(), i, n, c);
    // U8_NEXT has already moved `i` past the malformed bytes, so they are dropped and the loop
    // still advances.
    if (c < 0) continue;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0) {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

namespace {

const icu::Normalizer2* normalizer(bool compose) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  return U_SUCCESS(status) ? n : nullptr;
}

icu::UnicodeString normalized(const icu::UnicodeString& u, bool compose) {
  const icu::Normalizer2* n = normalizer(compose);
  if (n == nullptr) return u;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = n->normalize(u, status);
  return U_SUCCESS(status) ? out : u;
}

// Unicode's NFKC case fold: compatibility forms mapped ("Ａｃｍｅ" -> "acme",
// "ﬁ" -> "fi"), full case folding, default-ignorable characters dropped (a
// variation selector, a zero-width joiner), the result in NFC.
icu::UnicodeString folded(std::string_view s) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc_cf = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString out = nfkc_cf->normalize(u, status);
    if (U_SUCCESS(status)) return out;
  }
  // Without the fold's data: canonical composition and case folding.
  icu::UnicodeString out = normalized(u, true);
  out.foldCase(U_FOLD_CASE_DEFAULT);
  return normalized(out, true);
}

// The characters of `u` that are letters or numerals, and its combining
// marks when `marks`.
std::string compact_of(const icu::UnicodeString& u, bool marks) {
  icu::UnicodeString kept;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    // Steps two units over a surrogate pair, so such a character is read whole.
    i += U16_LENGTH(c);
    const uint32_t mask = U_GET_GC_MASK(c);
    const bool mark = (mask & U_GC_M_MASK) != 0;
    const bool word = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (mask & U_GC_N_MASK) != 0;
    // The mark test comes first because some combining marks are alphabetic too; `marks` alone
    // decides about them.
    if (mark ? marks : word) kept.append(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

// The one transliterator to Latin letters of ASCII, made once. ICU's
// transliterators are not safe to share between threads: it is used under
// its lock. None without ICU's transliteration data.
class LatinAscii {
 public:
  LatinAscii() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> t(
        icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    if (U_SUCCESS(status)) to_ascii_ = std::move(t);
  }

  // Ask this before transliterate, which uses the pointer untested. It needs no lock, since the
  // pointer is set only in the constructor.
  bool usable() const { return to_ascii_ != nullptr; }

  void transliterate(icu::UnicodeString& u) {
    const std::lock_guard<std::mutex> hold(lock_);
    to_ascii_->transliterate(u);
  }

 private:
  std::mutex lock_;
  std::unique_ptr<icu::Transliterator> to_ascii_;
};

LatinAscii& latin_ascii() {
  static LatinAscii& one = *new LatinAscii;  // never destroyed: a late thread may still use it at exit
  return one;
}

}  // namespace

std::string name_fold(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  std::string out;
  folded(s).toUTF8String(out);
  return out;
}

std::string name_compact(std::string_view s) {
  if (is_ascii(s)) return letters_and_numerals(ascii_lower(s));
  return compact_of(folded(s), true);
}

// Decomposing turns accents into separate marks, which compact_of then drops: "Café" gives "cafe".
std::string name_compact_unaccented(std::string_view s) {
  if (is_ascii(s)) return letters_and_numerals(ascii_lower(s));
  const std::string bare = compact_of(normalized(folded(s), false), false);
  std::string out;
  // Composed again because decomposition also splits Korean syllables into letters that are not
  // marks and so survive.
  normalized(icu::UnicodeString::fromUTF8(bare), true).toUTF8String(out);
  return out;
}

// Transliteration may bring in new punctuation or accents, so its output goes through
// name_compact_unaccented again: "Кафе" gives "kafe". Without the transliterator the text keeps
// its script.
std::string name_compact_latin(std::string_view s) {
  if (is_ascii(s)) return name_compact_unaccented(s);
  LatinAscii& latin = latin_ascii();
  if (!latin.usable()) return name_compact_unaccented(s);
  icu::UnicodeString u = folded(s);
  latin.transliterate(u);
  std::string out;
  u.toUTF8String(out);
  return name_compact_unaccented(out);
}

}  // namespace quorsel::core::safety::fold
