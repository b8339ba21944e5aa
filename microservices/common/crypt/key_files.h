// The product's RSA key pair: two PEM files in a key directory, and the
// pair loaded into the package (the package keys), with which the product
// key is wrapped and unwrapped (product_key.h).
//
// Key files, in the key directory chosen by finalPath():
//   "eprivatekey.pem"  one "RSA PRIVATE KEY" PEM block, PKCS #1 DER body;
//   "epublickey.pem"   one "RSA PUBLIC KEY" PEM block, PKCS #1 DER body.
// Readers decode only the first PEM block of a file, whatever its type, and
// ignore what follows it.
//
// Process-wide state: the package keys, kept with the product key's state
// under one lock.
//
// Thread-safety: every function may be called from any task. Key material
// is never logged.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/productfiles/paths.h"

namespace vyr::crypt {

// The key directory when neither a directory is given nor the product's
// (productfiles::kCertDirNoSlash) exists.
inline constexpr const char* kFallbackKeyDir = "/certs";
inline constexpr const char* kPrivateKeyFileName = "eprivatekey.pem";
inline constexpr const char* kPublicKeyFileName = "epublickey.pem";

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
// Writes both key files in the key directory: the public file first, the
// private file last, so that a private key file always means a complete
// pair. Each file is replaced whole (nothing of a longer earlier file
// remains); a file that did not exist is created with mode 0640 (less the
// umask), an existing one keeps its mode. Errors (ErrConfigWriteFailed):
// "Failed to encode private key", "Failed to encode public key" (no file
// touched), "Failed to write public key" (the private file not touched),
// "Failed to write private key".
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

namespace internal {
// The parsers of outside input behind the readers above, on a file's
// content (the fuzz target drives them). The key-file forms give the same
// errors as ReadPrivateFromKeyFiles / ReadPublicFromKeyFiles (without the
// read step) and log nothing.
Result<RsaPrivateKey> PrivateFromKeyFileData(std::string_view data);
Result<RsaPublicKey> PublicFromKeyFileData(std::string_view data);
Result<RsaPrivateKey> PrivateFromCertsData(std::string_view data);
Result<RsaPublicKey> PublicFromCertsData(std::string_view data);

// Replaces the default key directories finalPath() falls back to; empty
// texts restore productfiles::kCertDirNoSlash and kFallbackKeyDir.
void SetDefaultKeyDirsForTesting(const std::string& product_dir, const std::string& fallback_dir);
}  // namespace internal

}  // namespace vyr::crypt
