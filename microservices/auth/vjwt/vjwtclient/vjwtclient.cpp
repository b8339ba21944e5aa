/*
 * Merges the route lists shared with vjwt and two lists of its own into one table sorted at
 * compile time, and keeps the last loaded public key behind a mutex. InitPublicKey swaps the key
 * and TokenVerifyKey hands out copies, so callers hold no reference into the shared state.
 */
#include "microservices/auth/vjwt/vjwtclient/vjwtclient.h"

#include <mutex>
#include <string_view>
#include <utility>

#include "shared/vjwt/common_routes.h"

namespace vyr::vjwtclient {

namespace {

using vjwt::kRoleExecuteadmin;
using vjwt::kRoleReadadmin;
using vjwt::kRoleRootadmin;
using vjwt::kRoleServer;
namespace internal = vjwt::internal;

// The routes only this table has.
constexpr std::string_view kReadadminOnlyRoutes[] = {
    "/api/v1/mgmt/insights/allhotcold",
};

constexpr std::string_view kExecuteadminOnlyRoutes[] = {
    "/api/v1/data/delete_chunk",
    "/api/v1/metadata/delete",
};

constexpr internal::RouteGroup kGroups[] = {
    {kRoleReadadmin, internal::kReadadminRoutes},
    {kRoleReadadmin, kReadadminOnlyRoutes},
    {kRoleExecuteadmin, internal::kExecuteadminRoutes},
    {kRoleExecuteadmin, kExecuteadminOnlyRoutes},
    {kRoleRootadmin, internal::kRootadminRoutes},
    {kRoleServer, internal::kServerRoutes},
};

constexpr auto kRoutes = internal::SortedRoutes<internal::CountRoutes(kGroups)>(kGroups);

// The loaded key. Held through a plain pointer that is never freed at exit:
// OpenSSL may already be cleaned up by then.
constinit std::mutex key_mu;
constinit crypt::RsaPublicKey* verify_key = nullptr;

}  // namespace

// The header's extern declaration gives this constant external linkage; constexpr alone would keep
// it local to this translation unit.
constexpr RouteTable AccessRules{kRoutes};
constexpr RoleTable AllowedRoles = internal::kAllowedRoles;

static_assert(AccessRules.size() == 194);

// Copies under the lock, because InitPublicKey deletes the previous object once it has swapped it
// out.
crypt::RsaPublicKey TokenVerifyKey() {
  std::lock_guard lock(key_mu);
  return verify_key != nullptr ? *verify_key : crypt::RsaPublicKey{};
}

error InitPublicKey() {
  auto key = crypt::ReadPublicFromKeyFiles("");
  // A failed read makes this null, so the swap drops the old key too.
  crypt::RsaPublicKey* next = key.ok() ? new crypt::RsaPublicKey(std::move(key.value)) : nullptr;
  crypt::RsaPublicKey* previous;
  {
    std::lock_guard lock(key_mu);
    previous = std::exchange(verify_key, next);
  }
  delete previous;
  return key.err;
}

}  // namespace vyr::vjwtclient
