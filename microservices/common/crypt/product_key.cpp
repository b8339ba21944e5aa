#include "microservices/common/crypt/product_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "microservices/common/crypt/key_files.h"
#include "microservices/common/crypt/state.h"
#include "shared/base/files.h"
#include "shared/base/openssl_ptr.h"
#include "shared/vlog/vlog.h"
#include "shared/vtserr/vtserr.h"
#include "shared/vzk/records.h"
#include "shared/vzk/vzk.h"

namespace vyr::crypt {

using detail::AuthLog;
using detail::EncryptLog;
using detail::SecretBytes;
using detail::SslError;
using detail::state;
using detail::Wipe;

namespace {

// The product-key file is made unreadable to everyone but a process whose
// privileges override file permissions.
constexpr mode_t kVYRKeyFileMode = 0000;

using base::PkeyCtxPtr;

std::shared_ptr<const SecretBytes> LoadedKey() {
  std::lock_guard lock(state().mu);
  if (state().vyr_key && !state().vyr_key->bytes().empty()) return state().vyr_key;
  return nullptr;
}

// RSA-OAEP with SHA-256 as hash and mask hash, empty label.
Result<std::string> Oaep(EVP_PKEY* pkey, std::string_view in, bool encrypt) {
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
  int rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, src, in.size())
                   : EVP_PKEY_decrypt(ctx.get(), nullptr, &out_len, src, in.size());
  if (rc <= 0) return SslError(what);
  std::string out(out_len, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  rc = encrypt ? EVP_PKEY_encrypt(ctx.get(), dst, &out_len, src, in.size())
               : EVP_PKEY_decrypt(ctx.get(), dst, &out_len, src, in.size());
  if (rc <= 0) {
    Wipe(out);
    return SslError(what);
  }
  out.resize(out_len);
  return out;
}

}  // namespace

Result<std::string> UnwrapVYRKey(std::string_view wrapped) {
  RsaPrivateKey key;
  {
    std::lock_guard lock(state().mu);
    key = state().priv;
  }
  if (!key) {
    if (error e = InitPriKey("")) return e;
    std::lock_guard lock(state().mu);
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
  const std::string key_file = VYRKeyFile();
  std::string candidate;
  auto from_file = [&] {
    EncryptLog().Errorf("Failed to get vyrKey from zookeeper, reading from file");
    auto data = base::ReadFile(key_file);
    if (data.ok()) candidate = std::move(data.value);
  };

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

  if (candidate.empty()) {
    auto err = vtserr::New(vtserr::ErrConfigNotFound, "Failed to get vyrKey from Zookeeper/file");
    EncryptLog(err).Error(err);
    return err;
  }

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
  std::lock_guard load(state().load_mu);
  bool loaded;
  {
    std::lock_guard lock(state().mu);
    state().init_called = true;
    loaded = state().vyr_key && !state().vyr_key->bytes().empty();
  }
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
  auto key = LoadedKey();
  if (!key) {
    auto err = vtserr::New(vtserr::ErrInternalError, "Failed to re-wrap vyrKey, vyrKey not loaded");
    EncryptLog(err).Error(err);
    return err;
  }
  auto wrapped = WrapVYRKey(key->bytes());
  if (!wrapped.ok()) return wrapped.err;

  // The new wrap replaces the only copies of the product key: it must open
  // with the private key before anything is written. A public key file of
  // another pair (left by a key generation that was cut short, or copied
  // beside the wrong private key) would otherwise lose the product key.
  auto reopened = UnwrapVYRKey(wrapped.value);
  const bool same = reopened.ok() && reopened.value.size() == key->bytes().size() &&
                    CRYPTO_memcmp(reopened.value.data(), key->bytes().data(),
                                  reopened.value.size()) == 0;
  Wipe(reopened.value);
  if (!same) {
    auto err = vtserr::New(
        vtserr::ErrInternalError,
        "Failed to re-wrap vyrKey, the private key does not open the new wrap", reopened.err);
    AuthLog(err).Error(err);
    return err;
  }

  if (error e = vzk::SetConfigParam("vyrkey", wrapped.value)) return e;
  if (error e = vzk::SetConfigParam("rsa", "")) return e;
  // The store holds the new wrap and "rsa" now: the file is only a copy, and
  // its failure must not turn a done re-wrap into a failed one.
  if (error e = base::WriteFileAtomic(VYRKeyFile(), wrapped.value, kVYRKeyFileMode)) {
    auto err = vtserr::New(vtserr::ErrConfigWriteFailed, "Failed to write vyrKey file", e);
    EncryptLog(err).Error(err);
  }
  return nullptr;
}

void SetVYRKeysPath(const std::string& directory) {
  std::lock_guard lock(state().mu);
  state().SetPathsLocked(directory);
}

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

Result<bool> IsRSA() { return vzk::DoesNodeExists("rsa"); }

}  // namespace vyr::crypt
