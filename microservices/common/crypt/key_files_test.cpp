// The key pair and its files. Key material is checked against the openssl
// command-line tool.
#include "microservices/common/crypt/key_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "microservices/common/crypt/crypt_test_env.h"
#include "microservices/common/crypt/product_key.h"

namespace vyr::crypt {
namespace {

TEST_F(CryptTest, GeneratedKeyFilesAreReadByOpenssl) {
  ASSERT_EQ(GenerateAndWriteKeyPair(dir_.string()), nullptr);
  const fs::path priv = dir_ / kPrivateKeyFileName, pub = dir_ / kPublicKeyFileName;
  EXPECT_THAT(Slurp(priv.string()), StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_THAT(Slurp(pub.string()), StartsWith("-----BEGIN RSA PUBLIC KEY-----\n"));
  EXPECT_EQ(ModeOf(priv), 0640u);
  EXPECT_EQ(ModeOf(pub), 0640u);

  auto pub_text = RunCommand({kOpenssl, "rsa", "-RSAPublicKey_in", "-pubin", "-in", pub.string(),
                              "-noout", "-text", "-modulus"});
  ASSERT_EQ(pub_text.status, 0) << pub_text.err;
  EXPECT_THAT(pub_text.out, HasSubstr("Public-Key: (2048 bit)"));
  EXPECT_THAT(pub_text.out, HasSubstr("Exponent: 65537"));
  auto priv_check =
      RunCommand({kOpenssl, "rsa", "-in", priv.string(), "-check", "-noout", "-modulus"});
  ASSERT_EQ(priv_check.status, 0) << priv_check.err;
  EXPECT_THAT(priv_check.out, HasSubstr("RSA key ok"));
  // One pair: the same modulus in both files.
  auto modulus = [](const std::string& text) {
    const size_t at = text.find("Modulus=");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_EQ(modulus(pub_text.out), modulus(priv_check.out));

  // Generating touched no package key.
  EXPECT_FALSE(internal::GetStateForTesting().has_public_key);
  EXPECT_FALSE(internal::GetStateForTesting().has_private_key);

  // Our wrap opens with openssl and the key file it wrote.
  ASSERT_EQ(InitKeys(dir_.string()), nullptr);
  const std::string product_key = RandomBytes(32);
  auto wrapped = WrapVYRKey(product_key);
  ASSERT_TRUE(wrapped.ok()) << ErrorText(wrapped.err);
  EXPECT_EQ(wrapped.value.size(), 256u);
  EXPECT_EQ(OpensslOaep(priv, wrapped.value, /*encrypt=*/false), product_key);
}

TEST_F(CryptTest, FinalPath) {
  const std::string product = (dir_ / "product").string(), fallback = (dir_ / "fallback").string();
  EXPECT_EQ(finalPath("/given/dir/", product, fallback), "/given/dir/");
  EXPECT_EQ(finalPath("", product, fallback), fallback);
  // Any kind of file counts as existing.
  WriteBytes(product, "not a directory");
  EXPECT_EQ(finalPath("", product, fallback), product);

  // A directory with a trailing "/" yields "//", which still names the files.
  OpensslKeyFiles(dir_ / "keys");
  EXPECT_TRUE(ReadPrivateFromKeyFiles((dir_ / "keys").string() + "/").ok());
  // Empty: the default directory.
  internal::SetDefaultKeyDirsForTesting((dir_ / "absent").string(), (dir_ / "keys").string());
  EXPECT_TRUE(ReadPublicFromKeyFiles("").ok());
  EXPECT_FALSE(internal::GetStateForTesting().has_public_key);
}

TEST_F(CryptTest, KeyFileReadFailures) {
  OpensslKeyFiles(dir_ / "good");
  const std::string good_priv = Slurp((dir_ / "good" / kPrivateKeyFileName).string());
  const std::string good_pub = Slurp((dir_ / "good" / kPublicKeyFileName).string());
  auto body_of = [](const std::string& pem) {
    const size_t start = pem.find('\n') + 1;
    return pem.substr(start, pem.find("-----END") - start);
  };
  // Another key's forms: PKCS #8 private and SubjectPublicKeyInfo public.
  const fs::path pkcs8 = dir_ / "pkcs8.pem", spki = dir_ / "spki.pem";
  ASSERT_EQ(RunCommand({kOpenssl, "genrsa", "-out", pkcs8.string(), "2048"}).status, 0);
  ASSERT_EQ(
      RunCommand({kOpenssl, "rsa", "-in", pkcs8.string(), "-pubout", "-out", spki.string()}).status,
      0);
  ASSERT_THAT(Slurp(pkcs8.string()), StartsWith("-----BEGIN PRIVATE KEY-----"));
  const fs::path cert = dir_ / "cert.pem";
  ASSERT_EQ(RunCommand({kOpenssl, "req", "-x509", "-key", pkcs8.string(), "-subj", "/CN=test",
                        "-days", "1", "-out", cert.string()})
                .status,
            0);

  struct Case {
    const char* name;
    std::optional<std::string> priv;  // nothing: no file
    std::optional<std::string> pub;
    std::string priv_error;  // empty: loads
    std::string pub_error;
  };
  const std::string bad_pem =
      "-----BEGIN RSA PRIVATE KEY-----\n!!!!\n-----END RSA PRIVATE KEY-----\n";
  const Case cases[] = {
      {"missing files", std::nullopt, std::nullopt, "Failed to read private key, open ",
       "Failed to read public key, open "},
      {"no PEM block", "just text\n", "", "Failed to decode private key",
       "Failed to decode public key"},
      {"broken base64", bad_pem, bad_pem, "Failed to decode private key",
       "Failed to decode public key"},
      {"a certificate first", Slurp(cert.string()), Slurp(cert.string()),
       "Failed to parse private key, ", "Failed to parse public key, "},
      {"PKCS #8 and SubjectPublicKeyInfo", Slurp(pkcs8.string()), Slurp(spki.string()),
       "Failed to parse private key, ", "Failed to parse public key, "},
      {"private and public swapped", good_pub, good_priv, "Failed to parse private key, ",
       "Failed to parse public key, "},
      // The block's type is not looked at, and what follows it is ignored.
      {"other block type, trailing bytes",
       "junk before\n-----BEGIN WHATEVER-----\n" + body_of(good_priv) +
           "-----END WHATEVER-----\ntail",
       good_pub + "\n" + good_priv + "\x01\x02", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = dir_ / "case";
    fs::remove_all(d);
    fs::create_directories(d);
    if (c.priv) WriteBytes(d / kPrivateKeyFileName, *c.priv);
    if (c.pub) WriteBytes(d / kPublicKeyFileName, *c.pub);
    auto priv = ReadPrivateFromKeyFiles(d.string());
    auto pub = ReadPublicFromKeyFiles(d.string());
    if (c.priv_error.empty()) {
      EXPECT_TRUE(priv.ok()) << ErrorText(priv.err);
      EXPECT_TRUE(pub.ok()) << ErrorText(pub.err);
      continue;
    }
    EXPECT_THAT(ErrorText(priv.err), StartsWith("ErrConfigWriteFailed: " + c.priv_error));
    EXPECT_THAT(ErrorText(pub.err), StartsWith("ErrConfigWriteFailed: " + c.pub_error));
    EXPECT_FALSE(priv.value);
    const std::string log = LogCapture::Get().Since();
    EXPECT_THAT(log, HasSubstr(c.priv_error.substr(0, c.priv_error.find(','))));
  }
}

TEST_F(CryptTest, FailedLoadsLeaveNoKey) {
  OpensslKeyFiles(dir_ / "good");
  fs::create_directories(dir_ / "pub-only");
  fs::copy_file(dir_ / "good" / kPublicKeyFileName, dir_ / "pub-only" / kPublicKeyFileName);

  ASSERT_EQ(InitKeys((dir_ / "good").string()), nullptr);
  // The public key loads, the private one fails: none kept for it.
  EXPECT_NE(InitKeys((dir_ / "pub-only").string()), nullptr);
  EXPECT_TRUE(internal::GetStateForTesting().has_public_key);
  EXPECT_FALSE(internal::GetStateForTesting().has_private_key);

  // A failed public key stops InitKeys before the private one.
  ASSERT_EQ(InitPriKey((dir_ / "good").string()), nullptr);
  EXPECT_NE(InitKeys((dir_ / "empty").string()), nullptr);
  EXPECT_FALSE(internal::GetStateForTesting().has_public_key);
  EXPECT_TRUE(internal::GetStateForTesting().has_private_key);
}

TEST_F(CryptTest, KeysFromACertificateAndItsKey) {
  const fs::path rsa_key = dir_ / "rsa.key", rsa_cert = dir_ / "rsa.pem";
  const fs::path trad_key = dir_ / "trad.key", ec_key = dir_ / "ec.key", ec_cert = dir_ / "ec.pem";
  ASSERT_EQ(
      RunCommand({kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                  rsa_key.string(), "-subj", "/CN=server", "-days", "1", "-out", rsa_cert.string()})
          .status,
      0);
  ASSERT_EQ(RunCommand({kOpenssl, "rsa", "-in", rsa_key.string(), "-traditional", "-out",
                        trad_key.string()})
                .status,
            0);
  ASSERT_EQ(RunCommand({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", ec_key.string(), "-subj",
                        "/CN=ec", "-days", "1", "-out", ec_cert.string()})
                .status,
            0);
  ASSERT_THAT(Slurp(rsa_key.string()), StartsWith("-----BEGIN PRIVATE KEY-----"));
  ASSERT_THAT(Slurp(trad_key.string()), StartsWith("-----BEGIN RSA PRIVATE KEY-----"));

  // PKCS #8 and PKCS #1 keys both load, and the pair works together.
  for (const fs::path& key : {rsa_key, trad_key}) {
    SCOPED_TRACE(key.string());
    internal::ResetForTesting();
    ASSERT_EQ(InitKeysFromCerts(rsa_cert.string(), key.string()), nullptr);
    EXPECT_TRUE(internal::GetStateForTesting().has_public_key);
    EXPECT_TRUE(internal::GetStateForTesting().has_private_key);
    const std::string product_key = RandomBytes(32);
    auto wrapped = WrapVYRKey(product_key);
    ASSERT_TRUE(wrapped.ok());
    EXPECT_EQ(OpensslOaep(key, wrapped.value, false), product_key);
    EXPECT_EQ(UnwrapVYRKey(wrapped.value).value, product_key);
  }

  WriteBytes(dir_ / "nopem.pem", "no block here\n");
  struct Case {
    const char* name;
    fs::path cert, key;
    bool public_loaded;
  };
  const Case cases[] = {
      {"certificate without PEM block", dir_ / "nopem.pem", rsa_key, false},
      {"elliptic-curve certificate", ec_cert, rsa_key, false},
      {"missing certificate", dir_ / "absent.pem", rsa_key, false},
      {"elliptic-curve key", rsa_cert, ec_key, true},
      {"key without PEM block", rsa_cert, dir_ / "nopem.pem", true},
      {"a certificate as the key", rsa_cert, rsa_cert, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::ResetForTesting();
    EXPECT_NE(InitKeysFromCerts(c.cert.string(), c.key.string()), nullptr);
    EXPECT_EQ(internal::GetStateForTesting().has_public_key, c.public_loaded);
    EXPECT_FALSE(internal::GetStateForTesting().has_private_key);
  }
  // Nothing of these readers is logged.
  EXPECT_THAT(LogCapture::Get().Since(), Not(HasSubstr("level=error")));
}

TEST_F(CryptTest, RewritingLongerKeyFilesLeavesNoOldBytes) {
  const fs::path priv = dir_ / kPrivateKeyFileName, pub = dir_ / kPublicKeyFileName;
  std::string old_secret;
  for (int i = 0; i < 500; ++i)
    old_secret += "OLD-PRIVATE-KEY-MATERIAL-" + std::to_string(i) + "\n";
  WriteBytes(priv, old_secret);
  WriteBytes(pub, old_secret);
  ASSERT_EQ(::chmod(priv.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(pub.c_str(), 0644), 0);

  auto pair = GenerateRsaKeyPair();
  ASSERT_TRUE(pair.ok());
  ASSERT_EQ(WriteKeystoFile(dir_.string(), pair.value.priv, pair.value.pub), nullptr);

  for (const fs::path& p : {priv, pub}) {
    const std::string text = Slurp(p.string());
    EXPECT_THAT(text, Not(HasSubstr("OLD-PRIVATE-KEY-MATERIAL"))) << p;
    EXPECT_LT(text.size(), old_secret.size());
    EXPECT_EQ(text.substr(text.size() - 6), "-----\n") << p;
  }
  EXPECT_EQ(ModeOf(priv), 0600u);
  EXPECT_EQ(ModeOf(pub), 0644u);

  // The files hold the new pair.
  auto read_pub = ReadPublicFromKeyFiles(dir_.string());
  auto read_priv = ReadPrivateFromKeyFiles(dir_.string());
  ASSERT_TRUE(read_pub.ok());
  ASSERT_TRUE(read_priv.ok());
  EXPECT_EQ(EVP_PKEY_eq(read_pub.value.pkey.get(), pair.value.pub.pkey.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(read_priv.value.pkey.get(), pair.value.priv.pkey.get()), 1);

  // A directory that cannot take the files.
  EXPECT_THAT(
      ErrorText(WriteKeystoFile((dir_ / "absent").string(), pair.value.priv, pair.value.pub)),
      StartsWith("ErrConfigWriteFailed: Failed to write public key, "));
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  EXPECT_THAT(ErrorText(WriteKeystoFile(dir_.string(), RsaPrivateKey{}, pair.value.pub)),
              StartsWith("ErrConfigWriteFailed: Failed to encode private key"));
}

TEST_F(CryptTest, APrivateKeyFileIsWrittenOnlyBesideItsPublicHalf) {
  auto pair = GenerateRsaKeyPair();
  ASSERT_TRUE(pair.ok());
  // A folder in the place of one key file makes its write fail.
  struct Case {
    const char* blocked;
    std::string error;
    const char* written;  // the other file, or nothing
  };
  const Case cases[] = {
      {kPublicKeyFileName, "Failed to write public key, ", nullptr},
      {kPrivateKeyFileName, "Failed to write private key, ", kPublicKeyFileName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    const fs::path d = dir_ / "case";
    fs::remove_all(d);
    fs::create_directories(d / c.blocked);
    EXPECT_THAT(ErrorText(WriteKeystoFile(d.string(), pair.value.priv, pair.value.pub)),
                StartsWith("ErrConfigWriteFailed: " + c.error));
    EXPECT_TRUE(fs::is_directory(d / c.blocked));
    // Nothing but the blocked name and the file written before it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(d)) {
      if (entry.path().filename() != c.blocked) names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, c.written ? std::vector<std::string>{c.written} : std::vector<std::string>{});
  }
}

// Key files, certificate files and the product-key file that are no
// regular files fail at once as failed reads: a FIFO without a writer
// would hold the read for ever, /dev/zero never ends.
TEST_F(CryptZkTest, KeyFilesThatAreNoRegularFilesFailAtOnce) {
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", ""), nullptr);  // the product key from its file
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  } kinds[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "is a directory"},
  };
  const fs::path keys = dir_ / "keys";
  const fs::path priv = keys / kPrivateKeyFileName, pub = keys / kPublicKeyFileName;
  const fs::path product = dir_ / "creds" / ".encVYRKey";
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    fs::remove_all(keys);
    fs::create_directories(keys);
    fs::remove_all(product);
    for (const fs::path& p : {priv, pub, product}) kind.make(p);
    auto read = [&](const fs::path& p) { return "read " + p.string() + ": " + kind.reason; };

    EXPECT_EQ(ErrorText(ReadPrivateFromKeyFiles(keys.string()).err),
              "ErrConfigWriteFailed: Failed to read private key, " + read(priv));
    EXPECT_EQ(ErrorText(ReadPublicFromKeyFiles(keys.string()).err),
              "ErrConfigWriteFailed: Failed to read public key, " + read(pub));
    EXPECT_EQ(ErrorText(ReadPrivateFromCerts(priv.string()).err), read(priv));
    EXPECT_EQ(ErrorText(ReadPublicFromCerts(pub.string()).err), read(pub));
    EXPECT_EQ(ErrorText(InitVYRKeys()),
              "ErrInternalError: Failed to get the vyrKey, ErrConfigNotFound: Failed to get "
              "vyrKey from Zookeeper/file");
  }
}

}  // namespace
}  // namespace vyr::crypt
