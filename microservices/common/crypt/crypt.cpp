/*
 * Keeps the process's RSA key pair and product key in one mutex-guarded state and uses them to
 * open stored credentials and read database settings. Key files and certificates go from PEM to
 * DER to an RSA key before they enter the state. The product key comes RSA-wrapped from the store
 * or a file, is unwrapped with the private key, and then opens AES-GCM credentials. Until an
 * unwrap has been tried, credentials are returned as stored; a failed unwrap turns that into an
 * error. load_mu is taken before mu, and file reads, store calls and RSA work run with mu
 * released.
 */
#include "microservices/common/crypt/crypt.h"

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

#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include "shared/base/files.h"
#include "shared/base/format.h"
#include "shared/base/openssl_ptr.h"
#include "shared/vlog/vlog.h"
#include "shared/vtserr/vtserr.h"
#include "shared/vzk/records.h"
#include "shared/vzk/vzk.h"

namespace vyr::crypt {
namespace {

// A stored credential ends in the nonce with the tag just before it, so anything under 12 + 16 =
// 28 bytes cannot open. Changing either size makes existing credentials unreadable.
constexpr size_t kGcmNonceSize = 12;
constexpr size_t kGcmTagSize = 16;
// With 2048 bits a wrapped key is 256 bytes long, and OAEP with SHA-256 leaves room for at most
// 256 - 2*32 - 2 = 190 bytes of input, well above a 32-byte product key.
constexpr int kRsaBits = 2048;
constexpr mode_t kKeyFileMode = 0640;
// The product-key file is made unreadable to everyone but a process whose
// privileges override file permissions.
constexpr mode_t kVYRKeyFileMode = 0000;

// Bytes that must not outlive their use: wiped when dropped.
class SecretBytes {
 public:
  explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  // Runs when the last shared_ptr lets go, so a decrypt that copied the pointer before the state
  // dropped the key still has valid bytes.
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  // Copying is disabled so that holders share one object instead of spreading the key bytes.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

void Wipe(std::string& s) {
  // The cleanse has to come before clear(), which sets the size to 0 and would leave nothing to
  // overwrite. Unlike a plain memset, OPENSSL_cleanse is not optimised away.
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Process-wide state. Never destroyed: tasks that live until exit may still
// decrypt while static destructors run.
struct State {
  std::mutex mu;  // guards everything below but load_mu
  // These three change together in SetPathsLocked, which derives both file paths from the
  // directory.
  std::string keys_path;
  std::string key_file;
  std::string creds_file;
  // Both keys start empty. An Init call that fails to read a key resets that key to empty.
  RsaPublicKey pub;
  RsaPrivateKey priv;
  std::shared_ptr<const SecretBytes> vyr_key;  // null: not loaded
  // Set by the first credential read or explicit load and kept set after a failure, so credential
  // reads start at most one load; only the test reset clears it. InitVYRKeys can still be called
  // again.
  bool init_called = false;
  // Stays true until an unwrap has been attempted, whatever its outcome. A load that stops before
  // the unwrap leaves it true.
  bool pass_through = true;
  std::string product_key_dir = kProductKeyDir;
  std::string fallback_key_dir = kFallbackKeyDir;

  // When both mutexes are needed this one is taken first; the reverse order could deadlock with
  // InitVYRKeys.
  std::mutex load_mu;  // one product-key load at a time

  State() { SetPathsLocked(kDefaultVYRKeysPath); }
  // The caller holds mu, except in the constructor, where no other thread can see the object yet.
  // For `/a` the files become `/a/.encVYRKey` and `/a/.encVYRCreds`.
  void SetPathsLocked(const std::string& dir) {
    keys_path = dir;
    key_file = dir + "/.encVYRKey";
    creds_file = dir + "/.encVYRCreds";
  }
};

State& state() {
  // A function-local static is initialised once, so first callers on several threads get the same
  // object.
  static State* s = new State();
  return *s;
}

// Returns a shared handle, so the caller can use the key after mu is released. An empty key counts
// as not loaded.
std::shared_ptr<const SecretBytes> LoadedKey() {
  std::lock_guard lock(state().mu);
  if (state().vyr_key && !state().vyr_key->bytes().empty()) return state().vyr_key;
  return nullptr;
}

vlog::LogFields EncryptLog(error err = nullptr) {
  return vlog::LogFields{vlog::kModEncrypt, vlog::kOpCrypt, std::move(err)};
}
vlog::LogFields AuthLog(error err = nullptr) {
  return vlog::LogFields{vlog::kModAuth, vlog::kOpCrypt, std::move(err)};
}

// --- OpenSSL helpers ----------------------------------------------------------

using base::BioPtr;
using base::CipherCtxPtr;
using base::DecoderCtxPtr;
using base::EncoderCtxPtr;
using base::PkeyCtxPtr;
using base::X509Ptr;

// Takes over the one reference the caller holds and frees the key when the last copy goes. A
// borrowed pointer, such as the one X509_get0_pubkey returns, must not be passed here.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* pkey) {
  return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

// `what`, followed by the reasons OpenSSL queued on this thread (which are
// consumed). Never carries key material.
error SslError(const std::string& what) {
  // Two queued reasons give `what: first; second`, oldest first; with an empty queue the text is
  // just `what`. Draining the queue keeps these reasons out of the next error on this thread.
  std::string text = what;
  unsigned long code;
  bool first = true;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return NewError(std::move(text));
}

// The first PEM block of `data`: its body, decoded. The block's type and
// headers are not looked at; what follows the block is ignored.
bool DecodeFirstPem(std::string_view data, std::string* body) {
  BioPtr bio = base::MemBio(data);
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &der, &len);
  // A failed read leaves its reason queued, which would otherwise turn up in a later SslError
  // text.
  ERR_clear_error();
  if (ok != 1) return false;
  body->assign(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The decoded bytes may be a private key, so OpenSSL's buffer is wiped as it is freed. The copy
  // in `body` is the caller's to wipe.
  OPENSSL_clear_free(der, static_cast<size_t>(len));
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
  // Decoding lowers `left` by what it consumed, so 0 afterwards means that the key filled the
  // whole input.
  if (OSSL_DECODER_from_data(ctx.get(), &p, &left) != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    return SslError(what);
  }
  // Ownership is taken before the trailing-data check, so the key is freed on that return too.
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
  // Parses only the first sequence; bytes after it go unnoticed here and are left for DecodeDer to
  // reject.
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (seq == nullptr) return false;
  const int n = sk_ASN1_TYPE_num(seq);
  // A PKCS #8 key has about 3 outer elements and fails the count of 9. SubjectPublicKeyInfo has
  // exactly 2 and passes the count for a public key, but its first is a SEQUENCE, so the INTEGER
  // test rejects it. A multi-prime private key has a tenth element, which the non-exact form lets
  // through.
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
  // OpenSSL can return a context even when no encoder fits the key and format, so the count has to
  // be checked as well.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) return SslError(what);
  unsigned char* der = nullptr;
  size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &der, &len) != 1) return SslError(what);
  std::string out(reinterpret_cast<const char*>(der), len);
  // For a private key this buffer holds the secret numbers, so it is wiped on release; wiping the
  // returned copy is up to the caller.
  OPENSSL_clear_free(der, len);
  return out;
}

Result<std::string> EncodePem(EVP_PKEY* pkey, int selection, const char* pem_type,
                              const std::string& what) {
  // Turns an unset key into an ordinary error instead of handing OpenSSL a null pointer.
  if (pkey == nullptr) return NewError(what + ": no key");
  auto der = EncodeDer(pkey, selection, what);
  if (!der.ok()) return der.err;
  BioPtr bio(BIO_new(BIO_s_mem()));
  std::string out;
  if (bio && PEM_write_bio(bio.get(), pem_type, "",
                           reinterpret_cast<const unsigned char*>(der.value.data()),
                           static_cast<long>(der.value.size())) > 0) {
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied out and the original wiped in
    // place before the BIO is freed.
    const long len = BIO_get_mem_data(bio.get(), &data);
    out.assign(data, static_cast<size_t>(len));
    OPENSSL_cleanse(data, static_cast<size_t>(len));
  }
  Wipe(der.value);
  // `out` is still empty if either the BIO or the PEM write failed, so one check covers both.
  if (out.empty()) return SslError(what);
  return out;
}

// The public half of `pkey` as a key of its own, so a public key never
// carries private material.
Result<RsaPublicKey> PublicHalf(EVP_PKEY* pkey) {
  // Encoding only the public part and parsing it back gives a separate key object: just n and e
  // make the trip, while d and the primes stay behind.
  auto der = EncodeDer(pkey, EVP_PKEY_PUBLIC_KEY, "rsa: public key");
  if (!der.ok()) return der.err;
  return ParsePkcs1Public(der.value);
}

// RSA-OAEP with SHA-256 as hash and mask hash, empty label.
Result<std::string> Oaep(EVP_PKEY* pkey, std::string_view in, bool encrypt) {
  // Both directions share this path so that padding and digests cannot drift apart; a key wrapped
  // with other settings would not unwrap.
  const char* what = encrypt ? "rsa: encryption failed" : "rsa: decryption error";
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return SslError(what);
  const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
    return SslError(what);
  }
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  size_t out_len = 0;
  // The first call, with no output buffer, asks only for the size needed; the second does the work
  // and sets out_len to the real length. Unwrapping a 32-byte key with a 2048-bit RSA key reserves
  // 256 bytes and then shrinks to 32.
  int rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, src, in.size())
                   : EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, src, in.size());
  if (rc <= 0) return SslError(what);
  std::string out(out_len, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), dst, &out_len, src, in.size())
               : EVP_PKEY_decrypt(ctx.get(), dst, &out_len, src, in.size());
  if (rc <= 0) {
    // Clears whatever a failed decrypt may have written before the error is returned.
    Wipe(out);
    return SslError(what);
  }
  out.resize(out_len);
  return out;
}

