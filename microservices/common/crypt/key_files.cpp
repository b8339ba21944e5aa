#include "microservices/common/crypt/key_files.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "microservices/common/crypt/state.h"
#include "shared/base/files.h"
#include "shared/base/openssl_ptr.h"
#include "shared/base/pem.h"
#include "shared/vlog/vlog.h"
#include "shared/vtserr/vtserr.h"

namespace vyr::crypt {

using detail::EncryptLog;
using detail::SslError;
using detail::state;
using detail::Wipe;

namespace {

constexpr int kRsaBits = 2048;
constexpr mode_t kKeyFileMode = 0640;

// --- OpenSSL helpers ----------------------------------------------------------

using base::BioPtr;
using base::DecoderCtxPtr;
using base::EncoderCtxPtr;
using base::PkeyCtxPtr;

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* pkey) {
  return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

// The body of the first PEM block of `data`, decoded. The block's type and
// headers are not looked at; what follows the block is ignored.
bool DecodeFirstPem(std::string_view data, std::string* body) {
  std::optional<base::PemBlock> block = base::FirstPemBlock(data);
  if (!block) return false;
  *body = std::move(block->body);
  return true;
}

// Decodes a DER key. `structure` is "type-specific" (PKCS #1 for RSA) or
// "PrivateKeyInfo" (PKCS #8); `key_type` null accepts any type. The whole
// input must be one key: trailing bytes fail.
Result<std::shared_ptr<EVP_PKEY>> DecodeDer(std::string_view der, const char* structure,
                                            const char* key_type, int selection,
                                            const std::string& what) {
  if (der.size() > static_cast<size_t>(std::numeric_limits<long>::max() / 2)) {
    return NewError(what + ": input too large");
  }
  EVP_PKEY* pkey = nullptr;
  DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, key_type, selection,
                                                  nullptr, nullptr));
  if (!ctx) return SslError(what);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  if (OSSL_DECODER_from_data(ctx.get(), &p, &left) != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    return SslError(what);
  }
  auto owned = Own(pkey);
  ERR_clear_error();
  if (left != 0) return NewError(what + ": trailing data");
  return owned;
}

bool IsRsa(EVP_PKEY* pkey) { return EVP_PKEY_is_a(pkey, "RSA") == 1; }

// Whether `der` is one SEQUENCE whose first `integers` elements are INTEGERs
// (and, when `exact`, nothing else): the outline of the PKCS #1 forms. The
// decoder alone would also take the PKCS #8 and SubjectPublicKeyInfo
// wrappings, which the key files must not hold.
bool HasPkcs1Outline(std::string_view der, int integers, bool exact) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  if (der.size() > static_cast<size_t>(std::numeric_limits<long>::max())) return false;
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (seq == nullptr) return false;
  const int n = sk_ASN1_TYPE_num(seq);
  bool ok = exact ? n == integers : n >= integers;
  for (int i = 0; ok && i < integers; ++i) {
    ok = ASN1_TYPE_get(sk_ASN1_TYPE_value(seq, i)) == V_ASN1_INTEGER;
  }
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return ok;
}

Result<RsaPrivateKey> ParsePkcs1Private(std::string_view der) {
  // version, n, e, d, p, q, dp, dq, qinv
  if (!HasPkcs1Outline(der, 9, /*exact=*/false)) {
    return NewError("pkcs1: not an RSAPrivateKey structure");
  }
  auto key = DecodeDer(der, "type-specific", "RSA", OSSL_KEYMGMT_SELECT_PRIVATE_KEY,
                       "pkcs1: invalid RSA private key");
  if (!key.ok()) return key.err;
  if (!IsRsa(key.value.get())) return NewError("pkcs1: invalid RSA private key");
  return RsaPrivateKey{std::move(key.value)};
}

Result<RsaPublicKey> ParsePkcs1Public(std::string_view der) {
  // n, e
  if (!HasPkcs1Outline(der, 2, /*exact=*/true)) {
    return NewError("pkcs1: not an RSAPublicKey structure");
  }
  auto key =
      DecodeDer(der, "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, "pkcs1: invalid RSA public key");
  if (!key.ok()) return key.err;
  if (!IsRsa(key.value.get())) return NewError("pkcs1: invalid RSA public key");
  return RsaPublicKey{std::move(key.value)};
}

// DER of `pkey` in its type-specific (PKCS #1) form for `selection`.
Result<std::string> EncodeDer(EVP_PKEY* pkey, int selection, const std::string& what) {
  EncoderCtxPtr ctx(
      OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "DER", "type-specific", nullptr));
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) return SslError(what);
  unsigned char* der = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &der, &len) != 1) return SslError(what);
  std::string out(reinterpret_cast<const char*>(der), len);
  OPENSSL_clear_free(der, len);
  return out;
}

