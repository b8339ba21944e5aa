#include "shared/base/pem.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <utility>

#include "shared/base/files.h"
#include "shared/base/openssl_error.h"

namespace vyr::base {
namespace {

constexpr std::string_view kBeginLine = "-----BEGIN ";

// Refuses any pass phrase, so a key that needs one fails to read instead of
// OpenSSL asking for it on the terminal.
int NoPassPhrase(char*, int, int, void*) { return 0; }

bool TooLarge(std::string_view text) { return text.size() > static_cast<size_t>(INT_MAX); }

// Text read from a key file, wiped before its memory is given back.
struct SecretText {
  std::string text;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The offset of the first line at or after `from` that begins a block.
size_t FindBeginLine(std::string_view text, size_t from) {
  size_t at = text.find(kBeginLine, from);
  while (at != std::string_view::npos && at > 0 && text[at - 1] != '\n') {
    at = text.find(kBeginLine, at + 1);
  }
  return at;
}

// The next block `bio` holds (OpenSSL skips the lines before it).
std::optional<PemBlock> ReadBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) return std::nullopt;
  OpenSslMemPtr<char> owned_name(name), owned_header(header);
  PemBlock block{name, header, std::string(reinterpret_cast<const char*>(data),
                                           static_cast<size_t>(len))};
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return block;
}

// Calls `each` with every block of `text` that decodes, in order. A block
// that does not decode is passed over from its BEGIN line on, so a later
// BEGIN line (even one inside the broken block) still starts a block. Each
// body is wiped after the call: the text may hold a key.
template <typename Each>
void ForEachBlock(std::string_view text, Each each) {
  if (TooLarge(text)) return;
  size_t from = 0;
  while (true) {
    const size_t begin = FindBeginLine(text, from);
    if (begin == std::string_view::npos) break;
    const std::string_view rest = text.substr(begin);
    BioPtr bio = MemBio(rest);
    if (!bio) break;
    std::optional<PemBlock> block = ReadBlock(bio.get());
    if (!block) {
      from = begin + 1;
      continue;
    }
    from = begin + (rest.size() - BIO_ctrl_pending(bio.get()));
    each(static_cast<const PemBlock&>(*block));
    OPENSSL_cleanse(block->body.data(), block->body.size());
  }
  ERR_clear_error();
}

}  // namespace

std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  if (TooLarge(text)) return std::nullopt;
  const size_t begin = FindBeginLine(text, 0);
  if (begin == std::string_view::npos) return std::nullopt;
  BioPtr bio = MemBio(text.substr(begin));
  std::optional<PemBlock> block = bio ? ReadBlock(bio.get()) : std::nullopt;
  ERR_clear_error();
  return block;
}

Result<X509Ptr> CertificateFromDer(std::string_view der) {
  if (der.size() > static_cast<size_t>(LONG_MAX)) return NewError("x509: malformed certificate");
  ERR_clear_error();
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return OpenSslError("x509: malformed certificate");
  ERR_clear_error();
  if (p != start + der.size()) return NewError("x509: trailing data");
  return cert;
}

std::vector<X509Ptr> PemCertificates(std::string_view text) {
  std::vector<X509Ptr> certs;
  ForEachBlock(text, [&certs](const PemBlock& block) {
    if (block.type != "CERTIFICATE" || !block.headers.empty()) return;
    Result<X509Ptr> cert = CertificateFromDer(block.body);
    if (cert.ok()) certs.push_back(std::move(cert.value));
  });
  return certs;
}

std::string PemCertificateBundle(std::string_view text) {
  std::string out;
  const std::vector<X509Ptr> certs = PemCertificates(text);
  if (certs.empty()) return out;
  BioPtr pem(BIO_new(BIO_s_mem()));
  if (!pem) return out;
  for (const X509Ptr& cert : certs) {
    if (PEM_write_bio_X509(pem.get(), cert.get()) != 1) {
      ERR_clear_error();
      return out;
    }
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(pem.get(), &data);
  if (size > 0) out.assign(data, static_cast<size_t>(size));
  return out;
}

bool IsEncryptedPemKey(std::string_view text) {
  return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
         text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

Result<PemChain> PemCertificateChain(std::string_view text) {
  if (TooLarge(text)) return NewError("input too large");
  ERR_clear_error();
  BioPtr bio = MemBio(text);
  if (!bio) return NewError(OpenSslReason());
  PemChain chain;
  chain.leaf.reset(PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassPhrase, nullptr));
  if (!chain.leaf) return NewError(OpenSslReason());
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, NoPassPhrase, nullptr)) {
    chain.rest.emplace_back(next);
  }
  ERR_clear_error();
  return chain;
}

Result<PkeyPtr> PemPrivateKey(std::string_view text) {
  // Refused by name first: the reason is clearer than OpenSSL's, and the
  // key is never handed to a decoder that might want its pass phrase.
  if (IsEncryptedPemKey(text)) return NewError(kEncryptedKeyReason);
  if (TooLarge(text)) return NewError("input too large");
  ERR_clear_error();
  BioPtr bio = MemBio(text);
  if (!bio) return NewError(OpenSslReason());
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassPhrase, nullptr));
  if (!key) return NewError(OpenSslReason());
  ERR_clear_error();
  return key;
}

Result<PemKeyPair> ReadPemKeyPair(const std::string& cert_file, const std::string& key_file) {
  Result<std::string> cert_text = ReadFile(cert_file);
  if (!cert_text.ok()) return cert_text.err;
  SecretText key_text;
  {
    Result<std::string> read = ReadFile(key_file);
    if (!read.ok()) return read.err;
    key_text.text = std::move(read.value);
  }
  PemKeyPair pair;
  Result<PemChain> certs = PemCertificateChain(cert_text.value);
  if (!certs.ok()) return NewError("tls: failed to find any PEM data in certificate input");
  pair.certs = std::move(certs.value);
  Result<PkeyPtr> key = PemPrivateKey(key_text.text);
  if (!key.ok()) return NewError("tls: failed to find any PEM data in key input");
  pair.key = std::move(key.value);
  const bool match = X509_check_private_key(pair.certs.leaf.get(), pair.key.get()) == 1;
  ERR_clear_error();
  if (!match) return NewError("tls: private key does not match public key");
  return pair;
}

}  // namespace vyr::base
