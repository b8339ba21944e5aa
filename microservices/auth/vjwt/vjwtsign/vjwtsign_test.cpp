/*
 * Checks that the signing method carried by this package is HS256 and differs from the RS256 one
 * in vjwt.
 */
#include "microservices/auth/vjwt/vjwtsign/vjwtsign.h"

#include <gtest/gtest.h>

#include "shared/vjwt/vjwt.h"

namespace vyr::vjwtsign {
namespace {

TEST(VjwtsignTest, SigningMethodsNameTheirAlgorithms) {
  EXPECT_EQ(TokenSigningMethod.alg, "HS256");
  EXPECT_EQ(vjwt::TokenSigningMethod.alg, "RS256");
  EXPECT_NE(TokenSigningMethod, vjwt::TokenSigningMethod);
}

}  // namespace
}  // namespace vyr::vjwtsign
