/*
 * Sends real requests to servers started inside the tests and checks both ends: the status, body
 * and console text the caller gets, and the requests the server recorded. The earlier tests go
 * through the health check's functions, whose exact words and stream are part of what is pinned;
 * the last three call SendSecure and SendPlain directly and expect silence. Failures are provoked
 * with certificate files that are wrong or absent, a closed port, malformed addresses and replies
 * cut short. Tests with several cases run a table of named lambdas, and the name goes into each
 * failure message.
 */
#include "tools/common/probes/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/common/probes/endpoints.h"
#include "test/certs/test_certs.h"
#include "test/net/test_net.h"
#include "test/net/test_server.h"

namespace vyr::probes {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testnet::LocalServer;

// Path() comes from the certificate suite and names a file in its directory; a name with no file
// behind it, such as "none.pem", serves as the missing file in the failure cases.
class RequestTest : public testcerts::TestCertsSuite {
 protected:
  // The product's files: its root bundle, and a certificate of that root
  // presented as the client certificate.
  static TlsPaths Product() { return {Path("ca.pem"), Path("client.pem"), Path("client.key")}; }
  // `cert` picks the server's own certificate and key. The third argument stays "ca.pem" even for
  // "rogue", so the root given for checking clients still matches the product's certificate, and a
  // call to the rogue server fails over the server's certificate alone.
  static LocalServer Https(const std::string& cert = "server") {
    return LocalServer(Path(cert + ".pem"), Path(cert + ".key"), Path("ca.pem"));
  }
};

// Uses 503 because a status outside the 2xx range must come back as it is; 500 would look the same
// as the local failure value.
TEST_F(RequestTest, SecureRequestsReturnAnyStatusAndBody) {
  LocalServer server = Https();
  server.Reply(503, "busy");
  ::testing::internal::CaptureStdout();
  const Reply reply = MakeSecureReq(server.HostPort() + "/api/v1/mgmt/isalive", "POST", Product());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "busy");
  // ASSERT rather than EXPECT: the lines below index the list, which must not happen when nothing
  // was recorded.
  ASSERT_EQ(server.Seen().size(), 1u);
  EXPECT_EQ(server.Seen()[0].method, "POST");
  EXPECT_EQ(server.Seen()[0].path, "/api/v1/mgmt/isalive");
  EXPECT_EQ(server.Seen()[0].body, "");

  server.Reply(200, "{}");
  const Reply get = MakeSecureReq(server.HostPort() + "/v1/health/node/vyr-auth", "GET", Product());
  EXPECT_EQ(get.status, 200);
  // The server keeps adding to one list, so the second request is the last entry, not the first.
  EXPECT_EQ(server.Seen().back().method, "GET");
}

TEST_F(RequestTest, RequestWithDataSendsTheBodyAndNoHeaderOfItsOwn) {
  LocalServer server = Https();
  const std::string body = R"({"service":"vaq-vyr-fluentbit","action":""})";
  const Reply reply = MakeSecureReqWithData(
      server.HostPort() + "/api/v1/config/checkservicestatus", "POST", body, Product());
  EXPECT_EQ(reply.status, 200);
  ASSERT_EQ(server.Seen().size(), 1u);
  EXPECT_EQ(server.Seen()[0].body, body);
  // The body is JSON, yet no Content-Type may appear: MakeSecureReqWithData passes no headers, and
  // the client must not fill one in from the body.
  EXPECT_FALSE(server.Seen()[0].has_content_type) << server.Seen()[0].content_type;
}

TEST_F(RequestTest, PlainRequestsNeedNoTlsFiles) {
  LocalServer server;
  const Reply reply = MakeNonSecureReq(server.HostPort() + "/api/v1/repcollector/isalive", "POST");
  EXPECT_EQ(reply.status, 200);
  ASSERT_EQ(server.Seen().size(), 1u);
  EXPECT_EQ(server.Seen()[0].path, "/api/v1/repcollector/isalive");
}

