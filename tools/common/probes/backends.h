// What the health check asks of the common library: the store reads at
// start-up and the reachability checks of Kafka, the search engine and the
// database. A seam, so the run can be exercised without the real services;
// ProductBackends() is the real one.
//
// Thread-safety: implementations must allow the check calls from any task.
// SetStoreAddress and PrepareDatabaseTrust change the process environment:
// they are called on the main task before any check task starts.
#pragma once

#include <chrono>
#include <string>

#include "shared/base/error.h"

namespace vyr::probes {

// The database settings read from the store.
struct DbSettings {
  std::string secure;       // "dbsecure"
  std::string client_ca;    // "dbclientca"
  std::string client_cert;  // "dbclientcert"
  std::string client_key;   // "dbclientkey"
  std::string user;         // "dbuser"
  std::string uri;          // "dburi"
  std::string password;     // "DB_CRED", decrypted; never printed or logged
};

// Only an encrypted SQL Server connection (an address without ":") needs
// the FreeTDS trust set-up.
bool NeedsFreeTdsTrust(const DbSettings& db);
// What SQL Server certificates are verified against: the platform's trust
// store (the database client CA serves the MySQL connection only).
inline constexpr char kSqlServerTrust[] = "system";

class Backends {
 public:
  virtual ~Backends() = default;

  // Where the store connection is opened from (ZK_URI), before the first
  // store read.
  virtual void SetStoreAddress(const std::string& zk_addrs) = 0;
  virtual Result<std::string> GetConfigParam(const std::string& name) = 0;
  virtual Result<std::string> GetEncryptedFromZK(const std::string& name) = 0;
  virtual Result<std::string> DecryptWithVYREncKeyStr(const std::string& text) = 0;
  // Whatever the database check needs set up on the main task for these
  // settings: the trust of an encrypted SQL Server connection
  // (NeedsFreeTdsTrust), nothing for any other.
  virtual void PrepareDatabaseTrust(const DbSettings& db) = 0;

  virtual error ValidateKafkaURI(const std::string& brokers, const std::string& secure,
                                 const std::string& ca_file, const std::string& cert_file,
                                 const std::string& key_file) = 0;
  virtual error ValidateESURI(const std::string& uris, const std::string& secure,
                              const std::string& ca_file, const std::string& cert_file,
                              const std::string& key_file) = 0;
  // `timeout` bounds the connection: its connect, login and every read and
  // write.
  virtual error ValidateDBCred(const std::string& address, const std::string& user,
                               const std::string& password, const std::string& secure,
                               const std::string& ca_file, const std::string& cert_file,
                               const std::string& key_file,
                               std::chrono::milliseconds timeout) = 0;
};

// The common library's store, keys and settings checks. Never destroyed.
Backends& ProductBackends();

}  // namespace vyr::probes
