// The journal store's connection builders with arbitrary settings: the
// address, user, password, secure flag and extra parameters cut from the
// input, with and without the switch to addresses. A builder may refuse,
// never crash; what it gives the driver carries the user and password
// unchanged, and the SQL Server connection text built from it either is
// refused or ends with exactly the tool's own user and password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "microservices/common/db/sql_backends.h"
#include "microservices/common/db/vtssql/vtssql.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::string> Cut(const uint8_t* data, size_t size, size_t n) {
  std::vector<std::string> out(n);
  size_t field = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0x01 && field + 1 < n) {
      ++field;
      continue;
    }
    out[field] += static_cast<char>(data[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyr::vtssql;
  const std::vector<std::string> f = Cut(data, size, 6);
  const std::string& address = f[0];
  const std::string& user = f[1];
  const std::string& password = f[2];
  const std::string& secure = f[3];
  const std::string extra = f[4];
  const bool using_ip = !f[5].empty() && f[5][0] == 'y';

  Seams s;
  s.GetDBConnParam = [extra]() -> vyr::Result<std::string> { return extra; };
  s.Resolve = [](const std::string& host) -> vyr::Result<std::vector<std::string>> {
    if (host.empty() || host[0] == 'x') return vyr::NewError("lookup failed");
    if (host[0] == '6') return std::vector<std::string>{"fd00::1", "10.0.0.1"};
    return std::vector<std::string>{"10.0.0.5"};
  };
  SetSeamsForTesting(s);
  if (using_ip) {
    setenv("CONNECT_DB_USING_IP", "yes", 1);
  } else {
    unsetenv("CONNECT_DB_USING_IP");
  }
  for (DatastoreType type : {DatastoreMySQL, DatastoreMSSQL}) {
    for (int with_db = 0; with_db < 2; ++with_db) {
      vyr::Result<ConnectionString> r =
          with_db ? getDBConnectionString(type, address, user, password, "VYRCore", secure)
                  : getConnectionString(type, address, user, password, secure);
      if (!r.ok()) continue;
      Check(r.value.config.user == user && r.value.config.password == password);
      Check(!r.value.config.host.empty());
      if (type == DatastoreMySQL) {
        Check(r.value.config.extra.empty());
        continue;
      }
      vyr::Result<std::string> text = vyr::db::internal::OdbcConnectionText(r.value.config, "FreeTDS");
      if (!text.ok()) continue;
      const std::string tail = "UID={" + user + "};PWD={" + password + "};";
      Check(text.value.size() >= tail.size() &&
            text.value.compare(text.value.size() - tail.size(), tail.size(), tail) == 0);
    }
  }
  return 0;
}
