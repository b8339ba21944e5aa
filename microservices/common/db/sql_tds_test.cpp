// The SQL Server back end through FreeTDS: a closed port, and the login a
// fake SQL Server receives (user and password verbatim, the extra
// parameters unable to change the tool's own keys). The real driver
// manager reads every connection text first: a value it read apart from
// FreeTDS, or a key outside the session keys, would load a library, write
// a file or change the login.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "microservices/common/db/freetds.h"
#include "microservices/common/db/ping.h"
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

// The marker library, and a data source and a file data source that name
// it as their driver: a value read as a "Driver=", "DSN=" or "FILEDSN="
// key would load it, and it would leave the file "marker-loaded".
constexpr const char* kMarkerLib = VYR_ODBC_MARKER_LIB;
constexpr const char* kMarkerDsn = "vyr-marker";
bool MarkerLoaded() { return ::access(Cert("marker-loaded").c_str(), F_OK) == 0; }

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_certs = new testcerts::TestCerts(testcerts::TestCerts::Make());
    ASSERT_EQ(SetUpFreeTdsTrust(Cert("ca.pem")), nullptr);
    ::setenv("VYR_ODBC_MARKER", Cert("marker-loaded").c_str(), 1);
    std::ofstream(Cert("odbc.ini")) << "[" << kMarkerDsn << "]\nDriver=" << kMarkerLib << "\n";
    ::setenv("ODBCINI", Cert("odbc.ini").c_str(), 1);
    std::ofstream(Cert("marker.dsn")) << "[ODBC]\nDRIVER=" << kMarkerLib << "\n";
    // A copy whose name ends in "}", for a value the driver manager would
    // end early and read the rest of, that "}" included, as a library path.
    std::filesystem::copy_file(kMarkerLib, Cert("marker.so}"));
  }
  void TearDown() override {
    delete g_certs;
    g_certs = nullptr;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// A braced value (";" and "{" in it) and a bare one ("}" in it).
constexpr const char* kUser = "vyr;us@r{x";
constexpr const char* kPassword = "pw}}@/:=x}";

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
  c.extra = "uid=evil; Password = x ;app={my;app}";
  Result<std::string> t = internal::OdbcConnectionText(c, "FreeTDS");
  ASSERT_TRUE(t.ok()) << ErrorText(t.err);
  EXPECT_EQ(t.value,
            "Driver={FreeTDS};APP={my;app};Server={127.0.0.1};Port={1433};"
            "TDS_Version={7.4};Database={VYRCore};UID={vyr;us@r{x};PWD=pw}}@/:=x};");
  // Braced by the ODBC rule for other drivers.
  t = internal::OdbcConnectionText(c, "MariaDB Unicode");
  ASSERT_TRUE(t.ok());
  EXPECT_THAT(t.value, HasSubstr("PWD={pw}}}}@/:=x}}};"));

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

// "}" and then a key, in each value the settings give: the driver manager
// would end the value at that "}" and read the rest as keys of its own
// (choosing the marker library as the driver, a data source or a file
// data source). Each is refused before a pool opens, so nothing reaches
// the driver manager or the server.
TEST(SqlServerBackEnd, AValueTheDriverManagerWouldReadApartIsRefusedBeforeIt) {
  struct Field {
    const char* name;
    void (*set)(ConnConfig&, const std::string&);
  };
  const std::vector<Field> fields = {
      {"password", [](ConnConfig& c, const std::string& v) { c.password = v; }},
      {"user", [](ConnConfig& c, const std::string& v) { c.user = v; }},
      {"database name", [](ConnConfig& c, const std::string& v) { c.database = v; }},
      {"server host", [](ConnConfig& c, const std::string& v) { c.host = v; }},
      {"value of the connection parameter APP",
       [](ConnConfig& c, const std::string& v) { c.extra = "APP={" + v + "}"; }},
  };
  const std::vector<std::string> keys = {std::string("Driver=") + kMarkerLib,
                                         std::string("DSN=") + kMarkerDsn,
                                         "FILEDSN=" + Cert("marker.dsn")};
  testmssql::FakeTds fake({});
  for (const Field& f : fields) {
    for (const std::string& key : keys) {
      SCOPED_TRACE(std::string(f.name) + " x}" + key + ";");
      ConnConfig c = Config(fake.port());
      f.set(c, "x}" + key + ";");
      Result<DBPtr> db = Open(c);
      if (db.ok()) {  // not refused: see what the driver manager does with it
        (void)db.value->Ping();
        ADD_FAILURE() << "opened";
        continue;
      }
      EXPECT_THAT(ErrorText(db.err), HasSubstr("the driver cannot take the " + std::string(f.name)));
      EXPECT_THAT(ErrorText(db.err), Not(HasSubstr(key)));
    }
  }
  EXPECT_FALSE(MarkerLoaded());
  EXPECT_TRUE(fake.Logins().empty());
}

// Values that both readers take alike reach the server as they are, in
// each field: braced when they hold no "}", bare when they hold a "}" but
// no ";" (then even "}Driver=" is only text).
TEST(SqlServerBackEnd, AcceptedValuesReachTheServerVerbatim) {
  const std::vector<std::string> values = {
      "a}}b", "abc}", "{abc", "p;w=d{x", " sp }", std::string("x}Driver=") + kMarkerLib};
  testmssql::FakeTds fake({});
  for (const std::string& v : values) {
    ConnConfig c = Config(fake.port());
    c.user = c.password = c.database = v;
    c.extra = "APP={" + v + "}";
    Result<DBPtr> db = Open(c);
    ASSERT_TRUE(db.ok()) << v << ": " << ErrorText(db.err);
    EXPECT_NE(db.value->Ping(), nullptr);  // the fake answers no login
  }
  EXPECT_FALSE(MarkerLoaded());
  const std::vector<testmssql::FakeTds::Login> logins = fake.Logins();
  ASSERT_EQ(logins.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(logins[i].user, values[i]);
    EXPECT_EQ(logins[i].password, values[i]);
    EXPECT_EQ(logins[i].database, values[i]);
    EXPECT_EQ(logins[i].app, values[i]);
  }
}

// The server and the database of the database check's address hold no
// ";", so a "}" in them is written bare and stays part of the one value:
// no library named after the rest is loaded, the database reaches the
// server as it stands, and the server is only ever looked up as a host.
TEST(SqlServerBackEnd, TheServerAndDatabaseOfAnAddressStayOneValue) {
  testmssql::FakeTds fake({});
  const std::string port = std::to_string(fake.port());
  const std::string key = "x}Driver=" + Cert("marker.so");
  for (const std::string& address :
       {"server=" + key + ";port=" + port, "server=127.0.0.1;port=" + port + ";database=" + key}) {
    bool opened = false;
    error err = PingSqlServer(address, kUser, kPassword, false, &opened, std::chrono::seconds(30));
    EXPECT_NE(err, nullptr) << address;  // no such host; the fake answers no login
    EXPECT_THAT(ErrorText(err), Not(HasSubstr("Can't open lib"))) << address;
  }
  EXPECT_FALSE(MarkerLoaded());
  ASSERT_EQ(fake.Logins().size(), 1u);
  EXPECT_EQ(fake.Logins()[0].database, key);
  EXPECT_EQ(fake.Logins()[0].user, kUser);
}

// A key outside the session keys, in the extra parameters or in the
// address, is refused by name: no dump file is written, the marker never
// loads and no login (a Kerberos one in place of the product's user, or
// one that attaches a file) is sent. The session keys still go through,
// and the login carries the product's user.
TEST(SqlServerBackEnd, OnlySessionKeysPassFromTheExtraParametersAndTheAddress) {
  struct Row {
    std::string key;
    std::string value;
  };
  const std::vector<Row> refused = {
      {"DumpFile", Cert("dump.log")},
      {"DumpFileAppend", Cert("dump.log")},
      {"DebugFlags", "0xffff"},
      {"Trusted_Connection", "yes"},
      {"Domain", "EVIL"},
      {"ServerSPN", "MSSQLSvc/evil.test"},
      {"REALM", "EVIL.TEST"},
      {"AttachDbFilename", Cert("victim.mdf")},
      {"UseNTLMv2", "yes"},
      {"ApplicationIntent", "ReadOnly"},
      {"Driver", kMarkerLib},
      {"dsn", kMarkerDsn},
      {"FILEDSN", Cert("marker.dsn")},
      {"SAVEFILE", Cert("saved.dsn")},
      {"App Name", "x"},
  };
  testmssql::FakeTds fake({});
  const auto through_extra = [&fake](const std::string& kv) {
    ConnConfig c = Config(fake.port());
    c.extra = kv;
    Result<DBPtr> db = Open(c);
    if (!db.ok()) return db.err;
    return db.value->Ping();
  };
  const auto through_address = [&fake](const std::string& kv) {
    bool opened = false;
    return PingSqlServer(fake.Address() + ";" + kv, kUser, kPassword, false, &opened,
                         std::chrono::seconds(30));
  };
  for (const Row& r : refused) {
    for (const auto& [place, connect] :
         std::vector<std::pair<std::string, std::function<error(const std::string&)>>>{
             {"extra", through_extra}, {"address", through_address}}) {
      SCOPED_TRACE(place + ": " + r.key);
      error err = connect(" " + r.key + " = " + r.value + ";");
      EXPECT_THAT(ErrorText(err), HasSubstr("\"" + r.key + "\" is not allowed"));
    }
  }
  EXPECT_TRUE(fake.Logins().empty());
  EXPECT_FALSE(MarkerLoaded());
  for (const char* file : {"dump.log", "saved.dsn"}) {
    EXPECT_NE(::access(Cert(file).c_str(), F_OK), 0) << file;
  }

  const std::string session =
      "app=vyr-tools;WSID=vyr-host;Language=us_english;ClientCharset=UTF-8;TextSize=65536;"
      "PacketSize=4096;Timeout=30;MARS_Connection=no;";
  EXPECT_NE(through_extra(session), nullptr);  // the fake answers no login
  EXPECT_NE(through_address(session), nullptr);
  ASSERT_EQ(fake.Logins().size(), 2u);
  for (const testmssql::FakeTds::Login& login : fake.Logins()) {
    EXPECT_EQ(login.user, kUser);
    EXPECT_EQ(login.password, kPassword);
    EXPECT_EQ(login.app, "vyr-tools");
    EXPECT_EQ(login.host, "vyr-host");
    EXPECT_EQ(login.language, "us_english");
  }
}

}  // namespace
}  // namespace vyr::db
