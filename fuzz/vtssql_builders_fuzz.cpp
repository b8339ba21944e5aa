// The journal store's connection builders with arbitrary settings: the
// address, user, password, secure flag and extra parameters cut from the
// input, with and without the switch to addresses. A builder may refuse,
// never crash; what it gives the driver carries the user and password
// unchanged, and the SQL Server connection text built from it either is
// refused or is read alike by the ODBC driver manager's rule and by
// FreeTDS's (modelled below), with one driver, FreeTDS, exactly the tool's
// own user and password as the last ones read, no key but the tool's own
// and the session keys, a server that is only a host, login values FreeTDS
// keeps whole, text in UTF-8 and fewer than 1024 bytes.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "microservices/common/db/ping.h"
#include "microservices/common/db/sql_backends.h"
#include "microservices/common/db/vtssql/vtssql.h"
#include "shared/base/address.h"
#include "shared/base/json_writer.h"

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

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The driver manager's reading: a key runs from after blanks and ";" to
// "="; a braced value ends at the first "}" not doubled, "}}" read as "}";
// a bare one runs to ";".
Pairs DriverManagerReads(const std::string& t) {
  Pairs out;
  size_t i = 0;
  for (;;) {
    while (i < t.size() && (std::isspace(static_cast<unsigned char>(t[i])) || t[i] == ';')) ++i;
    const size_t eq = t.find('=', i);
    if (i >= t.size() || eq == std::string::npos) return out;
    std::string key = t.substr(i, eq - i), value;
    i = eq + 1;
    if (i < t.size() && t[i] == '{') {
      for (++i; i < t.size() && (t[i] != '}' || (i + 1 < t.size() && t[i + 1] == '}')); ++i) {
        if (t[i] == '}') ++i;
        value += t[i];
      }
      if (i < t.size()) ++i;
    } else {
      const size_t end = std::min(t.find(';', i), t.size());
      value = t.substr(i, end - i);
      i = end;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
}

// FreeTDS's reading: a key runs from after ";" and blanks to "="; a braced
// value ends at the first "};" (or the text's end), verbatim; a bare one
// runs to ";".
Pairs FreeTdsReads(const std::string& t) {
  Pairs out;
  size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && t[i] == ';') ++i;
    const size_t eq = t.find('=', i);
    if (eq == std::string::npos) break;
    while (i < eq && t[i] == ' ') ++i;
    std::string key = t.substr(i, eq - i);
    i = eq + 1;
    size_t end;
    if (i < t.size() && t[i] == '{') {
      ++i;
      end = t.find("};", i);
      if (end == std::string::npos) end = t.size();
    } else {
      end = std::min(t.find(';', i), t.size());
    }
    out.emplace_back(std::move(key), t.substr(i, end - i));
    i = end;
    if (i >= t.size()) break;
    if (t[i] == '}') ++i;
    ++i;
  }
  return out;
}

// The value of the last `key` (any letter case) read, and how many there are.
std::pair<std::string, int> Last(const Pairs& pairs, const char* key) {
  std::pair<std::string, int> out{"", 0};
  for (const auto& [k, v] : pairs) {
    if (strcasecmp(k.c_str(), key) == 0) out = {v, out.second + 1};
  }
  return out;
}

// The keys a connection text may hold: the tool's own and the session keys.
bool KnownKey(const std::string& key) {
  static const char* const kKeys[] = {
      "Driver", "Server", "Port", "TDS_Version", "Servername", "Database", "UID", "PWD",
      "APP", "WSID", "Language", "ClientCharset", "TextSize", "PacketSize", "Timeout",
      "MARS_Connection"};
  return std::any_of(std::begin(kKeys), std::end(kKeys),
                     [&key](const char* k) { return key == k; });
}

// The UTF-16 units of `text`, or -1 when it is not UTF-8.
long Utf16Units(const std::string& text) {
  long units = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t len = vyr::base::Utf8SequenceLength(std::string_view(text).substr(i));
    if (len == 0) return -1;
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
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
      const Pairs dm = DriverManagerReads(text.value);
      Check(dm == FreeTdsReads(text.value));
      Check(Last(dm, "Driver") == std::make_pair(std::string("FreeTDS"), 1));
      Check(Last(dm, "DSN").second == 0 && Last(dm, "FILEDSN").second == 0);
      Check(Last(dm, "UID").first == user && Last(dm, "PWD").first == password);
      Check(text.value.size() < 1024);
      for (const auto& [key, value] : dm) {
        Check(KnownKey(key) && Utf16Units(value) >= 0);
        if (key == "UID" || key == "PWD" || key == "Database" || key == "APP" || key == "WSID" ||
            key == "Language") {
          Check(Utf16Units(value) <= 128);
        }
      }
      if (!r.value.config.encrypt) {
        const std::string server = Last(dm, "Server").first;
        Check(vyr::db::internal::IsSqlServerHost(server));
        Check(server.find_first_of(",\\") == std::string::npos);
      }
    }
  }
  return 0;
}