std::string KeyDir(const std::string& directory) {
  // The default directories are copied under the lock, and finalPath probes the disk after it is
  // released.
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
  // Wiped before the result is looked at, so neither outcome leaves the DER key behind.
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
  // An explicit directory wins without a check that it exists. With an empty one, product_dir is
  // used if it exists; otherwise fallback_dir is returned, also unchecked.
  if (!directory.empty()) return directory;
  return base::FileExists(product_dir) ? product_dir : fallback_dir;
}

Result<RsaKeyPair> GenerateRsaKeyPair() {
  // Each failing step goes through here, so callers get one outer error with the step's own reason
  // as its cause.
  auto fail = [](error cause) {
    auto err = vtserr::New(vtserr::ErrCreateFailed, "Failed to generate rsa keys", cause);
    EncryptLog(err).Error(err);
    return err;
  };
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  // The chain stops at the first step that fails. The order matters: OpenSSL takes the size and
  // prime count only after init, and they must be set before generation.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kRsaBits) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &pkey) <= 0) {
    return fail(SslError("rsa: key generation failed"));
  }
  RsaKeyPair pair;
  // `pair` owns the key from here on, so the early return below frees it.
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
  // Resolved once, so both files go to the same directory even if the default would change between
  // the writes.
  const std::string dir = finalPath(directory);

  // Each file is replaced whole, so a longer earlier file leaves nothing of
  // its old key behind the new block; a crash leaves the old file or the new
  // one, never half a key.
  auto priv_pem =
      EncodePem(priv.pkey.get(), EVP_PKEY_KEYPAIR, "RSA PRIVATE KEY", "pkcs1: private key");
  if (!priv_pem.ok()) return fail("Failed to encode private key", priv_pem.err);
  error werr = base::WriteFileAtomic(dir + "/" + kPrivateKeyFileName, priv_pem.value, kKeyFileMode);
  // Wiped before the write's result is checked, so the PEM text is cleared on success and on
  // failure.
  Wipe(priv_pem.value);
  if (werr) return fail("Failed to write private key", werr);

  auto pub_pem =
      EncodePem(pub.pkey.get(), EVP_PKEY_PUBLIC_KEY, "RSA PUBLIC KEY", "pkcs1: public key");
  if (!pub_pem.ok()) return fail("Failed to encode public key", pub_pem.err);
  if (error e =
          base::WriteFileAtomic(dir + "/" + kPublicKeyFileName, pub_pem.value, kKeyFileMode)) {
    return fail("Failed to write public key", e);
  }
  return nullptr;
}

