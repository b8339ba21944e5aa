#include "microservices/common/crypt/db_settings.h"

#include <cstdlib>
#include <utility>

#include "microservices/common/crypt/credentials.h"
#include "microservices/common/crypt/state.h"
#include "shared/vlog/vlog.h"
#include "shared/vtserr/vtserr.h"
#include "shared/vzk/vzk.h"

namespace vyr::crypt {

using detail::EncryptLog;

Result<DBCreds> GetDBCreds() {
  DBCreds creds;
  auto uri = vzk::GetConfigParam("dburi");
  if (!uri.ok() || uri.value.empty()) {
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return v != nullptr ? std::string(v) : std::string();
    };
    creds.user = env("DB_USER");
    creds.password = env("DB_PASS");
    creds.uri = env("DB_URI");
    vlog::LogFields{vlog::kModDatabase, vlog::kOpInit, nullptr}.Debugf("Read DB info from env");
    return creds;
  }
  creds.uri = std::move(uri.value);

  error failure;
  auto user = vzk::GetConfigParam("dbuser");
  if (user.ok()) {
    creds.user = std::move(user.value);
    auto password = GetEncryptedFromZK("DB_CRED");
    if (password.ok()) {
      creds.password = std::move(password.value);
    } else {
      failure = password.err;
    }
  } else {
    failure = user.err;
  }
  vlog::LogFields{vlog::kModDatabase, vlog::kOpInit, nullptr}.Debugf("Read DB info from ZK");
  if (failure) {
    auto err = vtserr::New(vtserr::ErrInitDBFailed, "Failed to get DB details");
    EncryptLog(err).Error(err);
    return Result<DBCreds>(std::move(creds), err);
  }
  return creds;
}

Result<DBSecureInfo> GetDBSecureInfo() {
  DBSecureInfo info;
  const vlog::Vlogop op = vlog::kOpRead;
  auto read = [&](const char* name, const char* message, std::string* out, bool repair) -> error {
    auto value = vzk::GetConfigParam(name);
    if (!value.ok()) {
      vlog::LogFields{vlog::kModVyrConfig, op, value.err}.Errorf(message, value.err);
      return value.err;
    }
    *out = repair ? fixPath(value.value, name) : std::move(value.value);
    return nullptr;
  };
  error err = read("dbsecure", "Error obtaining Db secure flag: %v", &info.secure, false);
  if (!err) err = read("dbclientca", "Error obtaining Db client CA: %v", &info.client_ca, true);
  if (!err)
    err = read("dbclientcert", "Error obtaining Db client cert: %v", &info.client_cert, true);
  if (!err) err = read("dbclientkey", "Error obtaining Db client key: %v", &info.client_key, true);
  return Result<DBSecureInfo>(std::move(info), err);
}

std::string fixPath(const std::string& value, const std::string& name) {
  if (value.find("vyr_prefixes") == std::string::npos) return value;
  static constexpr std::string_view kOld = "vyr_prefixes/letc_vyr";
  std::string out;
  size_t from = 0;
  for (size_t at; (at = value.find(kOld, from)) != std::string::npos; from = at + kOld.size()) {
    out.append(value, from, at - from);
    out += "vyr";
  }
  out.append(value, from, std::string::npos);
  if (error e = vzk::SetConfigParam(name, out)) {
    vlog::LogFields{vlog::kModVyrConfig, vlog::kOpRead, e}.Errorf("Error setting %v in zk : %v",
                                                                  name, e);
  }
  return out;
}

Result<std::string> GetDBConnParam() {
  auto value = vzk::GetConfigParam("dbconnparam");
  if (!value.ok()) {
    vlog::LogFields{vlog::kModDatabase, vlog::kOpRead, value.err}.Errorf(
        "Error obtaining DB connection parameters: %v", value.err);
  }
  return value;
}

}  // namespace vyr::crypt
