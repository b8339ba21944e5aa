// Reads arbitrary bytes as a PEM file with every reader of shared/base/pem.h:
// a bundle (the certificates found, and the bundle written again, which must
// hold the same ones), the first block, a certificate chain and a private
// key. A reader may refuse, never crash, never ask for a pass phrase, and
// leaves OpenSSL's error queue empty.
#include <openssl/err.h>
#include <openssl/ui.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/base/pem.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Any pass-phrase prompt ends the run.
  static UI_METHOD* trap = [] {
    UI_METHOD* m = UI_create_method("pem_fuzz");
    UI_method_set_reader(m, [](UI*, UI_STRING*) -> int { __builtin_trap(); });
    return m;
  }();
  UI_set_default_method(trap);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace base = vyr::base;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto certs = base::PemCertificates(input);
  const std::string bundle = base::PemCertificateBundle(input);
  Check(bundle.empty() == certs.empty());
  const auto again = base::PemCertificates(bundle);
  Check(again.size() == certs.size());
  for (size_t i = 0; i < certs.size() && i < again.size(); ++i) {
    Check(X509_cmp(certs[i].get(), again[i].get()) == 0);
  }

  if (auto block = base::FirstPemBlock(input)) {
    if (block->type == "CERTIFICATE") (void)base::CertificateFromDer(block->body);
  }
  auto chain = base::PemCertificateChain(input);
  Check(!chain.ok() || chain.value.leaf != nullptr);
  auto key = base::PemPrivateKey(input);
  Check(!key.ok() || key.value != nullptr);
  Check(key.ok() || !base::IsEncryptedPemKey(input) ||
        key.err->Error() == base::kEncryptedKeyReason);
  Check(ERR_peek_error() == 0);
  return 0;
}
