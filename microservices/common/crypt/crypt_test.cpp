// Keys, the product key and credentials. Key material is checked against
// the openssl command-line tool and an AES-GCM credential made by Python's
// cryptography package (or a published GCM vector); the store side runs
// against the test ZooKeeper. Every test case runs in its own process.
#include "microservices/common/crypt/crypt.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "shared/base/files.h"
#include "shared/vlog/vlog.h"
#include "shared/vtserr/vtserr.h"
#include "shared/vzk/records.h"
#include "shared/vzk/vzk.h"
#include "test/zk/store_test_env.h"

namespace vyr::crypt {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kServerKeyParent = "/quorlane/vyr/config/datascale/serverkey";

// --- Helpers --------------------------------------------------------------

struct CmdResult {
  int status = -1;  // exit status; -1 when it did not run or was killed
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? r.value : std::string();
}

// Runs a program directly (fork/exec, no shell), stdin from /dev/null.
CmdResult RunCommand(const std::vector<std::string>& argv) {
  CmdResult result;
  char out_name[] = "/tmp/crypt_test_outXXXXXX";
  char err_name[] = "/tmp/crypt_test_errXXXXXX";
  const int out_fd = ::mkstemp(out_name);
  const int err_fd = ::mkstemp(err_name);
  if (out_fd < 0 || err_fd < 0) return result;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int wstatus = 0;
  if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  }
  ::close(out_fd);
  ::close(err_fd);
  result.out = Slurp(out_name);
  result.err = Slurp(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  return result;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)), 1);
  return out;
}

void WriteBytes(const fs::path& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Seals `plain` in the credential layout (ciphertext || tag || nonce).
std::string Seal(std::string_view key, std::string_view plain) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                                                : EVP_aes_256_gcm();
  const std::string nonce = RandomBytes(12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size(), '\0');
  int len = 0, fin = 0;
  std::string tag(16, '\0');
  EXPECT_EQ(
      EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())),
      1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out + tag + nonce;
}

// The process log, written to a file at debug level; each test reads what
// was written since it started.
class LogCapture {
 public:
  static LogCapture& Get() {
    static LogCapture* capture = new LogCapture();
    return *capture;
  }
  void Mark() { mark_ = All().size(); }
  std::string Since() {
    std::string all = All();
    return all.size() > mark_ ? all.substr(mark_) : std::string();
  }
  static int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  }

 private:
  LogCapture() {
    const std::string path =
        (fs::temp_directory_path() / ("crypt_test_log_" + std::to_string(::getpid()))).string();
    file_ = std::fopen(path.c_str(), "w+");
    ::unlink(path.c_str());  // read back through the open file only
    vlog::Logger request;
    request.File = file_;
    request.LogLevel = "debug";
    (void)vlog::VlogInit(request);
  }
  std::string All() {
    std::fflush(file_);
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }
  std::FILE* file_ = nullptr;
  size_t mark_ = 0;
};

