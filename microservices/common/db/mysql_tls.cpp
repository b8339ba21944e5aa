// The MySQL driver's TLS profile registry.
#include "microservices/common/db/mysql_tls.h"

#include <map>
#include <mutex>

namespace vyr::db {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, MySQLTLSProfile> profiles;
};

// Never destroyed: lookups may come from threads that live until exit.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

void RegisterMySQLTLSProfile(const std::string& name, MySQLTLSProfile profile) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.profiles[name] = std::move(profile);
}

std::optional<MySQLTLSProfile> LookupMySQLTLSProfile(const std::string& name) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.profiles.find(name);
  if (it == r.profiles.end()) return std::nullopt;
  return it->second;
}

}  // namespace vyr::db
