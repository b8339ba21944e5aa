// The crypt package's process-wide state (the package keys, the product
// key and its file's directory) and the helpers the package's parts share.
// Private to the package: only its own sources include it.
#pragma once

#include <openssl/crypto.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "microservices/common/crypt/key_files.h"
#include "microservices/common/crypt/product_key.h"
#include "shared/base/error.h"
#include "shared/vlog/vlog.h"

namespace vyr::crypt::detail {

// Bytes that must not outlive their use: wiped when dropped.
class SecretBytes {
 public:
  explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Wipes `s` and leaves it empty.
void Wipe(std::string& s);

// Process-wide state. Never destroyed: tasks that live until exit may still
// decrypt while static destructors run.
struct State {
  std::mutex mu;  // guards everything below but load_mu
  std::string keys_path;
  std::string key_file;
  std::string creds_file;
  RsaPublicKey pub;
  RsaPrivateKey priv;
  std::shared_ptr<const SecretBytes> vyr_key;  // null: not loaded
  bool init_called = false;
  bool pass_through = true;
  std::string product_key_dir = productfiles::kCertDirNoSlash;
  std::string fallback_key_dir = kFallbackKeyDir;

  std::mutex load_mu;  // one product-key load at a time

  State() { SetPathsLocked(kDefaultVYRKeysPath); }
  void SetPathsLocked(const std::string& dir) {
    keys_path = dir;
    key_file = dir + "/.encVYRKey";
    creds_file = dir + "/.encVYRCreds";
  }
};

State& state();

vlog::LogFields EncryptLog(error err = nullptr);
vlog::LogFields AuthLog(error err = nullptr);

// `what`, followed by the reasons OpenSSL queued on this thread (which are
// consumed). Never carries key material.
error SslError(const std::string& what);

}  // namespace vyr::crypt::detail