TEST_F(RequestTest, BodyThatBreaksOffIsReportedAndTheStatusKept) {
  // The header promises 50 bytes and only the 5 of "short" follow, so the client has a status and
  // part of a body when reading fails 45 bytes early.
  vyr::testnet::CutReplyServer server("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 50\r\n\r\nshort");
  ::testing::internal::CaptureStderr();
  const Reply reply = MakeNonSecureReq(server.HostPort() + "/api/v1/aggregator/isalive", "POST");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "short");
  // rfind with start position 0 can match only at the front, so this is a "starts with" check; the
  // reason after the prefix is left open because its wording belongs to the client.
  EXPECT_EQ(err.rfind("data read error: ", 0), 0u) << err;
  EXPECT_NE(err.back(), '\n');
}

// Over HTTPS the same, the settings write included.
TEST_F(RequestTest, SecureBodyThatBreaksOffIsReportedToo) {
  LocalServer server = Https();
  // httplib calls the provider again until the declared 50 bytes are out. The first call, at
  // offset 0, writes 5 bytes; the next comes with offset 5 and returns false, which ends the reply
  // 45 bytes short.
  server.SetHandler([](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(50, "application/json",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset != 0) return false;  // drops the connection
                               sink.write("short", 5);
                               return true;
                             });
  });
  struct Case {
    const char* name;
    std::function<Reply()> call;
  };
  const std::string address = server.HostPort() + "/_all/_settings";
  // The two calls reach the same message by different ways: PutDataToES words build and send
  // failures itself but leaves a reply with a broken body to TellHealthCheck, as the probe does.
  const std::vector<Case> cases = {
      {"probe", [&] { return MakeSecureReq(address, "GET", Product()); }},
      {"settings write", [&] { return PutDataToES(address, "PUT", PutSettings{}, Product()); }},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const Reply reply = c.call();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.body, "short") << c.name;
    // Both streams are captured so that a message sent to the wrong one is noticed: a broken body
    // belongs on standard error only.
    EXPECT_EQ(out, "") << c.name;
    EXPECT_THAT(err, StartsWith("data read error: ")) << c.name;
    EXPECT_THAT(err, ::testing::Not(::testing::EndsWith("\n"))) << c.name;
  }
}

TEST_F(RequestTest, UnreachableServerIsA500WithItsMessage) {
  // Nothing listens on this port, so the connection itself fails. The secure cases still need
  // valid TLS files, since those load first and a bad one would stop the call before kSend.
  const std::string address = "127.0.0.1:" + std::to_string(testnet::ClosedPort()) + "/x";
  struct Case {
    const char* name;
    std::function<Reply()> call;
    std::string prefix;
    std::string suffix;
  };
  // The suffix pins how each function ends its message: the first two leave the line open after a
  // space, the others end it. The settings write names neither address nor reason, so its prefix
  // is the whole text.
  const std::vector<Case> cases = {
      {"secure", [&] { return MakeSecureReq(address, "POST", Product()); },
       "Error making HTTP request to " + address + " due to ", " "},
      {"plain", [&] { return MakeNonSecureReq(address, "POST"); },
       "Error making HTTP request to " + address + " due to ", " "},
      {"with data", [&] { return MakeSecureReqWithData(address, "POST", "", Product()); },
       "Error making HTTP request to " + address + ". due to ", "\n"},
      {"settings write", [&] { return PutDataToES(address, "PUT", PutSettings{}, Product()); },
       "Error making HTTP request.\n", "\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    const Reply reply = c.call();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply.status, 500) << c.name;
    EXPECT_EQ(reply.body, "") << c.name;
    EXPECT_THAT(out, StartsWith(c.prefix)) << c.name;
    EXPECT_THAT(out, ::testing::EndsWith(c.suffix)) << c.name;
  }
}

TEST_F(RequestTest, TlsFailuresNeverReachTheService) {
  LocalServer rogue = Https("rogue");
  LocalServer server = Https();
  const TlsPaths product = Product();
  struct Case {
    const char* name;
    // A pointer, because the cases share the two servers above; both must outlive the table.
    const LocalServer* server;
    TlsPaths tls;
    std::string out_prefix;  // what the call prints
    bool reaches_handler;
  };
  // Two kinds of failure are mixed here. A missing bundle, a missing key or a key that does not
  // match stops the call in LoadClientOptions, before any connection. The others pass that step
  // and fail in the exchange: an empty bundle is readable but trusts nobody, and the rogue client
  // pair matches itself, so only the server can refuse it.
  const std::vector<Case> cases = {
      {"server of a rogue CA", &rogue, product, "Error making HTTP request to ", false},
      {"CA bundle missing", &server, {Path("none.pem"), product.cert, product.key},
       "CA Cert not found.\n", false},
      {"bundle without certificates", &server, {Path("empty.pem"), product.cert, product.key},
       "Error making HTTP request to ", false},
      {"key of another certificate", &server, {product.ca, product.cert, Path("server.key")},
       "Error Loading Servercert & Serverkey.\n", false},
      {"key file missing", &server, {product.ca, product.cert, Path("none.key")},
       "Error Loading Servercert & Serverkey.\n", false},
      {"client certificate of a rogue CA", &server, {product.ca, Path("rogue.pem"),
       Path("rogue.key")}, "Error making HTTP request to ", false},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    const Reply reply = MakeSecureReq(c.server->HostPort() + "/p", "GET", c.tls);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply.status, 500) << c.name;
    EXPECT_THAT(out, StartsWith(c.out_prefix)) << c.name;
  }
  // Checked after the whole loop, and before the last call below, which does reach the server and
  // would fill its list.
  EXPECT_TRUE(rogue.Seen().empty());
  EXPECT_TRUE(server.Seen().empty());

  // The same files work once they are right.
  EXPECT_EQ(MakeSecureReq(server.HostPort() + "/p", "GET", product).status, 200);
}

