/*
 * Checks which folder names are taken for cache folders, through one table of names and expected
 * answers.
 */
#include "core/scanner/app_cache.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace ac = quorsel::core::scanner::app_cache;

namespace {

TEST(AppCache, CacheDirNames) {
  // ASCII case is ignored, but the match is not a search for the word: `MyCache`, `Caches.db` and
  // a leading space all fail. Names with non-ASCII lookalikes or the invalid byte 0xFF must fail
  // too.
  const std::pair<std::string_view, bool> cases[] = {
      {"Caches", true},
      {"CACHES", true},
      {"code cache", true},
      {"Code Cache", true},
      {"gpucache", true},
      {"t", true},
      {"T", true},
      {"photos.CACHE", true},
      {"Media Cache Files", true},
      {"Caches.db", false},
      {"Cache2", true},  // "cache2" is listed
      {"Cache3", false},
      {"MyCache", false},
      {" Cache", false},
      {"", false},
      {"\xC4\xB0"
       "cache",
       false},  // dotted capital I lower-cases to "i" + combining dot
      {"\xE2\x84\xAA"
       "ache",
       false},
      {"Ca\xCC\x81"
       "che",
       false},
      {"\xFF", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ac::is_cache_dir_name(name), want) << name;
}

}  // namespace
