/*
 * Opens credentials sealed with AES-GCM, using the product key held in shared state.
 * GetEncryptedFromZK reads a parameter and hands the text to DecryptWithVYREncKeyStr, which picks
 * one of three outcomes under the state's lock: decrypt with the loaded key, return the text
 * unchanged, or fail. The lock is released before DecryptGCM or InitVYRKeys runs. DecryptGCM needs
 * no state and takes its key from the caller.
 */
#include "microservices/common/crypt/credentials.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>
#include <mutex>

#include "microservices/common/crypt/product_key.h"
#include "microservices/common/crypt/state.h"
#include "shared/base/format.h"
#include "shared/base/openssl_ptr.h"
#include "shared/vlog/vlog.h"
#include "shared/vtserr/vtserr.h"
#include "shared/vzk/vzk.h"

namespace vyr::crypt {

using detail::EncryptLog;
using detail::SecretBytes;
using detail::state;
using detail::Wipe;

namespace {

constexpr size_t kGcmNonceSize = 12;
constexpr size_t kGcmTagSize = 16;

using base::CipherCtxPtr;

}  // namespace

Result<std::string> DecryptGCM(std::string_view data, std::string_view key) {
  const vlog::LogFields log{vlog::kModData, vlog::kOpCrypt, nullptr};
  // Only the lengths go to the log, so neither the key nor the sealed data shows up there.
  log.Debugf("Before Decrypt: %d\n", data.size());
  log.Debugf("Key: %d\n", key.size());

  const EVP_CIPHER* cipher = nullptr;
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
  if (data.size() < 16) {
    return vtserr::New(vtserr::ErrInternalError, "Failed to decrypt, ciphertext too short");
  }

  // ciphertext || tag || nonce
  auto auth_failure = [&log] {
    error err = NewError("cipher: message authentication failed");
    log.Errorf("Failed to decrypt : %v\n", err);
    return err;
  };
  // A 14-byte secret is stored as 42 bytes: the nonce is [30, 42), the tag [14, 30) and the
  // ciphertext [0, 14).
  const std::string_view nonce = data.substr(data.size() - kGcmNonceSize);
  const std::string_view sealed = data.substr(0, data.size() - kGcmNonceSize);
  if (sealed.size() < kGcmTagSize) return auth_failure();
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(sealed.size() - kGcmTagSize));

  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string plain(ciphertext.size(), '\0');
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1;
  // An empty secret is 28 bytes with no ciphertext; the update is skipped and the final call still
  // checks the tag.
  if (ok && !ciphertext.empty()) {
    ok = ciphertext.size() <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
         EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                           reinterpret_cast<const unsigned char*>(ciphertext.data()),
                           static_cast<int>(ciphertext.size())) == 1;
  }
  int final_len = 0;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                           &final_len) == 1;
  ERR_clear_error();
  if (!ok) {
    // The update writes plaintext before the tag has been checked, so on failure the buffer can
    // hold unverified text and is wiped.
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
    // The state is read and init_called is set in one locked step, so two first callers cannot
    // both start the load.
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
      return Result<std::string>(std::string(), err);
    }
    return plain;
  }
  if (pass_through) {
    // InitVYRKeys locks the same state, so it can only be called after the block above has
    // released mu. Even if this load succeeds, the current call returns the text as stored.
    if (start_load) {
      (void)InitVYRKeys();
      EncryptLog().Debugf("Init VYR Key not called for the module");
    }
    return text;
  }
  return Result<std::string>(
      std::string(), vtserr::New(vtserr::ErrInternalError, "Failed to decrypt the cred, nocred"));
}

Result<std::string> GetEncryptedFromZK(const std::string& name) {
  auto value = vzk::GetConfigParam(name);
  if (!value.ok()) return Result<std::string>(std::string(), value.err);
  return DecryptWithVYREncKeyStr(value.value);
}

}  // namespace vyr::crypt