error GenerateAndWriteKeyPair(const std::string& directory) {
  auto pair = GenerateRsaKeyPair();
  // The new pair goes only to disk. Keys already in the state stay in use until an Init call reads
  // the files.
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
  // The file text is wiped whether or not it parsed. Parsing does not log, so the failure is
  // logged here.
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
  // Failures are returned without a log entry, unlike in the key-file readers above.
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
  // Locked only after the file has been read, so other users of the state do not wait for the
  // disk.
  std::lock_guard lock(state().mu);
  // A failed read clears the previous key instead of keeping it, so a later WrapVYRKey tries the
  // files again rather than using an outdated key.
  state().pub = key.ok() ? key.value : RsaPublicKey{};
  return key.err;
}

error InitPriKey(const std::string& directory) {
  auto key = ReadPrivateFromKeyFiles(directory);
  std::lock_guard lock(state().mu);
  // As with the public key, failure empties the slot, and the next UnwrapVYRKey then tries to load
  // it again.
  state().priv = key.ok() ? key.value : RsaPrivateKey{};
  return key.err;
}

error InitKeys(const std::string& directory) {
  // The public key goes first. If it fails, the private file is not read and the private key in
  // the state stays as it was.
  if (error e = InitPubKey(directory)) return e;
  return InitPriKey(directory);
}

