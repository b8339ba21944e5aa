#include "config/common/tls.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "config/common/common.h"
#include "shared/base/files.h"
#include "shared/base/openssl_ptr.h"

namespace vyr::configcommon {
namespace internal {
namespace {

// Key material read from disk is wiped before its memory is given back.
struct SecretText {
  std::string text;
  ~SecretText() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

}  // namespace

bool SecureFlagAnyCase(const std::string& flag) {
  return flag.size() == 3 && (flag[0] | 0x20) == 'y' && (flag[1] | 0x20) == 'e' &&
         (flag[2] | 0x20) == 's';
}

int CountPEMCertificates(const std::string& pem) {
  auto bio = base::MemBio(pem);
  if (!bio) return 0;
  int count = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      base::X509Ptr cert(d2i_X509(nullptr, &p, len));
      if (cert && p == data + len) ++count;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return count;
}

error LoadX509KeyPair(const std::string& cert_file, const std::string& key_file) {
  Result<std::string> cert_pem = base::ReadFile(cert_file);
  if (!cert_pem.ok()) return cert_pem.err;
  SecretText key_pem;
  {
    Result<std::string> read = base::ReadFile(key_file);
    if (!read.ok()) return read.err;
    key_pem.text = std::move(read.value);
  }

  auto cert_bio = base::MemBio(cert_pem.value);
  base::X509Ptr leaf(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)
                              : nullptr);
  if (!leaf) return NewError("tls: failed to find any PEM data in certificate input");

  auto key_bio = base::MemBio(key_pem.text);
  // No pass-phrase callback: an encrypted key is refused rather than prompting.
  base::PkeyPtr key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr,
                                        [](char*, int, int, void*) { return 0; }, nullptr)
              : nullptr);
  if (!key) return NewError("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    return NewError("tls: private key does not match public key");
  }
  return nullptr;
}

}  // namespace internal

Result<TLSConfig> initTLS(const std::string& ca_file, const std::string& cert_file,
                          const std::string& key_file) {
  Result<std::string> ca = base::ReadFile(ca_file);
  if (!ca.ok()) return ca.err;
  TLSConfig config;
  config.ca_file = ca_file;
  config.cert_file = cert_file;
  config.key_file = key_file;
  config.ca_count = internal::CountPEMCertificates(ca.value);
  if (error err = internal::LoadX509KeyPair(cert_file, key_file)) return err;
  return config;
}

}  // namespace vyr::configcommon
