#include "tools/vyrmigrate/actions.h"

#include <httplib.h>  // built with OpenSSL support (CPPHTTPLIB_OPENSSL_SUPPORT)

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "microservices/common/crypt/crypt_test_env.h"
#include "shared/base/clock.h"
#include "shared/base/file_lock.h"
#include "shared/base/files.h"
#include "shared/vzk/vzk.h"
#include "test/certs/test_certs.h"
#include "test/net/test_net.h"
#include "test/net/test_server.h"

namespace vyr::vyrmigrate {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using crypt::LogCapture;
using crypt::RunCommand;
using crypt::Slurp;
using crypt::WriteBytes;

// A fresh temporary directory for the life of the value.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vyrmigrate_test_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

void WriteScript(const std::string& path, const std::string& text) {
  WriteBytes(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The Base64 text of a PEM file's first block, as its lines hold it.
std::string PemBase64(const std::string& pem) {
  std::istringstream in(pem);
  std::string line, out;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("-----BEGIN", 0) == 0) {
      inside = true;
    } else if (line.rfind("-----END", 0) == 0) {
      break;
    } else if (inside) {
      out += line;
    }
  }
  return out;
}

// The product's fixed paths and ports, as the settings give them by default.
TEST(VyrmigrateDefaults, ProductPaths) {
  const KeyPaths keys;
  EXPECT_EQ(keys.PrivateKeyFile(), "/etc/opt/ardane/vyr/certs/eprivatekey.pem");
  EXPECT_EQ(keys.PublicKeyFile(), "/etc/opt/ardane/vyr/certs/epublickey.pem");
  EXPECT_EQ(keys.cert_dir, "/etc/opt/ardane/vyr/certs/");
  EXPECT_EQ(keys.BackupCertFile(), "/etc/opt/ardane/vyr/backup/certs/servercert.pem");
  EXPECT_EQ(keys.BackupKeyFile(), "/etc/opt/ardane/vyr/backup/certs/serverkey.pem");
  EXPECT_EQ(keys.key_dir, "/etc/opt/ardane/vyr/");
  const ScaleSetup scale;
  EXPECT_EQ(scale.script, "/opt/ardane/vyr/bin/scale_config.sh");
  EXPECT_EQ(scale.port, "8105");
  EXPECT_EQ(scale.http.trust, base::HttpTrust::kPlatformStore);
  EXPECT_TRUE(scale.http.client_cert_file.empty());
  EXPECT_EQ(scale.http.timeout, std::chrono::seconds(300));
  const CountSetup count;
  EXPECT_EQ(count.count_file, "/tmp/vyrelasticcount");
  EXPECT_EQ(count.port, "9500");
  EXPECT_EQ(count.product_dir, "/etc/opt/ardane/vyr/");
  EXPECT_EQ(count.fallback.trust, base::HttpTrust::kPlatformStore);
  EXPECT_EQ(JavaSetup().program, "java");
}

// --- Java runtime check -----------------------------------------------------

TEST(VyrmigrateJava, VersionRule) {
  struct Case {
    const char* output;
    int answer;
  };
  const Case cases[] = {
      {"openjdk 17.0.2 2022-01-18\nOpenJDK Runtime Environment\n", 0},
      {"openjdk 21 2023-09-19\n", 0},
      {"java 19.0.1 2022-10-18\n", 0},
      {"openjdk 11.0.17 2022-10-18\n", 0},
      {"openjdk 11.0.20.1 2023-08-24\n", 0},
      {"openjdk 11.0.16 2022-07-19\n", 1},
      {"openjdk 11.0.9 2020-10-20\n", 1},  // a one-digit update: six characters
      {"openjdk 11.0.2x\n", 1},
      {"openjdk 16.0.2 2021-07-20\n", 1},
      {"openjdk 1.8.0_292\n", 1},
      {"java version \"1.8.0_292\"\n", 1},
      {"openjdk 9 2017\n", 1},
      {"openjdk  17.0.2\n", 1},  // the second piece is empty
      {"openjdk\n", 1},
      {"", 1},
      {"openjdk 17", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(JavaVersionAnswer(c.output), c.answer);
  }
}

class VyrmigrateJavaProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // A "java" on the search path that records its arguments and writes
  // `err` to standard error, then `out` to standard output.
  void FakeJava(const std::string& out, const std::string& err) {
    WriteBytes(dir_ / "out.txt", out);
    WriteBytes(dir_ / "err.txt", err);
    WriteScript(dir_ / "java",
                "#!/bin/sh\n"
                "d=$(dirname \"$0\")\n"
                "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                "cat \"$d/err.txt\" >&2\n"
                "cat \"$d/out.txt\"\n");
  }

  TempDir dir_;
  std::string old_path_;
};

TEST_F(VyrmigrateJavaProgram, RunsJavaFromThePath) {
  struct Case {
    const char* name;
    std::string out, err;
    int answer;
  };
  const Case cases[] = {
      {"new enough", "openjdk 17.0.9 2023-10-17\nOpenJDK Runtime Environment\n", "", 0},
      {"too old", "openjdk 11.0.16 2022-07-19\n", "", 1},
      // A note on standard error cannot displace the version, whichever
      // stream the runtime writes first.
      {"note on standard error", "openjdk 11.0.21 2023-10-17\n",
       "Picked up JAVA_TOOL_OPTIONS: -Xmx512m\n", 0},
      {"version only on standard error", "", "openjdk 17.0.9 2023-10-17\n", 0},
      {"nothing written", "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJava(c.out, c.err);
    EXPECT_EQ(GetJavaVersion(), c.answer);
    EXPECT_EQ(Slurp(dir_ / "args"), "--version\n");
  }
}

TEST_F(VyrmigrateJavaProgram, ProgramAnswersWithItsStatus) {
  const std::string program = std::string(VYR_BINARY_DIR) + "/tools/vyrmigrate/vyrmigrate";
  struct Case {
    std::string version;
    int status;
  };
  for (const Case& c : {Case{"openjdk 17.0.9 2023-10-17\n", 0}, Case{"openjdk 11.0.16\n", 1}}) {
    SCOPED_TRACE(c.version);
    FakeJava(c.version, "");
    const base::CommandResult r = base::SpawnCommandRunner().Run(
        {program, "--javaversion", "-x"}, std::chrono::milliseconds(60000));
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "");
    EXPECT_EQ(Slurp(dir_ / "args"), "--version\n");
  }
}

TEST_F(VyrmigrateJavaProgram, MissingJavaIsTooOld) {
  JavaSetup setup;
  setup.program = dir_ / "no-java-here";
  EXPECT_EQ(GetJavaVersion(setup), 1);
  ::setenv("PATH", dir_.path().c_str(), 1);  // no java on the search path
  EXPECT_EQ(GetJavaVersion(), 1);
}

TEST_F(VyrmigrateJavaProgram, AJavaThatHangsIsStopped) {
  WriteScript(dir_ / "java", "#!/bin/sh\necho 'openjdk 17.0.9'\nexec sleep 600\n");
  JavaSetup setup;
  setup.deadline = std::chrono::milliseconds(200);
  // What it wrote before it was stopped still counts.
  EXPECT_EQ(GetJavaVersion(setup), 0);
}

// --- Generate ------------------------------------------------------------------

TEST(VyrmigrateGenerate, MakesAPairOnlyWhenThePrivateKeyIsMissing) {
  LogCapture::Get().Mark();  // the key package's log lines go to a file
  TempDir dir;
  fs::create_directories(dir / "certs");
  KeyPaths paths;
  paths.cert_dir = dir / "certs/";
  paths.lock_file = dir / "keys.lock";

  // Missing: a new pair.
  CaptureStdout();
  EXPECT_EQ(generateRsaKey(paths), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "");
  const std::string priv = Slurp(paths.PrivateKeyFile());
  EXPECT_THAT(priv, StartsWith("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_THAT(Slurp(paths.PublicKeyFile()), StartsWith("-----BEGIN RSA PUBLIC KEY-----"));
  EXPECT_TRUE(crypt::ReadPrivateFromKeyFiles(dir / "certs").ok());

  // Present: left as it is, even a file that holds no key, and even when
  // the public key file is missing.
  fs::remove(paths.PublicKeyFile());
  WriteBytes(paths.PrivateKeyFile(), "not a key");
  CaptureStdout();
  EXPECT_EQ(generateRsaKey(paths), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(Slurp(paths.PrivateKeyFile()), "not a key");
  EXPECT_FALSE(fs::exists(paths.PublicKeyFile()));

  // A directory that cannot take the files.
  paths.cert_dir = dir / "absent/";
  CaptureStdout();
  EXPECT_NE(generateRsaKey(paths), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "Failed to generate RSA Public/Private keys.\n");
}

// Two runs never make two pairs: the second waits for the first's lock and
// then keeps the pair the first made.
TEST(VyrmigrateGenerate, WaitsForTheKeyLock) {
  LogCapture::Get().Mark();
  TempDir dir;
  fs::create_directories(dir / "certs");
  KeyPaths paths;
  paths.cert_dir = dir / "certs/";
  paths.lock_file = dir / "keys.lock";
  Result<base::FileLock> first = base::FileLock::Take(paths.lock_file, "vyrmigrate");
  ASSERT_EQ(first.err, nullptr);

  // Held past the wait: nothing is made.
  {
    base::ScopedFakeSleeper sleeper;
    CaptureStdout();
    const error err = generateRsaKey(paths);
    EXPECT_EQ(GetCapturedStdout(), "Failed to generate RSA Public/Private keys.\n");
    EXPECT_EQ(ErrorText(err), "another vyrmigrate run holds the lock " + paths.lock_file +
                                  "; gave up after 60 s");
    EXPECT_EQ(sleeper.Total(), std::chrono::seconds(60));
    EXPECT_TRUE(fs::is_empty(dir / "certs"));
  }

  // The first run writes its pair and ends while this one waits.
  int polls = 0;
  base::Sleeper previous = base::SetSleeperForTesting([&](std::chrono::nanoseconds) {
    if (++polls != 3) return;
    WriteBytes(paths.PublicKeyFile(), "first run's public key");
    WriteBytes(paths.PrivateKeyFile(), "first run's private key");
    first.value = base::FileLock();
  });
  CaptureStdout();
  const error err = generateRsaKey(paths);
  base::SetSleeperForTesting(previous);
  EXPECT_EQ(err, nullptr) << ErrorText(err);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(Slurp(paths.PrivateKeyFile()), "first run's private key");
  EXPECT_EQ(Slurp(paths.PublicKeyFile()), "first run's public key");

  // With the private key file present nothing is changed, so no lock is
  // waited for.
  first = base::FileLock::Take(paths.lock_file, "vyrmigrate");
  ASSERT_EQ(first.err, nullptr);
  base::ScopedFakeSleeper sleeper;
  EXPECT_EQ(generateRsaKey(paths), nullptr);
  EXPECT_TRUE(sleeper.Sleeps().empty());
}

// --- With the store: standalone and verify ----------------------------------------

class VyrmigrateKeysTest : public crypt::CryptZkTest {
 protected:
  void SetUp() override {
    crypt::CryptZkTest::SetUp();
    if (IsSkipped()) return;
    paths_.cert_dir = (dir_ / "certs").string() + "/";
    paths_.backup_cert_dir = (dir_ / "backup").string() + "/";
    paths_.key_dir = (dir_ / "etc").string() + "/";
    paths_.lock_file = (dir_ / "keys.lock").string();
    fs::create_directories(dir_ / "certs");
    fs::create_directories(dir_ / "backup");
    fs::create_directories(dir_ / "etc");
    auto r = RunCommand({crypt::kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                         "-keyout", paths_.BackupKeyFile(), "-out", paths_.BackupCertFile(),
                         "-subj", "/CN=backup.vyr.test", "-days", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    product_key_ = crypt::RandomBytes(32);
    backup_wrapped_ = OpensslOaep(paths_.BackupKeyFile(), product_key_, true);
    ASSERT_EQ(vzk::SetConfigParam("vyrkey", backup_wrapped_), nullptr);
  }

  // A fresh process's key state.
  void FreshKeys() {
    crypt::internal::ResetForTesting();
    crypt::internal::SetDefaultKeyDirsForTesting((dir_ / "no-product-dir").string(),
                                                 (dir_ / "no-fallback-dir").string());
  }

  bool RsaNode() {
    return session_->Exists(std::string(vzk::kConfigNode) + "/rsa").value.first;
  }

  KeyPaths paths_;
  std::string product_key_;
  std::string backup_wrapped_;
};

TEST_F(VyrmigrateKeysTest, StandaloneMakesANewPairAndRewrapsTheProductKey) {
  ::setenv("ZK_URI", "127.0.0.1:1", 1);  // the action sets it from its option
  CaptureStdout();
  const Result<bool> r = migrateCoreServices(env_.TlsAddress(), "/unused", paths_);
  EXPECT_EQ(GetCapturedStdout(), "Generating RSA Public/Private keys.\n");
  ASSERT_EQ(r.err, nullptr) << ErrorText(r.err);
  EXPECT_FALSE(r.value);
  EXPECT_STREQ(std::getenv("ZK_URI"), env_.TlsAddress().c_str());

  const std::string stored = Node("vyrkey");
  EXPECT_NE(stored, backup_wrapped_);
  EXPECT_EQ(OpensslOaep(paths_.PrivateKeyFile(), stored, false), product_key_);
  EXPECT_TRUE(RsaNode());
  // The key file: the directory, "/" and ".encVYRKey".
  EXPECT_EQ(crypt::VYRKeyFile(), paths_.key_dir + "/.encVYRKey");
  EXPECT_EQ(Slurp(paths_.key_dir + "/.encVYRKey"), stored);
}

TEST_F(VyrmigrateKeysTest, StandaloneKeepsAnExistingPair) {
  OpensslKeyFiles(dir_ / "certs");
  const std::string priv = Slurp(paths_.PrivateKeyFile());
  CaptureStdout();
  const Result<bool> r = migrateCoreServices(env_.TlsAddress(), "/p", paths_);
  EXPECT_EQ(GetCapturedStdout(), "");
  ASSERT_EQ(r.err, nullptr) << ErrorText(r.err);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(Slurp(paths_.PrivateKeyFile()), priv);
  EXPECT_EQ(OpensslOaep(paths_.PrivateKeyFile(), Node("vyrkey"), false), product_key_);
  EXPECT_TRUE(RsaNode());
}

TEST_F(VyrmigrateKeysTest, StandaloneWithRsaSetAndNoPrivateKeyChangesNothing) {
  ASSERT_EQ(vzk::SetConfigParam("rsa", ""), nullptr);
  CaptureStdout();
  const Result<bool> r = migrateCoreServices(env_.TlsAddress(), "/p", paths_);
  EXPECT_EQ(GetCapturedStdout(), "RSA Public/Private keys are already generated.\n");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_TRUE(r.value);
  EXPECT_TRUE(fs::is_empty(dir_ / "certs"));
  EXPECT_TRUE(fs::is_empty(dir_ / "etc"));
  EXPECT_EQ(Node("vyrkey"), backup_wrapped_);
}

TEST_F(VyrmigrateKeysTest, StandaloneFailures) {
  // The backup certificate cannot be read.
  KeyPaths no_backup = paths_;
  no_backup.backup_cert_dir = (dir_ / "absent").string() + "/";
  CaptureStdout();
  Result<bool> r = migrateCoreServices(env_.TlsAddress(), "/p", no_backup);
  EXPECT_EQ(GetCapturedStdout(),
            "Failed to read certificates for initializing VYR encryption keys.\n");
  EXPECT_NE(r.err, nullptr);

  // The product key is not wrapped for the backup certificate.
  FreshKeys();
  OpensslKeyFiles(dir_ / "other");
  ASSERT_EQ(vzk::SetConfigParam(
                "vyrkey", OpensslOaep(dir_ / "other" / crypt::kPrivateKeyFileName, product_key_, true)),
            nullptr);
  CaptureStdout();
  r = migrateCoreServices(env_.TlsAddress(), "/p", paths_);
  EXPECT_EQ(GetCapturedStdout(), "Failed to initialize VYR encryption keys.\n");
  EXPECT_NE(r.err, nullptr);
  EXPECT_TRUE(fs::is_empty(dir_ / "certs"));
  EXPECT_FALSE(RsaNode());

  // The new pair cannot be written.
  FreshKeys();
  ASSERT_EQ(vzk::SetConfigParam("vyrkey", backup_wrapped_), nullptr);
  KeyPaths no_certs = paths_;
  no_certs.cert_dir = (dir_ / "absent").string() + "/";
  CaptureStdout();
  r = migrateCoreServices(env_.TlsAddress(), "/p", no_certs);
  EXPECT_EQ(GetCapturedStdout(),
            "Generating RSA Public/Private keys.\nFailed to generate RSA Public/Private keys.\n");
  EXPECT_NE(r.err, nullptr);
  EXPECT_EQ(Node("vyrkey"), backup_wrapped_);
}

// A second run waits while the first holds the key lock and then works on
// what the first left: a migrated server, whose product key the backup
// certificate no longer opens. It fails and changes nothing, and the first
// run's pair opens the product key.
TEST_F(VyrmigrateKeysTest, StandaloneWaitsForTheRunHoldingTheKeyLock) {
  Result<base::FileLock> first = base::FileLock::Take(paths_.lock_file, "vyrmigrate");
  ASSERT_EQ(first.err, nullptr);
  int polls = 0;
  std::string first_wrapped;
  base::Sleeper previous = base::SetSleeperForTesting([&](std::chrono::nanoseconds) {
    if (++polls != 3) return;
    OpensslKeyFiles(dir_ / "certs");
    first_wrapped = OpensslOaep(paths_.PrivateKeyFile(), product_key_, true);
    EXPECT_EQ(vzk::SetConfigParam("vyrkey", first_wrapped), nullptr);
    EXPECT_EQ(vzk::SetConfigParam("rsa", ""), nullptr);
    first.value = base::FileLock();
  });
  CaptureStdout();
  const Result<bool> r = migrateCoreServices(env_.TlsAddress(), "/p", paths_);
  base::SetSleeperForTesting(previous);
  EXPECT_EQ(GetCapturedStdout(), "Failed to initialize VYR encryption keys.\n");
  EXPECT_NE(r.err, nullptr);
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(Node("vyrkey"), first_wrapped);
  EXPECT_EQ(OpensslOaep(paths_.PrivateKeyFile(), Node("vyrkey"), false), product_key_);
  EXPECT_TRUE(fs::is_empty(dir_ / "etc"));
}

TEST_F(VyrmigrateKeysTest, StandaloneGivesUpOnAKeyLockHeldPastTheWait) {
  Result<base::FileLock> other = base::FileLock::Take(paths_.lock_file, "vyrmigrate");
  ASSERT_EQ(other.err, nullptr);
  base::ScopedFakeSleeper sleeper;
  CaptureStdout();
  const Result<bool> r = migrateCoreServices(env_.TlsAddress(), "/p", paths_);
  EXPECT_EQ(GetCapturedStdout(), "Failed to update VYR encryption keys.\n");
  EXPECT_EQ(ErrorText(r.err), "another vyrmigrate run holds the lock " + paths_.lock_file +
                                  "; gave up after 60 s");
  EXPECT_FALSE(r.value);
  EXPECT_EQ(sleeper.Total(), std::chrono::seconds(60));
  EXPECT_TRUE(fs::is_empty(dir_ / "certs"));
  EXPECT_TRUE(fs::is_empty(dir_ / "etc"));
  EXPECT_EQ(Node("vyrkey"), backup_wrapped_);
  EXPECT_FALSE(RsaNode());
}

TEST_F(VyrmigrateKeysTest, VerifyTable) {
  OpensslKeyFiles(dir_ / "pair");
  const std::string pair_wrapped =
      OpensslOaep(dir_ / "pair" / crypt::kPrivateKeyFileName, product_key_, true);
  KeyPaths with_pair = paths_;
  with_pair.cert_dir = (dir_ / "pair").string() + "/";
  KeyPaths no_backup = with_pair;
  no_backup.backup_cert_dir = (dir_ / "absent").string() + "/";

  struct Case {
    const char* key_pair;
    const KeyPaths* paths;
    const std::string* wrapped;
    std::string out;  // empty: success
  };
  const Case cases[] = {
      {"cert", &paths_, &backup_wrapped_, ""},
      {"CERT", &paths_, &backup_wrapped_, ""},
      {"RSA", &paths_, &backup_wrapped_, ""},
      {"anything", &paths_, &backup_wrapped_, ""},
      {"", &paths_, &backup_wrapped_, ""},
      {" rsa\t", &paths_, &backup_wrapped_, "Verify: Failed to read RSA key pairs\n"},
      {"rsa", &with_pair, &backup_wrapped_,
       "Verify: Failed to initialize the VYR key using RSA key pair.\n"},
      {"rsa", &with_pair, &pair_wrapped, ""},
      {"cert", &no_backup, &backup_wrapped_,
       "Verify: Failed to read certificates for initializing VYR encryption keys.\n"},
      {"cert", &with_pair, &pair_wrapped,
       "Verify: Failed to initialize VYR encryption keys using certificates.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("key pair \"") + c.key_pair + "\" expecting " + c.out);
    FreshKeys();
    ASSERT_EQ(vzk::SetConfigParam("vyrkey", *c.wrapped), nullptr);
    CaptureStdout();
    const error err = verifyCoreServices(env_.TlsAddress(), c.key_pair, *c.paths);
    EXPECT_EQ(GetCapturedStdout(), c.out);
    EXPECT_EQ(err == nullptr, c.out.empty()) << ErrorText(err);
  }
  EXPECT_FALSE(RsaNode());  // verifying changes nothing
  EXPECT_EQ(Node("vyrkey"), pair_wrapped);
}

// --- Scale-out registration ---------------------------------------------------

// The main server's registration service: HTTPS without client
// certificates, answering every POST as told and remembering it.
class RegistrationServer {
 public:
  struct Seen {
    std::string path, body, content_type;
  };
  RegistrationServer(const std::string& cert, const std::string& key)
      : server_(cert.c_str(), key.c_str()) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.path, req.body, req.get_header_value("Content-Type")});
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    serving_.Start(server_);
  }
  void Reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<Seen> Taken() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }
  std::string Port() const { return std::to_string(serving_.port()); }

 private:
  httplib::SSLServer server_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<Seen> seen_;
  testnet::ServerThread serving_;
};

class VyrmigrateScaleTest : public testcerts::TestCertsSuite {
 protected:
  void SetUp() override {
    LogCapture::Get().Mark();  // the key package's log lines go to a file
    fs::create_directories(dir_ / "certs");
    setup_.paths.cert_dir = dir_ / "certs/";
    setup_.paths.lock_file = dir_ / "keys.lock";
    setup_.script = dir_ / "scale_config.sh";
    setup_.http.trust = base::HttpTrust::kProductRoots;
    setup_.http.ca_file = Path("ca.pem");
    Script(0);
  }

