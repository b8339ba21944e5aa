// The client side of the product services' access model: its route table
// (each REST route with the role it requires), the table of which roles
// satisfy which, and the RSA public key that checks the services' tokens.
//
// The tables are compile-time constants: complete before main runs, built
// without any way to fail, never changed. The public key is loaded by
// InitPublicKey, which the program's start-up calls.
//
// Thread-safety: the tables may be read from any task; TokenVerifyKey and
// InitPublicKey may be called from any task (the key is kept under a lock).
#pragma once

#include "microservices/common/crypt/key_files.h"
#include "shared/base/error.h"
#include "shared/vjwt/tables.h"

namespace vyr::vjwtclient {

using vjwt::RoleSet;
using vjwt::RoleTable;
using vjwt::RouteRule;
using vjwt::RouteTable;

// Route path (no host, no query) -> ["f", required role]; 194 routes.
extern const RouteTable AccessRules;

// Required role -> the roles that satisfy it; the same rows as
// vjwt::AllowedRoles.
extern const RoleTable AllowedRoles;

// The key InitPublicKey loaded last; empty before the first call and after
// a call that failed.
crypt::RsaPublicKey TokenVerifyKey();

// Reads the public key file of the default key directory
// (crypt::ReadPublicFromKeyFiles("")) and keeps its key, or none when
// reading failed. Returns that read's error unchanged.
error InitPublicKey();

}  // namespace vyr::vjwtclient