// A fresh temporary directory per test, and a fresh package state.
class CryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    internal::ResetForTesting();
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("crypt_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Nothing of the host's default key directories is looked at.
    internal::SetDefaultKeyDirsForTesting((dir_ / "no-product-dir").string(),
                                          (dir_ / "no-fallback-dir").string());
    LogCapture::Get().Mark();
  }
  void TearDown() override {
    internal::ResetForTesting();
    fs::remove_all(dir_);
  }

  // A key pair made by openssl: PKCS #1 private key ("genrsa -traditional")
  // and PKCS #1 public key, stored as the key files in `dir`.
  void OpensslKeyFiles(const fs::path& dir) {
    fs::create_directories(dir);
    const std::string priv = (dir / kPrivateKeyFileName).string();
    auto gen = RunCommand({kOpenssl, "genrsa", "-traditional", "-out", priv, "2048"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    ASSERT_THAT(Slurp(priv), StartsWith("-----BEGIN RSA PRIVATE KEY-----"));
    auto pub = RunCommand({kOpenssl, "rsa", "-in", priv, "-RSAPublicKey_out", "-out",
                           (dir / kPublicKeyFileName).string()});
    ASSERT_EQ(pub.status, 0) << pub.err;
  }

  // openssl's RSA-OAEP (SHA-256, MGF1 SHA-256) with the private key file
  // `priv`: encrypts (or decrypts) `data`.
  std::string OpensslOaep(const fs::path& priv, std::string_view data, bool encrypt,
                          const char* md = "sha256") {
    const fs::path in = dir_ / "oaep.in", out = dir_ / "oaep.out";
    WriteBytes(in, data);
    fs::remove(out);
    auto r = RunCommand({kOpenssl, "pkeyutl", encrypt ? "-encrypt" : "-decrypt", "-inkey",
                         priv.string(), "-in", in.string(), "-out", out.string(), "-pkeyopt",
                         "rsa_padding_mode:oaep", "-pkeyopt", std::string("rsa_oaep_md:") + md,
                         "-pkeyopt", std::string("rsa_mgf1_md:") + md});
    EXPECT_EQ(r.status, 0) << r.err;
    return Slurp(out.string());
  }

  fs::path dir_;
};

// --- Key pair ---------------------------------------------------------------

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

TEST_F(CryptTest, ProductKeyWrappedByOpensslUnwraps) {
  OpensslKeyFiles(dir_);
  ASSERT_EQ(InitKeys(dir_.string()), nullptr);
  const std::string product_key = RandomBytes(32);
  const std::string wrapped = OpensslOaep(dir_ / kPrivateKeyFileName, product_key, true);
  ASSERT_EQ(wrapped.size(), 256u);
  auto unwrapped = UnwrapVYRKey(wrapped);
  ASSERT_TRUE(unwrapped.ok()) << ErrorText(unwrapped.err);
  EXPECT_EQ(unwrapped.value, product_key);

  // OAEP with SHA-1 (openssl's default) is another scheme: it must not open.
  const std::string sha1 = OpensslOaep(dir_ / kPrivateKeyFileName, product_key, true, "sha1");
  auto refused = UnwrapVYRKey(sha1);
  EXPECT_THAT(ErrorText(refused.err), StartsWith("ErrInternalError: Failed to decrypt vyrKey, "));
  EXPECT_THAT(LogCapture::Get().Since(), HasSubstr("Failed to decrypt vyrKey"));
}

TEST_F(CryptTest, KeysLoadOnFirstNeedFromTheDefaultDirectory) {
  OpensslKeyFiles(dir_ / "default");
  internal::SetDefaultKeyDirsForTesting((dir_ / "default").string(), (dir_ / "none").string());
  const std::string product_key = RandomBytes(16);
  auto wrapped = WrapVYRKey(product_key);
  ASSERT_TRUE(wrapped.ok()) << ErrorText(wrapped.err);
  EXPECT_TRUE(internal::GetStateForTesting().has_public_key);
  auto unwrapped = UnwrapVYRKey(wrapped.value);
  ASSERT_TRUE(unwrapped.ok()) << ErrorText(unwrapped.err);
  EXPECT_EQ(unwrapped.value, product_key);

  // No key anywhere: the load's failure ends the call.
  internal::ResetForTesting();
  internal::SetDefaultKeyDirsForTesting((dir_ / "missing").string(), (dir_ / "none").string());
  EXPECT_THAT(ErrorText(UnwrapVYRKey(wrapped.value).err),
              StartsWith("ErrConfigWriteFailed: Failed to read private key, open " +
                         (dir_ / "none").string() + "/eprivatekey.pem"));
  EXPECT_THAT(ErrorText(WrapVYRKey(product_key).err),
              StartsWith("ErrConfigWriteFailed: Failed to read public key"));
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
      StartsWith("ErrConfigWriteFailed: Failed to write private key, "));
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  EXPECT_THAT(ErrorText(WriteKeystoFile(dir_.string(), RsaPrivateKey{}, pair.value.pub)),
              StartsWith("ErrConfigWriteFailed: Failed to encode private key"));
}

// --- Credentials -------------------------------------------------------------

