// The MySQL driver's registry of named TLS profiles.
//
// A profile is selected by "tls=<name>" in a connection text and by name in
// PingMySQL (ping.h); the database check registers "custom" (replacing an
// earlier one) before it connects. Other packages that open MySQL
// connections may register and use profiles the same way.
//
// Thread-safety: the registry is guarded; registration and look-up may run
// on any task.
#pragma once

#include <optional>
#include <string>

namespace vyr::db {

struct MySQLTLSProfile {
  std::string ca_file;    // the only trusted roots
  std::string cert_file;  // client certificate (PEM)
  std::string key_file;   // its key (PEM)
  // Protocol bounds, in the driver's form.
  std::string tls_versions = "TLSv1.2,TLSv1.3";
};

// Registers `profile` under `name`, replacing an earlier one of that name.
void RegisterMySQLTLSProfile(const std::string& name, MySQLTLSProfile profile);
// The profile registered under `name`, if any.
std::optional<MySQLTLSProfile> LookupMySQLTLSProfile(const std::string& name);

}  // namespace vyr::db
