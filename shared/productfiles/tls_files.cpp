/*
 * Existence is tested anew at every call, and the three picks are independent, so one choice can
 * mix files from both places.
 */
#include "shared/productfiles/tls_files.h"

#include "shared/base/files.h"

namespace vyr::productfiles {

TlsFileChoice ChooseTlsFiles(const std::string& product_dir) {
  auto pick = [&](const char* rel) {
    std::string product = product_dir + rel;
    if (!base::FileExists(rel) && base::FileExists(product)) return product;
    return std::string(rel);
  };
  return TlsFileChoice{pick(kRelCaBundleFile), pick(kRelServerCertFile), pick(kRelServerKeyFile)};
}

}  // namespace vyr::productfiles
