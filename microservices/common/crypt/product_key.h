// The product key: an AES key stored only wrapped with the package's RSA
// public key (key_files.h), loaded once per process to open the stored
// credentials (credentials.h).
//
// Wrapped product key: RSA-OAEP (SHA-256 hash and MGF1 hash, empty label)
// of the product key's bytes, raw (256 bytes for a 2048-bit key). It is
// kept in the store parameter "vyrkey", in a scale-out server's server-key
// record and in the product-key file (VYRKeyFile()).
//
// Process-wide state: the loaded RSA keys, the product key and the
// product-key file's directory. The product key is loaded once per process
// (InitVYRKeys); until a load has tried an unwrap, DecryptWithVYREncKeyStr
// hands its input back unchanged (and its first call starts the load), and
// after a failed unwrap it fails.
//
// Thread-safety: every function may be called from any task. The state is
// guarded by a lock; two tasks that reach InitVYRKeys together run one load
// after the other (the second finds the key loaded and does nothing).
// Secrets (key bytes, clear credentials) are never logged.
#pragma once

#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace vyr::crypt {

// Directory of the product-key file until SetVYRKeysPath is called
// (relative to the working directory); vyrmigrate sets
// productfiles::kProductDir before re-wrapping.
inline constexpr const char* kDefaultVYRKeysPath = ".creds";

// Loads the product key: from the server-key record of the server named by
// the environment variable UUID when it is set and not empty, else from the
// store parameter "vyrkey"; an empty value falls back to the product-key
// file. Unwraps it with the package's private key (loaded from the default
// key directory when none is loaded). Does nothing once the key is loaded;
// after a failure a later call tries the whole load again. A failure is
// ErrInternalError "Failed to get the vyrKey" with the reason as cause.
error InitVYRKeys();

// RSA-OAEP decryption with the package's private key (loaded from the
// default key directory when none is loaded). ErrInternalError "Failed to
// decrypt vyrKey" with the cipher's error as cause.
Result<std::string> UnwrapVYRKey(std::string_view wrapped);
// RSA-OAEP encryption with the package's public key (loaded from the
// default key directory when none is loaded). ErrInternalError "Failed to
// encrypt" with the cipher's error as cause.
Result<std::string> WrapVYRKey(std::string_view key);

// Wraps the loaded product key with the package's public key, opens the
// new wrap with the package's private key and, only when it gives the
// product key back, stores it in "vyrkey", then sets "rsa", then writes the
// product-key file (replaced whole; created with mode 000 when missing, an
// existing file keeps its mode). A wrap the private key cannot open is
// ErrInternalError "Failed to re-wrap vyrKey, the private key does not open
// the new wrap", nothing written. Stops at the first failed store write and
// returns it; a failed file write is logged at error level and is no
// failure (the store holds the key). Refuses, changing nothing, when no
// product key is loaded: wrapping an empty key would make every stored
// credential undecryptable.
error ReWrapVYRKey();

// Directory of the product-key file: VYRKeyFile() becomes directory +
// "/.encVYRKey", VYRCredsFile() directory + "/.encVYRCreds".
void SetVYRKeysPath(const std::string& directory);
std::string VYRKeysPath();
std::string VYRKeyFile();
std::string VYRCredsFile();

// Whether the store's "rsa" node exists; the store connection must be open.
Result<bool> IsRSA();

namespace internal {
// Forgets every loaded key and flag and restores the default paths, as in a
// fresh process.
void ResetForTesting();
// The package's view of the product key, for tests of the state walk.
struct StateForTesting {
  bool key_loaded;
  bool init_called;
  bool pass_through;
  bool has_public_key;
  bool has_private_key;
};
StateForTesting GetStateForTesting();
}  // namespace internal

}  // namespace vyr::crypt
