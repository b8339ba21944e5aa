/*
 * Merges the path lists from common_routes.h with one local list into a single compile-time array,
 * then publishes it through the constants declared in vjwt.h. Each list is paired with a role, the
 * paths are counted, and the sorted result is wrapped in the route table.
 */
#include "shared/vjwt/vjwt.h"

#include <string_view>

#include "shared/vjwt/common_routes.h"

namespace vyr::vjwt {

namespace {

// Required role "executeadmin": the configuration service's routes, which
// only this table has.
constexpr std::string_view kExecuteadminOnlyRoutes[] = {
    "/api/v1/config/autofix",
    "/api/v1/config/checkinfranodes",
    "/api/v1/config/checkservicestatus",
    "/api/v1/config/configdependency",
    "/api/v1/config/configurevyr",
    "/api/v1/config/createchaincerts",
    "/api/v1/config/createservercerts",
    "/api/v1/config/doespathexist",
    "/api/v1/config/enabledisableservice",
    "/api/v1/config/getlocalip",
    "/api/v1/config/getservercertsfromvyr",
    "/api/v1/config/getvyrconfiguration",
    "/api/v1/config/healthcheck",
    "/api/v1/config/initializekeysanddb",
    "/api/v1/config/ips",
    "/api/v1/config/ldapattribute",
    "/api/v1/config/loaddockerimages",
    "/api/v1/config/restartservice",
    "/api/v1/config/runactivatehascript",
    "/api/v1/config/runactivatescript",
    "/api/v1/config/setdatascaleconfig",
    "/api/v1/config/startvyrservices",
    "/api/v1/config/updatedbconnparam",
    "/api/v1/config/updatedbcreds",
    "/api/v1/config/updateprefixpath",
    "/api/v1/config/updateprefixpathinzk",
    "/api/v1/config/updatescaleconfig",
    "/api/v1/config/validatecerts",
    "/api/v1/config/validatedependency",
    "/api/v1/config/vyrconfigstatus",
    "/api/v1/config/vyrconfigupdate",
    "/api/v1/config/vyrdetailedconfigstatus",
};

// One role may span several groups: executeadmin takes the shared list plus the 32 local paths. A
// path belongs in one group only, since a route carries a single required role.
constexpr internal::RouteGroup kGroups[] = {
    {kRoleReadadmin, internal::kReadadminRoutes},
    {kRoleExecuteadmin, internal::kExecuteadminRoutes},
    {kRoleExecuteadmin, kExecuteadminOnlyRoutes},
    {kRoleRootadmin, internal::kRootadminRoutes},
    {kRoleServer, internal::kServerRoutes},
};

// The array size is a template argument, so it is counted from the same groups and follows them
// when a list grows.
constexpr auto kRoutes = internal::SortedRoutes<internal::CountRoutes(kGroups)>(kGroups);

}  // namespace

// A constexpr variable would normally have internal linkage; the extern declaration in vjwt.h is
// what makes this one visible to other translation units.
constexpr RouteTable AccessRules{kRoutes};
constexpr RoleTable AllowedRoles = internal::kAllowedRoles;

static_assert(AccessRules.size() == 223);

}  // namespace vyr::vjwt
