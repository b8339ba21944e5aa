// The product services' access model, as data: the route table (each REST
// route with the role it requires), the table of which roles satisfy which,
// and the method the services sign their tokens with.
//
// Every value is a compile-time constant: it is complete before main runs,
// building it cannot fail, and it never changes. Nothing in these tools
// looks a route or a role up; the tables are carried for the programs that
// link this package.
#pragma once

#include "shared/vjwt/tables.h"

namespace vyr::vjwt {

// Route path (no host, no query) -> ["f", required role]; 223 routes.
extern const RouteTable AccessRules;

// Required role -> the roles that satisfy it:
//   "readadmin"    "readadmin", "executeadmin", "rootadmin"
//   "executeadmin" "executeadmin", "rootadmin"
//   "rootadmin"    "rootadmin"
//   "server"       "server"
extern const RoleTable AllowedRoles;

// The services sign their tokens with RS256.
inline constexpr SigningMethod TokenSigningMethod = kSigningMethodRS256;

}  // namespace vyr::vjwt
