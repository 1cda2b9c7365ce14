/*
 * Checks an update package against a minisign public key and signature, using OpenSSL for Ed25519.
 * `verify` drives it: each text goes through `file_text` to reach its plain form, `lines_of`
 * splits it, and `decode_base64` turns the key and signature lines into raw bytes of a known size.
 * The key ids are compared first, then the signature over the package or its digest, then the one
 * over the comment; the first failure ends the call.
 */
#include "core/base/minisign.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorsel::core::base::minisign {

namespace {

constexpr size_t kKeyIdLen = 8;
constexpr size_t kPublicKeyLen = 32;
constexpr size_t kSignatureLen = 64;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The views point into `text`, so the caller keeps that string alive while it uses them. Blank
// lines are dropped, so the parsers' fixed line positions count lines with content.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    if (!line.empty()) out.push_back(line);
    // `npos + 1` wraps to 0, so without this break nothing would be removed after the last line
    // and the loop would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// Ends with the space, unlike the prefix above, because `parse_signature` cuts off exactly this
// length and the rest must be the comment as it was signed.
constexpr std::string_view kTrusted = "trusted comment: ";

// A file's text, from either its text or the base64 text of the whole file.
std::string file_text(std::string_view given) {
  given = trim(given);
  if (given.starts_with(kUntrusted)) return std::string(given);
  auto decoded = decode_base64(given);
  // A bare key line is base64 too, but it decodes to bytes without the comment prefix, so it falls
  // through and is returned as given.
  if (decoded.ok() && std::string_view(*decoded).starts_with(kUntrusted)) return std::move(*decoded);
  return std::string(given);
}

struct PublicKey {
  std::string key_id;
  std::string key;
};

Result<PublicKey> parse_public_key(std::string_view given) {
  const std::string text = file_text(given);
  auto lines = lines_of(text);
  std::string_view key_line;
  if (!lines.empty() && lines[0].starts_with(kUntrusted)) {
    if (lines.size() < 2) return Err{"the update key holds no key"};
    key_line = lines[1];
  } else if (lines.size() == 1) {
    key_line = lines[0];
  } else {
    return Err{"the update key is not a minisign public key"};
  }
  auto raw = decode_base64(key_line);
  // 2 algorithm bytes, 8 of key id and 32 of key make 42 bytes, which is 56 base64 characters
  // without padding.
  if (!raw.ok() || raw->size() != 2 + kKeyIdLen + kPublicKeyLen || raw->compare(0, 2, "Ed") != 0) {
    return Err{"the update key is not a minisign public key"};
  }
  return PublicKey{raw->substr(2, kKeyIdLen), raw->substr(2 + kKeyIdLen)};
}

struct Signature {
  bool prehashed = false;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

Result<Signature> parse_signature(std::string_view given) {
  const std::string text = file_text(given);
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return Err{"the update's signature is not a minisign signature"};
  }
  auto raw = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // The sizes are settled here (2 + 8 + 64 = 74 bytes for the first) because the code below cuts
  // at fixed offsets.
  if (!raw.ok() || raw->size() != 2 + kKeyIdLen + kSignatureLen || !global.ok() || global->size() != kSignatureLen) {
    return Err{"the update's signature is not a minisign signature"};
  }
  Signature s;
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  if (alg == "ED") {
    s.prehashed = true;
  } else if (alg != "Ed") {
    return Err{"the update's signature uses an unknown algorithm"};
  }
  s.key_id = raw->substr(2, kKeyIdLen);
  s.signature = raw->substr(2 + kKeyIdLen);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  s.global_signature = std::move(*global);
  return s;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verify(const std::string& key, std::string_view message, const std::string& signature) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so no digest is named and the message goes in with a single
  // `EVP_DigestVerify` call.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL answers 1 for a match and 0 or a negative number otherwise, so the result is compared
  // with 1 and not used as a truth value.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<std::string> blake2b512(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1) {
    return Err{"cannot hash the update package"};
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.empty() || text.size() % 4 != 0) return Err{"not base64"};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts only in the last group. In "QUI=" it is 1: the values 16, 20, 8 and 0 make
    // 0x414200, of which the bytes 0x41 and 0x42 are written.
    const int pad = (last && text[i + 3] == '=') + (last && text[i + 2] == '=');
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      // A "=" outside the counted padding reaches `value` and gives -1, so "QQ=A" is refused.
      const int v = k >= 4 - static_cast<size_t>(pad) ? 0 : value(text[i + k]);
      if (v < 0) return Err{"not base64"};
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

Result<void> verify(std::string_view data, std::string_view public_key, std::string_view signature) {
  auto key = parse_public_key(public_key);
  if (!key.ok()) return Err{key.error()};
  auto sig = parse_signature(signature);
  if (!sig.ok()) return Err{sig.error()};
  if (sig->key_id != key->key_id) return Err{"the update was signed with another key"};
  // Declared out here because `data` becomes a view of it and is read after the block ends.
  std::string digest;
  if (sig->prehashed) {
    auto hashed = blake2b512(data);
    if (!hashed.ok()) return Err{hashed.error()};
    digest = std::move(*hashed);
    data = digest;
  }
  if (!ed25519_verify(key->key, data, sig->signature)) {
    return Err{"the update's signature does not match the package"};
  }
  // The second signature covers the 64 signature bytes followed by the comment text, which ties
  // the comment to this package's signature.
  if (!ed25519_verify(key->key, sig->signature + sig->trusted_comment, sig->global_signature)) {
    return Err{"the update's signature does not match its comment"};
  }
  return {};
}

}  // namespace quorsel::core::base::minisign