error InitKeysFromCerts(const std::string& cert_file, const std::string& key_file) {
  auto pub = ReadPublicFromCerts(cert_file);
  {
    // This scope ends before the private key file is read, because mu is not held during disk
    // access.
    std::lock_guard lock(state().mu);
    state().pub = pub.ok() ? pub.value : RsaPublicKey{};
  }
  if (!pub.ok()) return pub.err;
  auto priv = ReadPrivateFromCerts(key_file);
  std::lock_guard lock(state().mu);
  state().priv = priv.ok() ? priv.value : RsaPrivateKey{};
  return priv.err;
}

// --- Product key ---------------------------------------------------------------

Result<std::string> UnwrapVYRKey(std::string_view wrapped) {
  // The handle is copied under the lock and the decrypt uses the copy, so a concurrent InitPriKey
  // can replace the state's key without disturbing it.
  RsaPrivateKey key;
  {
    std::lock_guard lock(state().mu);
    key = state().priv;
  }
  if (!key) {
    // With no key loaded, the default key directory is tried. mu must be free here: InitPriKey
    // locks it, and a std::mutex cannot be taken twice by one thread.
    if (error e = InitPriKey("")) return e;
    std::lock_guard lock(state().mu);
    // Read again under a new lock, since another thread may have emptied the key after InitPriKey
    // returned; the null check below covers that.
    key = state().priv;
    if (!key)
      return vtserr::New(vtserr::ErrInternalError, "Failed to decrypt vyrKey",
                         NewError("no private key loaded"));
  }
  auto out = Oaep(key.pkey.get(), wrapped, /*encrypt=*/false);
  if (!out.ok()) {
    auto err = vtserr::New(vtserr::ErrInternalError, "Failed to decrypt vyrKey", out.err);
    AuthLog(err).Error(err);
    return err;
  }
  return out;
}

Result<std::string> WrapVYRKey(std::string_view key_bytes) {
  // Mirrors UnwrapVYRKey with the public key, including the load on first use and the lock rules.
  // OAEP is randomised, so wrapping the same key twice gives different bytes.
  RsaPublicKey key;
  {
    std::lock_guard lock(state().mu);
    key = state().pub;
  }
  if (!key) {
    if (error e = InitPubKey("")) return e;
    std::lock_guard lock(state().mu);
    key = state().pub;
    if (!key)
      return vtserr::New(vtserr::ErrInternalError, "Failed to encrypt",
                         NewError("no public key loaded"));
  }
  auto out = Oaep(key.pkey.get(), key_bytes, /*encrypt=*/true);
  if (!out.ok()) {
    AuthLog(out.err).Errorf("Encrypt vyrKey: err:%v", out.err);
    return vtserr::New(vtserr::ErrInternalError, "Failed to encrypt", out.err);
  }
  AuthLog().Debugf("Wrap vyrKey done. encKeyLen:%d", out.value.size());
  return out;
}

