// The SQL journal store: the process's one handle on the product database
// "VYRCore" (MySQL/MariaDB or SQL Server), its start-up and its shutdown.
//
// Init reads the database settings, creates the database when it is
// missing, opens the pool and sets up every journal in a fixed order; Fini
// closes the journals' statements and the pool.
//
// A secure SQL Server store verifies the server through the FreeTDS trust
// (freetds.h), which the tool sets up on its main task before Init.
//
// Thread-safety: Instance may be called by any task at once. Init and Fini
// run on one task, once each; between them the pool (`db`) and the
// journals' statements may be used by any task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "microservices/common/crypt/db_settings.h"
#include "microservices/common/db/sql.h"
#include "shared/base/error.h"

namespace vyr::vtssql {

using DatastoreType = int;
inline constexpr DatastoreType DatastoreMySQL = 0;
inline constexpr DatastoreType DatastoreMSSQL = 1;

// The product database.
inline constexpr char kDatabaseName[] = "VYRCore";

// The journals' own state (their prepared statements); journals.h.
struct JournalState;

class SqlDB {
 public:
  SqlDB();
  ~SqlDB();
  SqlDB(const SqlDB&) = delete;
  SqlDB& operator=(const SqlDB&) = delete;

  DatastoreType dbType = DatastoreMySQL;
  // The pool on "VYRCore": none until Init opens it; closed by Fini or a
  // failed Init.
  db::DBPtr db;
  // Never null.
  std::unique_ptr<JournalState> journals;

  error Init();
  void Fini();

  // The row counts of journals.h (GetPolicyCount and the others) on this
  // handle.
  Result<int64_t> GetPolicyCount() const;
  Result<int64_t> GetCountInRHist() const;
  Result<uint64_t> GetCountFromFileJournal() const;

  error initEngineJournals();
  error initCoreJournals();
  void finiEngineJournals();
  void finiCoreJournals();

  // The journals' set-ups and clean-ups (defined with the journals).
  error initCloudAccountJournal();
  error initAgentsListJournal();
  error initPolicyJournal();
  error initTiersJournal();
  error initRunHistoryJournal();
  error initEncryptJournal();
  error initObjectJournal();
  error initChunkJournal();
  error initFileJournal();
  error initMetadataJournal();
  void finiCloudAccountJournal();
  void finiAgentsListJournal();
  void finiPolicyJournal();
  void finiCloudTiersJournal();
  void finiRunHistoryJournal();
  void finiEncryptJournal();
  void finiObjectJournal();
  void finiChunkJournal();
  void finiFileJournal();
  void finiMetadataJournal();
};

// The process's handle, made on the first call (dialect 0, no pool).
SqlDB& Instance();

// "mssql" for DatastoreMSSQL, "mysql" for every other value.
std::string getDriverName(DatastoreType type);

struct DBInfo {
  DatastoreType type = DatastoreMySQL;
  std::string address;
  std::string user;
  std::string password;
};
// The settings' address, user and password; the dialect follows the
// address (":" in it: MySQL, else SQL Server). On failure the settings'
// error and empty texts.
Result<DBInfo> getDBInfo();

// The address with its host replaced by the host's first resolved address:
// "server=<ip>;port=<port>" for SQL Server (later parts dropped), "<ip>:<port>"
// for MySQL (an IPv6 address in brackets in both). An address that cannot
// be resolved is an error (logged), and so is, before any look-up, an SQL
// Server address whose first two parts are not "key=<host>" and
// "key=<port>" with a host name, an IPv4 address or an IPv6 address in
// brackets and a port from 1 to 65535.
Result<std::string> switchHostNameWithIp(const std::string& address, DatastoreType type);

// What a builder gives: the connection text in the table's form and the
// fields the driver takes. Both hold the password: never log them.
struct ConnectionString {
  std::string text;
  db::ConnConfig config;
};

// A connection to the server without a database.
Result<ConnectionString> getConnectionString(DatastoreType type, const std::string& address,
                                             const std::string& user,
                                             const std::string& password,
                                             const std::string& secure);
// A connection to the database `name`.
Result<ConnectionString> getDBConnectionString(DatastoreType type, const std::string& address,
                                               const std::string& user,
                                               const std::string& password,
                                               const std::string& name,
                                               const std::string& secure);

// The statement that creates database `name` when it does not exist.
std::string getCreateDBQuery(DatastoreType type, const std::string& name);

// Seams: where the settings, name resolution and the drivers come from.
// The defaults are crypt's settings, the platform's resolver and db::Open.
struct Seams {
  std::function<Result<crypt::DBCreds>()> GetDBCreds;
  std::function<Result<crypt::DBSecureInfo>()> GetDBSecureInfo;
  std::function<Result<std::string>()> GetDBConnParam;
  // Every address of `host`, in the resolver's order.
  std::function<Result<std::vector<std::string>>(const std::string& host)> Resolve;
  std::function<Result<db::DBPtr>(const db::ConnConfig&, const db::PoolOptions&)> Open;
};
Seams DefaultSeams();
// Replaces the seams (tests; call before Init, on one task).
void SetSeamsForTesting(Seams seams);
const Seams& CurrentSeams();

// Back to a fresh handle (tests only; no task may hold the old one).
void ResetInstanceForTesting();

}  // namespace vyr::vtssql
