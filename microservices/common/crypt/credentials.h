// The credentials the product stores sealed with AES-GCM under the product
// key (product_key.h), and the store parameters that hold them.
//
// Encrypted credential (n bytes): bytes [0, n-12) are the AES-GCM sealed
// output (ciphertext then the 16-byte tag), bytes [n-12, n) the 12-byte
// nonce. The product key's length (16, 24, 32) picks AES-128/192/256; there
// is no additional authenticated data.
//
// Thread-safety: every function may be called from any task. Clear
// credentials are never logged.
#pragma once

#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace vyr::crypt {

// Opens an encrypted credential (layout above) with `key`. Fails with the
// cipher's error for a key of a bad length, ErrInternalError "Failed to
// decrypt, ciphertext too short" below 16 bytes, and the cipher's
// authentication error when the data does not open. The value is the
// plaintext.
Result<std::string> DecryptGCM(std::string_view data, std::string_view key);

// The clear text of a stored credential:
//   product key loaded: DecryptGCM with it; a failure is ErrInternalError
//     "Failed to decrypt the cred" with the reason as cause;
//   not loaded, no unwrap tried yet: `text` unchanged, no error (the first
//     such call in the process starts InitVYRKeys and ignores its result);
//   not loaded after a failed unwrap: ErrInternalError "Failed to decrypt
//     the cred, nocred".
Result<std::string> DecryptWithVYREncKeyStr(const std::string& text);

// The store parameter `name` through DecryptWithVYREncKeyStr; a failed read
// is returned as it comes.
Result<std::string> GetEncryptedFromZK(const std::string& name);

}  // namespace vyr::crypt
