// Owning pointers for OpenSSL objects, each freed with its own OpenSSL free
// function, and a read-only memory BIO over a buffer.
//
//   base::BioPtr bio = base::MemBio(der);
//   base::X509Ptr cert(d2i_X509_bio(bio.get(), nullptr));
//
// PEM files are read with pem.h, which never asks for a pass phrase.
// Header-only; base links libcrypto, and a target that uses SslPtr or
// SslCtxPtr links libssl itself. The pointers are as thread-safe as the
// objects they own.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

namespace vyr::base {

namespace openssl_internal {

// OPENSSL_free is a macro; this gives it an address.
inline void FreeMemory(void* p) { OPENSSL_free(p); }

// A deleter that hands the pointer to `kFree`.
template <auto kFree>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    kFree(p);
  }
};

}  // namespace openssl_internal

using BioPtr = std::unique_ptr<BIO, openssl_internal::FreeWith<&BIO_free>>;
using X509Ptr = std::unique_ptr<X509, openssl_internal::FreeWith<&X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, openssl_internal::FreeWith<&EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, openssl_internal::FreeWith<&EVP_PKEY_CTX_free>>;
using CipherCtxPtr =
    std::unique_ptr<EVP_CIPHER_CTX, openssl_internal::FreeWith<&EVP_CIPHER_CTX_free>>;
using DecoderCtxPtr =
    std::unique_ptr<OSSL_DECODER_CTX, openssl_internal::FreeWith<&OSSL_DECODER_CTX_free>>;
using EncoderCtxPtr =
    std::unique_ptr<OSSL_ENCODER_CTX, openssl_internal::FreeWith<&OSSL_ENCODER_CTX_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, openssl_internal::FreeWith<&SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, openssl_internal::FreeWith<&SSL_free>>;

// Memory OpenSSL allocated for the caller (OPENSSL_malloc), such as the
// name, header and body PEM_read_bio returns.
template <typename T>
using OpenSslMemPtr = std::unique_ptr<T, openssl_internal::FreeWith<&openssl_internal::FreeMemory>>;

// A read-only memory BIO over `data`, which must outlive it; null when
// OpenSSL refuses it. The length is passed as an int: callers with larger
// input check its size first.
inline BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

}  // namespace vyr::base
