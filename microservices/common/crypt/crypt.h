// The product's secrets handling: the RSA key pair (two PEM files in a key
// directory), the product key (an AES key stored only wrapped with the RSA
// public key, RSA-OAEP with SHA-256), the credentials sealed with AES-GCM
// under the product key, and the product database's settings.
//
// Key files, in the key directory chosen by finalPath():
//   "eprivatekey.pem"  one "RSA PRIVATE KEY" PEM block, PKCS #1 DER body;
//   "epublickey.pem"   one "RSA PUBLIC KEY" PEM block, PKCS #1 DER body.
// Readers decode only the first PEM block of a file, whatever its type, and
// ignore what follows it.
//
// Wrapped product key: RSA-OAEP (SHA-256 hash and MGF1 hash, empty label)
// of the product key's bytes, raw (256 bytes for a 2048-bit key). It is
// kept in the store parameter "vyrkey", in a scale-out server's server-key
// record and in the product-key file (VYRKeyFile()).
//
// Encrypted credential (n bytes): bytes [0, n-12) are the AES-GCM sealed
// output (ciphertext then the 16-byte tag), bytes [n-12, n) the 12-byte
// nonce. The product key's length (16, 24, 32) picks AES-128/192/256; there
// is no additional authenticated data.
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

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace vyr::crypt {

// The product's key directory; used when it exists and no directory is given.
inline constexpr const char* kProductKeyDir = "/etc/opt/ardane/vyr/certs";
// The key directory when neither a directory is given nor kProductKeyDir exists.
inline constexpr const char* kFallbackKeyDir = "/certs";
inline constexpr const char* kPrivateKeyFileName = "eprivatekey.pem";
inline constexpr const char* kPublicKeyFileName = "epublickey.pem";
// Directory of the product-key file until SetVYRKeysPath is called
// (relative to the working directory).
inline constexpr const char* kDefaultVYRKeysPath = ".creds";
// The product-key directory that vyrmigrate sets before re-wrapping.
inline constexpr const char* kProductVYRKeysPath = "/etc/opt/ardane/vyr/";

// An RSA key held by OpenSSL; immutable once made, shareable between tasks.
// A private key also carries its public half. Empty means "no key".
struct RsaPrivateKey {
  std::shared_ptr<EVP_PKEY> pkey;
  explicit operator bool() const { return pkey != nullptr; }
};
struct RsaPublicKey {
  std::shared_ptr<EVP_PKEY> pkey;
  explicit operator bool() const { return pkey != nullptr; }
};

struct RsaKeyPair {
  RsaPrivateKey priv;
  RsaPublicKey pub;
};

// --- Key pair ---------------------------------------------------------------

// InitPubKey(directory), then, only when that succeeded, InitPriKey(directory).
error InitKeys(const std::string& directory);
// Loads the package's public key from the key files (none on failure).
error InitPubKey(const std::string& directory);
// Loads the package's private key from the key files (none on failure).
error InitPriKey(const std::string& directory);
// Public key from a PEM certificate, then (only on success) the private key
// from a PEM key file; the first failure is returned.
error InitKeysFromCerts(const std::string& cert_file, const std::string& key_file);

// A new key pair written to the key files; the package keys are unchanged.
error GenerateAndWriteKeyPair(const std::string& directory);
// A new RSA key: 2048 bits, two primes, exponent 65537. ErrCreateFailed
// "Failed to generate rsa keys" on failure.
Result<RsaKeyPair> GenerateRsaKeyPair();
// Writes both key files in the key directory. Each file is replaced whole
// (nothing of a longer earlier file remains); a file that did not exist is
// created with mode 0640 (less the umask), an existing one keeps its mode.
// Errors (ErrConfigWriteFailed): "Failed to encode private key", "Failed to
// write private key", "Failed to encode public key", "Failed to write
// public key"; the public file is not touched when the private one fails.
error WriteKeystoFile(const std::string& directory, const RsaPrivateKey& priv,
                      const RsaPublicKey& pub);

// The first PEM block of "eprivatekey.pem" / "epublickey.pem" in the key
// directory (empty: the default), parsed as PKCS #1. ErrConfigWriteFailed
// "Failed to read|decode|parse private|public key". The package keys are
// not changed.
Result<RsaPrivateKey> ReadPrivateFromKeyFiles(const std::string& directory);
Result<RsaPublicKey> ReadPublicFromKeyFiles(const std::string& directory);

// The RSA private key of a PEM key file: the first block as PKCS #1, else
// PKCS #8. Fails for a file without a PEM block, a body neither form parses,
// or a key that is not RSA. Nothing is logged.
Result<RsaPrivateKey> ReadPrivateFromCerts(const std::string& key_file);
// The RSA public key of the first PEM block of a certificate file. Fails
// for a file without a PEM block, a block that is no certificate, or a
// certificate whose key is not RSA. Nothing is logged.
Result<RsaPublicKey> ReadPublicFromCerts(const std::string& cert_file);

// The key directory: `directory` when not empty; else `product_dir` when
// that path exists (any kind of file); else `fallback_dir`. The key file
// names are appended with a "/" by plain concatenation.
std::string finalPath(const std::string& directory);
std::string finalPath(const std::string& directory, const std::string& product_dir,
                      const std::string& fallback_dir);

// --- Product key ------------------------------------------------------------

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

// Wraps the loaded product key with the package's public key and stores it
// in "vyrkey", then sets "rsa", then writes the product-key file (replaced
// whole; created with mode 000 when missing, an existing file keeps its
// mode). Stops at the first failure and returns it. Refuses, changing
// nothing, when no product key is loaded: wrapping an empty key would make
// every stored credential undecryptable.
error ReWrapVYRKey();

// Directory of the product-key file: VYRKeyFile() becomes directory +
// "/.encVYRKey", VYRCredsFile() directory + "/.encVYRCreds".
void SetVYRKeysPath(const std::string& directory);
std::string VYRKeysPath();
std::string VYRKeyFile();
std::string VYRCredsFile();

// Whether the store's "rsa" node exists; the store connection must be open.
Result<bool> IsRSA();

// --- Credentials ------------------------------------------------------------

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

// --- Database settings ------------------------------------------------------

struct DBCreds {
  std::string uri;
  std::string user;
  std::string password;  // clear text
};

// Address, user and password of the product database. When the store's
// "dburi" is empty or cannot be read: DB_URI, DB_USER, DB_PASS from the
// environment, no error. Else "dburi", "dbuser" and the decrypted "DB_CRED";
// a failure of the last two is ErrInitDBFailed "Failed to get DB details",
// returned together with the values read before it.
Result<DBCreds> GetDBCreds();

struct DBSecureInfo {
  std::string secure;
  std::string client_ca;
  std::string client_cert;
  std::string client_key;
};

// "dbsecure", "dbclientca", "dbclientcert", "dbclientkey" in that order,
// each path repaired by fixPath. The first failed read ends the call; its
// error comes back with the values read before it.
Result<DBSecureInfo> GetDBSecureInfo();

// Repairs the old path form: every "vyr_prefixes/letc_vyr" becomes "vyr" and
// the result is stored back in parameter `name` (a failed store is only
// logged). A value without "vyr_prefixes" is returned as it is.
std::string fixPath(const std::string& value, const std::string& name);

// The store parameter "dbconnparam" (possibly empty); a failed read is
// logged and returned.
Result<std::string> GetDBConnParam();

namespace internal {
// The parsers of outside input behind the readers above, on a file's
// content (the fuzz target drives them). The key-file forms give the same
// errors as ReadPrivateFromKeyFiles / ReadPublicFromKeyFiles (without the
// read step) and log nothing.
Result<RsaPrivateKey> PrivateFromKeyFileData(std::string_view data);
Result<RsaPublicKey> PublicFromKeyFileData(std::string_view data);
Result<RsaPrivateKey> PrivateFromCertsData(std::string_view data);
Result<RsaPublicKey> PublicFromCertsData(std::string_view data);

// Forgets every loaded key and flag and restores the default paths, as in a
// fresh process.
void ResetForTesting();
// Replaces the default key directories finalPath() falls back to; empty
// texts restore kProductKeyDir and kFallbackKeyDir.
void SetDefaultKeyDirsForTesting(const std::string& product_dir, const std::string& fallback_dir);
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
