/*
 * Matches a secure flag and builds a TLS configuration from PEM paths once the files have been
 * read.
 */
#include "config/common/tls.h"

#include "config/common/common.h"
#include "shared/base/files.h"
#include "shared/base/pem.h"

namespace vyr::configcommon {
namespace internal {

bool SecureFlagAnyCase(const std::string& flag) {
  // Setting bit 0x20 folds ASCII case: 'Y' (0x59) becomes 'y' (0x79).
  return flag.size() == 3 && (flag[0] | 0x20) == 'y' && (flag[1] | 0x20) == 'e' &&
         (flag[2] | 0x20) == 's';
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
  // A readable file without certificates gives 0, not an error.
  config.ca_count = static_cast<int>(base::PemCertificates(ca.value).size());
  // Only the error is used; the config carries paths, not the loaded pair.
  if (error err = base::ReadPemKeyPair(cert_file, key_file).err) return err;
  return config;
}

}  // namespace vyr::configcommon
