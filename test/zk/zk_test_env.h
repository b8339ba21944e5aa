// The test ZooKeeper started by zk_fixture.sh (CTest fixture `zk`): its
// ports and the test certificates, read from <dir>/env.
//
//   auto env = vyr::testzk::ZkTestEnv::Load();   // VYR_TEST_ZK_DIR by default
//   if (!env) GTEST_SKIP() << "no test ZooKeeper";
//   auto conn = zk::Conn::Connect({env->TlsAddress()}, env->TlsOptions());
//
// Header-only; every function may be called from any task.
#pragma once

#include <optional>
#include <string>

#include "shared/vzk/zk/transport.h"
#include "shared/vzk/zk/zk.h"
#include "test/fixture_env.h"

namespace vyr::testzk {

struct ZkTestEnv {
  std::string dir;     // the fixture directory
  std::string bind;    // the address the server listens on
  int plain_port = 0;  // plain client port
  int tls_port = 0;    // TLS client port (client certificate required)
  std::string certs;   // the certificate directory
  int pid = 0;         // the server's process id

  // Reads <dir>/env; nothing when it is missing or incomplete.
  static std::optional<ZkTestEnv> Load(const std::string& dir
#ifdef VYR_TEST_ZK_DIR
                                       = VYR_TEST_ZK_DIR
#endif
  ) {
    auto file = testfixture::FixtureEnv::Read(dir);
    if (!file) return std::nullopt;
    const auto plain_port = file->Int("ZK_PLAIN_PORT"), tls_port = file->Int("ZK_TLS_PORT"),
               pid = file->Int("ZK_PID");
    if (!plain_port || !tls_port || !pid) return std::nullopt;
    ZkTestEnv env;
    env.dir = dir;
    env.bind = file->Text("ZK_BIND");
    env.plain_port = *plain_port;
    env.tls_port = *tls_port;
    env.certs = file->Text("ZK_CERTS");
    env.pid = *pid;
    if (env.bind.empty() || env.plain_port == 0 || env.tls_port == 0 || env.certs.empty()) {
      return std::nullopt;
    }
    return env;
  }

  std::string PlainAddress() const { return bind + ":" + std::to_string(plain_port); }
  std::string TlsAddress() const { return bind + ":" + std::to_string(tls_port); }
  // The TLS port under the DNS name "localhost" (in the server's SANs).
  std::string TlsLocalhostAddress() const { return "localhost:" + std::to_string(tls_port); }

  // A file of the certificate directory: ca.pem, client.pem, client.key,
  // rogue-ca.pem, rogue.pem, rogue.key, other-host.pem, other-host.key,
  // zkserver.pem, zkserver.key.
  std::string Cert(const std::string& name) const { return certs + "/" + name; }

  // The product's certificate layout (certs/rootCAs/SSCert.pem,
  // certs/servercert.pem, certs/serverkey.pem) lies under this directory.
  std::string ProductDir() const { return dir + "/product"; }

  // The files that the server accepts: the test CA and the client certificate.
  zk::TlsFiles ClientFiles() const {
    return zk::TlsFiles{Cert("ca.pem"), Cert("client.pem"), Cert("client.key")};
  }

  // Options for a session over TLS with ClientFiles().
  zk::Options TlsOptions() const {
    zk::Options o;
    const zk::TlsFiles files = ClientFiles();
    o.dialer = [files](const std::string& address, std::chrono::milliseconds timeout) {
      return zk::DialTls(address, timeout, files);
    };
    return o;
  }

  // Options for a session over the plain port.
  static zk::Options PlainOptions() {
    zk::Options o;
    o.dialer = [](const std::string& address, std::chrono::milliseconds timeout) {
      return zk::DialTcp(address, timeout);
    };
    return o;
  }
};

}  // namespace vyr::testzk
