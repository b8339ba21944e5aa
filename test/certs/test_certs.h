// Throw-away certificates for tests, made in-process with OpenSSL when a
// test needs them (nothing is read from or written to the host's stores).
//
//   auto certs = vyr::testcerts::TestCerts::Make();   // files in a temp dir
//   certs.Path("ca.pem") ...
//
// Files (PEM, EC P-256 keys, valid for a day):
//   ca.pem ca.key               the test root (CA:TRUE, AKI = SKI)
//   server.pem server.key       signed by the root; SAN DNS:localhost,
//                               IP:127.0.0.1, DNS:127.0.0.1; server and client use
//   client.pem client.key       signed by the root; CN=vyr-client.test
//   rogue-ca.pem rogue-ca.key   an unrelated root
//   rogue.pem rogue.key         signed by the rogue root, same SANs as server
//   other-host.pem other-host.key  signed by the real root, only for other.invalid
//   empty.pem                   a file with no certificate in it
// The directory is removed when the TestCerts value is destroyed.
//
// TestCertsSuite is a GoogleTest fixture whose suite shares one TestCerts,
// made before its first test case and removed after its last:
//
//   class MyTest : public vyr::testcerts::TestCertsSuite {};
//   TEST_F(MyTest, X) { ... Path("server.pem") ... }
//
// Header-only; Make may be called from any thread.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/openssl_ptr.h"

namespace vyr::testcerts {

namespace internal {

using Key = base::PkeyPtr;
using Cert = base::X509Ptr;

inline void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

inline void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`; self-signed when `issuer` is null.
inline Cert NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                    bool ca, const std::string& san) {
  static long serial = 1000;
  Cert cert(X509_new());
  Check(cert != nullptr, "allocation");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++ + ::getpid());
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) AddExt(cert.get(), signer, NID_subject_alt_name, san);
  Check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
        "signing");
  return cert;
}

inline void WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "open for writing");
  const bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  Check(ok, "write certificate");
}

inline void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "open for writing");
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
  Check(ok, "write key");
}

}  // namespace internal

class TestCerts {
 public:
  static constexpr const char* kLocalSans = "DNS:localhost,IP:127.0.0.1,DNS:127.0.0.1";

  static TestCerts Make() {
    using namespace internal;
    char tmpl[] = "/tmp/vyr-certs-XXXXXX";
    Check(::mkdtemp(tmpl) != nullptr, "temporary directory");
    TestCerts out(tmpl);

    Key ca_key = NewKey();
    Cert ca = NewCert(ca_key.get(), "vyr test CA", nullptr, nullptr, true, "");
    out.Write("ca", ca.get(), ca_key.get());
    auto leaf = [&](const std::string& file, const std::string& cn, X509* issuer,
                    EVP_PKEY* issuer_key, const std::string& san) {
      Key key = NewKey();
      Cert cert = NewCert(key.get(), cn, issuer, issuer_key, false, san);
      out.Write(file, cert.get(), key.get());
    };
    leaf("server", "localhost", ca.get(), ca_key.get(), kLocalSans);
    leaf("client", "vyr-client.test", ca.get(), ca_key.get(), "DNS:vyr-client.test");
    leaf("other-host", "other.invalid", ca.get(), ca_key.get(), "DNS:other.invalid");

    Key rogue_key = NewKey();
    Cert rogue = NewCert(rogue_key.get(), "rogue test CA", nullptr, nullptr, true, "");
    out.Write("rogue-ca", rogue.get(), rogue_key.get());
    leaf("rogue", "localhost", rogue.get(), rogue_key.get(), kLocalSans);

    FILE* f = std::fopen(out.Path("empty.pem").c_str(), "w");
    Check(f != nullptr, "open for writing");
    std::fputs("no certificate here\n", f);
    std::fclose(f);
    return out;
  }

  TestCerts(TestCerts&& other) noexcept : dir_(std::exchange(other.dir_, "")) {}
  TestCerts& operator=(TestCerts&&) = delete;
  TestCerts(const TestCerts&) = delete;
  ~TestCerts() {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& file) const { return dir_ + "/" + file; }

 private:
  explicit TestCerts(std::string dir) : dir_(std::move(dir)) {}

  void Write(const std::string& base, X509* cert, EVP_PKEY* key) {
    internal::WriteCert(Path(base + ".pem"), cert);
    internal::WriteKey(Path(base + ".key"), key);
  }

  std::string dir_;
};

class TestCertsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new TestCerts(TestCerts::Make()); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  // A file of the suite's certificates (see the list above).
  static std::string Path(const std::string& file) { return certs_->Path(file); }

 private:
  inline static TestCerts* certs_ = nullptr;
};

}  // namespace vyr::testcerts