namespace {

// Steps 2 to 5 of the load: the wrapped key from the store (or the file)
// and its unwrap. Returns the failure, null on success.
error LoadProductKey() {
  // The caller must not hold mu, because VYRKeyFile and the unwrap both lock it. load_mu is held
  // by InitVYRKeys.
  const std::string key_file = VYRKeyFile();
  std::string candidate;
  auto from_file = [&] {
    EncryptLog().Errorf("Failed to get vyrKey from zookeeper, reading from file");
    auto data = base::ReadFile(key_file);
    // A failed read is not returned from here; `candidate` stays empty and the check after both
    // branches reports it.
    if (data.ok()) candidate = std::move(data.value);
  };

  // A non-empty UUID selects that server's node, otherwise the `vyrkey` parameter is read. Only an
  // empty value leads to the file; a read error, or a missing node, ends the load at once.
  const char* uuid = std::getenv("UUID");
  if (uuid != nullptr && *uuid != '\0') {
    vzk::NodeRead rec = vzk::GetServerKeyConfig(uuid);
    if (rec.err) {
      EncryptLog(rec.err).Errorf("Failed to get vyrKey from zookeeper:%v", rec.err);
      return rec.err;
    }
    if (!rec.exists) {
      EncryptLog().Errorf("Failed to get vyrKey from zookeeper:%v", error());
      return NewError("Failed to get vyrKey from zookeeper.");
    }
    if (rec.data.empty()) {
      from_file();
    } else {
      candidate = std::move(rec.data);
    }
  } else {
    auto param = vzk::GetConfigParam("vyrkey");
    if (!param.ok()) {
      EncryptLog(param.err).Errorf("Failed to get vyrKey from zookeeper:%v", param.err);
      return param.err;
    }
    if (param.value.empty()) {
      from_file();
    } else {
      candidate = std::move(param.value);
    }
  }

  // Returns before the state is touched, so pass-through stays on and credentials still come back
  // as stored.
  if (candidate.empty()) {
    auto err = vtserr::New(vtserr::ErrConfigNotFound, "Failed to get vyrKey from Zookeeper/file");
    EncryptLog(err).Error(err);
    return err;
  }

  // From here on the outcome is recorded in the state. A private key that cannot be loaded comes
  // back as an error from this call and so counts as a failed unwrap.
  auto unwrapped = UnwrapVYRKey(candidate);
  error failure = unwrapped.err;
  // An empty product key opens nothing; taking it as loaded would report
  // success while every credential then fails.
  if (!failure && unwrapped.value.empty()) {
    failure = vtserr::New(vtserr::ErrInternalError, "Failed to decrypt vyrKey",
                          NewError("the wrapped product key is empty"));
    AuthLog(failure).Error(failure);
  }
  {
    // Key and flag change under one lock, so on success no reader sees pass-through ended without
    // the key in place.
    std::lock_guard lock(state().mu);
    state().vyr_key =
        failure ? nullptr : std::make_shared<const SecretBytes>(std::move(unwrapped.value));
    state().pass_through = false;
  }
  Wipe(unwrapped.value);
  return failure;
}

}  // namespace

error InitVYRKeys() {
  // Held for the whole load, so a second caller waits and then finds the key loaded instead of
  // unwrapping it again.
  std::lock_guard load(state().load_mu);
  bool loaded;
  {
    std::lock_guard lock(state().mu);
    // Set before the load begins, so a credential read that arrives meanwhile does not start
    // another one.
    state().init_called = true;
    loaded = state().vyr_key && !state().vyr_key->bytes().empty();
  }
  // A loaded key is kept and the store is not read again. After a failure nothing is loaded, so a
  // new call repeats the full load.
  error failure = loaded ? nullptr : LoadProductKey();
  if (failure) {
    auto err = vtserr::New(vtserr::ErrInternalError, "Failed to get the vyrKey", failure);
    vlog::Error(err);
    return err;
  }
  vlog::Debugf("Initialized VYR keys successfully");
  return nullptr;
}

error ReWrapVYRKey() {
  // The clear key comes from memory and is wrapped with the public key in the state, so after a
  // change of key pair the new public key has to be loaded first.
  auto key = LoadedKey();
  if (!key) {
    auto err = vtserr::New(vtserr::ErrInternalError, "Failed to re-wrap vyrKey, vyrKey not loaded");
    EncryptLog(err).Error(err);
    return err;
  }
  auto wrapped = WrapVYRKey(key->bytes());
  if (!wrapped.ok()) return wrapped.err;
  // The store is written first, then `rsa`, then the file. The first failure ends the sequence and
  // leaves the earlier writes in place.
  if (error e = vzk::SetConfigParam("vyrkey", wrapped.value)) return e;
  if (error e = vzk::SetConfigParam("rsa", "")) return e;
  // The file gets the same wrapped bytes as the store, so LoadProductKey can unwrap either one.
  if (error e = base::WriteFileAtomic(VYRKeyFile(), wrapped.value, kVYRKeyFileMode)) {
    auto err = vtserr::New(vtserr::ErrConfigWriteFailed, "Failed to write vyrKey file", e);
    EncryptLog(err).Error(err);
    return err;
  }
  return nullptr;
}

