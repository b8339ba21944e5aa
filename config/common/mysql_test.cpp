// The database check against the real MariaDB of the `mariadb` fixture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/common/common.h"
#include "config/common/test_log.h"
#include "microservices/common/db/mysql_tls.h"
#include "shared/vlog/vlog.h"
#include "test/mariadb/mariadb_test_env.h"

namespace vyr::configcommon {
namespace {

using ::testing::HasSubstr;
using testlog::NewLogLines;
using testmariadb::MariaDbTestEnv;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("ZK_URI", "127.0.0.1:notaport", 1);  // nothing here may reach a store
    ASSERT_EQ(testlog::CaptureLog(), nullptr);
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

class MySQLCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = MariaDbTestEnv::Load();
    if (!env_) GTEST_SKIP() << "no test MariaDB (run through ctest: fixture `mariadb`)";
    NewLogLines();
  }

  // The check with the fixture's CA and client pair.
  error Check(const std::string& address, const std::string& user, const std::string& password,
              const std::string& secure, const std::string& ca = "ca.pem") const {
    return ValidateDBCred(address, user, password, secure, env_->Cert(ca),
                          env_->Cert("client.pem"), env_->Cert("client.key"));
  }

  std::optional<MariaDbTestEnv> env_;
};

TEST_F(MySQLCheckTest, PlainLogins) {
  EXPECT_EQ(Check(env_->Address(), env_->kPlainUser, env_->kPlainPassword, "no"), nullptr);
  // Only exactly "yes" means TLS for the database: these log in without it.
  EXPECT_EQ(Check(env_->Address(), env_->kPlainUser, env_->kPlainPassword, "Yes"), nullptr);
  // "localhost" goes over TCP too (the server's socket is elsewhere).
  EXPECT_EQ(Check(env_->LocalhostAddress(), env_->kPlainUser, env_->kPlainPassword, "no"),
            nullptr);

  error err = Check(env_->Address(), env_->kPlainUser, "wrong", "no");
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(ErrorText(err), HasSubstr("Error 1045 (28000): Access denied for user 'vyrplain'"));
  const std::string log = NewLogLines();
  EXPECT_THAT(log, HasSubstr("Unable to ping context - err:Error 1045 (28000)"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("wrong")));
}

TEST_F(MySQLCheckTest, SecureYesUsesVerifiedTlsAndTheClientCertificate) {
  // REQUIRE SSL / REQUIRE X509 users: a login proves TLS with the client pair.
  EXPECT_EQ(Check(env_->Address(), env_->kTlsUser, env_->kTlsPassword, "yes"), nullptr);
  EXPECT_EQ(Check(env_->Address(), env_->kX509User, env_->kX509Password, "yes"), nullptr);
  EXPECT_EQ(Check(env_->Address(), env_->kPlainUser, env_->kPlainPassword, "yes"), nullptr);

  // Anything but exactly "yes" goes without TLS, which these users refuse.
  for (const std::string secure : {"Yes", "YES", "no", ""}) {
    error err = Check(env_->Address(), env_->kTlsUser, env_->kTlsPassword, secure);
    ASSERT_NE(err, nullptr) << secure;
    EXPECT_THAT(ErrorText(err), HasSubstr("Error 1045")) << secure;
  }

  // The profile the check registered: the files given, TLS 1.2 to 1.3.
  std::optional<db::MySQLTLSProfile> profile = db::LookupMySQLTLSProfile("custom");
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->ca_file, env_->Cert("ca.pem"));
  EXPECT_EQ(profile->cert_file, env_->Cert("client.pem"));
  EXPECT_EQ(profile->key_file, env_->Cert("client.key"));
  EXPECT_EQ(profile->tls_versions, "TLSv1.2,TLSv1.3");
}

TEST_F(MySQLCheckTest, SecureRefusesServersItCannotVerify) {
  struct Case {
    const char* name;
    std::string address;
    std::string ca;
  };
  const std::vector<Case> cases = {
      {"a root that did not sign the server", env_->Address(), "rogue-ca.pem"},
      {"a certificate made out for another host name", env_->LocalhostAddress(), "ca.pem"},
  };
  for (const Case& c : cases) {
    error err = Check(c.address, env_->kPlainUser, env_->kPlainPassword, "yes", c.ca);
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_THAT(ErrorText(err), HasSubstr("Error 2026")) << c.name << ": " << ErrorText(err);
    EXPECT_THAT(NewLogLines(), HasSubstr("Unable to ping context - err:Error 2026")) << c.name;
  }
}

TEST_F(MySQLCheckTest, SecureChecksTheFilesFirst) {
  {  // A CA file without any certificate.
    error err = Check(env_->Address(), env_->kTlsUser, env_->kTlsPassword, "yes", "empty.pem");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(ErrorText(err), "Failed to Append certs from pem");
    EXPECT_THAT(NewLogLines(), HasSubstr("Failed to Append certs from pem"));
  }
  {  // A CA file that cannot be read.
    error err = Check(env_->Address(), env_->kTlsUser, env_->kTlsPassword, "yes", "nope.pem");
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(ErrorText(err), HasSubstr("open " + env_->Cert("nope.pem")));
    EXPECT_THAT(NewLogLines(), HasSubstr("Unable to read Database CA cert - err:open "));
  }
  {  // Only the CA path given: the check goes on and fails on the client pair.
    error err = ValidateDBCred(env_->Address(), env_->kTlsUser, env_->kTlsPassword, "yes",
                               env_->Cert("ca.pem"), "", "");
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(NewLogLines(),
                HasSubstr("Unable to Load DB client cert and client key - err:open "));
  }
}

// An address that is not a host and a port fails before any connection,
// also when its host holds driver options aimed at this server.
TEST_F(MySQLCheckTest, MalformedAddressFailsToOpen) {
  const std::string port = std::to_string(env_->port);
  struct Case {
    std::string address;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:notaport", "mysql: invalid port"},
      {"host=127.0.0.1;init-command=DO 1:" + port, "mysql: the host of address"},
      {"host=127.0.0.1;ssl-ca=" + env_->Cert("rogue-ca.pem") + ":" + port,
       "mysql: the host of address"},
      {"127.0.0.1 x:" + port, "mysql: the host of address"},
  };
  for (const Case& c : cases) {
    error err = Check(c.address, env_->kPlainUser, env_->kPlainPassword, "no");
    ASSERT_NE(err, nullptr) << c.address;
    EXPECT_THAT(ErrorText(err), HasSubstr(c.error)) << c.address;
    EXPECT_THAT(NewLogLines(), HasSubstr("Unable to Open connection to DB - err:" + c.error))
        << c.address;
  }
}

}  // namespace
}  // namespace vyr::configcommon
