/*
 * Answers whether a folder name is in a fixed list, whatever its case. The list is lower-cased
 * once into a hash set on the first query, and each queried name goes through the same conversion
 * before the lookup. Both sides must keep using full_lower, or names would stop matching.
 */
#include "core/safety/cache_names.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string>
#include <unordered_set>

namespace quorsel::core::safety {

// Spellings that differ only in case, such as "Cache" and "cache", become one entry in the lookup
// set.
const std::array<std::string_view, 70> CACHE_DIR_NAMES = {
    "Cache",
    "Caches",
    "cache",
    "caches",
    "CachedData",
    "CachedExtensions",
    "CachedExtensionVSIXs",
    "Cache_Data",
    "CacheData",
    "CacheStorage",
    "cacheStorage",
    "Application Cache",
    "application_cache",
    "Code Cache",
    "CodeCache",
    "code_cache",
    "GPUCache",
    "gpu_cache",
    "DawnGraphiteCache",
    "DawnWebGPUCache",
    "DawnCache",
    "GrShaderCache",
    "GraphiteDawnCache",
    "ShaderCache",
    "shader_cache",
    "shadercache",
    "Crashpad",
    "cache2",
    "component_crx_cache",
    "extensions_crx_cache",
    "crx_cache",
    "OptGuideOnDeviceModel",
    "OptGuideOnDeviceClassifierModel",
    "webcache",
    "webcache2",
    "browser_cache",
    "BrowserCache",
    "NetworkCache",
    "network_cache",
    "logs",
    "Logs",
    "log",
    "holmeslogs",
    "tmp",
    "Temp",
    "temp",
    "T",
    "crash-reports",
    "CrashReporter",
    "CrashReports",
    "SentryCrash",
    "sentry-crash",
    "sentry",
    "thumbnails",
    "thumbnail-cache",
    "Media Cache Files",
    "MediaCache",
    "videoCache",
    "VideoCache",
    "CacheClip",
    "htmlcache",
    "appcache",
    "depotcache",
    "stremio-cache",
    "DictUpdate",
    "iRRCache",
    "iCache",
    "iTemp",
    "iLog",
    "Photos.cache",
};

namespace {

// Full Unicode lower-casing (root locale). ASCII text lower-cases to ASCII
// letter by letter, so it skips the conversion.
std::string full_lower(std::string_view s) {
  // A single byte of 0x80 or more sends the whole text through ICU, since one character may then
  // span several bytes.
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

const std::unordered_set<std::string>& lowered_names() {
  // Built on first use, with initialization guarded by the language against concurrent callers.
  // The set is never deleted, so lookups still work while other static objects are being destroyed
  // at exit.
  static const auto& NAMES = *new std::unordered_set<std::string>([] {
    std::unordered_set<std::string> names;
    for (std::string_view n : CACHE_DIR_NAMES) names.insert(full_lower(n));
    return names;
  }());
  return NAMES;
}

}  // namespace

bool is_cache_dir_name(std::string_view name) { return lowered_names().contains(full_lower(name)); }

}  // namespace quorsel::core::safety
