/*
 * Pins the texts exchanged with the product's services: the request body byte for byte, the
 * replies that decode and those that do not, the quorum rule and the addresses. Most tests run a
 * table of cases through one function and name the failing case in the message. Decoded records
 * are compared whole through their operator==, so a field that should have stayed at its default
 * is checked as well.
 */
#include "tools/common/probes/endpoints.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vyr::probes {
namespace {

using Names = std::vector<std::string>;

TEST(ServiceName, EncodesCompactlyInFieldOrder) {
  auto body = EncodeServiceName({kFluentbitService, ""});
  ASSERT_TRUE(body.ok()) << ErrorText(body.err);
  EXPECT_EQ(body.value, R"({"service":"vaq-vyr-fluentbit","action":""})");

  auto escaped = EncodeServiceName({"a<b>&\"c\"", "start"});
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped.value, R"({"service":"a\u003cb\u003e\u0026\"c\"","action":"start"})");
}

// The wanted record is given in field order: count, ready, down. An empty {} in the last place
// means no list, while Names{} means a list without entries; the optional's comparison tells the
// two apart.
TEST(InfraNodesStatus, DecodesReplies) {
  struct Case {
    std::string body;
    InfraNodesStatus want;
  };
  const std::vector<Case> cases = {
      {R"({"nodescount":3,"nodesready":2,"nodesdown":["infra2"]})", {3, 2, Names{"infra2"}}},
      {R"({"nodesdown":["a","b"],"nodesready":5,"nodescount":5})", {5, 5, Names{"a", "b"}}},
      // Missing keys and nulls read as zero values; other keys are ignored.
      {R"({})", {0, 0, {}}},
      {R"({"nodescount":3})", {3, 0, {}}},
      {R"({"nodescount":null,"nodesready":null,"nodesdown":null})", {0, 0, {}}},
      {R"({"nodesdown":[null,"x"]})", {0, 0, Names{"", "x"}}},
      // An empty list is a list: not the same as none.
      {R"({"nodescount":3,"nodesready":3,"nodesdown":[]})", {3, 3, Names{}}},
      {R"({"nodescount":4,"extra":{"deep":[1,2]},"NodesCount":9})", {4, 0, {}}},
      {R"({"nodescount":-1,"nodesready":9223372036854775807})",
       {-1, std::numeric_limits<int64_t>::max(), {}}},
      {R"({"nodescount":1,"nodescount":2})", {2, 0, {}}},  // the last of duplicate keys
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = DecodeInfraNodesStatus(c.body);
    // Asserted before the value is compared, since a failed decode has no record worth reading.
    ASSERT_TRUE(got.ok()) << ErrorText(got.err);
    EXPECT_EQ(got.value, c.want);
  }
}

// One wrong member spoils the whole reply, even when the members before it were good: ["infra1",2]
// is refused although its first name is a text. The top-level null is refused too, unlike a null
// member. The last two bodies are cut-off JSON and no JSON at all.
TEST(InfraNodesStatus, ValuesOfAnotherTypeMakeTheReplyUndecodable) {
  const std::vector<std::string> bodies = {
      R"({"nodescount":"3"})",
      R"({"nodescount":3.5})",
      R"({"nodescount":3.0})",
      R"({"nodesready":true})",
      R"({"nodesready":9223372036854775808})",  // beyond 64 bits
      R"({"nodesready":{}})",
      R"({"nodesdown":"infra1"})",
      R"({"nodesdown":["infra1",2]})",
      R"({"nodesdown":{"a":"b"}})",
      R"([])",
      R"(null)",
      R"("text")",
      R"({"nodescount":3)",
      "",
  };
  for (const auto& body : bodies) {
    auto got = DecodeInfraNodesStatus(body);
    EXPECT_FALSE(got.ok()) << body;
  }
  // Fixes the wording of the message; for a text only the kind is named, not its value "3".
  EXPECT_EQ(ErrorText(DecodeInfraNodesStatus(R"({"nodescount":"3"})").err),
            R"(json: cannot decode string into "nodescount" (a whole number))");
}

TEST(InfraNodesStatus, HealthyWhenMoreThanHalfRoundedUpAreReady) {
  struct Case {
    int64_t count, ready;
    bool healthy;
  };
  // At kMax the plain count + 1 would overflow. The threshold there is kMax / 2 + 1, so exactly
  // that many ready nodes is still too few.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The negative rows show the truncation toward zero: -2 gives (-2 + 1) / 2 = 0, so 0 ready fails
  // and 1 passes. A single node gives (1 + 1) / 2 = 1 and needs 2 ready.
  const std::vector<Case> cases = {
      {3, 3, true},  {3, 2, false}, {4, 3, true},  {4, 2, false},
      {5, 4, true},  {5, 3, false}, {1, 1, false}, {1, 2, true},
      {0, 0, false}, {0, 1, true},  {-1, 0, false}, {-2, 0, false},
      {-2, 1, true}, {kMax, kMax, true}, {kMax, kMax / 2 + 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InfraNodesHealthy({c.count, c.ready, {}}), c.healthy)
        << c.count << " nodes, " << c.ready << " ready";
  }
}

TEST(Endpoints, Addresses) {
  EXPECT_EQ(ServiceStatusAddress("srv.example"),
            "srv.example:8105/api/v1/config/checkservicestatus");
  // The store's port 2282 is dropped and 8105 takes its place; an entry without a port gives the
  // same address.
  EXPECT_EQ(InfraNodesAddress("zk1.example:2282"), "zk1.example:8105/api/v1/config/checkinfranodes");
  EXPECT_EQ(InfraNodesAddress("zk1.example"), "zk1.example:8105/api/v1/config/checkinfranodes");
  EXPECT_EQ(GatewayNodeHealthAddress("srv.example", "metadata"),
            "srv.example:8343/v1/health/node/vyr-metadata");

  struct Case {
    std::string service, path;
    std::string address;
    bool secure;
  };
  // The path is appended unchanged, whatever its API version; the service name alone picks the
  // host, the port and the scheme.
  const std::vector<Case> cases = {
      {"mgmt", "/api/v1/mgmt/isalive", "srv.example:8343/api/v1/mgmt/isalive", true},
      {"collector", "/api/v2/collector/isalive", "srv.example:8343/api/v2/collector/isalive",
       true},
      {"repaggregator", "/api/v1/repaggregator/isalive",
       "127.0.0.1:18089/api/v1/repaggregator/isalive", false},
      {"repcollector", "/api/v1/repcollector/isalive",
       "127.0.0.1:18088/api/v1/repcollector/isalive", false},
      {"aggregator", "/api/v1/aggregator/isalive", "127.0.0.1:18087/api/v1/aggregator/isalive",
       false},
  };
  for (const auto& c : cases) {
    const LivenessTarget target = LivenessProbe("srv.example", c.service, c.path);
    EXPECT_EQ(target.address, c.address) << c.service;
    EXPECT_EQ(target.secure, c.secure) << c.service;
  }
}

}  // namespace
}  // namespace vyr::probes