  // The configuration script: records each argument on a line of its own
  // and exits with `status`.
  void Script(int status) {
    WriteScript(setup_.script, "#!/bin/sh\n"
                               "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"" +
                                   (dir_ / "args") + "\"\nexit " + std::to_string(status) +
                                   "\n");
  }
  std::string Args() { return Slurp(dir_ / "args"); }

  struct Outcome {
    error err;
    std::string out;
  };
  Outcome Scale(const std::string& server, RegistrationServer& main) {
    setup_.port = main.Port();
    fs::remove(dir_ / "args");
    CaptureStdout();
    error err = migrateScaleServices("zk1:2282,zk2:2282", server, setup_);
    return {err, GetCapturedStdout()};
  }

  TempDir dir_;
  ScaleSetup setup_;
};

TEST_F(VyrmigrateScaleTest, RegistersAndRunsTheScript) {
  RegistrationServer main(Path("server.pem"), Path("server.key"));
  main.Reply(200, R"({"uuid":"5f0c-11ee","name":"ignored"})");
  const Outcome o = Scale("127.0.0.1", main);
  EXPECT_EQ(o.err, nullptr) << ErrorText(o.err);
  EXPECT_EQ(o.out, "");

  // The key pair was missing: made now.
  const std::string pub = Slurp(setup_.paths.PublicKeyFile());
  ASSERT_THAT(pub, StartsWith("-----BEGIN RSA PUBLIC KEY-----"));
  EXPECT_TRUE(fs::exists(setup_.paths.PrivateKeyFile()));

  const auto seen = main.Taken();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/config/registerscalewithvyr");
  EXPECT_EQ(seen[0].content_type, "application/json; charset=UTF-8");
  EXPECT_EQ(seen[0].body,
            R"({"zk_uri":"zk1:2282,zk2:2282","key":")" + PemBase64(pub) + R"(","configured":false})");
  EXPECT_EQ(Args(), "[-type]\n[config]\n[-uuid]\n[5f0c-11ee]\n");

  // An existing pair is sent as it is, under the host name too; the
  // identity is one argument whatever it holds.
  const std::string priv = Slurp(setup_.paths.PrivateKeyFile());
  main.Reply(201, R"j({"uuid":"a b;$(touch x)"} trailing)j");
  const Outcome again = Scale("localhost", main);
  EXPECT_EQ(again.err, nullptr) << ErrorText(again.err);
  EXPECT_EQ(Slurp(setup_.paths.PrivateKeyFile()), priv);
  EXPECT_EQ(main.Taken().at(0).body,
            R"({"zk_uri":"zk1:2282,zk2:2282","key":")" + PemBase64(pub) + R"(","configured":false})");
  EXPECT_EQ(Args(), "[-type]\n[config]\n[-uuid]\n[a b;$(touch x)]\n");
}

TEST_F(VyrmigrateScaleTest, RefusedOrEmptyRegistrationsRunNoScript) {
  RegistrationServer main(Path("server.pem"), Path("server.key"));
  const std::string contact = "Failed to contact VYR server 127.0.0.1 at " + main.Port() + ".\n";
  const std::string decode = "Failed to decode the response from VYR server : 127.0.0.1\n";
  struct Case {
    int status;
    std::string body;
    std::string out;
  };
  const Case cases[] = {
      {500, R"({"uuid":"5f0c"})", contact},
      {404, "", contact},
      {302, R"({"uuid":"5f0c"})", contact},
      {200, "{}", decode},
      {200, R"({"uuid":""})", decode},
      {200, "null", decode},
      {200, R"({"uuid":7})", decode},
      {200, "[]", decode},
      {200, "not json", decode},
      {200, "", decode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    main.Reply(c.status, c.body);
    const Outcome o = Scale("127.0.0.1", main);
    EXPECT_NE(o.err, nullptr);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(main.Taken().size(), 1u);
    EXPECT_FALSE(fs::exists(dir_ / "args"));
  }
}

// The registration goes out on the platform's default transport: through
// the proxy the environment names (a tunnel for HTTPS).
TEST_F(VyrmigrateScaleTest, FollowsTheEnvironmentsProxy) {
  testnet::CutReplyServer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  error err;
  {
    testnet::ProxyEnvironment env({{"https_proxy", "http://" + proxy.HostPort()}});
    CaptureStdout();
    err = migrateScaleServices("zk:2282", "vyr-main.example.test", setup_);
    GetCapturedStdout();
  }
  EXPECT_EQ(ErrorText(err), "unable to fetch values from service");
  EXPECT_THAT(proxy.Received(), StartsWith("CONNECT vyr-main.example.test:8105 HTTP/1.1\r\n"));
}

TEST_F(VyrmigrateScaleTest, RequestsThatCannotBeBuiltOrSent) {
  RegistrationServer main(Path("server.pem"), Path("server.key"));
  main.Reply(200, R"({"uuid":"u"})");
  // Hosts that would change where the request goes.
  for (const char* host : {"127.0.0.1/x?", "127.0.0.1:1", "evil.test#", "a b", "", "[::1"}) {
    SCOPED_TRACE(host);
    const Outcome o = Scale(host, main);
    EXPECT_EQ(ErrorText(o.err), "unable to create client request");
    EXPECT_EQ(o.out, std::string("Failed to contact VYR server ") + host + " at " + main.Port() +
                         ".\n");
  }
  EXPECT_TRUE(main.Taken().empty());

  // A certificate the trust store does not know.
  RegistrationServer rogue(Path("rogue.pem"), Path("rogue.key"));
  rogue.Reply(200, R"({"uuid":"u"})");
  Outcome o = Scale("127.0.0.1", rogue);
  EXPECT_EQ(ErrorText(o.err), "unable to fetch values from service");
  EXPECT_EQ(o.out, "Failed to contact VYR server 127.0.0.1 at " + rogue.Port() + ".\n");
  EXPECT_TRUE(rogue.Taken().empty());

  // Nothing listening.
  setup_.port = std::to_string(testnet::ClosedPort());
  CaptureStdout();
  error err = migrateScaleServices("zk:2282", "127.0.0.1", setup_);
  EXPECT_EQ(GetCapturedStdout(), "Failed to contact VYR server 127.0.0.1 at " + setup_.port + ".\n");
  EXPECT_EQ(ErrorText(err), "unable to fetch values from service");
  EXPECT_FALSE(fs::exists(dir_ / "args"));
}

TEST_F(VyrmigrateScaleTest, ScriptAndKeyFailures) {
  RegistrationServer main(Path("server.pem"), Path("server.key"));
  main.Reply(200, R"({"uuid":"u-1"})");

  Script(3);
  Outcome o = Scale("127.0.0.1", main);
  EXPECT_EQ(ErrorText(o.err), "exit status 3");
  EXPECT_EQ(o.out, "Failed to execute  " + setup_.script + "\n");
  EXPECT_EQ(Args(), "[-type]\n[config]\n[-uuid]\n[u-1]\n");

  // A script that does not end is stopped.
  WriteScript(setup_.script, "#!/bin/sh\nexec sleep 600\n");
  setup_.script_deadline = std::chrono::milliseconds(200);
  o = Scale("127.0.0.1", main);
  EXPECT_EQ(ErrorText(o.err), "signal: killed");
  EXPECT_EQ(o.out, "Failed to execute  " + setup_.script + "\n");

  fs::remove(setup_.script);
  o = Scale("127.0.0.1", main);
  EXPECT_THAT(ErrorText(o.err), HasSubstr("no such file or directory"));
  EXPECT_EQ(o.out, "File not found. " + setup_.script + "\n");

  // A script that cannot be started.
  WriteBytes(setup_.script, "not executable");
  fs::permissions(setup_.script, fs::perms::owner_read);
  o = Scale("127.0.0.1", main);
  EXPECT_NE(o.err, nullptr);
  EXPECT_EQ(o.out, "Failed to execute  " + setup_.script + "\n");
  EXPECT_EQ(main.Taken().size(), 4u);

  // A public key file without a PEM block, and one that cannot be read.
  WriteBytes(setup_.paths.PublicKeyFile(), "no block here");
  o = Scale("127.0.0.1", main);
  EXPECT_EQ(ErrorText(o.err), "failed to decode the PEM");
  EXPECT_EQ(o.out, "Failed to decode RSA Public/Private keys.\n");
  fs::remove(setup_.paths.PublicKeyFile());
  o = Scale("127.0.0.1", main);
  EXPECT_NE(o.err, nullptr);
  EXPECT_EQ(o.out, "Failed to load RSA Public/Private keys.\n");
  EXPECT_TRUE(main.Taken().empty());

  // No key pair and a directory that cannot take one.
  setup_.paths.cert_dir = dir_ / "absent/";
  o = Scale("127.0.0.1", main);
  EXPECT_NE(o.err, nullptr);
  EXPECT_EQ(o.out, "Failed to generate RSA Public/Private keys.\n");

  // No key pair while another run holds the key lock past the wait.
  setup_.paths.cert_dir = dir_ / "certs/";
  fs::remove(setup_.paths.PrivateKeyFile());
  fs::remove(setup_.paths.PublicKeyFile());
  Result<base::FileLock> other = base::FileLock::Take(setup_.paths.lock_file, "vyrmigrate");
  ASSERT_EQ(other.err, nullptr);
  base::ScopedFakeSleeper sleeper;
  o = Scale("127.0.0.1", main);
  EXPECT_THAT(ErrorText(o.err), HasSubstr("another vyrmigrate run holds the lock"));
  EXPECT_EQ(o.out, "Failed to generate RSA Public/Private keys.\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "certs"));
  EXPECT_TRUE(main.Taken().empty());
}

// --- Document count -------------------------------------------------------------

class VyrmigrateCountTest : public testcerts::TestCertsSuite {
 protected:
  void SetUp() override {
    ::umask(022);
    LogCapture::Get().Mark();
    // The product's TLS files: the test root, the client pair.
    fs::create_directories(dir_.path() / "product/certs/rootCAs");
    fs::copy_file(Path("ca.pem"), dir_ / "product/certs/rootCAs/SSCert.pem");
    fs::copy_file(Path("client.pem"), dir_ / "product/certs/servercert.pem");
    fs::copy_file(Path("client.key"), dir_ / "product/certs/serverkey.pem");
    setup_.product_dir = dir_ / "product/";
    setup_.count_file = dir_ / "vyrelasticcount";
  }

  struct Outcome {
    error err;
    std::string out;
  };
  Outcome Count(const std::string& host, const std::string& secure) {
    CaptureStdout();
    error err = GetDocumentCount(host, secure, setup_);
    return {err, GetCapturedStdout()};
  }
  std::string CountFile() { return Slurp(setup_.count_file); }

  TempDir dir_;
  CountSetup setup_;
};

TEST_F(VyrmigrateCountTest, WritesTheCount) {
  testnet::LocalServer es;
  es.Reply(200, R"({"count":1234567890123,"_shards":{"total":5,"successful":5,"skipped":0,"failed":0}})");
  setup_.port = std::to_string(std::stoi(es.HostPort().substr(10)));
  WriteBytes(setup_.count_file, "old content that is longer");
  const Outcome o = Count("127.0.0.1", "no");
  EXPECT_EQ(o.err, nullptr) << ErrorText(o.err);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(CountFile(), "1234567890123");
  const auto seen = es.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/_all/_count");
  EXPECT_EQ(seen[0].body, "");

  // A new count file: mode 0644 less the umask.
  fs::remove(setup_.count_file);
  es.Reply(200, R"({"Count":0})");
  ::umask(027);
  EXPECT_EQ(Count("localhost", "no").err, nullptr);
  ::umask(022);
  EXPECT_EQ(CountFile(), "0");
  EXPECT_EQ(ModeOf(setup_.count_file), 0640u);
  EXPECT_EQ(LogCapture::Get().Since(), "");
}

TEST_F(VyrmigrateCountTest, SchemeFollowsTheSecureText) {
  testnet::LocalServer plain;
  testnet::LocalServer tls(Path("server.pem"), Path("server.key"), Path("ca.pem"));
  plain.Reply(200, R"({"count":1})");
  tls.Reply(200, R"({"count":2})");
  struct Case {
    const char* secure;
    bool https;
  };
  const Case cases[] = {{"no", false}, {"yes", true},   {"notyes!", true}, {"YES", false},
                        {"Yes", false}, {"", false},    {"y e s", false},  {"yesno", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secure);
    for (testnet::LocalServer* server : {&plain, &tls}) {
      const bool matches = (server == &tls) == c.https;
      setup_.port = server->HostPort().substr(10);
      const Outcome o = Count("127.0.0.1", c.secure);
      EXPECT_EQ(o.err == nullptr, matches) << ErrorText(o.err);
      if (matches) {
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(CountFile(), server == &tls ? "2" : "1");
      } else {
        EXPECT_THAT(o.out, StartsWith("Error Performing ES Query  GET \""));
        EXPECT_EQ(CountFile(), "");
      }
    }
  }
}

TEST_F(VyrmigrateCountTest, RepliesWithoutACountWriteMinusOne) {
  testnet::LocalServer es;
  setup_.port = es.HostPort().substr(10);
  const std::string prefix = "Unmarshalling error while getting item from ES in cache  ";
  struct Case {
    int status;
    std::string body;
    std::string reason;  // what the message says after the prefix
  };
  const Case cases[] = {
      {500, R"({"count":5})", "the search engine answered with status 500 "},
      {404, R"({"error":"no such index"})", "the search engine answered with status 404 "},
      {200, R"({"_shards":{"total":1}})", "the reply holds no \"count\" "},
      {200, R"({"count":null})", "the reply holds no \"count\" "},
      {200, "null", "the reply holds no \"count\" "},
      {200, R"({"count":"12"})", ""},
      {200, R"({"count":1.5})", ""},
      {200, "[1]", ""},
      {200, "<html>busy</html>", ""},
      {200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    es.Reply(c.status, c.body);
    const Outcome o = Count("127.0.0.1", "no");
    EXPECT_NE(o.err, nullptr);
    EXPECT_THAT(o.out, StartsWith(prefix));
    if (!c.reason.empty()) {
      EXPECT_EQ(o.out, prefix + c.reason);
    }
    EXPECT_THAT(o.out, Not(HasSubstr("\n")));
    EXPECT_EQ(CountFile(), "-1");
  }
}

TEST_F(VyrmigrateCountTest, FailedRequestsLeaveTheFileEmpty) {
  WriteBytes(setup_.count_file, "77");
  setup_.port = std::to_string(testnet::ClosedPort());
  Outcome o = Count("127.0.0.1", "no");
  EXPECT_NE(o.err, nullptr);
  EXPECT_EQ(o.out, "Error Performing ES Query  " + ErrorText(o.err) + "\n");
  EXPECT_THAT(o.out, HasSubstr("http://127.0.0.1:" + setup_.port + "/_all/_count"));
  EXPECT_EQ(CountFile(), "");

  // Hosts that would change where the query goes: not sent.
  testnet::LocalServer es;
  es.Reply(200, R"({"count":3})");
  setup_.port = es.HostPort().substr(10);
  for (const char* host : {"127.0.0.1/x?", "127.0.0.1:1", "a b", "", "user@127.0.0.1"}) {
    SCOPED_TRACE(host);
    WriteBytes(setup_.count_file, "77");
    o = Count(host, "no");
    EXPECT_NE(o.err, nullptr);
    EXPECT_EQ(o.out, "Error Performing ES Query  " + ErrorText(o.err) + "\n");
    EXPECT_EQ(CountFile(), "");
  }
  EXPECT_TRUE(es.Seen().empty());
}

// The fallback client is on the platform's default transport and follows
// the environment's proxy; the product's TLS client has a transport of its
// own and goes direct.
TEST_F(VyrmigrateCountTest, OnlyTheFallbackClientFollowsTheEnvironmentsProxy) {
  testnet::LocalServer es;
  es.Reply(200, R"({"count":1})");
  setup_.port = es.HostPort().substr(10);
  struct Case {
    bool product_tls;
    bool via_proxy;
  };
  for (const Case& c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.product_tls);
    if (!c.product_tls) fs::remove(dir_ / "product/certs/rootCAs/SSCert.pem");
    if (c.product_tls) fs::copy_file(Path("ca.pem"), dir_ / "product/certs/rootCAs/SSCert.pem");
    testnet::CutReplyServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"count\":7}");
    Outcome o;
    {
      testnet::ProxyEnvironment env({{"http_proxy", "http://" + proxy.HostPort()}});
      o = Count("127.0.0.1", "no");
    }
    EXPECT_EQ(o.err, nullptr) << ErrorText(o.err);
    EXPECT_EQ(CountFile(), c.via_proxy ? "7" : "1");
    if (c.via_proxy) {
      EXPECT_THAT(proxy.Received(),
                  StartsWith("GET http://127.0.0.1:" + setup_.port + "/_all/_count "));
    } else {
      EXPECT_EQ(proxy.Received(), "");
    }
  }
  EXPECT_EQ(es.Seen().size(), 1u);
}

TEST_F(VyrmigrateCountTest, PlantedLinkIsNotFollowed) {
  testnet::LocalServer es;
  es.Reply(200, R"({"count":3})");
  setup_.port = es.HostPort().substr(10);
  const std::string victim = dir_ / "victim";
  WriteBytes(victim, "precious");
  fs::create_symlink(victim, setup_.count_file);
  const Outcome o = Count("127.0.0.1", "no");
  EXPECT_THAT(ErrorText(o.err), HasSubstr("too many levels of symbolic links"));
  EXPECT_EQ(o.out, "Error initializing client.");
  EXPECT_EQ(Slurp(victim), "precious");
  EXPECT_TRUE(es.Seen().empty());

  // A link that leads nowhere is not followed to create its target either.
  fs::remove(setup_.count_file);
  fs::create_symlink(dir_ / "created-through-link", setup_.count_file);
  EXPECT_NE(Count("127.0.0.1", "no").err, nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "created-through-link"));
}

TEST_F(VyrmigrateCountTest, UnusableTlsFilesAreOnlyLogged) {
  testnet::LocalServer plain;
  plain.Reply(200, R"({"count":9})");
  testnet::LocalServer tls(Path("server.pem"), Path("server.key"), Path("ca.pem"));
  tls.Reply(200, R"({"count":8})");

  // No root file: logged; plain HTTP still counts.
  fs::remove(dir_ / "product/certs/rootCAs/SSCert.pem");
  setup_.port = plain.HostPort().substr(10);
  Outcome o = Count("127.0.0.1", "no");
  EXPECT_EQ(o.err, nullptr) << ErrorText(o.err);
  EXPECT_EQ(CountFile(), "9");
  EXPECT_THAT(LogCapture::Get().Since(),
              HasSubstr("Error while reading CA cert file, open certs/rootCAs/SSCert.pem"));

  // HTTPS then goes out with the fallback trust and no client certificate:
  // refused by a server that wants one.
  setup_.fallback.trust = base::HttpTrust::kProductRoots;
  setup_.fallback.ca_file = Path("ca.pem");
  setup_.port = tls.HostPort().substr(10);
  o = Count("127.0.0.1", "yes");
  EXPECT_NE(o.err, nullptr);
  EXPECT_THAT(o.out, StartsWith("Error Performing ES Query  GET \"https://127.0.0.1:"));
  EXPECT_EQ(CountFile(), "");

  // A key that does not match the certificate.
  fs::copy_file(Path("ca.pem"), dir_ / "product/certs/rootCAs/SSCert.pem");
  fs::copy_file(Path("server.key"), dir_ / "product/certs/serverkey.pem",
                fs::copy_options::overwrite_existing);
  LogCapture::Get().Mark();
  const EsClient client = initESClient(setup_.product_dir);
  EXPECT_EQ(ErrorText(client.err), "tls: private key does not match public key");
  EXPECT_THAT(LogCapture::Get().Since(),
              HasSubstr("Error while loading certificate and key pair, tls: private key does not "
                        "match public key"));
  EXPECT_EQ(client.client.options().trust, base::HttpTrust::kPlatformStore);
  EXPECT_TRUE(client.client.options().client_cert_file.empty());

  // Both load: only the product's roots, with the client pair.
  fs::copy_file(Path("client.key"), dir_ / "product/certs/serverkey.pem",
                fs::copy_options::overwrite_existing);
  const EsClient good = initESClient(setup_.product_dir);
  EXPECT_EQ(good.err, nullptr);
  EXPECT_EQ(good.client.options().trust, base::HttpTrust::kProductRoots);
  EXPECT_EQ(good.client.options().client_cert_file, dir_ / "product/certs/servercert.pem");
}

}  // namespace
}  // namespace vyr::vyrmigrate