void SetVYRKeysPath(const std::string& directory) {
  std::lock_guard lock(state().mu);
  // Only the paths change; a product key that is already loaded stays in use.
  state().SetPathsLocked(directory);
}

// Returns a copy, as do the two getters below, because a reference could be read after the lock is
// gone while SetVYRKeysPath changes the string.
std::string VYRKeysPath() {
  std::lock_guard lock(state().mu);
  return state().keys_path;
}

std::string VYRKeyFile() {
  std::lock_guard lock(state().mu);
  return state().key_file;
}

std::string VYRCredsFile() {
  std::lock_guard lock(state().mu);
  return state().creds_file;
}

// The answer and its error come straight from the store; the key pair in the state plays no part.
Result<bool> IsRSA() { return vzk::DoesNodeExists("rsa"); }

// --- Credentials ---------------------------------------------------------------

Result<std::string> DecryptGCM(std::string_view data, std::string_view key) {
  const vlog::LogFields log{vlog::kModData, vlog::kOpCrypt, nullptr};
  log.Debugf("Before Decrypt: %d\n", data.size());
  log.Debugf("Key: %d\n", key.size());

  const EVP_CIPHER* cipher = nullptr;
  // The key length is judged before the data, so a 15-byte key is reported as such even when the
  // data is empty.
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_gcm();
      break;
    case 24:
      cipher = EVP_aes_192_gcm();
      break;
    case 32:
      cipher = EVP_aes_256_gcm();
      break;
    default:
      return NewError(base::Sprintf("crypto/aes: invalid key size %d", key.size()));
  }
  // Lengths from 16 to 27 pass this check but fail the tag-size test below: 20 bytes minus the
  // nonce leave 8, fewer than the 16 of the tag.
  if (data.size() < 16) {
    return vtserr::New(vtserr::ErrInternalError, "Failed to decrypt, ciphertext too short");
  }

  // ciphertext || tag || nonce
  auto auth_failure = [&log] {
    error err = NewError("cipher: message authentication failed");
    log.Errorf("Failed to decrypt : %v\n", err);
    return err;
  };
  // For a 10-byte secret the data is 38 bytes: the nonce is [26, 38), `sealed` is [0, 26), and
  // that splits into ciphertext [0, 10) and tag [10, 26).
  const std::string_view nonce = data.substr(data.size() - kGcmNonceSize);
  const std::string_view sealed = data.substr(0, data.size() - kGcmNonceSize);
  if (sealed.size() < kGcmTagSize) return auth_failure();
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  // Copied into a string because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kGcmTagSize));

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string plain(ciphertext.size(), '\0');
  int len = 0;
  // The first init names only the cipher, so that the nonce length can be set before the second
  // init reads that many bytes of nonce along with the key.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1;
  if (ok && !ciphertext.empty()) {
    // EVP_DecryptUpdate takes an int length, so larger input is refused before the cast could cut
    // it short.
    ok = ciphertext.size() <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
         EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                           reinterpret_cast<const unsigned char*>(ciphertext.data()),
                           static_cast<int>(ciphertext.size())) == 1;
  }
  int final_len = 0;
  // The expected tag must be set before the final call, which compares it with the computed one
  // and fails on a mismatch.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                           &final_len) == 1;
  // Reasons queued by a failed open are dropped, so they do not appear in a later SslError on this
  // thread.
  ERR_clear_error();
  if (!ok) {
    // Decrypted bytes are already in the buffer before the tag is verified, so they are wiped and
    // never reach the caller.
    Wipe(plain);
    return auth_failure();
  }
  plain.resize(static_cast<size_t>(len + final_len));
  return plain;
}

