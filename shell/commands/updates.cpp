/*
 * Reads a release description from JSON and decides whether one version is newer than another.
 * parse_release collects the fields, takes the package data from the platform's entry when there
 * is one, and returns a Release only after version, address and signature pass their checks.
 * is_newer parses both texts with the same parse_version and orders the results with compare. Bad
 * input comes back as an Err with a message.
 */
#include "shell/commands/updates.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorsel::shell::commands::updates {

namespace {

// After a successful parse_version, core holds exactly three numbers; compare indexes them without
// checking.
struct Version {
  std::vector<uint64_t> core;    // major, minor, patch
  std::vector<std::string> pre;  // pre-release identifiers; empty: a release
};

// Returns at least one part and keeps empty ones: "1..2" gives "1", "", "2", and an empty text
// gives one empty part. Callers rely on this to reject missing numbers. The parts are views into
// the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// ASCII digits only; an empty text is not a number.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Cuts the text in a fixed order: a leading "v", then everything from the first "+", then the
// split at the first "-". "v1.2.3-beta.1+7" becomes core 1, 2, 3 and pre-release "beta", "1". The
// "+" goes first because the build part may contain a "-" of its own: "1.0.0+a-b" is the plain
// release 1.0.0.
Result<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  const size_t dash = text.find('-');
  const auto parts = split(text.substr(0, dash), '.');
  if (parts.size() != 3) return Err{"not a version: " + std::string(text)};
  for (auto p : parts) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    // Each part must be digits throughout and fit into 64 bits. "3x" stops the conversion early,
    // an empty part has no digits, and a number that is too large sets ec.
    if (!all_digits(p) || ec != std::errc() || end != p.data() + p.size()) {
      return Err{"not a version: " + std::string(text)};
    }
    v.core.push_back(n);
  }
  if (dash != std::string_view::npos) {
    // Only the first "-" separates, so "1.0.0-rc-1" has the single identifier "rc-1". A text
    // ending in "-" gives one empty identifier and is refused.
    for (auto id : split(text.substr(dash + 1), '.')) {
      if (id.empty()) return Err{"not a version: " + std::string(text)};
      v.pre.emplace_back(id);
    }
  }
  return v;
}

// <0, 0, >0 like strcmp, by semantic-version precedence.
int compare(const Version& a, const Version& b) {
  for (size_t i = 0; i < 3; ++i) {
    if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
  }
  // Decides when at least one side is a release. For 1.0.0 against 1.0.0-rc it is 1 - 0 = 1, so
  // the release is the newer; two releases give 0.
  if (a.pre.empty() || b.pre.empty()) return static_cast<int>(a.pre.empty()) - static_cast<int>(b.pre.empty());
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const bool an = all_digits(a.pre[i]), bn = all_digits(b.pre[i]);
    if (an && bn) {
      // Numeric identifiers are compared by length before text, so "9" sorts before "10" without a
      // conversion that could overflow.
      if (a.pre[i].size() != b.pre[i].size()) return a.pre[i].size() < b.pre[i].size() ? -1 : 1;
    } else if (an != bn) {
      // A numeric identifier sorts before one with other characters: 1.0.0-1 comes before
      // 1.0.0-alpha.
      return an ? -1 : 1;
    }
    // Byte order, so upper-case letters sort before lower-case ones: "Beta" before "alpha".
    if (a.pre[i] != b.pre[i]) return a.pre[i] < b.pre[i] ? -1 : 1;
  }
  // All shared identifiers are equal, so the longer list is the later version: alpha comes before
  // alpha.1.
  return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

// A missing key and a value that is not a string both give an empty text. parse_release can
// therefore judge required fields after reading them and let the optional ones stay empty.
std::string text_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<Release> parse_release(std::string_view json, std::string_view platform) {
  // With exceptions switched off, malformed JSON yields a discarded value, which the next line
  // turns into an Err.
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err{"the release description is not a JSON object"};
  Release r;
  r.version = text_field(j, "version");
  r.notes = text_field(j, "notes");
  r.pub_date = text_field(j, "pub_date");
  // The object that url and signature are read from. Once "platforms" exists it must hold an entry
  // for the platform; a url at the top level is then not used as a fallback.
  const nlohmann::json* source = &j;
  if (auto p = j.find("platforms"); p != j.end()) {
    // A "platforms" value that is not an object is mapped to end(), so it ends in the same error
    // as a platform that is not listed.
    auto entry = p->is_object() ? p->find(std::string(platform)) : p->end();
    if (entry == p->end() || !entry->is_object()) {
      return Err{"the release has no package for " + std::string(platform)};
    }
    source = &*entry;
  }
  r.url = text_field(*source, "url");
  r.signature = text_field(*source, "signature");
  // A missing version was read as "", which has one part instead of three and fails here. The
  // checks run in this order, so a description with several faults reports the first.
  if (!parse_version(r.version).ok()) return Err{"the release description has no valid version"};
  if (!r.url.starts_with("https://")) return Err{"the release's package address is not HTTPS"};
  if (r.signature.empty()) return Err{"the release has no signature"};
  return r;
}

// Strictly newer: equal versions give false, and "1.2.0" against "1.2.0-rc.1" gives true. If
// neither text parses, the error is the candidate's.
Result<bool> is_newer(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate);
  if (!a.ok()) return Err{a.error()};
  auto b = parse_version(current);
  if (!b.ok()) return Err{b.error()};
  return compare(*a, *b) > 0;
}

}  // namespace quorsel::shell::commands::updates
