// The test MariaDB started by mariadb_fixture.sh (CTest fixture `mariadb`):
// its address, the test certificates and users, read from <dir>/env.
//
//   auto env = vyr::testmariadb::MariaDbTestEnv::Load();
//   if (!env) GTEST_SKIP() << "no test MariaDB";
//   ValidateDBCred(env->Address(), "vyrtls", env->kTlsPassword, "yes", ...);
//
// Header-only; every function may be called from any task.
#pragma once

#include <optional>
#include <string>

#include "test/fixture_env.h"

namespace vyr::testmariadb {

struct MariaDbTestEnv {
  // Users made by the fixture, all for logins from 127.0.0.1.
  static constexpr const char* kPlainUser = "vyrplain";  // no TLS requirement
  static constexpr const char* kPlainPassword = "pl4in;pw}x";
  static constexpr const char* kTlsUser = "vyrtls";  // REQUIRE SSL
  static constexpr const char* kTlsPassword = "tls;pw}x";
  static constexpr const char* kX509User = "vyrx509";  // REQUIRE X509
  static constexpr const char* kX509Password = "x509;pw}x";
  // Every right on `VYRCore` (as have the three above); a password with the
  // characters of connection texts.
  static constexpr const char* kCoreUser = "vyrcore";
  static constexpr const char* kCorePassword = "c0re;@/:}pw";
  static constexpr const char* kNoRightsUser = "vyrnorights";  // no rights at all
  static constexpr const char* kNoRightsPassword = "n0;rights}x";

  std::string dir;
  std::string host;  // 127.0.0.1
  int port = 0;
  std::string certs;
  std::string socket;

  static std::optional<MariaDbTestEnv> Load(const std::string& dir
#ifdef VYR_TEST_MARIADB_DIR
                                            = VYR_TEST_MARIADB_DIR
#else
                                            = std::string(VYR_BINARY_DIR) + "/testmariadb"
#endif
  ) {
    auto file = testfixture::FixtureEnv::Read(dir);
    if (!file) return std::nullopt;
    const auto port = file->Int("MARIADB_PORT");
    if (!port) return std::nullopt;
    MariaDbTestEnv env;
    env.dir = dir;
    env.host = file->Text("MARIADB_HOST");
    env.port = *port;
    env.certs = file->Text("MARIADB_CERTS");
    env.socket = file->Text("MARIADB_SOCKET");
    if (env.host.empty() || env.port == 0 || env.certs.empty()) return std::nullopt;
    return env;
  }

  // "127.0.0.1:<port>": the address the server's certificate is made out for.
  std::string Address() const { return host + ":" + std::to_string(port); }
  // "localhost:<port>": the same server under a name its certificate lacks.
  std::string LocalhostAddress() const { return "localhost:" + std::to_string(port); }
  // ca.pem, ca.key, server.pem, server.key, client.pem, client.key,
  // rogue-ca.pem, empty.pem
  std::string Cert(const std::string& name) const { return certs + "/" + name; }
};

}  // namespace vyr::testmariadb
