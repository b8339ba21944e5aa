// Reads arbitrary bytes as a file of chainjoin's directory: the certificates
// found, each sorted into a pool by its key identifiers, and the first one
// verified against the others as the leaf. Nothing may crash; a verified
// chain starts at the leaf; OpenSSL's error queue is left empty.
#include <openssl/err.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/chainjoin/chainjoin.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// One memory file, rewritten for each input and read through its path.
int InputFile() {
  static const int fd = ::memfd_create("chainjoin_fuzz", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cj = vyr::chainjoin;
  const int fd = InputFile();
  Check(fd >= 0);
  Check(::ftruncate(fd, 0) == 0);
  Check(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  auto certs = cj::ParseCertificatesFromFilePath("/proc/self/fd/" + std::to_string(fd));
  Check(certs.ok());
  for (const auto& cert : certs.value) (void)cj::IsRoot(cert.get());
  if (!certs.value.empty()) {
    vyr::base::X509Ptr leaf = std::move(certs.value.front());
    certs.value.erase(certs.value.begin());
    auto chain = cj::VerifiedChain(certs.value, leaf.get());
    Check(!chain.ok() ||
          (!chain.value.empty() && X509_cmp(chain.value.front().get(), leaf.get()) == 0));
  }
  Check(ERR_peek_error() == 0);
  return 0;
}
