// The SQL Server back end through FreeTDS: a closed port, and what a fake
// SQL Server receives (user and password verbatim, text outside ASCII as
// the same characters, the extra parameters unable to change the tool's
// own keys). The real driver manager reads every connection text first: a
// value it read apart from FreeTDS, or a key outside the session keys,
// would load a library, write a file or change the login.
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
    std::string error;
  };
  const std::vector<Field> fields = {
      {"password", [](ConnConfig& c, const std::string& v) { c.password = v; },
       "the driver cannot take the password"},
      {"user", [](ConnConfig& c, const std::string& v) { c.user = v; },
       "the driver cannot take the user"},
      {"database name", [](ConnConfig& c, const std::string& v) { c.database = v; },
       "the driver cannot take the database name"},
      {"server host", [](ConnConfig& c, const std::string& v) { c.host = v; },
       "the server host is not a host name"},
      {"APP", [](ConnConfig& c, const std::string& v) { c.extra = "APP={" + v + "}"; },
       "the driver cannot take the value of the connection parameter APP"},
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
      EXPECT_THAT(ErrorText(db.err), HasSubstr(f.error));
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
// address, never reaches the driver: it is dropped (and named for the
// caller's warning), and the login goes on as the product's user. No dump
// file is written, the marker never loads and no other kind of login (a
// Kerberos one, one that attaches a file) is tried. The session keys go
// through, in FreeTDS's spelling or in that of other drivers.
TEST(SqlServerBackEnd, KeysBeyondTheSessionKeysAreDroppedAndTheLoginGoesOn) {
  struct Row {
    std::string key;
    std::string value;
  };
  const std::vector<Row> dropped = {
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
      {"extra", "one"},
      {"user id", "evil"},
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
  size_t logins = 0;
  for (const Row& r : dropped) {
    const std::string kv = " " + r.key + " = " + r.value + ";";
    EXPECT_EQ(DroppedSqlServerKeys(kv + kv), std::vector<std::string>{r.key});
    ConnConfig c = Config(1433);
    c.extra = kv;
    Result<std::string> text = internal::OdbcConnectionText(c, "FreeTDS");
    ASSERT_TRUE(text.ok()) << ErrorText(text.err);
    EXPECT_THAT(text.value, Not(HasSubstr(r.value))) << r.key;
    for (const auto& [place, connect] :
         std::vector<std::pair<std::string, std::function<error(const std::string&)>>>{
             {"extra", through_extra}, {"address", through_address}}) {
      SCOPED_TRACE(place + ": " + r.key);
      EXPECT_THAT(ErrorText(connect(kv)), Not(HasSubstr(r.key)));  // the fake answers no login
      ASSERT_EQ(fake.Logins().size(), ++logins);
      EXPECT_EQ(fake.Logins().back().user, kUser);
      EXPECT_EQ(fake.Logins().back().password, kPassword);
    }
  }
  EXPECT_FALSE(MarkerLoaded());
  for (const char* file : {"dump.log", "saved.dsn"}) {
    EXPECT_NE(::access(Cert(file).c_str(), F_OK), 0) << file;
  }

  const std::vector<std::string> sessions = {
      "app=vyr-tools;WSID=vyr-host;Language=us_english;ClientCharset=UTF-8;TextSize=65536;"
      "PacketSize=4096;Timeout=30;MARS_Connection=no;",
      " App Name =vyr-tools; WORKSTATION ID= vyr-host;packet size=4096;language=us_english",
  };
  for (const std::string& session : sessions) {
    EXPECT_TRUE(DroppedSqlServerKeys(session).empty()) << session;
    EXPECT_NE(through_extra(session), nullptr);  // the fake answers no login
    EXPECT_NE(through_address(session), nullptr);
  }
  const std::vector<testmssql::FakeTds::Login> all = fake.Logins();
  ASSERT_EQ(all.size(), logins + 2 * sessions.size());
  for (size_t i = logins; i < all.size(); ++i) {
    EXPECT_EQ(all[i].user, kUser);
    EXPECT_EQ(all[i].password, kPassword);
    EXPECT_EQ(all[i].app, "vyr-tools");
    EXPECT_EQ(all[i].host, "vyr-host");
    EXPECT_EQ(all[i].language, "us_english");
  }
}

// FreeTDS reads a server value "host,port" and "host\instance" itself, so
// only a host or an address may stand there, and the port only in its own
// part: anything else is refused with nothing dialled, on both paths.
TEST(SqlServerBackEnd, TheServerIsOnlyAHostOrAnAddress) {
  testmssql::FakeTds fake({});
  const std::string port = std::to_string(fake.port());
  const std::vector<std::string> addresses = {
      "server=127.0.0.1," + port + ";port=1",
      "server=127.0.0.1\\inst;port=" + port,
      "server=a=b;port=" + port,
      "server=127.0.0.1 x;port=" + port,
      "server=127.0.0.1;port=99999",
      "server=127.0.0.1;port=" + port + "0000",
      "server=127.0.0.1;port=0",
  };
  for (const bool secure : {false, true}) {
    for (const std::string& address : addresses) {
      SCOPED_TRACE(address + (secure ? ", secure" : ""));
      bool opened = true;
      error err =
          PingSqlServer(address, kUser, kPassword, secure, &opened, std::chrono::seconds(30));
      EXPECT_THAT(ErrorText(err), HasSubstr("mssql: "));
      EXPECT_FALSE(opened);
    }
    for (const std::string& host :
         std::vector<std::string>{"127.0.0.1," + port, "127.0.0.1\\inst", "a=b", ""}) {
      ConnConfig c = Config(fake.port());
      c.host = host;
      c.encrypt = secure;
      EXPECT_FALSE(Open(c).ok()) << host;
    }
  }
  EXPECT_TRUE(fake.Logins().empty());
  // The forms that are a host: a name, an IPv4 address, an IPv6 address in
  // brackets (held without them).
  for (const std::string host : {"db.example.test", "127.0.0.1", "[fd00::5]"}) {
    Result<internal::SqlServerAddress> a =
        internal::ParseSqlServerAddress("server=" + host + ";port=1433");
    ASSERT_TRUE(a.ok()) << host << ": " << ErrorText(a.err);
    EXPECT_EQ(a.value.host, host == "[fd00::5]" ? "fd00::5" : host);
  }
  EXPECT_FALSE(internal::ParseSqlServerAddress("server=fd00::5;port=1433").ok());
}

// User, password, database and the session keys' values reach the server
// as the characters the tool holds in UTF-8 (TDS carries them in UCS-2),
// and so do statement texts and bound text values.
TEST(SqlServerBackEnd, TextOutsideAsciiReachesTheServerAsWritten) {
  testmssql::FakeTds::Options o;
  o.answer_login = true;
  testmssql::FakeTds fake(o);
  ConnConfig c = Config(fake.port());
  c.user = "jürgen";
  c.password = "pässwörd€";
  c.database = "Datenbank-ü";
  c.extra = "APP=prüf;WSID=Rechner-ö";
  Result<DBPtr> db = Open(c);
  ASSERT_TRUE(db.ok()) << ErrorText(db.err);
  ASSERT_EQ(db.value->Exec("SELECT N'Grüße €' AS gruss").err, nullptr);
  Result<ExecResult> r = db.value->Exec("INSERT INTO t (a, b) VALUES (?, ?)",
                                        {std::string("Ærø ∑ wörld"), 7});
  EXPECT_EQ(r.err, nullptr) << ErrorText(r.err);
  (void)db.value->Close();

  ASSERT_EQ(fake.Logins().size(), 1u);
  const testmssql::FakeTds::Login login = fake.Logins()[0];
  EXPECT_EQ(login.user, "jürgen");
  EXPECT_EQ(login.password, "pässwörd€");
  EXPECT_EQ(login.database, "Datenbank-ü");
  EXPECT_EQ(login.app, "prüf");
  EXPECT_EQ(login.host, "Rechner-ö");
  std::string requests;
  for (const std::string& r : fake.Requests()) requests += r;
  EXPECT_THAT(requests, HasSubstr(testmssql::FakeTds::Ucs2("SELECT N'Grüße €' AS gruss")));
  EXPECT_THAT(requests, HasSubstr(testmssql::FakeTds::Ucs2("Ærø ∑ wörld")));

  // Text that is not UTF-8 has no characters to send: refused, naming the field.
  c.user = "j\xfcrgen";
  Result<DBPtr> bad = Open(c);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(ErrorText(bad.err), "mssql: the user is not UTF-8 text");
}

// FreeTDS keeps 128 characters of each login field and drops the rest
// without a word, and unixODBC's connection pooling cannot hold a text of
// 1024 bytes or more: both are refused before anything is dialled, naming
// the field and never its value.
TEST(SqlServerBackEnd, LoginValuesAndTheConnectionTextHaveLimits) {
  testmssql::FakeTds fake({});
  struct Field {
    std::string name;
    void (*set)(ConnConfig&, const std::string&);
  };
  const std::vector<Field> fields = {
      {"user", [](ConnConfig& c, const std::string& v) { c.user = v; }},
      {"password", [](ConnConfig& c, const std::string& v) { c.password = v; }},
      {"database name", [](ConnConfig& c, const std::string& v) { c.database = v; }},
      {"value of the connection parameter APP",
       [](ConnConfig& c, const std::string& v) { c.extra = "app name=" + v; }},
  };
  // 128 characters of two bytes each pass whole; one more is refused.
  std::string longest;
  for (int i = 0; i < 128; ++i) longest += "ü";
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    SCOPED_TRACE(f.name);
    ConnConfig c = Config(fake.port());
    f.set(c, longest + "x");
    Result<DBPtr> db = Open(c);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(ErrorText(db.err), "mssql: the " + f.name + " is longer than 128 characters");
    EXPECT_EQ(fake.Logins().size(), i);
    f.set(c, longest);
    db = Open(c);
    ASSERT_TRUE(db.ok()) << ErrorText(db.err);
    EXPECT_NE(db.value->Ping(), nullptr);  // the fake answers no login
  }
  const std::vector<testmssql::FakeTds::Login> logins = fake.Logins();
  ASSERT_EQ(logins.size(), 4u);
  EXPECT_EQ(logins[0].user, longest);
  EXPECT_EQ(logins[1].password, longest);
  EXPECT_EQ(logins[2].database, longest);
  EXPECT_EQ(logins[3].app, longest);

  // A text of 1023 bytes passes, one of 1024 does not.
  ConnConfig c = Config(fake.port());
  c.extra = "ClientCharset=";
  const size_t base = internal::OdbcConnectionText(c, "FreeTDS").value.size();
  c.extra = "ClientCharset=" + std::string(1023 - base, 'u');
  ASSERT_EQ(internal::OdbcConnectionText(c, "FreeTDS").value.size(), 1023u);
  EXPECT_TRUE(Open(c).ok());
  c.password += "Z";
  Result<DBPtr> db = Open(c);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(ErrorText(db.err), "mssql: the connection text is 1024 bytes or more");
  EXPECT_EQ(fake.Logins().size(), 4u);
}

}  // namespace
}  // namespace vyr::db
