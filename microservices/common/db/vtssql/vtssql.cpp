// The journal store's handle, start-up and shutdown.
#include "microservices/common/db/vtssql/vtssql.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "microservices/common/db/mysql_tls.h"
#include "microservices/common/db/ping.h"
#include "microservices/common/db/vtssql/db_instance.h"
#include "microservices/common/db/vtssql/journals.h"
#include "shared/base/address.h"
#include "shared/base/files.h"
#include "shared/base/format.h"
#include "shared/base/pem.h"
#include "shared/base/strings.h"
#include "shared/vlog/vlog.h"

namespace vyr::vtssql {
namespace {

// Opens the process's one database handle, brings its schema and journals up, and takes them down
// again. Init reads the settings through the replaceable seams, builds a server-level connection
// to create the database, then builds a second one for the lasting pool and sets up the journals
// on it. Both connections pass through one builder, which yields a readable text and the driver's
// fields from the same inputs and may first swap the host name for an IP address. The handle and
// the seams are process-wide state, the first made once and the second guarded by a mutex. Fini
// must come after the last use of the pool.
constexpr const char* kTLSProfile = "custom";

// Each set of fields fixes the module a message is filed under, so one start-up can log to
// several: a CA file that cannot be read appears under encryption, a failed look-up under data.
const vlog::LogFields kDbLog{vlog::kModDatabase, vlog::kOpInit, nullptr};
const vlog::LogFields kCryptLog{vlog::kModEncrypt, vlog::kOpCrypt, nullptr};
const vlog::LogFields kPolicyLog{vlog::kModPolicy, vlog::kOpInit, nullptr};
const vlog::LogFields kDataLog{vlog::kModData, vlog::kOpInit, nullptr};
const vlog::LogFields kMgmtLog{vlog::kModMgmt, vlog::kOpInit, nullptr};

// Guards the creation of g_instance, so tasks that race on the first Instance call all get the
// same object.
std::once_flag g_once;
SqlDB* g_instance = nullptr;

std::mutex g_seams_mu;
// The static is built on first use, which avoids depending on the initialization order of other
// globals. Callers hold g_seams_mu while they call this.
Seams& SeamsRef() {
  static Seams seams = DefaultSeams();
  return seams;
}

// Keeps empty pieces and always returns at least one: "a;b;" gives "a", "b" and "", and an empty
// text gives one empty piece. Callers may therefore read element 0 without a check, but no later
// one.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// The platform's resolver: every address of `host`, in its order, once each.
Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  addrinfo hints{};
  // Accepts IPv4 and IPv6 alike; which one comes first is the resolver's decision.
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return NewError(base::Sprintf("lookup %s: %s", host, gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = a->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    if (inet_ntop(a->ai_family, src, buf, sizeof buf) == nullptr) continue;
    // The linear search keeps the resolver's order, which matters because switchHostNameWithIp
    // takes the first entry.
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  // Reached when the look-up succeeded but no entry could be turned into text, so a successful
  // result is never an empty list.
  if (out.empty()) return NewError(base::Sprintf("lookup %s: no such host", host));
  return out;
}

// Only the exact text "yes" turns the switch on; an unset variable, "YES" or "1" leaves it off. It
// is read anew on every build, not cached.
bool UsingIP() {
  const char* v = std::getenv("CONNECT_DB_USING_IP");
  return v != nullptr && std::string(v) == "yes";
}

// The builders' common part: the driver's fields for `address`.
Result<db::ConnConfig> ConfigFor(DatastoreType type, const std::string& address,
                                 const std::string& user, const std::string& password,
                                 const std::string& database, const std::string& secure,
                                 const std::string& extra) {
  db::ConnConfig c;
  c.user = user;
  c.password = password;
  c.database = database;
  if (type == DatastoreMSSQL) {
    c.dialect = db::Dialect::SQLServer;
    Result<db::internal::SqlServerAddress> a = db::internal::ParseSqlServerAddress(address);
    if (!a.ok()) return a.err;
    c.host = a.value.host;
    c.port = a.value.port;
    // SQL Server carries encryption as a flag, while MySQL below names a TLS profile. In both, any
    // value of secure other than "yes" means no TLS.
    c.encrypt = secure == "yes";
    // The address's other parts travel like the extra parameters, under
    // the same rules (sql.h).
    c.extra = a.value.extra + extra;
  } else {
    c.dialect = db::Dialect::MySQL;
    Result<db::internal::HostPort> a = db::internal::ParseMySQLAddress(address);
    if (!a.ok()) return a.err;
    c.host = a.value.host;
    c.port = std::to_string(a.value.port);
    // This only names the profile. Init has to register it under the same name before the first
    // Open with this config.
    if (secure == "yes") c.tls_profile = kTLSProfile;
  }
  c.connect_timeout = std::chrono::seconds(30);
  return c;
}

// Common body of both public builders. A null name asks for a server-level connection, a non-null
// one for that database. The text and the config are made from the same address, after any switch
// to an IP, so the two describe the same target.
Result<ConnectionString> Build(DatastoreType type, const std::string& address,
                               const std::string& user, const std::string& password,
                               const std::string* name, const std::string& secure) {
  // Fetched for both dialects, so a failure here stops a MySQL build too, although only SQL Server
  // uses the value.
  Result<std::string> extra = CurrentSeams().GetDBConnParam();
  if (!extra.ok()) {
    kMgmtLog.Errorf("Error while getting database conn param: %s", extra.err);
    return extra.err;
  }
  std::string addr = address;
  if (UsingIP()) {
    Result<std::string> switched = switchHostNameWithIp(address, type);
    if (!switched.ok()) return switched.err;
    addr = switched.value;
  }
  const bool tls = secure == "yes";
  ConnectionString out;
  if (type == DatastoreMSSQL) {
    if (name == nullptr) {
      out.text = base::Sprintf("%s;user id=%s;password=%s", addr, user, password) +
                 (tls ? ";encrypt=true" : "");
    } else {
      // For example "server=db1;port=1433", user u, password p, name VYRCore and TLS give
      // "server=db1;port=1433;user id=u;password=p;database=VYRCore;connection
      // timeout=0;encrypt=true;dial timeout=30". The server-level form above has neither timeout.
      out.text = base::Sprintf("%s;user id=%s;password=%s;database=%s;connection timeout=0", addr,
                               user, password, *name) +
                 (tls ? ";encrypt=true" : "") + ";dial timeout=30";
    }
    // Appended as it stands, with no separator added.
    out.text += extra.value;
  } else if (name == nullptr) {
    // With TLS this reads "u:p@tcp(db1:3306)/?tls=custom". The word "custom" is written out here
    // and below, so a change to kTLSProfile has to be made in these texts as well.
    out.text = base::Sprintf("%s:%s@tcp(%s)/", user, password, addr) + (tls ? "?tls=custom" : "");
  } else {
    out.text = base::Sprintf("%s:%s@tcp(%s)/%s", user, password, addr, *name) +
               (tls ? "?tls=custom" : "");
  }
  // The config has no notion of a missing name: the server-level case passes an empty database.
  // MySQL gets empty extra parameters, matching its text.
  Result<db::ConnConfig> config =
      ConfigFor(type, addr, user, password, name ? *name : "", secure,
                type == DatastoreMSSQL ? extra.value : "");
  if (!config.ok()) return config.err;
  out.config = std::move(config.value);
  return out;
}

}  // namespace

// Creates the journal state together with the handle, so it exists before Init runs.
SqlDB::SqlDB() : journals(std::make_unique<JournalState>()) {}
// Defined here because the header only forward-declares JournalState, and unique_ptr needs the
// complete type to delete it.
SqlDB::~SqlDB() = default;

SqlDB& Instance() {
  // The object is never deleted, so references to it stay valid until the process ends, even
  // during static destruction.
  std::call_once(g_once, [] { g_instance = new SqlDB(); });
  return *g_instance;
}

// Resets the fields in place, since the once flag cannot fire again. References from earlier
// Instance calls therefore stay valid and see the fresh state.
void ResetInstanceForTesting() {
  SqlDB& s = Instance();
  s.dbType = DatastoreMySQL;
  s.db = nullptr;
  s.journals = std::make_unique<JournalState>();
}

Seams DefaultSeams() {
  Seams s;
  s.GetDBCreds = [] { return crypt::GetDBCreds(); };
  s.GetDBSecureInfo = [] { return crypt::GetDBSecureInfo(); };
  s.GetDBConnParam = [] { return crypt::GetDBConnParam(); };
  s.Resolve = ResolveHost;
  s.Open = [](const db::ConnConfig& c, const db::PoolOptions& o) { return db::Open(c, o); };
  return s;
}

void SetSeamsForTesting(Seams seams) {
  std::lock_guard<std::mutex> l(g_seams_mu);
  SeamsRef() = std::move(seams);
}

// The lock covers only the fetch. The result refers to the one shared object, not a copy, so a
// later replacement shows through it.
const Seams& CurrentSeams() {
  std::lock_guard<std::mutex> l(g_seams_mu);
  return SeamsRef();
}

std::string getDriverName(DatastoreType type) { return type == DatastoreMSSQL ? "mssql" : "mysql"; }

Result<DBInfo> getDBInfo() {
  Result<crypt::DBCreds> creds = CurrentSeams().GetDBCreds();
  if (!creds.ok()) return creds.err;
  DBInfo info;
  // The colon alone decides: "db1:3306" is MySQL, "server=db1;port=1433" is SQL Server. Init's TLS
  // step tests the address the same way, so the two tests have to change together.
  info.type = creds.value.uri.find(':') != std::string::npos ? DatastoreMySQL : DatastoreMSSQL;
  info.address = creds.value.uri;
  info.user = creds.value.user;
  info.password = creds.value.password;
  return info;
}

Result<std::string> switchHostNameWithIp(const std::string& address, DatastoreType type) {
  std::string host;
  std::string port;
  if (type == DatastoreMSSQL) {
    const std::vector<std::string> parts = Split(address, ';');
    const std::vector<std::string> first = Split(parts[0], '=');
    // Tests the sizes before parts[1] is read; parts[0] and first[0] exist even for an empty
    // address.
    if (parts.size() < 2 || first.size() < 2) {
      return NewError(base::Sprintf(
          "address %s: an SQL Server address needs \"server=<host>;port=<port>\"", address));
    }
    const std::vector<std::string> second = Split(parts[1], '=');
    if (second.size() < 2) {
      return NewError(base::Sprintf(
          "address %s: an SQL Server address needs \"server=<host>;port=<port>\"", address));
    }
    // Only a host goes to the resolver, and only a port comes after it.
    const std::optional<std::string> server =
        db::internal::SqlServerHostOf(base::TrimSpace(first[1]));
    port = base::TrimSpace(second[1]);
    // Exactly two pieces are required, so "server=a=b" is refused rather than cut to "a". The key
    // names themselves are not compared.
    if (first.size() != 2 || second.size() != 2 || !server || !base::ParsePort(port)) {
      return NewError(base::Sprintf(
          "address %s: an SQL Server address needs a host name, an IPv4 address or an IPv6 "
          "address in brackets, and a port from 1 to 65535",
          address));
    }
    host = *server;
  } else {
    // Only an address goes to the resolver.
    if (Result<db::internal::HostPort> a = db::internal::ParseMySQLAddress(address); !a.ok()) {
      return a.err;
    }
    const std::vector<std::string> pieces = Split(address, ':');
    // An address without a colon gives one piece and must stop here, before pieces[1] is read.
    if (pieces.size() < 2) {
      return NewError(base::Sprintf("address %s: a MySQL address needs \"<host>:<port>\"", address));
    }
    host = pieces[0];
    port = pieces[1];
  }
  Result<std::vector<std::string>> ips = CurrentSeams().Resolve(host);
  // A replaced resolver may succeed with an empty list; turning that into an error keeps the
  // front() below valid.
  if (ips.ok() && ips.value.empty()) ips = NewError(base::Sprintf("lookup %s: no such host", host));
  if (!ips.ok()) {
    kDataLog.Errorf("Error while trying to resolve %s %v,err: %v\n", address, ips.err);
    return ips.err;
  }
  const std::string& ip = ips.value.front();
  if (type == DatastoreMSSQL) {
    return "server=" + (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ";port=" + port;
  }
  // Brackets keep the address's own colons apart from the one before the port, as in
  // "[fd00::5]:3306".
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + port;
  return ip + ":" + port;
}

Result<ConnectionString> getConnectionString(DatastoreType type, const std::string& address,
                                             const std::string& user,
                                             const std::string& password,
                                             const std::string& secure) {
  return Build(type, address, user, password, nullptr, secure);
}

Result<ConnectionString> getDBConnectionString(DatastoreType type, const std::string& address,
                                               const std::string& user,
                                               const std::string& password,
                                               const std::string& name,
                                               const std::string& secure) {
  return Build(type, address, user, password, &name, secure);
}

// Both forms do nothing when the database is already there, so Init can run this at every start.
// The name is inserted as it is and must be a plain identifier, such as the kDatabaseName that
// Init passes.
std::string getCreateDBQuery(DatastoreType type, const std::string& name) {
  if (type == DatastoreMSSQL) {
    return base::Sprintf(
        "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'%s') BEGIN CREATE DATABASE [%s] "
        "END",
        name, name);
  }
  return base::Sprintf("CREATE DATABASE IF NOT EXISTS %s", name);
}

// Runs the numbered steps in order and returns at the first failure, after logging it. Once the
// lasting pool is open, a failing step also closes it before returning.
error SqlDB::Init() {
  // 1.
  Result<DBInfo> info = getDBInfo();
  if (!info.ok()) {
    kDbLog.Errorf("Error while getting datastore config, exiting, err: %v\n", info.err);
    return info.err;
  }
  // 2.
  Result<crypt::DBSecureInfo> sec = CurrentSeams().GetDBSecureInfo();
  if (!sec.ok()) {
    kDbLog.Errorf("Error while getting database secure config: %s", sec.err);
    return sec.err;
  }
  // 3.
  dbType = info.value.type;
  // 4.
  Result<ConnectionString> server = getConnectionString(
      dbType, info.value.address, info.value.user, info.value.password, sec.value.secure);
  if (!server.ok()) {
    kDbLog.Errorf("Error while getting database connection string : %s", server.err);
    return server.err;
  }
  // Keys of the address and the extra parameters that are no session keys
  // never reach the driver: each is named once, the start goes on.
  if (dbType == DatastoreMSSQL) {
    // Checking the server-level config is enough: the database-level one in step 8 takes its keys
    // from the same sources.
    for (const std::string& key : db::DroppedSqlServerKeys(server.value.config.extra)) {
      kDbLog.Warnf("SQL Server connection key \"%s\" dropped: only session keys reach the driver\n",
                   key);
    }
  }
  // 5.
  if (sec.value.secure == "yes" && info.value.address.find(':') != std::string::npos) {
    // Only MySQL addresses get here. The files are checked now so that a bad one fails with its
    // own message instead of as a connection error later.
    Result<std::string> ca = base::ReadFile(sec.value.client_ca);
    if (!ca.ok()) {
      kCryptLog.Errorf("Unable to read Database CA cert - err:%v", ca.err);
      return ca.err;
    }
    // Catches a file that can be read but holds no certificate.
    if (base::PemCertificates(ca.value).empty()) {
      kCryptLog.Errorf("Failed to Append certs from pem");
      return NewError("Failed to Append certs from pem");
    }
    // Only the error is used; the key pair is loaded to prove that it can be, and the profile
    // below receives the paths.
    if (error err = base::ReadPemKeyPair(sec.value.client_cert, sec.value.client_key).err) {
      kCryptLog.Errorf("Unable to Load DB client cert and client key - err:%v", err);
      return err;
    }
    // Must come before the first Open, because the configs refer to this profile by name.
    db::RegisterMySQLTLSProfile(
        kTLSProfile,
        db::MySQLTLSProfile{sec.value.client_ca, sec.value.client_cert, sec.value.client_key});
  }
  // 6, 7: the server-level pool serves the one statement.
  {
    // This connection names no database, since the product database may not exist yet on a first
    // start.
    Result<db::DBPtr> serverdb = CurrentSeams().Open(server.value.config, db::PoolOptions{});
    if (!serverdb.ok()) {
      kDbLog.Errorf("Failed to open a database connection. %v\n", serverdb.err);
      return serverdb.err;
    }
    // The result is kept and checked after Close, so the temporary pool is closed whether or not
    // the statement succeeded.
    Result<db::ExecResult> created = serverdb.value->Exec(getCreateDBQuery(dbType, kDatabaseName));
    (void)serverdb.value->Close();
    if (!created.ok()) {
      kDbLog.Errorf("Unable to create Database VYRCore, %v\n", created.err);
      return created.err;
    }
  }
  // 8.
  Result<ConnectionString> dbstr =
      getDBConnectionString(dbType, info.value.address, info.value.user, info.value.password,
                            kDatabaseName, sec.value.secure);
  if (!dbstr.ok()) {
    kDbLog.Errorf("Error while getting database connection string : %s", dbstr.err);
    return dbstr.err;
  }
  // 9, 10.
  db::PoolOptions options;
  // At most 150 connections are open at once, up to 10 stay idle for reuse, and each is retired
  // after 300 seconds, which is five minutes.
  options.max_lifetime = std::chrono::seconds(300);
  options.max_idle = 10;
  options.max_open = 150;
  Result<db::DBPtr> pool = CurrentSeams().Open(dbstr.value.config, options);
  if (!pool.ok()) {
    kDbLog.Errorf("Error opening DB, %v\n", pool.err);
    return pool.err;
  }
  // Stored before the ping and the journal set-ups, which work through this member.
  db = pool.value;
  // Repeats the limits already passed in the options; a change to one set of numbers has to be
  // made in the other.
  db->SetConnMaxLifetime(std::chrono::seconds(300));
  db->SetMaxIdleConns(10);
  db->SetMaxOpenConns(150);
  // 11.
  if (error err = db->Ping()) {
    kDbLog.Errorf("Error opening DB, %v\n", err);
    (void)db->Close();
    return err;
  }
  // 12.
  kDbLog.Debugf("Successfully opened SQL package\n");
  // 13.
  if (error err = initEngineJournals()) {
    kDbLog.Errorf("Init policy journals failed, %v\n", err);
    (void)db->Close();
    return err;
  }
  // 14.
  if (error err = initCoreJournals()) {
    kDbLog.Errorf("Init Core journals failed, %v\n", err);
    (void)db->Close();
    return err;
  }
  kDbLog.Infof("Init Core journals succeeded\n");
  return nullptr;
}

// Sets the journals up one after another and stops at the first error, leaving the rest untouched.
// Closing the pool is left to Init.
error SqlDB::initEngineJournals() {
  if (error err = initCloudAccountJournal()) {
    kPolicyLog.Errorf("Cloud account table initialization failed");
    return err;
  }
  kPolicyLog.Debugf("Cloud account table initialization succeeded");
  if (error err = initAgentsListJournal()) {
    kPolicyLog.Errorf("Agent table initialization failed");
    return err;
  }
  kPolicyLog.Debugf("Agent table initialization succeeded");
  if (error err = initPolicyJournal()) {
    kPolicyLog.Errorf("Policy table initialization failed");
    return err;
  }
  kPolicyLog.Debugf("Policy table initialization succeeded");
  // The log lines of this step speak of the jobs list journal; the matching clean-up is
  // finiCloudTiersJournal.
  if (error err = initTiersJournal()) {
    kDbLog.Errorf("Init jobs list journal failed, %v\n", err);
    return err;
  }
  kDbLog.Debugf("Init jobs list journal succeeded\n");
  if (error err = initRunHistoryJournal()) {
    kDbLog.Errorf("Init run history journal failed, %v\n", err);
    return err;
  }
  kDbLog.Debugf("Init run history journal succeeded\n");
  if (error err = initEncryptJournal()) {
    kDbLog.Errorf("Init Encrypt journal failed, %v\n", err);
    return err;
  }
  kDbLog.Debugf("Init Encrypt journal succeeded\n");
  return nullptr;
}

// Runs after initEngineJournals and follows the same rule: the first error ends it and goes back
// to Init.
error SqlDB::initCoreJournals() {
  if (error err = initObjectJournal()) {
    kDbLog.Errorf("Init Object journal failed, %v\n", err);
    return err;
  }
  kDbLog.Debugf("Init Object journal succeeded\n");
  if (error err = initChunkJournal()) {
    kDbLog.Errorf("Init Chunk journal failed, %v\n", err);
    return err;
  }
  kDbLog.Debugf("Init Chunk journal succeeded\n");
  if (error err = initFileJournal()) {
    kDbLog.Errorf("Init File journal failed, %v\n", err);
    return err;
  }
  kDbLog.Debugf("Init File journal succeeded\n");
  if (error err = initMetadataJournal()) {
    kDbLog.Errorf("Init Metadata journal failed, %v\n", err);
    return err;
  }
  kDbLog.Debugf("Init Metadata journal succeeded\n");
  return nullptr;
}

// Cleans up in the order of set-up, unlike finiEngineJournals. The clean-ups return nothing, so
// all four run.
void SqlDB::finiCoreJournals() {
  finiObjectJournal();
  finiChunkJournal();
  finiFileJournal();
  finiMetadataJournal();
}

// Undoes initEngineJournals in reverse, from the encrypt journal back to the cloud accounts.
void SqlDB::finiEngineJournals() {
  finiEncryptJournal();
  finiRunHistoryJournal();
  finiCloudTiersJournal();
  finiPolicyJournal();
  finiAgentsListJournal();
  finiCloudAccountJournal();
}

// Releases the journals before the pool, because their prepared statements belong to its
// connections. Core journals go first, as they were set up last.
void SqlDB::Fini() {
  kDbLog.Debugf("Closing out DB\n");
  finiCoreJournals();
  finiEngineJournals();
  // The pool is null when Init failed before opening it. After the close the member still holds
  // the closed pool.
  if (db) (void)db->Close();
}

}  // namespace vyr::vtssql

namespace vyr::db {
// Lets code in the db namespace reach the same single handle; no second one is made.
vtssql::SqlDB& Instance() { return vtssql::Instance(); }
}  // namespace vyr::db