TEST_F(CryptTest, OpensPublishedGcmVectors) {
  // The published GCM test cases 3 (AES-128) and 15 (AES-256): same
  // nonce and plaintext, stored as ciphertext || tag || nonce.
  const std::string plain = Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  const std::string nonce = Unhex("cafebabefacedbaddecaf888");
  struct Vector {
    std::string key, ciphertext, tag;
  };
  const Vector vectors[] = {
      {Unhex("feffe9928665731c6d6a8f9467308308"),
       Unhex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
             "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"),
       Unhex("4d5c2af327cd64a62cf35abd2ba6fab4")},
      {Unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
       Unhex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
             "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"),
       Unhex("b094dac5d93471bdec1a502270e3cc6c")},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.key.size());
    auto opened = DecryptGCM(v.ciphertext + v.tag + nonce, v.key);
    ASSERT_TRUE(opened.ok()) << ErrorText(opened.err);
    EXPECT_EQ(opened.value, plain);
    // The nonce in front (the other common layout) does not open.
    EXPECT_FALSE(DecryptGCM(nonce + v.ciphertext + v.tag, v.key).ok());
  }
}

TEST_F(CryptTest, OpensACredentialMadeByPython) {
  if (RunCommand({kPython, "-c", "import cryptography.hazmat.primitives.ciphers.aead"}).status !=
      0) {
    GTEST_SKIP() << "python3-cryptography is not installed";
  }
  const char* script =
      "import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "key, nonce, plain = (bytes.fromhex(a) for a in sys.argv[1:4])\n"
      "print((AESGCM(key).encrypt(nonce, plain, None) + nonce).hex())\n";
  for (size_t key_len : {16u, 24u, 32u}) {
    for (const std::string& plain : {std::string("S3cret-DB-p@ss"), std::string()}) {
      SCOPED_TRACE(std::to_string(key_len) + " " + plain);
      const std::string key = RandomBytes(key_len), nonce = RandomBytes(12);
      auto made = RunCommand({kPython, "-c", script, Hex(key), Hex(nonce), Hex(plain)});
      ASSERT_EQ(made.status, 0) << made.err;
      const std::string sealed = Unhex(made.out.substr(0, made.out.find('\n')));
      ASSERT_EQ(sealed.size(), plain.size() + 28);
      auto opened = DecryptGCM(sealed, key);
      ASSERT_TRUE(opened.ok()) << ErrorText(opened.err);
      EXPECT_EQ(opened.value, plain);
    }
  }
}

TEST_F(CryptTest, GcmFailures) {
  const std::string key = RandomBytes(32);
  const std::string sealed = Seal(key, "credential");
  auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 1);
    return s;
  };
  struct Case {
    const char* name;
    std::string data, key, error;
  };
  const std::string auth = "cipher: message authentication failed";
  const Case cases[] = {
      {"15 bytes", std::string(15, 'x'), key,
       "ErrInternalError: Failed to decrypt, ciphertext too short"},
      {"empty", "", key, "ErrInternalError: Failed to decrypt, ciphertext too short"},
      {"16 bytes", std::string(16, 'x'), key, auth},
      {"27 bytes", std::string(27, 'x'), key, auth},
      {"ciphertext changed", flip(sealed, 0), key, auth},
      {"tag changed", flip(sealed, sealed.size() - 13), key, auth},
      {"nonce changed", flip(sealed, sealed.size() - 1), key, auth},
      {"other key", sealed, RandomBytes(32), auth},
      {"key of 15 bytes", sealed, RandomBytes(15), "invalid key size 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = DecryptGCM(c.data, c.key);
    EXPECT_THAT(ErrorText(opened.err), HasSubstr(c.error));
  }
  EXPECT_EQ(DecryptGCM(sealed, key).value, "credential");
  const std::string log = LogCapture::Get().Since();
  EXPECT_THAT(log, HasSubstr("Failed to decrypt : "));
  // The short-data failure is not logged; only the lengths are, never the key.
  EXPECT_EQ(LogCapture::Count(log, "Failed to decrypt, ciphertext too short"), 0);
  EXPECT_THAT(log, HasSubstr("Before Decrypt: 15"));
  EXPECT_THAT(log, HasSubstr("Key: 32"));
  EXPECT_THAT(log, Not(HasSubstr(Hex(key))));
}

// --- With the store ------------------------------------------------------------