Result<std::string> EncodePem(EVP_PKEY* pkey, int selection, const char* pem_type,
                              const std::string& what) {
  if (pkey == nullptr) return NewError(what + ": no key");
  auto der = EncodeDer(pkey, selection, what);
  if (!der.ok()) return der.err;
  BioPtr bio(BIO_new(BIO_s_mem()));
  std::string out;
  if (bio && PEM_write_bio(bio.get(), pem_type, "",
                           reinterpret_cast<const unsigned char*>(der.value.data()),
                           static_cast<long>(der.value.size())) > 0) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    out.assign(data, static_cast<size_t>(len));
    OPENSSL_cleanse(data, static_cast<size_t>(len));
  }
  Wipe(der.value);
  if (out.empty()) return SslError(what);
  return out;
}

// The public half of `pkey` as a key of its own, so a public key never
// carries private material.
Result<RsaPublicKey> PublicHalf(EVP_PKEY* pkey) {
  auto der = EncodeDer(pkey, EVP_PKEY_PUBLIC_KEY, "rsa: public key");
  if (!der.ok()) return der.err;
  return ParsePkcs1Public(der.value);
}

std::string KeyDir(const std::string& directory) {
  std::string product, fallback;
  {
    std::lock_guard lock(state().mu);
    product = state().product_key_dir;
    fallback = state().fallback_key_dir;
  }
  return finalPath(directory, product, fallback);
}

// The parse of a key file's content, without logging.
Result<RsaPrivateKey> ParseKeyFilePrivate(std::string_view data) {
  std::string body;
  if (!DecodeFirstPem(data, &body)) {
    return vtserr::New(vtserr::ErrConfigWriteFailed, "Failed to decode private key");
  }
  auto key = ParsePkcs1Private(body);
  Wipe(body);
  if (!key.ok())
    return vtserr::New(vtserr::ErrConfigWriteFailed, "Failed to parse private key", key.err);
  return key;
}

Result<RsaPublicKey> ParseKeyFilePublic(std::string_view data) {
  std::string body;
  if (!DecodeFirstPem(data, &body)) {
    return vtserr::New(vtserr::ErrConfigWriteFailed, "Failed to decode public key");
  }
  auto key = ParsePkcs1Public(body);
  if (!key.ok())
    return vtserr::New(vtserr::ErrConfigWriteFailed, "Failed to parse public key", key.err);
  return key;
}

}  // namespace

// --- Key directory and key files ----------------------------------------------

std::string finalPath(const std::string& directory) { return KeyDir(directory); }

std::string finalPath(const std::string& directory, const std::string& product_dir,
                      const std::string& fallback_dir) {
  if (!directory.empty()) return directory;
  return base::FileExists(product_dir) ? product_dir : fallback_dir;
}

Result<RsaKeyPair> GenerateRsaKeyPair() {
  auto fail = [](error cause) {
    auto err = vtserr::New(vtserr::ErrCreateFailed, "Failed to generate rsa keys", cause);
    EncryptLog(err).Error(err);
    return err;
  };
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRsaBits) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &pkey) <= 0) {
    return fail(SslError("rsa: key generation failed"));
  }
  RsaKeyPair pair;
  pair.priv.pkey = Own(pkey);
  auto pub = PublicHalf(pkey);
  if (!pub.ok()) return fail(pub.err);
  pair.pub = std::move(pub.value);
  return pair;
}

error WriteKeystoFile(const std::string& directory, const RsaPrivateKey& priv,
                      const RsaPublicKey& pub) {
  auto fail = [](const char* message, error cause) {
    auto err = vtserr::New(vtserr::ErrConfigWriteFailed, message, cause);
    EncryptLog(err).Error(err);
    return err;
  };
  const std::string dir = finalPath(directory);

  // Each file is replaced whole, so a longer earlier file leaves nothing of
  // its old key behind the new block; a crash leaves the old file or the new
  // one, never half a key. The private file is written last: a private key
  // file then always has its own public half beside it, and a run killed
  // between the two leaves a public file alone, which the actions take for
  // "no pair yet" and generate again.
  auto priv_pem =
      EncodePem(priv.pkey.get(), EVP_PKEY_KEYPAIR, "RSA PRIVATE KEY", "pkcs1: private key");
  if (!priv_pem.ok()) return fail("Failed to encode private key", priv_pem.err);
  auto pub_pem =
      EncodePem(pub.pkey.get(), EVP_PKEY_PUBLIC_KEY, "RSA PUBLIC KEY", "pkcs1: public key");
  if (!pub_pem.ok()) {
    Wipe(priv_pem.value);
    return fail("Failed to encode public key", pub_pem.err);
  }
  if (error e =
          base::WriteFileAtomic(dir + "/" + kPublicKeyFileName, pub_pem.value, kKeyFileMode)) {
    Wipe(priv_pem.value);
    return fail("Failed to write public key", e);
  }
  error werr = base::WriteFileAtomic(dir + "/" + kPrivateKeyFileName, priv_pem.value, kKeyFileMode);
  Wipe(priv_pem.value);
  if (werr) return fail("Failed to write private key", werr);
  return nullptr;
}

error GenerateAndWriteKeyPair(const std::string& directory) {
  auto pair = GenerateRsaKeyPair();
  if (!pair.ok()) return pair.err;
  return WriteKeystoFile(directory, pair.value.priv, pair.value.pub);
}

