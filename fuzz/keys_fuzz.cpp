// Feeds arbitrary bytes to the readers of key material and to the opener of
// encrypted credentials: the first byte picks the reader (key-file private
// or public key, certificate-side private key or certificate) or, for the
// credential opener, the AES key length; the rest is the file content or
// the stored value. Every input must be refused or accepted without reading
// outside it, and an opened credential is exactly 28 bytes shorter than
// its stored form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "microservices/common/crypt/credentials.h"
#include "microservices/common/crypt/key_files.h"
#include "shared/vlog/vlog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A fixed level: the logger never asks the store, and nothing is printed.
  static vyr::vlog::Logger request{std::fopen("/dev/null", "w"), "panic", "keys_fuzz"};
  (void)vyr::vlog::VlogInit(request);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace crypt = vyr::crypt;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto key = crypt::internal::PrivateFromKeyFileData(input);
      if (key.ok() != static_cast<bool>(key.value)) __builtin_trap();
      break;
    }
    case 1: {
      auto key = crypt::internal::PublicFromKeyFileData(input);
      if (key.ok() != static_cast<bool>(key.value)) __builtin_trap();
      break;
    }
    case 2: {
      auto key = crypt::internal::PrivateFromCertsData(input);
      if (key.ok() != static_cast<bool>(key.value)) __builtin_trap();
      break;
    }
    case 3: {
      auto key = crypt::internal::PublicFromCertsData(input);
      if (key.ok() != static_cast<bool>(key.value)) __builtin_trap();
      break;
    }
    default: {
      static const std::string kKey(32, '\x5a');
      static constexpr size_t kLengths[] = {16, 24, 32, 15};
      const size_t key_len = kLengths[(data[0] / 5) % 4];
      auto opened = crypt::DecryptGCM(input, std::string_view(kKey).substr(0, key_len));
      if (opened.ok() && opened.value.size() + 28 != input.size()) __builtin_trap();
      break;
    }
  }
  return 0;
}