Result<std::string> DecryptWithVYREncKeyStr(const std::string& text) {
  std::shared_ptr<const SecretBytes> key;
  bool pass_through = false;
  bool start_load = false;
  {
    // One locked step decides which of the three outcomes applies and claims the single automatic
    // load. The key is copied out as a shared pointer, so decryption runs without the lock.
    std::lock_guard lock(state().mu);
    if (state().vyr_key && !state().vyr_key->bytes().empty()) {
      key = state().vyr_key;
    } else if (state().pass_through) {
      pass_through = true;
      // Only the first call of the process starts the load; later callers
      // pass through while it runs.
      start_load = !state().init_called;
      state().init_called = true;
    }
  }
  if (key) {
    auto plain = DecryptGCM(text, key->bytes());
    if (!plain.ok()) {
      auto err = vtserr::New(vtserr::ErrInternalError, "Failed to decrypt the cred", plain.err);
      EncryptLog(err).Debug(err);
      // The value is an empty string on failure, so the sealed text is not mistaken for a clear
      // credential.
      return Result<std::string>(std::string(), err);
    }
    return plain;
  }
  if (pass_through) {
    // Runs outside the lock because InitVYRKeys takes load_mu and then mu. Its result is ignored:
    // this call returns the stored text either way, and the next one sees the new state.
    if (start_load) {
      (void)InitVYRKeys();
      EncryptLog().Debugf("Init VYR Key not called for the module");
    }
    return text;
  }
  // Reached when an unwrap was tried and no key is loaded. A later successful InitVYRKeys ends
  // this state.
  return Result<std::string>(
      std::string(), vtserr::New(vtserr::ErrInternalError, "Failed to decrypt the cred, nocred"));
}

Result<std::string> GetEncryptedFromZK(const std::string& name) {
  auto value = vzk::GetConfigParam(name);
  if (!value.ok()) return Result<std::string>(std::string(), value.err);
  return DecryptWithVYREncKeyStr(value.value);
}

// --- Database settings ---------------------------------------------------------

Result<DBCreds> GetDBCreds() {
  DBCreds creds;
  auto uri = vzk::GetConfigParam("dburi");
  // A read error and an empty `dburi` are treated alike: all three settings then come from the
  // environment, with unset variables left empty, and no error is returned.
  if (!uri.ok() || uri.value.empty()) {
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return v != nullptr ? std::string(v) : std::string();
    };
    creds.user = env("DB_USER");
    creds.password = env("DB_PASS");
    creds.uri = env("DB_URI");
    vlog::LogFields{vlog::kModDatabase, vlog::kOpInit, nullptr}.Debugf("Read DB info from env");
    return creds;
  }
  creds.uri = std::move(uri.value);

  error failure;
  auto user = vzk::GetConfigParam("dbuser");
  if (user.ok()) {
    creds.user = std::move(user.value);
    // Goes through the product key, so while pass-through is on this can be the sealed text as
    // stored rather than the clear password.
    auto password = GetEncryptedFromZK("DB_CRED");
    if (password.ok()) {
      creds.password = std::move(password.value);
    } else {
      failure = password.err;
    }
  } else {
    failure = user.err;
  }
  vlog::LogFields{vlog::kModDatabase, vlog::kOpInit, nullptr}.Debugf("Read DB info from ZK");
  if (failure) {
    auto err = vtserr::New(vtserr::ErrInitDBFailed, "Failed to get DB details");
    EncryptLog(err).Error(err);
    // The fields read so far are returned with the error: if only the password failed, `uri` and
    // `user` are filled in.
    return Result<DBCreds>(std::move(creds), err);
  }
  return creds;
}

Result<DBSecureInfo> GetDBSecureInfo() {
  DBSecureInfo info;
  const vlog::Vlogop op = vlog::kOpRead;
  // Stores the value in `out` only on success. `message` is a format string with one %v for the
  // error, and `repair` sends path values through fixPath.
  auto read = [&](const char* name, const char* message, std::string* out, bool repair) -> error {
    auto value = vzk::GetConfigParam(name);
    if (!value.ok()) {
      vlog::LogFields{vlog::kModVyrConfig, op, value.err}.Errorf(message, value.err);
      return value.err;
    }
    *out = repair ? fixPath(value.value, name) : std::move(value.value);
    return nullptr;
  };
  error err = read("dbsecure", "Error obtaining Db secure flag: %v", &info.secure, false);
  // Each read runs only if the ones before it succeeded, so the first failure is the one returned
  // and the later fields stay empty.
  if (!err) err = read("dbclientca", "Error obtaining Db client CA: %v", &info.client_ca, true);
  if (!err)
    err = read("dbclientcert", "Error obtaining Db client cert: %v", &info.client_cert, true);
  if (!err) err = read("dbclientkey", "Error obtaining Db client key: %v", &info.client_key, true);
  return Result<DBSecureInfo>(std::move(info), err);
}