class CryptZkTest : public CryptTest, public testzk::StoreTestEnv {
 protected:
  void SetUp() override {
    if (!EnterStore()) GTEST_SKIP() << "no test ZooKeeper";
    ::unsetenv("UUID");
    for (const char* v : {"DB_USER", "DB_PASS", "DB_URI"}) ::unsetenv(v);
    vzk::internal::ResetForTesting();
    session_ = WipeStore();
    CryptTest::SetUp();
    SetVYRKeysPath((dir_ / "creds").string());
    fs::create_directories(dir_ / "creds");
  }

  void TearDown() override {
    CryptTest::TearDown();
    if (session_) session_->Close();
    vzk::internal::ResetForTesting();
    LeaveStore();
  }

  std::string Node(const std::string& param) {
    return session_->Get(std::string(vzk::kConfigNode) + "/" + param).value.first;
  }
  int32_t Version(const std::string& param) {
    return session_->Get(std::string(vzk::kConfigNode) + "/" + param).value.second.version;
  }

  // A key pair in dir_/keys loaded into the package, and a product key
  // wrapped by openssl with it.
  std::string LoadPairAndWrap(const std::string& product_key) {
    OpensslKeyFiles(dir_ / "keys");
    EXPECT_EQ(InitKeys((dir_ / "keys").string()), nullptr);
    return OpensslOaep(dir_ / "keys" / kPrivateKeyFileName, product_key, true);
  }

  std::shared_ptr<zk::Conn> session_;
};

TEST_F(CryptZkTest, PassThroughUntilTheLoadTriesAnUnwrap) {
  const std::string product_key = RandomBytes(32);
  const std::string wrapped = LoadPairAndWrap(product_key);
  const std::string sealed = Seal(product_key, "db-password");

  // Fresh process, "vyrkey" empty and no product-key file: the first call
  // starts the load, which stops before any unwrap; input comes back.
  auto first = DecryptWithVYREncKeyStr(sealed);
  ASSERT_TRUE(first.ok()) << ErrorText(first.err);
  EXPECT_EQ(first.value, sealed);
  auto s = internal::GetStateForTesting();
  EXPECT_TRUE(s.init_called);
  EXPECT_TRUE(s.pass_through);
  EXPECT_FALSE(s.key_loaded);
  const std::string log = LogCapture::Get().Since();
  EXPECT_THAT(log, HasSubstr("Failed to get vyrKey from zookeeper, reading from file"));
  EXPECT_THAT(log, HasSubstr("Failed to get vyrKey from Zookeeper/file"));
  EXPECT_THAT(log, HasSubstr("Init VYR Key not called for the module"));

  // The key appears in the store, but no second load is started.
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", wrapped), nullptr);
  EXPECT_EQ(DecryptWithVYREncKeyStr(sealed).value, sealed);
  EXPECT_FALSE(internal::GetStateForTesting().key_loaded);
  EXPECT_EQ(LogCapture::Count(LogCapture::Get().Since(), "Init VYR Key not called for the module"),
            1);

  // An explicit load from there succeeds; now values decrypt.
  ASSERT_EQ(InitVYRKeys(), nullptr);
  EXPECT_EQ(DecryptWithVYREncKeyStr(sealed).value, "db-password");
  EXPECT_THAT(LogCapture::Get().Since(), HasSubstr("Initialized VYR keys successfully"));

  // Loaded: 15 bytes are too short, 20 bytes fail authentication.
  auto short_value = DecryptWithVYREncKeyStr(std::string(15, 'a'));
  EXPECT_EQ(ErrorText(short_value.err),
            "ErrInternalError: Failed to decrypt the cred, ErrInternalError: Failed to decrypt, "
            "ciphertext too short");
  EXPECT_EQ(short_value.value, "");
  EXPECT_EQ(ErrorText(DecryptWithVYREncKeyStr(std::string(20, 'a')).err),
            "ErrInternalError: Failed to decrypt the cred, cipher: message authentication failed");

  // A second load after a success changes nothing, even with "vyrkey" gone bad.
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", "garbage"), nullptr);
  EXPECT_EQ(InitVYRKeys(), nullptr);
  EXPECT_EQ(DecryptWithVYREncKeyStr(sealed).value, "db-password");
}

