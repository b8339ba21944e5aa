// What the crypt package's tests share: running the openssl and python3
// programs, sealing credentials, reading back the process log, and the
// fixtures (a fresh temporary directory and package state per test; with
// the store, the test ZooKeeper). Every test case runs in its own process.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/crypt/key_files.h"
#include "microservices/common/crypt/product_key.h"
#include "shared/base/files.h"
#include "shared/vlog/vlog.h"
#include "shared/vzk/vzk.h"
#include "test/zk/store_test_env.h"

namespace vyr::crypt {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

inline constexpr const char* kOpenssl = "/usr/bin/openssl";
inline constexpr const char* kPython = "/usr/bin/python3";

// --- Helpers --------------------------------------------------------------

struct CmdResult {
  int status = -1;  // exit status; -1 when it did not run or was killed
  std::string out;
  std::string err;
};

inline std::string Slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? r.value : std::string();
}

// Runs a program directly (fork/exec, no shell), stdin from /dev/null.
inline CmdResult RunCommand(const std::vector<std::string>& argv) {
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

inline std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

inline std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  EXPECT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)), 1);
  return out;
}

inline void WriteBytes(const fs::path& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Seals `plain` in the credential layout (ciphertext || tag || nonce).
inline std::string Seal(std::string_view key, std::string_view plain) {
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

}  // namespace vyr::crypt
