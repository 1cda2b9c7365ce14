#pragma once
// Checks minisign signatures (Ed25519; the pre-hashed form signs the
// BLAKE2b-512 digest of the file). Update packages are accepted only when
// their signature verifies against the key compiled into the program.

#include <string_view>

#include "types/result.hpp"

namespace quorsel::core::base::minisign {

// Verifies `data` against `signature` with `public_key`.
// `public_key`: the key line of a minisign public-key file, the file's text,
// or the base64 text of the whole file. `signature`: the text of a .minisig
// file, or the base64 text of it. Both the signature over the data and the
// signature over the trusted comment must verify, with the key's id.
Result<void> verify(std::string_view data, std::string_view public_key, std::string_view signature);

// Strict standard base64 (padding required, no line breaks inside); none when
// the text is not base64.
Result<std::string> decode_base64(std::string_view text);

}  // namespace quorsel::core::base::minisign