TEST_F(CryptZkTest, FailedUnwrapEndsThePassThrough) {
  const std::string product_key = RandomBytes(32);
  LoadPairAndWrap(product_key);
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", RandomBytes(256)), nullptr);

  // The first call still passes its input; the load it started fails.
  EXPECT_EQ(DecryptWithVYREncKeyStr("stored").value, "stored");
  auto s = internal::GetStateForTesting();
  EXPECT_FALSE(s.pass_through);
  EXPECT_FALSE(s.key_loaded);
  auto failed = DecryptWithVYREncKeyStr("stored");
  EXPECT_EQ(ErrorText(failed.err), "ErrInternalError: Failed to decrypt the cred, nocred");
  EXPECT_EQ(failed.value, "");
  EXPECT_THAT(ErrorText(InitVYRKeys()),
              StartsWith("ErrInternalError: Failed to get the vyrKey, ErrInternalError: Failed to "
                         "decrypt vyrKey, "));

  // A private key that fails to load counts as a failed unwrap too.
  internal::ResetForTesting();
  internal::SetDefaultKeyDirsForTesting((dir_ / "none").string(), (dir_ / "none").string());
  SetVYRKeysPath((dir_ / "creds").string());
  EXPECT_EQ(DecryptWithVYREncKeyStr("stored").value, "stored");
  EXPECT_EQ(ErrorText(DecryptWithVYREncKeyStr("stored").err),
            "ErrInternalError: Failed to decrypt the cred, nocred");

  // An explicit load from the failed state runs again and can succeed.
  ASSERT_EQ(InitKeys((dir_ / "keys").string()), nullptr);
  ASSERT_EQ(vzk::SetConfigParam(
                "vyrkey", OpensslOaep(dir_ / "keys" / kPrivateKeyFileName, product_key, true)),
            nullptr);
  EXPECT_EQ(InitVYRKeys(), nullptr);
  EXPECT_EQ(DecryptWithVYREncKeyStr(Seal(product_key, "x")).value, "x");
}

TEST_F(CryptZkTest, UnwrapToAnEmptyKeyIsAFailedUnwrap) {
  LoadPairAndWrap(RandomBytes(32));
  // A well-formed wrap of nothing: the cipher succeeds, the key is empty.
  const std::string wrapped_empty = OpensslOaep(dir_ / "keys" / kPrivateKeyFileName, "", true);
  ASSERT_EQ(UnwrapVYRKey(wrapped_empty).value, "");
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", wrapped_empty), nullptr);

  EXPECT_EQ(ErrorText(InitVYRKeys()),
            "ErrInternalError: Failed to get the vyrKey, ErrInternalError: Failed to decrypt "
            "vyrKey, the wrapped product key is empty");
  auto s = internal::GetStateForTesting();
  EXPECT_FALSE(s.key_loaded);
  EXPECT_FALSE(s.pass_through);
  // As after any failed unwrap: no value passes through, none decrypts,
  // and nothing is re-wrapped.
  EXPECT_EQ(ErrorText(DecryptWithVYREncKeyStr("stored").err),
            "ErrInternalError: Failed to decrypt the cred, nocred");
  EXPECT_THAT(ErrorText(ReWrapVYRKey()), HasSubstr("vyrKey not loaded"));
  EXPECT_EQ(Node("vyrkey"), wrapped_empty);
}

