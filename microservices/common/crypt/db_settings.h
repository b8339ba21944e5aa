// The product database's settings in the store: its address, user and
// password (a stored credential, credentials.h), the client TLS settings and
// the connection parameters. Where the store has no address, the
// environment gives it.
//
// Thread-safety: every function may be called from any task. The clear
// password is never logged.
#pragma once

#include <string>

#include "shared/base/error.h"

namespace vyr::crypt {

struct DBCreds {
  std::string uri;
  std::string user;
  std::string password;  // clear text
};

// Address, user and password of the product database. When the store's
// "dburi" is empty or cannot be read: DB_URI, DB_USER, DB_PASS from the
// environment, no error. Else "dburi", "dbuser" and the decrypted "DB_CRED";
// a failure of the last two is ErrInitDBFailed "Failed to get DB details",
// returned together with the values read before it.
Result<DBCreds> GetDBCreds();

struct DBSecureInfo {
  std::string secure;
  std::string client_ca;
  std::string client_cert;
  std::string client_key;
};

// "dbsecure", "dbclientca", "dbclientcert", "dbclientkey" in that order,
// each path repaired by fixPath. The first failed read ends the call; its
// error comes back with the values read before it.
Result<DBSecureInfo> GetDBSecureInfo();

// Repairs the old path form: every "vyr_prefixes/letc_vyr" becomes "vyr" and
// the result is stored back in parameter `name` (a failed store is only
// logged). A value without "vyr_prefixes" is returned as it is.
std::string fixPath(const std::string& value, const std::string& name);

// The store parameter "dbconnparam" (possibly empty); a failed read is
// logged and returned.
Result<std::string> GetDBConnParam();

}  // namespace vyr::crypt
