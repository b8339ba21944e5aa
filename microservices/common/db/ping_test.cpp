// The drivers' address forms, ODBC values and time-outs, and what `opened`
// tells about a failed ping.
#include "microservices/common/db/ping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "microservices/common/db/mysql_tls.h"
#include "test/net/test_net.h"

namespace vyr::db {
namespace {

using std::chrono::seconds;

// Runs each address through the parser. The host and port of a refused case are placeholders that
// are never compared.
TEST(MySQLAddressTest, Forms) {
  struct Case {
    std::string address;
    bool ok;
    std::string host;
    unsigned port;
  };
  const std::vector<Case> cases = {
      {"db:3306", true, "db", 3306},
      {"10.0.0.5:13306", true, "10.0.0.5", 13306},
      {"[::1]:3307", true, "::1", 3307},
      {"[::1]", true, "::1", 3306},
      {"fe80::1", true, "fe80::1", 3306},
      {":3306", true, "localhost", 3306},
      {"db:", false, "", 0},
      {"db:0", false, "", 0},
      {"db:65536", false, "", 0},
      {"db:33o6", false, "", 0},
      {"[::1", false, "", 0},
      // Host names, IPv4 and IPv6 addresses only: the driver reads a host
      // holding "=" as its own options.
      {"db.example.com.:3306", true, "db.example.com.", 3306},
      {"vyr_db-1:3306", true, "vyr_db-1", 3306},
      {"[fe80::1%eth0]:3306", true, "fe80::1%eth0", 3306},
      {"host=127.0.0.1;init-command=DO 1:3306", false, "", 0},
      {"plugin-dir=/x;default-auth=evil:3306", false, "", 0},
      {"ssl-ca=/other/ca.pem:3306", false, "", 0},
      {"h\tx:3306", false, "", 0},
      {"h\x01x:3306", false, "", 0},
      {"a..b:3306", false, "", 0},
      {"[db]:3306", false, "", 0},
      {"[::1;x=y]:3306", false, "", 0},
      {"[fe80::1%a=b]:3306", false, "", 0},
      {"h;x=y::3306", false, "", 0},
      {std::string("::1\0;x=y", 8), false, "", 0},
      {"replication://h:3306", false, "", 0},
  };
  for (const Case& c : cases) {
    Result<internal::HostPort> got = internal::ParseMySQLAddress(c.address);
    // An ASSERT, not an EXPECT: it ends the test here, so the value of a failed result is not read
    // below.
    ASSERT_EQ(got.ok(), c.ok) << c.address;
    if (!c.ok) continue;
    EXPECT_EQ(got.value.host, c.host) << c.address;
    EXPECT_EQ(got.value.port, c.port) << c.address;
  }
}

// Compares all four fields, extra included, because the parts that are not understood must come
// out unchanged for the caller.
TEST(SqlServerTest, AddressForms) {
  struct Case {
    std::string address;
    bool ok;
    internal::SqlServerAddress want;
  };
  // In the long case "APP={a" is cut at its ";" despite the brace, the blank part vanishes, and
  // the last "server", having no "=", neither replaces db nor joins extra. What remains is
  // "APP={a;DumpFile = /x;", with the blanks around "=" kept.
  const std::vector<Case> cases = {
      {"server=db;port=1433", true, {"db", "1433", "", ""}},
      {" Server = db ; PORT=1433;Database=VYRCore;extra=1", true,
       {"db", "1433", "VYRCore", "extra=1;"}},
      {"server=10.0.0.5", true, {"10.0.0.5", "", "", ""}},
      // The other parts, as they stand, for the caller's extra parameters.
      {"APP={a;server=db; port=1; ;DumpFile = /x;server", true,
       {"db", "1", "", "APP={a;DumpFile = /x;"}},
      {"dbhost", false, {}},
      {"", false, {}},
      {"server=db;port=14x", false, {}},
      {"server=db;port=70000", false, {}},
  };
  for (const Case& c : cases) {
    Result<internal::SqlServerAddress> got = internal::ParseSqlServerAddress(c.address);
    ASSERT_EQ(got.ok(), c.ok) << c.address;
    if (!c.ok) continue;
    EXPECT_EQ(got.value.host, c.want.host) << c.address;
    EXPECT_EQ(got.value.port, c.want.port) << c.address;
    EXPECT_EQ(got.value.database, c.want.database) << c.address;
    EXPECT_EQ(got.value.extra, c.want.extra) << c.address;
  }
}

// Braced without "}", bare with "}" but no ";" and no leading "{" (both
// readers then take the value as it stands); refused otherwise.
TEST(SqlServerTest, OdbcValuesAreWrittenSoBothReadersTakeThemAlike) {
  // The empty value must come out as "{}". "x}Driver=/x.so" may stay bare because it has no ";" at
  // which a reader could end it and start a new key.
  const std::vector<std::pair<std::string, std::string>> written = {
      {"p;w=d", "{p;w=d}"}, {"{abc", "{{abc}"},   {"", "{}"},
      {"a}}b", "a}}b"},     {"ends}", "ends}"},   {"x}Driver=/x.so", "x}Driver=/x.so"},
      {" {a}", " {a}"},
  };
  for (const auto& [value, want] : written) {
    Result<std::string> got = internal::OdbcValue(value);
    ASSERT_TRUE(got.ok()) << value;
    EXPECT_EQ(got.value, want);
  }
  // Each of these holds a "}" together with a ";" or a leading "{", except the last, which holds a
  // NUL and needs its length, 3, to keep the "b" after it.
  for (const std::string& value : std::vector<std::string>{
           "x}Driver=/x.so;", "x};UID={sa", "{abc}", "{a}}b", "a;b}", std::string("a\0b", 3)}) {
    EXPECT_FALSE(internal::OdbcValue(value).ok()) << value;
  }
}

TEST(PingTest, TimeOutInWholeSeconds) {
  using std::chrono::milliseconds;
  // Zero must not come out as 0, which both drivers take as no time-out at all.
  EXPECT_EQ(TimeoutSeconds(milliseconds(0)), 1u);
  EXPECT_EQ(TimeoutSeconds(milliseconds(1)), 1u);
  // The rounding edge: exactly 1000 ms stays 1 second, and one millisecond more makes 2.
  EXPECT_EQ(TimeoutSeconds(milliseconds(1000)), 1u);
  EXPECT_EQ(TimeoutSeconds(milliseconds(1001)), 2u);
}

// `opened` is false only when the ping failed before dialling (the caller
// tells "could not open" from "could not ping" by it).
TEST(PingTest, OpenedTellsWhetherTheServerWasDialled) {
  const std::string closed = std::to_string(testnet::ClosedPort());
  // The profile must be registered before the pings, or the mysql_tls case would stop at the
  // look-up with opened false. The registry is shared by the process, so the name stays registered
  // after this test.
  RegisterMySQLTLSProfile("ping-test", MySQLTLSProfile{"ca.pem", "client.pem", "client.key"});
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing; they fix the
    // user, password and profile and leave the address to the case.
    error (*ping)(const std::string& address, bool* opened);
    std::string address;
    bool opened;
  };
  const auto mysql = [](const std::string& address, bool* opened) {
    return PingMySQL(address, "vyr", "pw", "", opened, seconds(5));
  };
  const auto mysql_tls = [](const std::string& address, bool* opened) {
    return PingMySQL(address, "vyr", "pw", "ping-test", opened, seconds(5));
  };
  const auto mysql_unknown_profile = [](const std::string& address, bool* opened) {
    return PingMySQL(address, "vyr", "pw", "no-such-profile", opened, seconds(5));
  };
  const auto mssql = [](const std::string& address, bool* opened) {
    return PingSqlServer(address, "vyr", "pw", false, opened, seconds(5));
  };
  // The password holds both "}" and ";", which OdbcValue refuses, so the ping has to fail while
  // the connection text is built.
  const auto mssql_braces = [](const std::string& address, bool* opened) {
    return PingSqlServer(address, "vyr", "x};UID={sa", false, opened, seconds(5));
  };
  const std::vector<Case> cases = {
      {"MySQL, malformed address", mysql, "127.0.0.1:notaport", false},
      {"MySQL, unknown TLS profile", mysql_unknown_profile, "127.0.0.1:" + closed, false},
      {"MySQL, closed port", mysql, "127.0.0.1:" + closed, true},
      {"MySQL, a registered TLS profile, closed port", mysql_tls, "127.0.0.1:" + closed, true},
      {"SQL Server, no server=", mssql, "127.0.0.1:" + closed, false},
      {"SQL Server, a value it cannot carry", mssql_braces,
       "server=127.0.0.1;port=" + closed, false},
      {"SQL Server, closed port", mssql, "server=127.0.0.1;port=" + closed, true},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of what is expected, so a ping that never writes opened fails the
    // test.
    bool opened = !c.opened;
    // No case reaches a working server, so each ping must return an error; only opened tells the
    // two kinds of failure apart.
    EXPECT_NE(c.ping(c.address, &opened), nullptr) << c.name;
    EXPECT_EQ(opened, c.opened) << c.name;
  }
}

}  // namespace
}  // namespace vyr::db