TEST_F(CryptZkTest, ProductKeySources) {
  const std::string product_key = RandomBytes(24);
  const std::string wrapped = LoadPairAndWrap(product_key);
  const std::string sealed = Seal(product_key, "pw");
  // Each load starts from a fresh state whose default key directory holds
  // the pair.
  auto loads = [&]() {
    error err = InitVYRKeys();
    const bool ok = err == nullptr && DecryptWithVYREncKeyStr(sealed).value == "pw";
    internal::ResetForTesting();
    internal::SetDefaultKeyDirsForTesting((dir_ / "none").string(), (dir_ / "keys").string());
    SetVYRKeysPath((dir_ / "creds").string());
    return ok ? std::string("loaded") : ErrorText(err);
  };
  internal::SetDefaultKeyDirsForTesting((dir_ / "none").string(), (dir_ / "keys").string());

  // The parameter, including when UUID is set but empty.
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", wrapped), nullptr);
  EXPECT_EQ(loads(), "loaded");
  ::setenv("UUID", "", 1);
  EXPECT_EQ(loads(), "loaded");

  // Empty parameter: the product-key file.
  ::unsetenv("UUID");
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", ""), nullptr);
  WriteBytes(dir_ / "creds" / ".encVYRKey", wrapped);
  EXPECT_EQ(loads(), "loaded");
  // Neither: not found.
  fs::remove(dir_ / "creds" / ".encVYRKey");
  EXPECT_EQ(loads(),
            "ErrInternalError: Failed to get the vyrKey, ErrConfigNotFound: Failed to get vyrKey "
            "from Zookeeper/file");

  // UUID names a server: its server-key record.
  ::setenv("UUID", "server-1", 1);
  LogCapture::Get().Mark();
  EXPECT_EQ(loads(),
            "ErrInternalError: Failed to get the vyrKey, Failed to get vyrKey from zookeeper.");
  const std::string log = LogCapture::Get().Since();
  EXPECT_EQ(LogCapture::Count(log, "Failed to get vyrKey from zookeeper:"), 1);
  EXPECT_EQ(LogCapture::Count(log, "Failed to get the vyrKey"), 1);

  const std::string node = std::string(kServerKeyParent) + "/server-1";
  ASSERT_TRUE(session_->Create(node, wrapped, zk::DigestAcl(kUser, kPassword)).ok());
  EXPECT_EQ(loads(), "loaded");
  // An empty record: the file.
  ASSERT_TRUE(session_->Set(node, "", -1).ok());
  EXPECT_THAT(loads(), HasSubstr("Failed to get vyrKey from Zookeeper/file"));
  WriteBytes(dir_ / "creds" / ".encVYRKey", wrapped);
  EXPECT_EQ(loads(), "loaded");
  ::unsetenv("UUID");
}

TEST_F(CryptZkTest, ReWrapMovesTheProductKeyToTheNewPair) {
  const std::string product_key = RandomBytes(32);
  const std::string wrapped = LoadPairAndWrap(product_key);
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", wrapped), nullptr);

  // Nothing loaded: refused, nothing written.
  auto rsa = IsRSA();
  ASSERT_TRUE(rsa.ok()) << ErrorText(rsa.err);
  EXPECT_FALSE(rsa.value);
  EXPECT_THAT(ErrorText(ReWrapVYRKey()), StartsWith("ErrInternalError: "));
  EXPECT_EQ(Node("vyrkey"), wrapped);
  EXPECT_FALSE(IsRSA().value);
  EXPECT_FALSE(fs::exists(dir_ / "creds" / ".encVYRKey"));

  // Load, then move to a new pair in another directory.
  ASSERT_EQ(InitVYRKeys(), nullptr);
  const fs::path new_keys = dir_ / "new";
  fs::create_directories(new_keys);
  ASSERT_EQ(GenerateAndWriteKeyPair(new_keys.string()), nullptr);
  ASSERT_EQ(InitKeys(new_keys.string()), nullptr);
  ASSERT_EQ(ReWrapVYRKey(), nullptr);

  const std::string stored = Node("vyrkey");
  EXPECT_EQ(stored.size(), 256u);
  EXPECT_NE(stored, wrapped);
  EXPECT_EQ(OpensslOaep(new_keys / kPrivateKeyFileName, stored, false), product_key);
  EXPECT_TRUE(IsRSA().value);
  const fs::path file = dir_ / "creds" / ".encVYRKey";
  EXPECT_EQ(Slurp(file.string()), stored);
  EXPECT_EQ(ModeOf(file), 0u);

  // An existing file keeps its mode and holds only the new bytes.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  WriteBytes(file, std::string(1000, 'z'));
  ASSERT_EQ(ReWrapVYRKey(), nullptr);
  EXPECT_EQ(Slurp(file.string()), Node("vyrkey"));
  EXPECT_EQ(ModeOf(file), 0644u);

  // A file that cannot be written is a failure, after the store writes.
  SetVYRKeysPath((dir_ / "absent").string());
  EXPECT_THAT(ErrorText(ReWrapVYRKey()),
              StartsWith("ErrConfigWriteFailed: Failed to write vyrKey file, "));
  EXPECT_NE(Node("vyrkey"), stored);
}

