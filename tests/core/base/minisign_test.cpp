/*
 * Checks update signatures against keys and signatures made on the spot with OpenSSL, so no stored
 * samples are needed. Signer generates an Ed25519 key pair and lays out the public key and the
 * signature as minisign text, which the tests hand to verify together with the package. Good input
 * is tried in several text forms, bad input has to give the error that names its cause, and the
 * Base64 decoder is tested by itself.
 */
#include "core/base/minisign.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

namespace ms = quorsel::core::base::minisign;

namespace {

std::string b64(const std::string& raw) {
  // Four characters for every three bytes begun, plus the zero byte that EVP_EncodeBlock appends.
  // A public key of 2 + 8 + 32 = 42 bytes needs 56 + 1; the returned n leaves the zero byte out.
  std::vector<unsigned char> out(4 * ((raw.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  return std::string(reinterpret_cast<char*>(out.data()), n);
}

// A minisign key pair made the way the signing tool makes one.
struct Signer {
  // Owned by this object. It starts null so that EVP_PKEY_keygen allocates a new key, which the
  // destructor frees.
  EVP_PKEY* pkey = nullptr;
  // Raw bytes, not hex digits; the tests pass eight.
  std::string key_id;

  explicit Signer(std::string id) : key_id(std::move(id)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &pkey);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Signer() { EVP_PKEY_free(pkey); }

  std::string raw_public() const {
    std::array<unsigned char, 32> pk{};
    size_t len = pk.size();
    EVP_PKEY_get_raw_public_key(pkey, pk.data(), &len);
    return std::string(reinterpret_cast<char*>(pk.data()), len);
  }
  std::string key_file() const {
    return "untrusted comment: minisign public key " + b64(key_id) + "\n" + b64("Ed" + key_id + raw_public()) + "\n";
  }
  std::string sign_raw(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named here and the message is signed in one
    // call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
    std::array<unsigned char, 64> sig{};
    size_t len = sig.size();
    EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig.data()), len);
  }
  // Signs the BLAKE2b-512 digest of the data rather than the data, which the tag ED marks; the key
  // text uses Ed. The last line is a second signature, over the raw first signature followed by
  // the trusted comment, so the comment cannot be changed or moved to another signature unnoticed.
  std::string sig_file(const std::string& data, const std::string& trusted = "timestamp:1 file:quorsel") const {
    std::array<unsigned char, 64> digest{};
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_blake2b512(), nullptr);
    const std::string sig = sign_raw(std::string(reinterpret_cast<char*>(digest.data()), n));
    return "untrusted comment: signature from minisign secret key\n" + b64("ED" + key_id + sig) +
           "\ntrusted comment: " + trusted + "\n" + b64(sign_raw(sig + trusted)) + "\n";
  }
};

const std::string kPackage = "the update package \x01\x02\xff";

TEST(Minisign, AcceptsAGoodSignatureInEveryTextForm) {
  Signer s("\x11\x22\x33\x44\x55\x66\x77\x88");
  const std::string sig = s.sig_file(kPackage);
  const std::string key_line = b64("Ed" + s.key_id + s.raw_public());
  // The key comes as the whole file, as that file encoded once more, and as its payload line
  // alone. With two forms of the signature, that makes six combinations.
  for (const std::string& key : {s.key_file(), b64(s.key_file()), key_line}) {
    for (const std::string& signature : {sig, b64(sig)}) {
      auto r = ms::verify(kPackage, key, signature);
      EXPECT_TRUE(r.ok()) << r.error();
    }
  }
}

TEST(Minisign, RefusesWhatDoesNotVerify) {
  Signer s("\x11\x22\x33\x44\x55\x66\x77\x88");
  // Equal id bytes but a newly generated key, so comparing ids finds nothing wrong and only the
  // signature check can refuse.
  Signer same_id_other_key("\x11\x22\x33\x44\x55\x66\x77\x88");
  Signer other("\x01\x01\x01\x01\x01\x01\x01\x01");
  const std::string sig = s.sig_file(kPackage);
  std::string forged_comment = sig;
  // Only the comment text changes. The package still matches its signature, so the refusal has to
  // come from the second one.
  forged_comment.replace(forged_comment.find("file:quorsel"), 12, "file:qu0rsel");

  struct Case {
    std::string name, data, key, signature, error;
  };
  const std::vector<Case> cases = {
      {"changed package", kPackage + "!", s.key_file(), sig, "the update's signature does not match the package"},
      {"empty package", "", s.key_file(), sig, "the update's signature does not match the package"},
      {"another key id", kPackage, other.key_file(), sig, "the update was signed with another key"},
      {"same id, other key", kPackage, same_id_other_key.key_file(), sig,
       "the update's signature does not match the package"},
      {"changed trusted comment", kPackage, s.key_file(), forged_comment,
       "the update's signature does not match its comment"},
      {"no key", kPackage, "", sig, "the update key is not a minisign public key"},
      {"garbage key", kPackage, "RWQ!!!!", sig, "the update key is not a minisign public key"},
      {"garbage signature", kPackage, s.key_file(), "untrusted comment: x\nAAAA\n",
       "the update's signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto r = ms::verify(c.data, c.key, c.signature);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(Minisign, DecodesOnlyStrictBase64) {
  EXPECT_EQ(*ms::decode_base64("cXVvcnNlbA=="), "quorsel");
  EXPECT_EQ(*ms::decode_base64("cXVvcnNlbDE="), "quorsel1");
  EXPECT_EQ(*ms::decode_base64("cXVvcnNlbDEy"), "quorsel12");
  // In order: empty, one padding sign short, a space inside, padding in the middle, text after
  // padding, padding alone, and a trailing line break.
  for (const char* bad : {"", "cXVvcnNlbA=", "cXVv cnNl", "cX=vcnNl", "cXVvcnNlbA=A", "====", "cXVv\n"}) {
    EXPECT_FALSE(ms::decode_base64(bad).ok()) << bad;
  }
}

}  // namespace
