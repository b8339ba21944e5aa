// e2e_seal: seals a credential the way the product's installer stores it
// in the coordination store, so the end-to-end scenarios can seed one that
// was made outside the code under test.
//
//   e2e_seal KEYFILE < PLAINTEXT > SEALED
//
// KEYFILE holds the raw AES key (16, 24 or 32 bytes: AES-128/192/256).
// SEALED is the AES-GCM ciphertext of standard input, then the 16-byte tag,
// then the 12-byte random nonce; no additional authenticated data.
// (The openssl command line cannot do this: `openssl enc` refuses AEAD
// ciphers.) Exit 1 on any failure.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "e2e_seal: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: e2e_seal KEYFILE < PLAINTEXT > SEALED\n", stderr);
    return 2;
  }
  std::ifstream key_in(argv[1], std::ios::binary);
  const std::string key((std::istreambuf_iterator<char>(key_in)), {});
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                             : key.size() == 32 ? EVP_aes_256_gcm()
                                                : nullptr;
  if (cipher == nullptr) return Fail("the key must be 16, 24 or 32 bytes");
  std::cin >> std::noskipws;
  const std::string plain((std::istreambuf_iterator<char>(std::cin)), {});

  unsigned char nonce[12];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Fail("no random nonce");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string sealed(plain.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, sizeof nonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out + n + tail) != 1) {
    return Fail("encryption failed");
  }
  sealed.resize(n + tail + 16);
  sealed.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  std::cout.write(sealed.data(), static_cast<std::streamsize>(sealed.size()));
  return std::cout.good() ? 0 : 1;
}