TEST_F(RequestTest, HostsThatWouldChangeTheRequestAreRefused) {
  LocalServer server = Https();
  const std::string port = server.HostPort().substr(10);
  for (const std::string& address : std::vector<std::string>{
           "evil@" + server.HostPort() + "/p", "127.0.0.1 x/p", ":8343/p", "a?b/p",
           // A host holding a path: the port put after it lands in the path.
           LivenessProbe(server.HostPort() + "/x", "mgmt", "/api/v1/mgmt/isalive").address,
           "127.0.0.1/x:" + port + "/p"}) {
    ::testing::internal::CaptureStdout();
    const Reply reply = MakeSecureReq(address, "GET", Product());
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(reply.status, 500) << address;
    EXPECT_THAT(out, StartsWith("Error creating HTTP request to " + address + ". due to "))
        << address;
    EXPECT_THAT(out, ::testing::EndsWith("\n")) << address;
  }
  EXPECT_TRUE(server.Seen().empty());
}

TEST_F(RequestTest, SettingsWriteSendsJsonWithItsContentType) {
  LocalServer server = Https();
  const Reply reply =
      PutDataToES(server.HostPort() + "/_all/_settings", "PUT", PutSettings{}, Product());
  EXPECT_EQ(reply.status, 200);
  ASSERT_EQ(server.Seen().size(), 1u);
  EXPECT_EQ(server.Seen()[0].method, "PUT");
  EXPECT_EQ(server.Seen()[0].path, "/_all/_settings");
  // A default PutSettings must write the null out rather than leave the field away: in
  // Elasticsearch a null resets the setting, while an absent field changes nothing.
  EXPECT_EQ(server.Seen()[0].body, R"({"index":{"blocks":{"read_only_allow_delete":null}}})");
  EXPECT_EQ(server.Seen()[0].content_type, "application/json");

  ::testing::internal::CaptureStdout();
  // The space in the host fails CheckAuthority, so no server is involved. PutDataToES answers this
  // step with its own fixed line, without the address the other functions name.
  EXPECT_EQ(PutDataToES("bad host/_all/_settings", "PUT", PutSettings{}, Product()).status, 500);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error creating HTTP request.\n");
}

