// Settings checks of the common library: can this server reach the Kafka
// brokers, the search engine and the product database with the given
// settings? Each check builds its own client, makes one connection (the
// search-engine check may retry on 503), drops the client again and returns
// null for "reachable" or the failure.
//
// Secure flags: "yes" in any letter case turns TLS on for Kafka and the
// search engine; for the database only exactly "yes" does ("Yes" means no
// TLS).
//
// TLS, wherever it is on: the peer's chain is verified against the given CA
// file only (never the platform store, never switched off) and its host
// name against the address dialled; the client certificate and key are
// presented.
//
// Thread-safety: the checks keep no state of their own and may run on any
// task. Process-wide state they touch: the MySQL TLS profile registry of
// package db (microservices/common/db/mysql_tls.h) and, through the key
// set-up of an empty database password, the key state of package crypt.
// Secure SQL Server checks need db::SetUpFreeTdsTrust
// (microservices/common/db/freetds.h) to have run on the main task first.
#pragma once

#include <chrono>
#include <string>

#include "shared/base/error.h"

namespace vyr::configcommon {

// A TLS client configuration checked from three files.
struct TLSConfig {
  std::string ca_file;    // the trusted roots: every certificate of this file
  std::string cert_file;  // client certificate (PEM)
  std::string key_file;   // its key (PEM)
  int ca_count = 0;       // certificates found in ca_file (0: an empty pool)
};

// Reads the CA file (its failure is returned; a file without certificates
// gives ca_count 0 and no error) and loads the certificate/key pair (a file
// that cannot be read, a PEM that does not parse, or a key that does not
// belong to the certificate is an error).
Result<TLSConfig> initTLS(const std::string& ca_file, const std::string& cert_file,
                          const std::string& key_file);

// The time the Kafka check allows for its Metadata request.
inline constexpr std::chrono::milliseconds kKafkaTimeout = std::chrono::seconds(10);

// Sends one Metadata request (brokers only, no topic) to the brokers of the
// comma-separated list, over TLS when `secure` is "yes" in any case.
// Blanks around an entry are dropped and a "proto://" prefix that names the
// check's security.protocol is taken off; an entry that is still not a host
// name, an IPv4 address or a bracketed IPv6 address with a port from 1 to
// 65535 is not dialled. The time-out bounds the whole check.
error ValidateKafkaURI(const std::string& brokers, const std::string& secure,
                       const std::string& ca_file, const std::string& cert_file,
                       const std::string& key_file);
error ValidateKafkaURI(const std::string& brokers, const std::string& secure,
                       const std::string& ca_file, const std::string& cert_file,
                       const std::string& key_file, std::chrono::milliseconds timeout);

// GET of the search engine's root. One address (no ","), used untrimmed:
// up to 5 requests, 503 answered by a 10-second base::Sleep and a retry; any
// other status than 200 fails with "Elastic search validation failed". A
// comma list: each entry trimmed of blanks and tried once in order until
// one answers 200; none: ErrESInitFailed "Elasticsearch validate request
// failed.". https with `secure` "yes" in any case, else http.
error ValidateESURI(const std::string& uris, const std::string& secure,
                    const std::string& ca_file, const std::string& cert_file,
                    const std::string& key_file);

// The driver an address selects and the text form of its connection. The
// text never holds the password (it is for showing and logging; the
// connection itself passes user, password and address separately):
//   "mssql": "<address>;user id=<user>" (+ ";encrypt=true" when secure)
//   "mysql": "<user>@tcp(<address>)/"  (+ "?tls=custom" when secure)
// `secure` counts only when exactly "yes".
struct DBInfo {
  std::string driver;      // "mssql" (address without ":") or "mysql"
  std::string connection;  // see above
};
DBInfo getDBInfo(const std::string& address, const std::string& user,
                 const std::string& password, const std::string& secure);

// The bound of the database check: the connect, the login and every read
// and write after them (the ping included) each end within it, so a server
// that accepts and never answers fails the check.
inline constexpr std::chrono::seconds kDBTimeout{300};

// Connects to the database and pings it.
//  - empty password: the RSA key pair is loaded from productfiles::kCertDir
//    and the password is the store's "DB_CRED" through crypt;
//  - secure exactly "yes" with all three paths empty: ErrInputError;
//  - MySQL ("host:port"), secure: TLS 1.2-1.3 with the server's chain
//    verified against the CA file and its host name, the client pair
//    presented (TLS profile "custom");
//  - SQL Server ("server=host;port=N[;database=D]"), secure: encryption
//    required, the server's chain and host name verified (see db's
//    freetds.h);
//  - an empty user fails with no connection attempt (the MySQL driver
//    would put the system login in its place);
//  - `timeout` bounds each step of the connection (rounded up to whole
//    seconds, at least one).
error ValidateDBCred(const std::string& address, const std::string& user, std::string password,
                     const std::string& secure, const std::string& ca_file,
                     const std::string& cert_file, const std::string& key_file,
                     std::chrono::milliseconds timeout = kDBTimeout);

}  // namespace vyr::configcommon
