// The database check.
#include <openssl/crypto.h>

#include "config/common/common.h"
#include "microservices/common/crypt/credentials.h"
#include "microservices/common/crypt/key_files.h"
#include "microservices/common/db/mysql_tls.h"
#include "microservices/common/db/ping.h"
#include "shared/base/files.h"
#include "shared/base/format.h"
#include "shared/base/pem.h"
#include "shared/productfiles/paths.h"
#include "shared/vlog/vlog.h"
#include "shared/vtserr/vtserr.h"

namespace vyr::configcommon {
namespace {

constexpr const char* kMissingInput = "One or more input parameters are missing";
constexpr const char* kProfileName = "custom";

// The clear password is wiped when the check is done with it.
struct Wipe {
  std::string& text;
  ~Wipe() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

}  // namespace

DBInfo getDBInfo(const std::string& address, const std::string& user,
                 const std::string& /*password: never part of the text*/,
                 const std::string& secure) {
  const bool tls = secure == "yes";
  if (address.find(':') == std::string::npos) {
    return {"mssql", base::Sprintf("%s;user id=%s", address, user) + (tls ? ";encrypt=true" : "")};
  }
  return {"mysql", base::Sprintf("%s@tcp(%s)/", user, address) + (tls ? "?tls=custom" : "")};
}

error ValidateDBCred(const std::string& address, const std::string& user, std::string password,
                     const std::string& secure, const std::string& ca_file,
                     const std::string& cert_file, const std::string& key_file,
                     std::chrono::milliseconds timeout) {
  const vlog::LogFields crypt_log{vlog::kModEncrypt, vlog::kOpCrypt, nullptr};
  Wipe wipe{password};

  if (password.empty()) {
    if (error err = crypt::InitKeys(productfiles::kCertDir)) {
      // The line's second verb has no value of its own: kept as it reads.
      crypt_log.Errorf(
          "Failed to validate certificate, needed to get dbcred already configured: %s, err:%v",
          err);
      return err;
    }
    // A failed read leaves the password empty; the connection then fails.
    password = crypt::GetEncryptedFromZK("DB_CRED").value;
  }

  const bool tls = secure == "yes";
  if (tls && ca_file.empty() && cert_file.empty() && key_file.empty()) {
    vlog::LogFields{vlog::kModVyrConfig, vlog::kOpExecute, nullptr}.Errorf(kMissingInput);
    return vtserr::New(vtserr::ErrInputError, kMissingInput, NewError(kMissingInput));
  }

  const DBInfo info = getDBInfo(address, user, password, secure);

  if (tls && info.driver == "mysql") {
    Result<std::string> ca = base::ReadFile(ca_file);
    if (!ca.ok()) {
      crypt_log.Errorf("Unable to read Database CA cert - err:%v", ca.err);
      return ca.err;
    }
    if (base::PemCertificates(ca.value).empty()) {
      crypt_log.Errorf("Failed to Append certs from pem");
      return NewError("Failed to Append certs from pem");
    }
    if (error err = base::ReadPemKeyPair(cert_file, key_file).err) {
      crypt_log.Errorf("Unable to Load DB client cert and client key - err:%v", err);
      return err;
    }
    db::RegisterMySQLTLSProfile(kProfileName, db::MySQLTLSProfile{ca_file, cert_file, key_file});
  }

  if (user.empty()) {
    // The MySQL driver would log in as the system user (root, for the
    // tools) with the product's password; SQL Server would try another
    // kind of login. Neither is the product's account.
    error err = NewError("no database user given");
    crypt_log.Errorf("Unable to Open connection to DB - err:%v", err);
    return err;
  }

  if (info.driver == "mssql") {
    // Keys of the address that are no session keys never reach the
    // driver: each is named once, the check goes on.
    Result<db::internal::SqlServerAddress> parts = db::internal::ParseSqlServerAddress(address);
    for (const std::string& key : db::DroppedSqlServerKeys(parts.value.extra)) {
      crypt_log.Warnf(
          "SQL Server connection key \"%s\" dropped: only session keys reach the driver", key);
    }
  }

  bool opened = false;
  error err = info.driver == "mysql"
                  ? db::PingMySQL(address, user, password, tls ? kProfileName : "", &opened,
                                  timeout)
                  : db::PingSqlServer(address, user, password, tls, &opened, timeout);
  if (err && !opened) {
    crypt_log.Errorf("Unable to Open connection to DB - err:%v", err);
    return err;
  }
  if (err) {
    crypt_log.Errorf("Unable to ping context - err:%v", err);
    return err;
  }
  return nullptr;
}

}  // namespace vyr::configcommon
