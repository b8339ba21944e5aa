// Where a client finds the server's TLS files (the trusted roots, the
// server certificate and its key): each file on its own from certs/ under
// the working directory, unless it is missing there and present under the
// product's folder. A file found in neither place keeps its relative path,
// so the failure to read it names that path.
#pragma once

#include <string>

#include "shared/productfiles/paths.h"

namespace vyr::productfiles {

struct TlsFileChoice {
  std::string ca_file;    // kRelCaBundleFile or under product_dir
  std::string cert_file;  // kRelServerCertFile or under product_dir
  std::string key_file;   // kRelServerKeyFile or under product_dir
};

// `product_dir` ends in "/" (kProductDir); tests pass a folder of their own.
TlsFileChoice ChooseTlsFiles(const std::string& product_dir = kProductDir);

}  // namespace vyr::productfiles
