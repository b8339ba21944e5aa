// The SQL Server back end through FreeTDS: a closed port, and the login a
// fake SQL Server receives (user and password verbatim, the extra
// parameters unable to change the tool's own keys).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "microservices/common/db/freetds.h"
#include "microservices/common/db/sql.h"
#include "microservices/common/db/sql_backends.h"
#include "test/certs/test_certs.h"
#include "test/mssql/fake_tds.h"

namespace vyr::db {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

testcerts::TestCerts* g_certs = nullptr;
std::string Cert(const std::string& name) { return g_certs->Path(name); }

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_certs = new testcerts::TestCerts(testcerts::TestCerts::Make());
    ASSERT_EQ(SetUpFreeTdsTrust(Cert("ca.pem")), nullptr);
  }
  void TearDown() override {
    delete g_certs;
    g_certs = nullptr;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

constexpr const char* kUser = "vyr;us@r}x";
constexpr const char* kPassword = "pw;@/:}x";

ConnConfig Config(int port) {
  ConnConfig c;
  c.dialect = Dialect::SQLServer;
  c.host = "127.0.0.1";
  c.port = std::to_string(port);
  c.user = kUser;
  c.password = kPassword;
  c.database = "VYRCore";
  c.connect_timeout = std::chrono::seconds(30);
  return c;
}

TEST(SqlServerBackEnd, ClosedPortFailsOnFirstUseNotOnOpen) {
  int port = 0;
  {
    testmssql::FakeTds gone({});
    port = gone.port();
  }
  Result<DBPtr> db = Open(Config(port));
  ASSERT_TRUE(db.ok()) << ErrorText(db.err);
  error err = db.value->Ping();
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(ErrorText(err), HasSubstr("mssql: "));
  EXPECT_THAT(ErrorText(err), Not(HasSubstr(kPassword)));
  EXPECT_EQ(db.value->Stats().open, 0);
}

TEST(SqlServerBackEnd, LoginCarriesUserAndPasswordVerbatimWhateverTheExtraKeys) {
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "encrypted" : "plain");
    testmssql::FakeTds::Options o;
    if (secure) {
      o.cert_file = Cert("server.pem");
      o.key_file = Cert("server.key");
    }
    testmssql::FakeTds fake(o);
    ConnConfig c = Config(fake.port());
    c.encrypt = secure;
    c.extra = ";UID=evil;pwd={evil};Server=10.9.9.9;PORT=1;Encryption=off;TDS_Version=7.0;App=vyr;";
    Result<DBPtr> db = Open(c);
    ASSERT_TRUE(db.ok());
    EXPECT_NE(db.value->Ping(), nullptr);  // the fake answers no login
    ASSERT_EQ(fake.Logins().size(), 1u);
    EXPECT_EQ(fake.Logins()[0].user, kUser);
    EXPECT_EQ(fake.Logins()[0].password, kPassword);
    EXPECT_EQ(fake.Logins()[0].tls, secure);
  }
}

TEST(SqlServerBackEnd, ConnectionTextKeepsTheToolsKeys) {
  ConnConfig c = Config(1433);
  c.extra = "uid=evil; Password = x ;App Name={my;app};Driver=x";
  Result<std::string> t = internal::OdbcConnectionText(c, "FreeTDS");
  ASSERT_TRUE(t.ok()) << ErrorText(t.err);
  EXPECT_EQ(t.value,
            "Driver={FreeTDS};App Name={my;app};Server={127.0.0.1};Port={1433};"
            "TDS_Version={7.4};Database={VYRCore};UID={vyr;us@r}x};PWD={pw;@/:}x};");
  // Braced by the ODBC rule for other drivers.
  t = internal::OdbcConnectionText(c, "MariaDB Unicode");
  ASSERT_TRUE(t.ok());
  EXPECT_THAT(t.value, HasSubstr("PWD={pw;@/:}}x};"));

  const std::vector<std::string> refused = {"app={open", "=x", "a;b", "k{=v"};
  for (const std::string& extra : refused) {
    c.extra = extra;
    EXPECT_FALSE(internal::OdbcConnectionText(c, "FreeTDS").ok()) << extra;
  }
  c.extra = "";
  c.password = "a};PWD=b";
  Result<std::string> bad = internal::OdbcConnectionText(c, "FreeTDS");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(ErrorText(bad.err), Not(HasSubstr("a};PWD=b")));
}

}  // namespace
}  // namespace vyr::db