TEST_F(CryptZkTest, ReWrapPathsAndDefaults) {
  EXPECT_EQ(VYRKeysPath(), (dir_ / "creds").string());
  internal::ResetForTesting();
  EXPECT_EQ(VYRKeyFile(), ".creds/.encVYRKey");
  EXPECT_EQ(VYRCredsFile(), ".creds/.encVYRCreds");
  SetVYRKeysPath(kProductVYRKeysPath);
  EXPECT_EQ(VYRKeyFile(), "/etc/opt/ardane/vyr//.encVYRKey");
  EXPECT_EQ(VYRCredsFile(), "/etc/opt/ardane/vyr//.encVYRCreds");
}

TEST_F(CryptZkTest, DatabaseCredentials) {
  // "dburi" empty, no environment: three empty texts.
  auto none = GetDBCreds();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value.uri + none.value.user + none.value.password, "");
  ::setenv("DB_URI", "db.env:3306", 1);
  ::setenv("DB_USER", "envuser", 1);
  ::setenv("DB_PASS", "envpass", 1);
  auto env = GetDBCreds();
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env.value.uri, "db.env:3306");
  EXPECT_EQ(env.value.user, "envuser");
  EXPECT_EQ(env.value.password, "envpass");
  EXPECT_THAT(LogCapture::Get().Since(), HasSubstr("Read DB info from env"));

  // From the store, with the product key loaded: the clear password.
  const std::string product_key = RandomBytes(32);
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", LoadPairAndWrap(product_key)), nullptr);
  ASSERT_EQ(vzk::SetConfigParam("dburi", "db.zk:3306"), nullptr);
  ASSERT_EQ(vzk::SetConfigParam("dbuser", "zkuser"), nullptr);
  const std::string clear = "Zk-Cl3ar-Passw0rd";
  ASSERT_EQ(vzk::SetConfigParam("db_cred", Seal(product_key, clear)), nullptr);
  ASSERT_EQ(InitVYRKeys(), nullptr);
  LogCapture::Get().Mark();
  auto zk = GetDBCreds();
  ASSERT_TRUE(zk.ok()) << ErrorText(zk.err);
  EXPECT_EQ(zk.value.uri, "db.zk:3306");
  EXPECT_EQ(zk.value.user, "zkuser");
  EXPECT_EQ(zk.value.password, clear);
  EXPECT_EQ(GetEncryptedFromZK("DB_CRED").value, clear);
  const std::string log = LogCapture::Get().Since();
  EXPECT_THAT(log, HasSubstr("Read DB info from ZK"));
  // No secret reaches the log.
  EXPECT_THAT(log, Not(HasSubstr(clear)));
  EXPECT_THAT(log, Not(HasSubstr(Hex(product_key))));

  // A credential that does not open: the address and user come back with
  // the failure.
  ASSERT_EQ(vzk::SetConfigParam("db_cred", "not sealed by the key"), nullptr);
  auto bad = GetDBCreds();
  EXPECT_EQ(ErrorText(bad.err), "ErrInitDBFailed: Failed to get DB details");
  EXPECT_EQ(bad.value.uri, "db.zk:3306");
  EXPECT_EQ(bad.value.user, "zkuser");
  EXPECT_EQ(bad.value.password, "");
}

TEST_F(CryptZkTest, FreshProcessPassesTheStoredCredentialThrough) {
  const std::string product_key = RandomBytes(32);
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", LoadPairAndWrap(product_key)), nullptr);
  const std::string sealed = Seal(product_key, "pw");
  ASSERT_EQ(vzk::SetConfigParam("db_cred", sealed), nullptr);
  // The first fetch returns the stored bytes and loads the key on the way;
  // decrypting that text again gives the clear credential.
  auto fetched = GetEncryptedFromZK("DB_CRED");
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(fetched.value, sealed);
  EXPECT_EQ(DecryptWithVYREncKeyStr(fetched.value).value, "pw");
}

