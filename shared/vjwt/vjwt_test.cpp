/*
 * Checks the published tables from the outside: a full walk over the routes, near misses that must
 * not match, and a sample of single routes with their roles. The tests share no state and only
 * read the constants, so their order does not matter.
 */
#include "shared/vjwt/vjwt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

namespace vyr::vjwt {
namespace {

// Looks every route up by its own path. Comparing addresses rather than contents also catches a
// duplicated path, because one lookup cannot return both entries.
TEST(VjwtTest, RoutesByRoleEachFoundUnderItsOwnRule) {
  std::map<std::string, int> per_role;
  for (const auto& [path, rule] : AccessRules) {
    SCOPED_TRACE(path);
    ++per_role[std::string(rule[1])];
    EXPECT_EQ(rule[0], "f");
    EXPECT_TRUE(AllowedRoles.contains(rule[1]));
    const RouteRule* found = AccessRules.find(path);
    // Stops the test at the first route that cannot be found, before its address is compared.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, &rule);
  }
  EXPECT_EQ(AccessRules.size(), 223u);
  // Comparing the whole map also fails on an unexpected role. The counts add up to the table size:
  // 92 + 74 + 19 + 38 = 223.
  EXPECT_EQ(per_role, (std::map<std::string, int>{
                          {"readadmin", 92}, {"executeadmin", 74}, {"rootadmin", 19}, {"server", 38}}));
}

TEST(VjwtTest, PathsMatchOnlyWhole) {
  // The near misses below prove something only while the exact path is present.
  ASSERT_TRUE(AccessRules.contains("/api/v1/dashboard/register"));
  // Covers both ends of the order too: the empty path sorts before every route, and "~" sorts
  // after "/".
  for (std::string_view path : {"", "/", "/api/v1/dashboard/registe", "/api/v1/dashboard/register/",
                                "/api/v1/dashboard/register?id=1", "api/v1/dashboard/register",
                                "/API/v1/dashboard/register", "/api/v1/dashboard",
                                "~"}) {  // past the last route
    EXPECT_EQ(AccessRules.find(path), nullptr) << path;
  }
}

TEST(VjwtTest, RulesOfSingleRoutes) {
  const struct {
    std::string_view path;
    std::string_view role;  // empty: not in the table
  } cases[] = {
      {"/api/v1/config/checkservicestatus", "executeadmin"},
      {"/api/v1/objects/delete_chunk", "server"},
      {"/api/v1/data/delete_chunk", ""},
      {"/api/v1/mgmt/insights/allhotcold", ""},
      {"/api/v2/collector/setepoch", "server"},
      // Spelled as the services spell them.
      {"/api/v1/collector/getallagentscantatus", "readadmin"},
      {"/api/v1/mgmt/getallgents", "readadmin"},
      {"/api/v2/collector/scnregsiter", "server"},
      {"/api/v2/collector/scnregister", ""},
      // First and last in order.
      {"/api/v1/auth/srv/refauthtkn", "server"},
      {"/report/isaggregatoralive", "readadmin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const RouteRule* rule = AccessRules.find(c.path);
    if (c.role.empty()) {
      EXPECT_EQ(rule, nullptr);
    } else {
      ASSERT_NE(rule, nullptr);
      // Compares both elements, so the leading "f" is checked along with the role.
      EXPECT_EQ(*rule, (RouteRule{"f", c.role}));
    }
  }
}

}  // namespace
}  // namespace vyr::vjwt