// The core prints nothing, whatever stops a call: it hands back where the
// call stopped and why.
TEST_F(RequestTest, CoreIsSilentAndTellsWhereACallStopped) {
  LocalServer rogue = Https("rogue");
  LocalServer server = Https();
  const TlsPaths product = Product();
  const std::string closed = "127.0.0.1:" + std::to_string(testnet::ClosedPort()) + "/x";
  struct Case {
    const char* name;
    std::function<CallOutcome()> call;
    CallStep step;
  };
  // Ordered by how far a call gets: the TLS files, then the address check, then the connection.
  // SendPlain reads no TLS files, so it appears only for the last two steps.
  const std::vector<Case> cases = {
      {"CA bundle missing",
       [&] { return SendSecure({server.HostPort() + "/p", "GET"}, {Path("none.pem"), product.cert, product.key}); },
       CallStep::kCaBundle},
      {"key of another certificate",
       [&] { return SendSecure({server.HostPort() + "/p", "GET"}, {product.ca, product.cert, Path("server.key")}); },
       CallStep::kKeyPair},
      {"host that would change the request",
       [&] { return SendSecure({"evil@" + server.HostPort() + "/p", "GET"}, product); },
       CallStep::kBuild},
      {"plain, bad host", [&] { return SendPlain({"a b/p", "POST"}); }, CallStep::kBuild},
      {"server of a rogue CA", [&] { return SendSecure({rogue.HostPort() + "/p", "GET"}, product); },
       CallStep::kSend},
      {"nothing listening, secure", [&] { return SendSecure({closed, "POST"}, product); },
       CallStep::kSend},
      {"nothing listening, plain", [&] { return SendPlain({closed, "POST"}); }, CallStep::kSend},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const CallOutcome outcome = c.call();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(outcome.failed_at, c.step) << c.name;
    EXPECT_FALSE(outcome.replied()) << c.name;
    // Only a request that was built or sent has an error to tell.
    EXPECT_EQ(static_cast<bool>(outcome.err),
              c.step == CallStep::kBuild || c.step == CallStep::kSend)
        << c.name;
    // The outcome is turned into a Reply here as the health check does it: reply() gives the
    // default 500 and empty body unless the step is kReplied.
    EXPECT_EQ(outcome.reply().status, 500) << c.name;
    EXPECT_EQ(outcome.reply().body, "") << c.name;
  }
  EXPECT_TRUE(rogue.Seen().empty());
  EXPECT_TRUE(server.Seen().empty());
}

// A reply whose body breaks off keeps its status and what came of the body,
// and the read error, without a word: each tool decides what it means.
TEST_F(RequestTest, CoreHandsBackABodyThatBreaksOffSilently) {
  LocalServer secure = Https();
  // Same cut as in the health check's test, 5 of 50 bytes, but with 503, so that a status replaced
  // by 200 or by the local 500 would show.
  secure.SetHandler([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content_provider(50, "application/json",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset != 0) return false;  // drops the connection
                               sink.write("short", 5);
                               return true;
                             });
  });
  vyr::testnet::CutReplyServer plain(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 50\r\n\r\nshort");
  struct Case {
    const char* name;
    std::function<CallOutcome()> call;
  };
  const std::vector<Case> cases = {
      {"secure", [&] { return SendSecure({secure.HostPort() + "/p", "POST", "x"}, Product()); }},
      {"plain", [&] { return SendPlain({plain.HostPort() + "/p", "POST"}); }},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const CallOutcome outcome = c.call();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    // A broken body still counts as replied: failed_at stays kReplied and only body_error tells
    // the difference, so a caller that needs the whole body must look at both.
    EXPECT_TRUE(outcome.replied()) << c.name;
    EXPECT_TRUE(outcome.body_error) << c.name;
    EXPECT_EQ(outcome.status, 503) << c.name;
    EXPECT_EQ(outcome.body, "short") << c.name;
  }
}

TEST_F(RequestTest, CoreSendsTheCallersHeadersAndBodyAsTheyAre) {
  LocalServer server = Https();
  server.Reply(201, "made");
  ::testing::internal::CaptureStdout();
  // The fourth member carries the caller's headers. This is the way PutDataToES gets its
  // Content-Type across, since the core adds none for a body.
  const CallOutcome outcome = SendSecure(
      {server.HostPort() + "/q", "PUT", "{}", {{"Content-Type", "application/json"}}}, Product());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(outcome.replied());
  // The counterpart of the cut replies: a body read to its end must leave the error unset.
  EXPECT_FALSE(outcome.body_error);
  EXPECT_EQ(outcome.status, 201);
  EXPECT_EQ(outcome.body, "made");
  ASSERT_EQ(server.Seen().size(), 1u);
  EXPECT_EQ(server.Seen()[0].method, "PUT");
  EXPECT_EQ(server.Seen()[0].body, "{}");
  EXPECT_EQ(server.Seen()[0].content_type, "application/json");
}

}  // namespace
}  // namespace vyr::probes
