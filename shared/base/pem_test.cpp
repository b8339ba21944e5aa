#include "shared/base/pem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ui.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test/certs/test_certs.h"

namespace vyr::base {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `text` with its first `from` replaced by `to` (all of them with `all`).
std::string Replace(std::string text, const std::string& from, const std::string& to,
                    bool all = false) {
  for (size_t at = text.find(from); at != std::string::npos;
       at = all ? text.find(from, at + to.size()) : std::string::npos) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string CommonName(X509* cert) {
  char cn[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

std::vector<std::string> CommonNames(const std::vector<X509Ptr>& certs) {
  std::vector<std::string> names;
  for (const X509Ptr& cert : certs) names.push_back(CommonName(cert.get()));
  return names;
}

std::string Der(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// `der` as one PEM block of `type`.
std::string PemOf(const std::string& type, const std::string& der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), type.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// Stands in for the terminal: every pass-phrase prompt OpenSSL makes through
// its default UI is counted and answered with the phrase the test files are
// encrypted with, so a reader that let OpenSSL prompt would load them.
class PromptRecorder {
 public:
  PromptRecorder() : method_(UI_create_method("pem test prompts")), old_(UI_get_default_method()) {
    UI_method_set_reader(method_, [](UI* ui, UI_STRING* uis) {
      ++prompts_;
      return UI_set_result(ui, uis, kPhrase) == 0 ? 1 : 0;
    });
    UI_set_default_method(method_);
  }
  ~PromptRecorder() {
    UI_set_default_method(old_);
    UI_destroy_method(method_);
  }
  PromptRecorder(const PromptRecorder&) = delete;
  PromptRecorder& operator=(const PromptRecorder&) = delete;

  static int Prompts() { return prompts_; }
  static constexpr char kPhrase[] = "secret";

 private:
  UI_METHOD* method_;
  const UI_METHOD* old_;
  inline static int prompts_ = 0;
};

class PemTest : public testcerts::TestCertsSuite {
 protected:
  static X509Ptr Cert(const std::string& file) {
    const std::string text = Slurp(Path(file));
    BioPtr bio = MemBio(text);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  }
  static PkeyPtr Key(const std::string& file) {
    const std::string text = Slurp(Path(file));
    BioPtr bio = MemBio(text);
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }
  // The client key protected by PromptRecorder::kPhrase: PKCS #8, or the
  // traditional form with its "Proc-Type: 4,ENCRYPTED" header.
  static std::string EncryptedKey(bool pkcs8) {
    PkeyPtr key = Key("client.key");
    BioPtr bio(BIO_new(BIO_s_mem()));
    auto* phrase = const_cast<char*>(PromptRecorder::kPhrase);
    const int ok =
        pkcs8 ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), phrase, 6,
                                              nullptr, nullptr)
              : PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), EVP_aes_256_cbc(),
                                                     reinterpret_cast<unsigned char*>(phrase), 6,
                                                     nullptr, nullptr);
    EXPECT_EQ(ok, 1);
    return BioText(bio.get());
  }
  // The client certificate, encrypted with PromptRecorder::kPhrase.
  static std::string EncryptedCert() {
    X509Ptr cert = Cert("client.pem");
    BioPtr bio(BIO_new(BIO_s_mem()));
    // i2d_X509 takes an X509*, which the generic writer passes as void*.
    auto* i2d = reinterpret_cast<i2d_of_void*>(reinterpret_cast<void (*)()>(i2d_X509));
    EXPECT_EQ(PEM_ASN1_write_bio(i2d, PEM_STRING_X509,
                                 bio.get(), cert.get(), EVP_aes_256_cbc(),
                                 reinterpret_cast<const unsigned char*>(PromptRecorder::kPhrase),
                                 6, nullptr, nullptr),
              1);
    return BioText(bio.get());
  }
  static std::string Write(const std::string& file, const std::string& text) {
    std::ofstream(Path(file), std::ios::binary) << text;
    return Path(file);
  }
};

TEST_F(PemTest, BundlesYieldEveryCertificateAndNothingElse) {
  const std::string ca = Slurp(Path("ca.pem"));
  const std::string server = Slurp(Path("server.pem"));
  const std::string rogue = Slurp(Path("rogue-ca.pem"));
  const std::string key = Slurp(Path("client.key"));
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  const std::string ca_der = Der(Cert("ca.pem").get());
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> names;  // common names, in order
  };
  const Case cases[] = {
      {"one certificate", ca, {"vyr test CA"}},
      {"several, with text, a key and a broken block between them",
       "junk\n" + ca + key + broken + "random text\n" + server + rogue.substr(0, rogue.size() - 1),
       {"vyr test CA", "localhost", "rogue test CA"}},
      {"a block without its END line hides no BEGIN line after it",
       "-----BEGIN CERTIFICATE-----\n" + server, {"localhost"}},
      {"Windows line ends", Replace(ca, "\n", "\r\n", /*all=*/true), {"vyr test CA"}},
      {"a certificate with headers", Replace(ca, "-----\n", "-----\nX-Note: hello\n\n"), {}},
      {"another label", Replace(Replace(ca, "BEGIN CERTIFICATE", "BEGIN X509 CERTIFICATE"),
                                "END CERTIFICATE", "END X509 CERTIFICATE"), {}},
      {"bytes after the certificate's DER", PemOf("CERTIFICATE", ca_der + '\0'), {}},
      {"a BEGIN marker inside a line", "x" + ca, {}},
      {"garbage", std::string("\0\xff", 2) + "-----BEGIN\n-----END-----\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(CommonNames(PemCertificates(c.text)), ElementsAreArray(c.names));
    // The bundle written again holds the same certificates and nothing else.
    const std::string bundle = PemCertificateBundle(c.text);
    EXPECT_THAT(CommonNames(PemCertificates(bundle)), ElementsAreArray(c.names));
    EXPECT_EQ(bundle.empty(), c.names.empty());
    if (!bundle.empty()) {
      EXPECT_THAT(bundle, StartsWith("-----BEGIN CERTIFICATE-----\n"));
    }
    EXPECT_EQ(bundle.find("junk"), std::string::npos);
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST_F(PemTest, FirstBlockAndCertificateBodies) {
  const std::string ca = Slurp(Path("ca.pem"));
  const std::string ca_der = Der(Cert("ca.pem").get());

  // Whatever comes before the first block is skipped, what follows ignored.
  auto first = FirstPemBlock("junk before\n" + ca + Slurp(Path("server.pem")));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->type, "CERTIFICATE");
  EXPECT_EQ(first->headers, "");
  EXPECT_EQ(first->body, ca_der);

  auto with_headers = FirstPemBlock(EncryptedKey(/*pkcs8=*/false));
  ASSERT_TRUE(with_headers.has_value());
  EXPECT_EQ(with_headers->type, "EC PRIVATE KEY");
  EXPECT_THAT(with_headers->headers, StartsWith("Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,"));

  // A first block that does not decode is the end: the one after it is
  // not taken instead.
  EXPECT_FALSE(FirstPemBlock("-----BEGIN X-----\n!!!!\n-----END X-----\n" + ca).has_value());
  EXPECT_FALSE(FirstPemBlock("no block here\n").has_value());
  EXPECT_EQ(ERR_peek_error(), 0u);

  auto cert = CertificateFromDer(ca_der);
  ASSERT_TRUE(cert.ok()) << ErrorText(cert.err);
  EXPECT_EQ(CommonName(cert.value.get()), "vyr test CA");
  EXPECT_EQ(ErrorText(CertificateFromDer(ca_der + '\0').err), "x509: trailing data");
  EXPECT_THAT(ErrorText(CertificateFromDer("garbage").err),
              StartsWith("x509: malformed certificate: error:"));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(PemTest, KeyPairsLoadOnlyWhenWholeAndNeverPrompt) {
  const std::string client = Slurp(Path("client.pem"));
  const std::string client_key = Slurp(Path("client.key"));
  const std::string trad = EncryptedKey(/*pkcs8=*/false);
  const std::string cert_only = Write("cert-only.pem", client);
  struct Case {
    const char* name;
    std::string cert_file, key_file;
    std::string error;   // of ReadPemKeyPair; empty: loads
    size_t rest = 0;     // certificates after the leaf
    std::string reason;  // of PemCertificateChain / PemPrivateKey, when set
  };
  const Case cases[] = {
      {"plain key", Path("client.pem"), Path("client.key"), "", 0, ""},
      {"leaf with its CA, after a key block",
       Write("chain.pem", client_key + client + Slurp(Path("ca.pem"))), Path("client.key"), "", 1,
       ""},
      {"PKCS #8 encrypted key", cert_only, Write("enc8.key", EncryptedKey(/*pkcs8=*/true)),
       "tls: failed to find any PEM data in key input", 0, kEncryptedKeyReason},
      {"traditional encrypted key", cert_only, Write("enc.key", trad),
       "tls: failed to find any PEM data in key input", 0, kEncryptedKeyReason},
      // Escapes the check by name; OpenSSL would still prompt for it.
      {"encrypted key with an unusual header", cert_only,
       Write("enc-odd.key", Replace(trad, "Proc-Type: 4,", "Proc-Type:4,")),
       "tls: failed to find any PEM data in key input", 0, ""},
      {"encrypted certificate", Write("enc.pem", EncryptedCert()), Path("client.key"),
       "tls: failed to find any PEM data in certificate input", 0, ""},
      {"no certificate", Path("empty.pem"), Path("client.key"),
       "tls: failed to find any PEM data in certificate input", 0, "no start line"},
      {"garbage key", cert_only, Write("garbage.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n"),
       "tls: failed to find any PEM data in key input", 0, ""},
      {"key of another certificate", Path("client.pem"), Path("server.key"),
       "tls: private key does not match public key", 0, ""},
      {"missing key file", Path("client.pem"), Path("none.key"),
       "open " + Path("none.key") + ": no such file or directory", 0, ""},
  };
  PromptRecorder recorder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = ReadPemKeyPair(c.cert_file, c.key_file);
    EXPECT_EQ(ERR_peek_error(), 0u);
    if (!c.reason.empty()) {
      auto chain = PemCertificateChain(Slurp(c.cert_file));
      auto key = PemPrivateKey(Slurp(c.key_file));
      EXPECT_EQ(ErrorText(chain.ok() ? key.err : chain.err), c.reason);
    }
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorText(pair.err), c.error);
      continue;
    }
    ASSERT_TRUE(pair.ok()) << ErrorText(pair.err);
    EXPECT_EQ(CommonName(pair.value.certs.leaf.get()), "vyr-client.test");
    EXPECT_EQ(pair.value.certs.rest.size(), c.rest);
    EXPECT_EQ(EVP_PKEY_eq(pair.value.key.get(), Key("client.key").get()), 1);
  }
  EXPECT_EQ(PromptRecorder::Prompts(), 0);

  // The recorder does see the prompts of readers without a pass-phrase
  // callback, and answers them: the files above would then load.
  const std::string odd_key = Slurp(Path("enc-odd.key"));
  BioPtr key_bio = MemBio(odd_key);
  EXPECT_NE(PkeyPtr(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr)), nullptr);
  EXPECT_GT(PromptRecorder::Prompts(), 0);
  const int prompts = PromptRecorder::Prompts();
  const std::string enc_cert = Slurp(Path("enc.pem"));
  BioPtr cert_bio = MemBio(enc_cert);
  EXPECT_NE(X509Ptr(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)), nullptr);
  EXPECT_GT(PromptRecorder::Prompts(), prompts);
  ERR_clear_error();
}

}  // namespace
}  // namespace vyr::base
