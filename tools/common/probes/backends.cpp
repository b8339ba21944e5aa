/*
 * Implements the Backends interface by forwarding to the product's own configuration, credential
 * and database code, so that callers of the interface exercise the same functions the product
 * uses. The object holds no state; the store address goes into the process environment instead.
 * ProductBackends hands out the one shared instance.
 */
#include "tools/common/probes/backends.h"

#include <stdlib.h>

#include "config/common/common.h"
#include "microservices/common/crypt/credentials.h"
#include "microservices/common/db/freetds.h"
#include "shared/vzk/vzk.h"

namespace vyr::probes {
namespace {

class ProductBackendsImpl final : public Backends {
 public:
  // Replaces any ZK_URI already set, for the whole process. setenv must not run while another
  // thread reads the environment.
  void SetStoreAddress(const std::string& zk_addrs) override {
    ::setenv("ZK_URI", zk_addrs.c_str(), 1);
  }
  Result<std::string> GetConfigParam(const std::string& name) override {
    return vzk::GetConfigParam(name);
  }
  Result<std::string> GetEncryptedFromZK(const std::string& name) override {
    return crypt::GetEncryptedFromZK(name);
  }
  Result<std::string> DecryptWithVYREncKeyStr(const std::string& text) override {
    return crypt::DecryptWithVYREncKeyStr(text);
  }
  void PrepareDatabaseTrust(const DbSettings& db) override {
    // Settings that need no FreeTDS trust leave that setup untouched.
    if (!NeedsFreeTdsTrust(db)) return;
    // Its failure shows up as the database check's own failure.
    (void)vyr::db::SetUpFreeTdsTrust(kSqlServerTrust);
  }
  error ValidateKafkaURI(const std::string& brokers, const std::string& secure,
                         const std::string& ca_file, const std::string& cert_file,
                         const std::string& key_file) override {
    return configcommon::ValidateKafkaURI(brokers, secure, ca_file, cert_file, key_file);
  }
  error ValidateESURI(const std::string& uris, const std::string& secure,
                      const std::string& ca_file, const std::string& cert_file,
                      const std::string& key_file) override {
    return configcommon::ValidateESURI(uris, secure, ca_file, cert_file, key_file);
  }
  error ValidateDBCred(const std::string& address, const std::string& user,
                       const std::string& password, const std::string& secure,
                       const std::string& ca_file, const std::string& cert_file,
                       const std::string& key_file, std::chrono::milliseconds timeout) override {
    return configcommon::ValidateDBCred(address, user, password, secure, ca_file, cert_file,
                                        key_file, timeout);
  }
};

}  // namespace

// Only the URI and the secure setting decide; PrepareDatabaseTrust uses this same test.
bool NeedsFreeTdsTrust(const DbSettings& db) { return vyr::db::NeedsFreeTdsTrust(db.uri, db.secure); }

// The instance is built on the first call, which C++ makes thread-safe, and is never deleted, so
// the reference stays usable even while static objects are being destroyed at exit.
Backends& ProductBackends() {
  static auto* backends = new ProductBackendsImpl();
  return *backends;
}

}  // namespace vyr::probes