Result<RsaPrivateKey> ReadPrivateFromKeyFiles(const std::string& directory) {
  auto data = base::ReadFile(finalPath(directory) + "/" + kPrivateKeyFileName);
  if (!data.ok()) {
    auto err = vtserr::New(vtserr::ErrConfigWriteFailed, "Failed to read private key", data.err);
    EncryptLog(err).Error(err);
    return err;
  }
  auto key = ParseKeyFilePrivate(data.value);
  Wipe(data.value);
  if (!key.ok()) EncryptLog(key.err).Error(key.err);
  return key;
}

Result<RsaPublicKey> ReadPublicFromKeyFiles(const std::string& directory) {
  auto data = base::ReadFile(finalPath(directory) + "/" + kPublicKeyFileName);
  if (!data.ok()) {
    auto err = vtserr::New(vtserr::ErrConfigWriteFailed, "Failed to read public key", data.err);
    EncryptLog(err).Error(err);
    return err;
  }
  auto key = ParseKeyFilePublic(data.value);
  if (!key.ok()) EncryptLog(key.err).Error(key.err);
  return key;
}

Result<RsaPrivateKey> ReadPrivateFromCerts(const std::string& key_file) {
  auto data = base::ReadFile(key_file);
  if (!data.ok()) return data.err;
  auto key = internal::PrivateFromCertsData(data.value);
  Wipe(data.value);
  return key;
}

Result<RsaPublicKey> ReadPublicFromCerts(const std::string& cert_file) {
  auto data = base::ReadFile(cert_file);
  if (!data.ok()) return data.err;
  return internal::PublicFromCertsData(data.value);
}

// --- Loading the key pair into the package ------------------------------------

error InitPubKey(const std::string& directory) {
  auto key = ReadPublicFromKeyFiles(directory);
  std::lock_guard lock(state().mu);
  state().pub = key.ok() ? key.value : RsaPublicKey{};
  return key.err;
}

error InitPriKey(const std::string& directory) {
  auto key = ReadPrivateFromKeyFiles(directory);
  std::lock_guard lock(state().mu);
  state().priv = key.ok() ? key.value : RsaPrivateKey{};
  return key.err;
}

error InitKeys(const std::string& directory) {
  if (error e = InitPubKey(directory)) return e;
  return InitPriKey(directory);
}

error InitKeysFromCerts(const std::string& cert_file, const std::string& key_file) {
  auto pub = ReadPublicFromCerts(cert_file);
  {
    std::lock_guard lock(state().mu);
    state().pub = pub.ok() ? pub.value : RsaPublicKey{};
  }
  if (!pub.ok()) return pub.err;
  auto priv = ReadPrivateFromCerts(key_file);
  std::lock_guard lock(state().mu);
  state().priv = priv.ok() ? priv.value : RsaPrivateKey{};
  return priv.err;
}

// --- Parsers of outside input, and test hooks ----------------------------------

namespace internal {

Result<RsaPrivateKey> PrivateFromKeyFileData(std::string_view data) {
  return ParseKeyFilePrivate(data);
}

Result<RsaPublicKey> PublicFromKeyFileData(std::string_view data) {
  return ParseKeyFilePublic(data);
}

Result<RsaPrivateKey> PrivateFromCertsData(std::string_view data) {
  std::string body;
  if (!DecodeFirstPem(data, &body)) {
    return vtserr::New(vtserr::ErrConfigReadFailed, "Failed to decode private key, no PEM block");
  }
  auto pkcs1 = ParsePkcs1Private(body);
  if (pkcs1.ok()) {
    Wipe(body);
    return pkcs1;
  }
  auto pkcs8 = DecodeDer(body, "PrivateKeyInfo", nullptr, OSSL_KEYMGMT_SELECT_PRIVATE_KEY,
                         "pkcs8: invalid private key");
  Wipe(body);
  if (!pkcs8.ok()) return pkcs8.err;
  if (!IsRsa(pkcs8.value.get())) {
    return vtserr::New(vtserr::ErrConfigReadFailed, "Private key is not an RSA key");
  }
  return RsaPrivateKey{std::move(pkcs8.value)};
}

Result<RsaPublicKey> PublicFromCertsData(std::string_view data) {
  std::string body;
  if (!DecodeFirstPem(data, &body)) {
    return vtserr::New(vtserr::ErrConfigReadFailed, "Failed to decode certificate, no PEM block");
  }
  auto cert = base::CertificateFromDer(body);
  if (!cert.ok()) return cert.err;
  EVP_PKEY* pkey = X509_get0_pubkey(cert.value.get());
  ERR_clear_error();
  if (pkey == nullptr || !IsRsa(pkey)) {
    return vtserr::New(vtserr::ErrConfigReadFailed, "Certificate public key is not an RSA key");
  }
  return PublicHalf(pkey);
}

void SetDefaultKeyDirsForTesting(const std::string& product_dir, const std::string& fallback_dir) {
  std::lock_guard lock(state().mu);
  state().product_key_dir = product_dir.empty() ? productfiles::kCertDirNoSlash : product_dir;
  state().fallback_key_dir = fallback_dir.empty() ? kFallbackKeyDir : fallback_dir;
}

}  // namespace internal

}  // namespace vyr::crypt