TEST_F(CryptZkTest, TasksShareOneLoad) {
  const std::string product_key = RandomBytes(32);
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", LoadPairAndWrap(product_key)), nullptr);
  const std::string sealed = Seal(product_key, "pw");
  std::vector<std::thread> tasks;
  std::atomic<int> unexpected{0};
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&, i] {
      if (i % 2 == 0) {
        if (InitVYRKeys() != nullptr) ++unexpected;
      } else {
        auto r = DecryptWithVYREncKeyStr(sealed);
        if (!r.ok() || (r.value != sealed && r.value != "pw")) ++unexpected;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_TRUE(internal::GetStateForTesting().key_loaded);
  EXPECT_EQ(DecryptWithVYREncKeyStr(sealed).value, "pw");
  EXPECT_LE(LogCapture::Count(LogCapture::Get().Since(), "Init VYR Key not called for the module"),
            1);
}

TEST_F(CryptZkTest, SecureInfoRepairsOldPaths) {
  const std::string old_ca = "/opt/vyr_prefixes/letc_vyr/certs/ca.pem:/x/vyr_prefixes/letc_vyr/y";
  ASSERT_EQ(vzk::SetConfigParam("dbsecure", "yes"), nullptr);
  ASSERT_EQ(vzk::SetConfigParam("dbclientca", old_ca), nullptr);
  ASSERT_EQ(vzk::SetConfigParam("dbclientcert", "/vyr_prefixes/cert.pem"), nullptr);
  ASSERT_EQ(vzk::SetConfigParam("dbclientkey", "/etc/key.pem"), nullptr);
  const int32_t cert_version = Version("dbclientcert"), key_version = Version("dbclientkey");

  auto info = GetDBSecureInfo();
  ASSERT_TRUE(info.ok()) << ErrorText(info.err);
  EXPECT_EQ(info.value.secure, "yes");
  EXPECT_EQ(info.value.client_ca, "/opt/vyr/certs/ca.pem:/x/vyr/y");
  EXPECT_EQ(Node("dbclientca"), "/opt/vyr/certs/ca.pem:/x/vyr/y");
  // "vyr_prefixes" alone: the same value is stored again.
  EXPECT_EQ(info.value.client_cert, "/vyr_prefixes/cert.pem");
  EXPECT_EQ(Version("dbclientcert"), cert_version + 1);
  // Nothing to repair: nothing stored.
  EXPECT_EQ(info.value.client_key, "/etc/key.pem");
  EXPECT_EQ(Version("dbclientkey"), key_version);

  // A failed store is only logged; the repaired value is still returned.
  EXPECT_EQ(fixPath("/a/vyr_prefixes/letc_vyr/b", "notaparam"), "/a/vyr/b");
  EXPECT_THAT(LogCapture::Get().Since(), HasSubstr("Error setting notaparam in zk : "));

  EXPECT_EQ(GetDBConnParam().value, "");
  ASSERT_EQ(vzk::SetConfigParam("dbconnparam", "timeout=5"), nullptr);
  EXPECT_EQ(GetDBConnParam().value, "timeout=5");
}

TEST_F(CryptZkTest, StoreFailures) {
  // No store: every read fails; the secure settings stop at the first.
  vzk::internal::ResetForTesting();
  ::unsetenv("ZK_URI");
  auto info = GetDBSecureInfo();
  EXPECT_EQ(ErrorText(info.err), "ErrConfigReadFailed: Invalid ZK details");
  EXPECT_EQ(info.value.secure + info.value.client_ca, "");
  EXPECT_FALSE(GetDBConnParam().ok());
  EXPECT_FALSE(GetEncryptedFromZK("DB_CRED").ok());
  const std::string log = LogCapture::Get().Since();
  EXPECT_THAT(log, HasSubstr("Error obtaining Db secure flag: "));
  EXPECT_THAT(log, Not(HasSubstr("Error obtaining Db client CA")));
  // The environment stands in for an unreadable "dburi".
  ::setenv("DB_URI", "db.env", 1);
  auto creds = GetDBCreds();
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds.value.uri, "db.env");
  // The load stops before any unwrap: input still passes through.
  EXPECT_EQ(ErrorText(InitVYRKeys()),
            "ErrInternalError: Failed to get the vyrKey, ErrConfigReadFailed: Invalid ZK details");
  EXPECT_EQ(DecryptWithVYREncKeyStr("v").value, "v");
}

}  // namespace
}  // namespace vyr::crypt