std::string fixPath(const std::string& value, const std::string& name) {
  // Most values end here, without a store write. One that contains `vyr_prefixes` in another form
  // than kOld is written back unchanged.
  if (value.find("vyr_prefixes") == std::string::npos) return value;
  static constexpr std::string_view kOld = "vyr_prefixes/letc_vyr";
  std::string out;
  size_t from = 0;
  // Copies the text before each match and puts `vyr` in its place:
  // `/opt/vyr_prefixes/letc_vyr/ca.pem` becomes `/opt/vyr/ca.pem`. The search resumes after the
  // match, so replaced text is not scanned again.
  for (size_t at; (at = value.find(kOld, from)) != std::string::npos; from = at + kOld.size()) {
    out.append(value, from, at - from);
    out += "vyr";
  }
  out.append(value, from, std::string::npos);
  // Saves the repaired path under the same name. If that fails it is only logged, and the caller
  // still gets the repaired value.
  if (error e = vzk::SetConfigParam(name, out)) {
    vlog::LogFields{vlog::kModVyrConfig, vlog::kOpRead, e}.Errorf("Error setting %v in zk : %v",
                                                                  name, e);
  }
  return out;
}

Result<std::string> GetDBConnParam() {
  auto value = vzk::GetConfigParam("dbconnparam");
  // The error is logged here and also returned with the result, so callers must still check it.
  if (!value.ok()) {
    vlog::LogFields{vlog::kModDatabase, vlog::kOpRead, value.err}.Errorf(
        "Error obtaining DB connection parameters: %v", value.err);
  }
  return value;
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
  // PKCS #1 is tried first; its error is dropped, because PKCS #8 is the other accepted form and
  // the second attempt's error is the one reported.
  auto pkcs1 = ParsePkcs1Private(body);
  if (pkcs1.ok()) {
    Wipe(body);
    return pkcs1;
  }
  // The null key type accepts any algorithm, so an EC key decodes here and gets the clearer `not
  // an RSA key` error below instead of a decoding failure.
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
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(body.size())));
  if (!cert) return SslError("x509: malformed certificate");
  ERR_clear_error();
  // d2i_X509 moves `p` past the certificate, so anything short of the end of `body` means extra
  // bytes inside the PEM block.
  if (p != reinterpret_cast<const unsigned char*>(body.data()) + body.size()) {
    return NewError("x509: trailing data");
  }
  // This pointer is borrowed from `cert` and must not be freed.
  EVP_PKEY* pkey = X509_get0_pubkey(cert.get());
  ERR_clear_error();
  if (pkey == nullptr || !IsRsa(pkey)) {
    return vtserr::New(vtserr::ErrConfigReadFailed, "Certificate public key is not an RSA key");
  }
  // Builds an independent key, which stays valid after `cert` is freed on return.
  return PublicHalf(pkey);
}

void ResetForTesting() {
  // Taking load_mu first waits for a running load, which would otherwise write its result into the
  // freshly reset state.
  std::lock_guard load(state().load_mu);
  std::lock_guard lock(state().mu);
  State& s = state();
  s.SetPathsLocked(kDefaultVYRKeysPath);
  s.pub = {};
  s.priv = {};
  s.vyr_key = nullptr;
  s.init_called = false;
  s.pass_through = true;
  s.product_key_dir = kProductKeyDir;
  s.fallback_key_dir = kFallbackKeyDir;
}

void SetDefaultKeyDirsForTesting(const std::string& product_dir, const std::string& fallback_dir) {
  std::lock_guard lock(state().mu);
  // An empty argument restores the built-in directory, each one separately.
  state().product_key_dir = product_dir.empty() ? kProductKeyDir : product_dir;
  state().fallback_key_dir = fallback_dir.empty() ? kFallbackKeyDir : fallback_dir;
}

StateForTesting GetStateForTesting() {
  std::lock_guard lock(state().mu);
  const State& s = state();
  // Copies everything under one lock, so the flags belong to the same moment. The key itself is
  // reduced to whether it is loaded, by the same non-empty test the decrypt path uses.
  return StateForTesting{s.vyr_key && !s.vyr_key->bytes().empty(), s.init_called, s.pass_through,
                         static_cast<bool>(s.pub), static_cast<bool>(s.priv)};
}

}  // namespace internal

}  // namespace vyr::crypt
