// The FreeTDS trust: an in-memory configuration, and the platform's store
// as a real trust.
#include "microservices/common/db/freetds.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "microservices/common/db/ping.h"
#include "test/certs/test_certs.h"
#include "test/mssql/fake_tds.h"

namespace vyr::db {
namespace {

using ::testing::HasSubstr;

testcerts::TestCerts* g_certs = nullptr;

std::string Cert(const std::string& name) { return g_certs->Path(name); }

// Everything process-wide happens here, on the main thread before any test
// starts a thread: the certificates, the FreeTDS trust (the test root) and
// a platform trust store that holds only the ROGUE root.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_certs = new testcerts::TestCerts(testcerts::TestCerts::Make());
    ::setenv("SSL_CERT_FILE", Cert("rogue-ca.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", g_certs->Dir().c_str(), 1);
    ASSERT_EQ(SetUpFreeTdsTrust(Cert("ca.pem")), nullptr);
  }
  void TearDown() override {
    delete g_certs;
    g_certs = nullptr;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// The private FreeTDS configuration lives in memory only: nothing on a
// disk to leave behind. The platform's store ("system") is a real trust:
// the test root is not in it.
TEST(SqlServerTest, TrustSetUpIsAnInMemoryFile) {
  const char* conf = std::getenv("FREETDSCONF");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(std::string(conf).rfind("/proc/self/fd/", 0), 0u) << conf;
  char target[256] = {0};
  ASSERT_GT(::readlink(conf, target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target).rfind("/memfd:", 0), 0u) << target;

  Result<std::string> section = internal::FreeTdsSection("db.example", "1444");
  ASSERT_TRUE(section.ok()) << ErrorText(section.err);
  std::ifstream in(conf);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("[" + section.value + "]\n\thost = db.example\n\tport = 1444\n"));
  EXPECT_THAT(text.str(), HasSubstr("\tca file = " + Cert("ca.pem") + "\n"));

  ASSERT_EQ(SetUpFreeTdsTrust("system"), nullptr);
  EXPECT_STREQ(std::getenv("FREETDSCONF"), conf);  // the same descriptor, new content
  {
    testmssql::FakeTds::Options o;
    o.cert_file = Cert("server.pem");
    o.key_file = Cert("server.key");
    testmssql::FakeTds fake(o);
    bool opened = false;
    // The database check's bound.
    EXPECT_NE(PingSqlServer(fake.Address(), "vyr", "pw", true, &opened, std::chrono::seconds(300)),
              nullptr);
    EXPECT_TRUE(fake.Logins().empty());
  }
  ASSERT_EQ(SetUpFreeTdsTrust(Cert("ca.pem")), nullptr);
  {  // The same server under the test root's trust is sent the login.
    testmssql::FakeTds::Options o;
    o.cert_file = Cert("server.pem");
    o.key_file = Cert("server.key");
    testmssql::FakeTds fake(o);
    bool opened = false;
    EXPECT_NE(PingSqlServer(fake.Address(), "vyr", "pw", true, &opened, std::chrono::seconds(300)),
              nullptr);  // the fake answers no login
    ASSERT_EQ(fake.Logins().size(), 1u);
    EXPECT_TRUE(fake.Logins()[0].tls);
  }
}

}  // namespace
}  // namespace vyr::db
