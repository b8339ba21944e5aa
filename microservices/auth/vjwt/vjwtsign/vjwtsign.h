// The signing side of the access model: the method tokens are signed with,
// HS256 (HMAC with SHA-256). Nothing in these tools signs a token; the
// value is carried for the programs that link this package.
#pragma once

#include "shared/vjwt/tables.h"

namespace vyr::vjwtsign {

using vjwt::SigningMethod;

inline constexpr SigningMethod TokenSigningMethod = vjwt::kSigningMethodHS256;

}  // namespace vyr::vjwtsign
