#include "microservices/common/es/es.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "shared/base/clock.h"
#include "shared/vlog/vlog.h"
#include "shared/vtserr/vtserr.h"
#include "test/certs/test_certs.h"
#include "test/es/fake_search_engine.h"
#include "test/net/test_net.h"

namespace vyr::es {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testes::Fault;
using testes::FakeSearchEngine;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The detail of a library error: its message, then ", " and its causes.
std::string Detail(const error& err) {
  auto e = vtserr::AsError(err);
  if (!e) return "not a library error: " + ErrorText(err);
  vtserr::RestErrorT rest;
  e->PopulateRestError(&rest);
  return rest.Detail;
}

// `text` with libcurl's elapsed times (" after 12 ms") left out.
std::string WithoutElapsed(const std::string& text) {
  static const std::regex elapsed(" after [0-9]+ ms");
  return std::regex_replace(text, elapsed, "");
}

// What a queue gave within a bounded wait.
template <class T>
struct Got {
  std::optional<T> value;
  bool closed = false;   // closed and drained
  bool timeout = false;  // nothing within the wait
};

template <class T>
Got<T> RecvWithin(base::Chan<T>& chan, std::chrono::milliseconds wait = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto v = chan.TryRecv()) return {std::move(v), false, false};
    if (chan.Closed()) {
      if (auto v = chan.TryRecv()) return {std::move(v), false, false};
      return {std::nullopt, true, false};
    }
    if (std::chrono::steady_clock::now() > deadline) return {std::nullopt, false, true};
    std::this_thread::sleep_for(1ms);
  }
}

class EsTest : public testcerts::TestCertsSuite {
 protected:
  void SetUp() override {
    internal::ResetForTesting();
    ::unsetenv("ES_URI");
    ::unsetenv("ES_SECURE_MODE");
    ::setenv("ZK_URI", "127.0.0.1:notaport", 1);  // nothing here may reach a store
    internal::SetParamReaderForTesting([this](const std::string& name) -> Result<std::string> {
      std::lock_guard lock(store_mu_);
      reads_.push_back(name);
      auto it = store_.find(name);
      if (it == store_.end()) return NewError("store down");
      return it->second;
    });
    log_ = std::tmpfile();
    vlog::Logger logger{log_, "debug", "TEST"};
    ASSERT_EQ(vlog::VlogInit(logger), nullptr);
    char tmpl[] = "/tmp/vyr-es-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    product_dir_ = std::string(tmpl) + "/";
  }
  void TearDown() override {
    internal::SetParamReaderForTesting(nullptr);
    internal::ResetForTesting();
    vlog::internal::ResetForTesting();
    std::fclose(log_);
    fs::remove_all(product_dir_);
  }

  std::string Logged() {
    std::fflush(log_);
    std::string out;
    std::rewind(log_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, log_)) > 0) out.append(buf, n);
    return out;
  }

  // The TLS files under the test's product folder: the root `ca`, the pair
  // `cert`/`key` (an empty name leaves the file out).
  void PutTlsFiles(const std::string& ca, const std::string& cert = "client.pem",
                   const std::string& key = "client.key") {
    fs::create_directories(product_dir_ + "certs/rootCAs");
    if (!ca.empty()) fs::copy_file(Path(ca), product_dir_ + "certs/rootCAs/SSCert.pem");
    if (!cert.empty()) fs::copy_file(Path(cert), product_dir_ + "certs/servercert.pem");
    if (!key.empty()) fs::copy_file(Path(key), product_dir_ + "certs/serverkey.pem");
  }

  // A plain client on `uris`, as Init leaves it with the mode "no".
  void UsePlain(const std::string& uris) {
    std::lock_guard lock(store_mu_);
    store_ = {{"esuri", uris}, {"essecuremode", "no"}};
  }
  error InitWith(const std::map<std::string, std::string>& store) {
    {
      std::lock_guard lock(store_mu_);
      store_ = store;
    }
    Default().ProductDir = product_dir_;
    return Init();
  }

  std::mutex store_mu_;
  std::map<std::string, std::string> store_;
  std::vector<std::string> reads_;
  std::FILE* log_ = nullptr;
  std::string product_dir_;
  base::ScopedFakeSleeper sleeper_;
};

// ---- request kinds ----

struct BulkPath : ESRequest {
  std::string Body() const override { return "{\"delete\":{}}\n"; }
  std::string Method() const override { return "POST"; }
  void SetURIPath(ElasticSearch& es) const override { es.URI.Path = "_bulk"; }
};

TEST_F(EsTest, RequestKindsOnTheWire) {
  FakeSearchEngine engine;
  ASSERT_EQ(InitWith({{"esuri", engine.HostPort()}, {"essecuremode", "no"}}), nullptr);
  ESReindexRequest all;
  all.Source = "src";
  all.Dest = "dst";
  all.ProceedOnConflicts = all.CreateNewOnly = all.RunAsync = true;
  ESReindexRequest none;
  none.Source = "a\"b";  // inserted as it is
  none.Dest = "dst";
  struct Case {
    const char* name;
    std::shared_ptr<ESRequest> request;
    std::string method, target, body, content_type;
  };
  const std::vector<Case> cases = {
      {"index test", std::make_shared<ESIndexExistsRequest>("idx"), "HEAD", "/idx", "",
       "application/json"},
      {"index name percent-encoded", std::make_shared<ESIndexExistsRequest>("a b?#%"), "HEAD",
       "/a%20b%3F%23%25", "", "application/json"},
      {"index creation", std::make_shared<ESIndexCreateRequest>("idx", "{\"mappings\":{}}"), "PUT",
       "/idx", "{\"mappings\":{}}", "application/json"},
      {"list deletion unchanged but encoded", std::make_shared<ESIndexDeleteRequest>("a,b*"),
       "DELETE", "/a,b%2A", "", "application/json"},
      {"document deletion joined and cleaned",
       std::make_shared<ESDeleteRequest>(".tasks/", "./task", "n:1"), "DELETE", "/.tasks/task/n:1",
       "", "application/json"},
      {"copy with every switch", std::make_shared<ESReindexRequest>(all), "POST",
       "/_reindex?wait_for_completion=false",
       "{\"conflicts\":\"proceed\",\"source\":{\"index\":\"src\"},\"dest\":{\"index\":\"dst\","
       "\"op_type\":\"create\"}}",
       "application/json"},
      {"copy with no switch", std::make_shared<ESReindexRequest>(none), "POST", "/_reindex",
       "{\"source\":{\"index\":\"a\"b\"},\"dest\":{\"index\":\"dst\"}}", "application/json"},
      {"task poll, comma form-encoded", std::make_shared<ESTaskGetRequest>("n:7", "completed,response"),
       "GET", "/_tasks/n:7?filter_path=completed%2Cresponse", "", "application/json"},
      {"task poll without filter", std::make_shared<ESTaskGetRequest>("n:7", ""), "GET",
       "/_tasks/n:7", "", "application/json"},
      {"bulk path", std::make_shared<BulkPath>(), "POST", "/_bulk", "{\"delete\":{}}\n",
       "application/x-ndjson"},
  };
  ASSERT_EQ(Default().SetESURIHost(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.ClearLog();
    (void)Default().Exec(*c.request);
    auto log = engine.Log();
    ASSERT_EQ(log.size(), 1u);  // inside the window: no probe
    EXPECT_EQ(log[0].method, c.method);
    EXPECT_EQ(log[0].target, c.target);
    EXPECT_EQ(log[0].body, c.body);
    EXPECT_TRUE(log[0].has_content_type);
    EXPECT_EQ(log[0].content_type, c.content_type);
  }
  // The query of one request never leaks into the next.
  EXPECT_TRUE(Default().URI.Query.empty());
}

TEST(EsBulk, FillsThePlacesInOrderUnescaped) {
  struct Case {
    ESDeleteRequest request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"idx", "doc", "1"}, "{\"delete\" : { \"_index\" : \"idx\", \"_type\" : \"doc\", \"_id\" : \"1\" } }\n"},
      {{"a\"b", "t/y", "x\\n"},
       "{\"delete\" : { \"_index\" : \"a\"b\", \"_type\" : \"t/y\", \"_id\" : \"x\\n\" } }\n"},
      {{"", "", ""}, "{\"delete\" : { \"_index\" : \"\", \"_type\" : \"\", \"_id\" : \"\" } }\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.request.Bulk(), c.want);
}

TEST(EsPaths, JoinCleanAndTaskIds) {
  EXPECT_EQ(JoinClean({"_tasks", ""}), "_tasks");
  EXPECT_EQ(JoinClean({"a//b", ".", "c/"}), "a/b/c");
  EXPECT_EQ(JoinClean({".tasks", "task", ".."}), ".tasks");  // why task ids are checked
  struct Case {
    std::string id;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"oTUltX4IQMOUUVeiohTt8A:12345", true}, {"node-1_a:0", true}, {"", false},
      {"..", false}, {".", false}, {"node:", false}, {":1", false}, {"node:1a", false},
      {"node:1/../x", false}, {"a/b:1", false}, {"node:1:2", false}, {"no de:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidTaskID(c.id), c.valid) << c.id;
}

// ---- error texts ----

TEST_F(EsTest, ErrorTexts) {
  struct StatusCase {
    int code;
    std::string want;
  };
  const std::vector<StatusCase> statuses = {
      {404, "Request to elastic search failed with status: Not Found and code: 404 "},
      {503, "Request to elastic search failed with status: Service Unavailable and code: 503 "},
      {418, "Request to elastic search failed with status: I'm a teapot and code: 418 "},
      {599, "Request to elastic search failed with status:  and code: 599 "},
  };
  for (const auto& c : statuses) EXPECT_EQ(UnsuccessfulStatusCodeError(c.code).Error(), c.want);

  FakeSearchEngine engine;
  ASSERT_EQ(InitWith({{"esuri", engine.HostPort()}, {"essecuremode", "no"}}), nullptr);
  const std::string err_obj =
      R"({"root_cause":[{"type":"a","reason":"r1"},{"type":"b","reason":"r2"}],"type":"t","reason":"r"})";
  struct SendCase {
    const char* name;
    int status;
    std::string body;
    std::string want;  // empty: success
  };
  const std::vector<SendCase> sends = {
      {"error without shards counts 0", 200, "{\"error\":" + err_obj + "}",
       "ES Send Failed on 0 shard(s)\nES Send Failed  : {RootCause:[{Type:a Reason:r1} {Type:b "
       "Reason:r2}] Type:t Reason:r} "},
      {"error with shards", 200,
       "{\"_index\":\"i\",\"_shards\":{\"total\":3,\"successful\":1,\"failed\":2},\"error\":{}}",
       "ES Send Failed on 2 shard(s)\nES Send Failed  : {RootCause:[] Type: Reason:} "},
      {"no error object", 200, "{\"result\":\"deleted\"}", ""},
      {"not JSON", 200, "<html>", "invalid character in reply: not JSON"},
      {"shard count not whole", 200, "{\"_shards\":{\"failed\":1.5},\"error\":{}}",
       "json: cannot read \"failed\" as an integer"},
      {"status outside 2xx comes unchanged", 409, "{\"error\":{}}",
       "Request to elastic search failed with status: Conflict and code: 409 "},
  };
  for (const auto& c : sends) {
    SCOPED_TRACE(c.name);
    engine.AddFault({"DELETE", "/", c.status, c.body, 1});
    auto err = Default().Send(ESDeleteRequest("i", "t", "1"));
    EXPECT_EQ(err == nullptr ? "" : err->Error(), c.want);
  }
  // 404 is told apart by kind and code, and logged below the error level.
  auto missing = Default().Exec(ESIndexExistsRequest("nothere"));
  EXPECT_EQ(StatusCodeOf(missing.err), 404);
  EXPECT_EQ(StatusCodeOf(NewError("x")), std::nullopt);
  const std::string log = Logged();
  EXPECT_THAT(log, HasSubstr("level=debug msg=\"Request to elastic search failed with status: "
                             "Not Found and code: 404 , response: "));
  EXPECT_THAT(log, HasSubstr("level=error msg=\"Request to elastic search failed with status: "
                             "Conflict and code: 409 , response: "));
}

// ---- settings ----

TEST_F(EsTest, SettingsFromStoreThenEnvironment) {
  // The store's address wins over the environment; its mode is read too.
  ::setenv("ES_URI", "env:1", 1);
  ::setenv("ES_SECURE_MODE", "no", 1);
  ASSERT_EQ(InitWith({{"esuri", "store:1"}, {"essecuremode", "NO"}}), nullptr);
  EXPECT_EQ(Default().Config.URIs, "store:1");
  EXPECT_FALSE(Default().Config.IsSecure);
  EXPECT_TRUE(sleeper_.Sleeps().empty());

  // A store that keeps failing: three reads, a minute after each; then the
  // environment.
  internal::ResetForTesting();
  reads_.clear();
  ASSERT_EQ(InitWith({}), nullptr);
  EXPECT_EQ(Default().Config.URIs, "env:1");
  EXPECT_EQ(reads_, (std::vector<std::string>{"esuri", "esuri", "esuri"}));
  EXPECT_EQ(sleeper_.Sleeps(), (std::vector<std::chrono::nanoseconds>(3, 60s)));
  EXPECT_THAT(Logged(), HasSubstr("store down, retrying in 1m0s for the 2 time"));

  // No address anywhere.
  ::unsetenv("ES_URI");
  internal::ResetForTesting();
  auto err = InitWith({{"esuri", ""}});
  EXPECT_EQ(Detail(err), "Invalid ES details");
  EXPECT_TRUE(vtserr::HasCode(err, vtserr::ErrESInitFailed));
  EXPECT_THAT(Logged(), HasSubstr("level=error msg=\"Invalid ES details\\n\""));
}

TEST_F(EsTest, SecureModeTable) {
  PutTlsFiles("ca.pem");
  struct Case {
    const char* mode;
    std::string scheme;
  };
  const std::vector<Case> cases = {
      {"", "https"},  {"yes", "https"}, {"no ", "https"}, {"n", "https"}, {"false", "https"},
      {"no", "http"}, {"NO", "http"},   {"No", "http"},   {"nO", "http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    internal::ResetForTesting();
    ::setenv("ES_URI", "127.0.0.1:1", 1);
    ::setenv("ES_SECURE_MODE", c.mode, 1);
    ASSERT_EQ(InitWith({}), nullptr);
    EXPECT_EQ(Default().URI.Scheme, c.scheme);
  }
}

// Plain: the platform's default transport, through the environment's
// proxy; TLS: a transport of its own, never a proxy.
TEST_F(EsTest, OnlyThePlainClientFollowsTheEnvironmentsProxy) {
  PutTlsFiles("ca.pem");
  struct Case {
    const char* mode;
    bool via_proxy;
  };
  for (const Case& c : {Case{"no", true}, Case{"yes", false}}) {
    SCOPED_TRACE(c.mode);
    internal::ResetForTesting();
    testnet::CutReplyServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    error err;
    {
      testnet::ProxyEnvironment env({{"http_proxy", "http://" + proxy.HostPort()},
                                     {"https_proxy", "http://" + proxy.HostPort()}});
      ASSERT_EQ(InitWith({{"esuri", "es.example.test:9400"}, {"essecuremode", c.mode}}), nullptr);
      err = Default().SetESURIHost();
    }
    EXPECT_EQ(err == nullptr, c.via_proxy) << Detail(err);
    if (c.via_proxy) {
      EXPECT_THAT(proxy.Received(), StartsWith("HEAD http://es.example.test:9400/ HTTP/1.1\r\n"));
    } else {
      EXPECT_EQ(proxy.Received(), "");
    }
  }
}

// A proxy address with a password that cannot be used, and a usable one
// that does not answer: the request fails, and neither its error nor the
// log holds the user or the password.
TEST_F(EsTest, ProxyCredentialsNeverReachTheLog) {
  const std::string closed = "127.0.0.1:" + std::to_string(testnet::ClosedPort());
  for (const std::string& proxy : {std::string("socks9://admin:S3cret@127.0.0.1:1"),
                                   std::string("http://admin:S3cret@127.0.0.1:99999"),
                                   "http://admin:S3cret@" + closed}) {
    SCOPED_TRACE(proxy);
    internal::ResetForTesting();
    error err;
    {
      testnet::ProxyEnvironment env({{"http_proxy", proxy}});
      ASSERT_EQ(InitWith({{"esuri", "es.example.test:9400"}, {"essecuremode", "no"}}), nullptr);
      err = Default().Exec(ESIndexExistsRequest("idx")).err;
    }
    ASSERT_NE(err, nullptr);
    for (const std::string& text : {Detail(err), Logged()}) {
      EXPECT_THAT(text, Not(HasSubstr("admin")));
      EXPECT_THAT(text, Not(HasSubstr("S3cret")));
    }
  }
  EXPECT_THAT(Logged(), HasSubstr("the proxy address in http_proxy cannot be used"));
}

// ---- host choice ----

TEST_F(EsTest, HostChoiceTrimsOnlyBlanks) {
  FakeSearchEngine first, second;
  UsePlain("  " + first.HostPort() + " , " + second.HostPort() + "  ");
  first.SetRootStatus(503);
  ASSERT_EQ(InitWith(store_), nullptr);
  ASSERT_EQ(Default().SetESURIHost(), nullptr);
  EXPECT_EQ(first.Count("HEAD", "/"), 1);
  EXPECT_EQ(second.Count("HEAD", "/"), 1);
  EXPECT_EQ(Default().URI.Host, second.HostPort());

  // A tab is part of the host: that entry never answers.
  internal::ResetForTesting();
  ASSERT_EQ(InitWith({{"esuri", "\t" + second.HostPort()}, {"essecuremode", "no"}}), nullptr);
  auto err = Default().SetESURIHost();
  EXPECT_THAT(Detail(err), HasSubstr("Elasticsearch validate request failed., "));
  EXPECT_EQ(second.Count("HEAD", "/"), 1);
}

// An entry is a host and a port and nothing else: one that would bring in a
// user, a path, a query or a fragment is never sent.
TEST_F(EsTest, EntriesThatAreMoreThanAnAddressAreNotSent) {
  FakeSearchEngine engine;
  const std::string hp = engine.HostPort();
  for (const std::string& entry :
       {"user:secret@" + hp, hp + "/x", hp + "?q=1", hp + "#f", hp + "/x , " + hp + "@h"}) {
    SCOPED_TRACE(entry);
    internal::ResetForTesting();
    ASSERT_EQ(InitWith({{"esuri", entry}, {"essecuremode", "no"}}), nullptr);
    auto err = Default().SetESURIHost();
    EXPECT_THAT(Detail(err), HasSubstr("Elasticsearch validate request failed., "));
    EXPECT_THAT(Detail(err), Not(HasSubstr("secret")));
  }
  EXPECT_TRUE(engine.Log().empty());
}

TEST_F(EsTest, VerdictCauseIsTheLastEntrysFailure) {
  FakeSearchEngine a, b;
  a.SetRootStatus(503);
  b.SetRootStatus(503);
  const std::string closed = "127.0.0.1:" + std::to_string(testnet::ClosedPort());
  struct Case {
    const char* name;
    std::string uris;
    bool has_cause;
  };
  const std::vector<Case> cases = {
      {"every host 503", a.HostPort() + "," + b.HostPort(), false},
      {"last host down", a.HostPort() + "," + closed, true},
      {"first down, last 503", closed + "," + b.HostPort(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::ResetForTesting();
    ASSERT_EQ(InitWith({{"esuri", c.uris}, {"essecuremode", "no"}}), nullptr);
    auto err = Default().SetESURIHost();
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(vtserr::HasCode(err, vtserr::ErrESInitFailed));
    if (c.has_cause) {
      EXPECT_THAT(Detail(err), HasSubstr("Elasticsearch validate request failed., "));
    } else {
      EXPECT_EQ(Detail(err), "Elasticsearch validate request failed.");
    }
    // Requests fail with the verdict and send nothing. Each one probes the
    // hosts again, so libcurl's "after N ms" may differ between the two.
    auto got = Default().Exec(ESIndexExistsRequest("idx"));
    EXPECT_EQ(WithoutElapsed(Detail(got.err)), WithoutElapsed(Detail(err)));
    EXPECT_EQ(a.Count("HEAD", "/idx") + b.Count("HEAD", "/idx"), 0);
  }
}

TEST_F(EsTest, NoProbeInsideTheWindow) {
  base::ScopedFakeClock clock;
  FakeSearchEngine engine;
  engine.AddIndex("idx");
  ASSERT_EQ(InitWith({{"esuri", engine.HostPort()}, {"essecuremode", "no"}}), nullptr);
  ASSERT_TRUE(Default().Exec(ESIndexExistsRequest("idx")).ok());
  EXPECT_EQ(engine.Count("HEAD", "/"), 1);
  clock.Advance(59s);
  ASSERT_TRUE(Default().Exec(ESIndexExistsRequest("idx")).ok());  // renews the window
  clock.Advance(59s);
  ASSERT_TRUE(Default().Exec(ESIndexExistsRequest("idx")).ok());
  EXPECT_EQ(engine.Count("HEAD", "/"), 1);
  clock.Advance(60s);
  ASSERT_TRUE(Default().Exec(ESIndexExistsRequest("idx")).ok());
  EXPECT_EQ(engine.Count("HEAD", "/"), 2);

  // A failed probe after the window keeps the old host and fails the request.
  clock.Advance(60s);
  engine.SetRootStatus(503);
  EXPECT_FALSE(Default().Exec(ESIndexExistsRequest("idx")).ok());
  EXPECT_EQ(Default().URI.Host, engine.HostPort());
  EXPECT_EQ(engine.Count("HEAD", "/"), 3);
}

// ---- TLS ----

TEST_F(EsTest, TlsWithClientCertificate) {
  FakeSearchEngine engine(Path("server.pem"), Path("server.key"), Path("ca.pem"));
  engine.AddIndex("idx");
  PutTlsFiles("ca.pem");
  ASSERT_EQ(InitWith({{"esuri", engine.HostPort()}}), nullptr);
  EXPECT_EQ(Default().URI.Scheme, "https");
  EXPECT_TRUE(Default().Exec(ESIndexExistsRequest("idx")).ok());
  EXPECT_EQ(engine.Count("HEAD", "/idx"), 1);
}

TEST_F(EsTest, TlsNegatives) {
  FakeSearchEngine engine(Path("server.pem"), Path("server.key"), Path("ca.pem"));
  struct Case {
    const char* name;
    std::string ca, cert, key;
    std::string init_error;  // empty: Init succeeds and the probe fails
    std::string log;
  };
  const std::vector<Case> cases = {
      {"CA bundle missing", "", "client.pem", "client.key", "certs/rootCAs/SSCert.pem",
       "Error while reading CA cert file, "},
      {"key missing", "ca.pem", "client.pem", "", "serverkey.pem",
       "Error while loading certificate and key pair, "},
      {"key of another certificate", "ca.pem", "client.pem", "server.key",
       "tls: private key does not match public key",
       "Error while loading certificate and key pair, "},
      {"server signed by an unknown root", "rogue-ca.pem", "client.pem", "client.key", "", ""},
      {"bundle without certificates", "empty.pem", "client.pem", "client.key", "", ""},
      {"client certificate the server does not trust", "ca.pem", "rogue.pem", "rogue.key", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    internal::ResetForTesting();
    fs::remove_all(product_dir_ + "certs");
    PutTlsFiles(c.ca, c.cert, c.key);
    auto err = InitWith({{"esuri", engine.HostPort()}});
    if (!c.init_error.empty()) {
      EXPECT_THAT(ErrorText(err), HasSubstr(c.init_error));
      EXPECT_THAT(Logged(), HasSubstr(c.log));
      EXPECT_EQ(Default().Client, nullptr);  // built again by the next call
      continue;
    }
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(Detail(Default().SetESURIHost()).rfind("Elasticsearch validate request failed., ", 0),
              0u);
  }
  EXPECT_EQ(engine.Count("HEAD", "/"), 0);

  // After a failed set-up the next call builds the client.
  internal::ResetForTesting();
  fs::remove_all(product_dir_ + "certs");
  ASSERT_NE(InitWith({{"esuri", engine.HostPort()}}), nullptr);
  PutTlsFiles("ca.pem");
  EXPECT_EQ(Default().SetESURIHost(), nullptr);
}

// ---- index operations ----

TEST_F(EsTest, IndexOperations) {
  FakeSearchEngine engine;
  engine.AddIndex("old", "{\"m\":1}");
  ASSERT_EQ(InitWith({{"esuri", engine.HostPort()}, {"essecuremode", "no"}}), nullptr);
  auto& es = Default();

  EXPECT_EQ(es.CheckAndCreateIndex("new", "{\"m\":2}"), nullptr);
  EXPECT_EQ(engine.Mapping("new"), "{\"m\":2}");
  EXPECT_EQ(es.CheckAndCreateIndex("old", "{\"m\":3}"), nullptr);  // not compared
  EXPECT_EQ(engine.Mapping("old"), "{\"m\":1}");
  EXPECT_EQ(engine.Count("PUT", "/old"), 0);

  EXPECT_EQ(es.CheckAndDeleteIndex("old"), nullptr);
  EXPECT_FALSE(engine.HasIndex("old"));
  EXPECT_EQ(es.CheckAndDeleteIndex("old"), nullptr);
  EXPECT_EQ(engine.Count("DELETE", "/old"), 1);
  EXPECT_THAT(Logged(), HasSubstr("Index old already deleted"));

  // A named index missing from a list deletion is a 404.
  engine.AddIndex("a1");
  engine.AddIndex("a2");
  auto list = es.Exec(ESIndexDeleteRequest("a*,gone"));
  EXPECT_EQ(StatusCodeOf(list.err), 404);
  EXPECT_TRUE(engine.HasIndex("a1"));
  EXPECT_TRUE(es.Exec(ESIndexDeleteRequest("a*")).ok());
  EXPECT_TRUE(engine.Indices() == std::vector<std::string>{"new"});

  struct Case {
    const char* name;
    Fault fault;
    std::function<error()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"test fails", {"HEAD", "/x", 500, "", 1}, [&] { return es.CheckAndCreateIndex("x", "{}"); },
       "Failed to check if index exists, Request to elastic search failed with status: Internal "
       "Server Error and code: 500 "},
      {"creation fails", {"PUT", "/x", 400, "{}", 1}, [&] { return es.CheckAndCreateIndex("x", "{}"); },
       "Failed to create mapping for index, Request to elastic search failed with status: Bad "
       "Request and code: 400 "},
      {"test fails on delete", {"HEAD", "/new", 503, "", 1},
       [&] { return es.CheckAndDeleteIndex("new"); },
       "Failed to check if index exists, Request to elastic search failed with status: Service "
       "Unavailable and code: 503 "},
      {"deletion fails", {"DELETE", "/new", 500, "", 1}, [&] { return es.CheckAndDeleteIndex("new"); },
       "Failed to delete index, Request to elastic search failed with status: Internal Server "
       "Error and code: 500 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.AddFault(c.fault);
    auto err = c.call();
    EXPECT_TRUE(vtserr::HasCode(err, vtserr::ErrESInitFailed));
    EXPECT_EQ(Detail(err), c.want);
  }
  EXPECT_THAT(Logged(), HasSubstr("level=error msg=\"Failed to check if index x exists: "));
}

// ---- the copy ----

class EsCopyTest : public EsTest {
 protected:
  void SetUp() override {
    EsTest::SetUp();
    engine_.AddIndex("src", "{}", 5);
    ASSERT_EQ(InitWith({{"esuri", engine_.HostPort()}, {"essecuremode", "no"}}), nullptr);
  }
  ReindexProgress Start() {
    ESReindexRequest request;
    request.Source = "src";
    request.Dest = "dst";
    return Default().ReindexandSendProgress(request, 2ms);
  }
  // Drains both queues the way the caller does: progress until closed,
  // then the error queue.
  struct Outcome {
    std::vector<ESReindexResponse> progress;
    std::vector<error> errors;
    bool errors_closed_first = true;
    bool timeout = false;
  };
  Outcome Drain(const ReindexProgress& q) {
    Outcome out;
    for (;;) {
      auto got = RecvWithin(*q.progress);
      if (got.timeout) {
        out.timeout = true;
        return out;
      }
      if (got.closed) break;
      out.progress.push_back(*got.value);
    }
    out.errors_closed_first = q.errors->Closed();
    for (;;) {
      auto got = RecvWithin(*q.errors, 100ms);
      if (!got.value) break;
      out.errors.push_back(*got.value);
    }
    return out;
  }
  FakeSearchEngine engine_;
};

TEST_F(EsCopyTest, CompletedCopy) {
  engine_.SetPollsUntilDone(3);
  auto out = Drain(Start());
  ASSERT_FALSE(out.timeout);
  ASSERT_EQ(out.progress.size(), 3u);
  EXPECT_EQ(out.progress[0], ESReindexResponse{});
  EXPECT_EQ(out.progress[2], (ESReindexResponse{5, 0, 5, 0}));
  EXPECT_TRUE(out.errors.empty());
  EXPECT_TRUE(out.errors_closed_first);
  EXPECT_FALSE(engine_.HasTaskRecord("fakenode:1"));
  // The switches are on whatever the caller passed.
  auto log = engine_.Log();
  auto start = std::find_if(log.begin(), log.end(), [](auto& r) { return r.path == "/_reindex"; });
  ASSERT_NE(start, log.end());
  EXPECT_EQ(start->target, "/_reindex?wait_for_completion=false");
  EXPECT_EQ(start->body,
            "{\"conflicts\":\"proceed\",\"source\":{\"index\":\"src\"},\"dest\":{\"index\":\"dst\","
            "\"op_type\":\"create\"}}");
  EXPECT_EQ(engine_.Count("GET", "/_tasks/fakenode:1"), 3);
  EXPECT_EQ(engine_.Count("HEAD", "/"), 1);  // the window spares the probes
}

TEST_F(EsCopyTest, OneRecordAcrossPolls) {
  // Three scripted running replies, then the task's own final one.
  engine_.AddFault({"GET", "/_tasks/", 200, "{\"completed\":false}", 1});
  engine_.AddFault({"GET", "/_tasks/", 200,
                    "{\"completed\":false,\"response\":{\"total\":10,\"created\":4}}", 1});
  engine_.AddFault({"GET", "/_tasks/", 200, "{\"completed\":false}", 1});
  auto out = Drain(Start());
  ASSERT_EQ(out.progress.size(), 4u);
  EXPECT_EQ(out.progress[0], ESReindexResponse{});
  EXPECT_EQ(out.progress[1], (ESReindexResponse{10, 0, 4, 0}));
  EXPECT_EQ(out.progress[2], (ESReindexResponse{10, 0, 4, 0}));
  EXPECT_EQ(out.progress[3], (ESReindexResponse{5, 0, 5, 0}));
  EXPECT_TRUE(out.errors.empty());
}

TEST_F(EsCopyTest, RefusedStartLeavesOneErrorAndOpenQueues) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"source missing", [] {}, "Request to elastic search failed with status: Not Found and code: 404 "},
      {"reply not JSON",
       [this] { engine_.AddFault({"POST", "/_reindex", 200, "task?", 1}); },
       "invalid character in reply: not JSON"},
      {"empty task id", [this] { engine_.SetNextTaskId(""); }, "Invalid reindex task id \"\""},
      {"dot-dot task id", [this] { engine_.SetNextTaskId(".."); },
       "Invalid reindex task id \"..\""},
      {"id of two segments", [this] { engine_.SetNextTaskId("n:1/../../src"); },
       "Invalid reindex task id \"n:1/../../src\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.ClearLog();
    c.script();
    ESReindexRequest request;
    request.Source = std::string(c.name) == "source missing" ? "nothere" : "src";
    request.Dest = "dst";
    auto q = Default().ReindexandSendProgress(request, 1ms);
    auto got = RecvWithin(*q.errors);
    ASSERT_TRUE(got.value.has_value());
    EXPECT_EQ(Detail(*got.value).find(c.want) != std::string::npos ||
                  ErrorText(*got.value) == c.want,
              true)
        << ErrorText(*got.value);
    std::this_thread::sleep_for(20ms);  // a poller would have polled by now
    EXPECT_FALSE(q.errors->Closed());
    EXPECT_FALSE(q.progress->Closed());
    EXPECT_FALSE(q.errors->TryRecv().has_value());
    for (const auto& r : engine_.Log()) EXPECT_THAT(r.path, Not(HasSubstr("tasks"))) << r.target;
  }
}

TEST_F(EsCopyTest, FailedPollsAndFailedCopies) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string want;  // a part of the one error; empty: a whole copy, no error
    bool record_deleted;
  };
  const std::vector<Case> cases = {
      {"poll answered 500", [this] { engine_.AddFault({"GET", "/_tasks/", 500, "{}", 1}); },
       "and code: 500 ", false},
      {"poll reply not JSON", [this] { engine_.AddFault({"GET", "/_tasks/", 200, "<html>", 1}); },
       "not JSON", false},
      {"completed with failures",
       [this] {
         engine_.SetResponseExtra({{"failures",
                                    {{{"index", "dst"}, {"cause", {{"reason", "mapper clash"}}}},
                                     {{"cause", {{"reason", "second"}}}}}}});
       },
       "failed: mapper clash", true},
      {"completed but canceled",
       [this] { engine_.SetResponseExtra({{"canceled", "by user request"}}); },
       "failed: canceled: by user request", true},
      {"task ended in an error (no response)",
       [this] {
         engine_.SetTaskError({{"type", "search_phase_execution_exception"}, {"reason", "boom"}});
       },
       "failed: the task reply carries no response", true},
      // The source holds 5 documents.
      {"completed but timed out",
       [this] { engine_.SetResponseExtra({{"timed_out", true}}); },
       "failed: timed out after copying 5 of 5 documents", true},
      {"created short of the total", [this] { engine_.SetCopyLimit(3); },
       "failed: copied only 3 of 5 documents", true},
      // The copy creates only what the destination lacks: a document found
      // there is a version conflict, and is handled.
      {"created and conflicts short of the total",
       [this] {
         engine_.AddIndex("dst", "{}", 2);
         engine_.SetCopyLimit(4);
       },
       "failed: copied only 4 of 5 documents", true},
      {"created and conflicts reach the total", [this] { engine_.AddIndex("dst", "{}", 2); }, "",
       true},
      {"every document in the destination already",
       [this] { engine_.AddIndex("dst", "{}", 5); }, "", true},
      {"noops count as handled",
       [this] { engine_.SetResponseExtra({{"created", 3}, {"noops", 2}}); }, "", true},
      {"created, updated and deleted reach the total",
       [this] {
         engine_.SetResponseExtra(
             {{"timed_out", false}, {"created", 1}, {"updated", 2}, {"deleted", 2}});
       },
       "", true},
      {"an empty source is whole",
       [this] { engine_.SetResponseExtra({{"total", 0}, {"created", 0}}); }, "", true},
  };
  int task = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.ClearIndices();
    engine_.AddIndex("src", "{}", 5);
    engine_.SetCopyLimit(std::nullopt);
    engine_.SetResponseExtra(nlohmann::json::object());
    engine_.SetTaskError(nullptr);
    c.script();
    const std::string id = "fakenode:" + std::to_string(++task);
    auto out = Drain(Start());
    ASSERT_FALSE(out.timeout);
    EXPECT_TRUE(out.errors_closed_first);
    if (c.record_deleted) {
      EXPECT_FALSE(engine_.HasTaskRecord(id));
    }
    if (c.want.empty()) {
      EXPECT_TRUE(out.errors.empty()) << ErrorText(out.errors.at(0));
      continue;
    }
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_THAT(Detail(out.errors[0]) + ErrorText(out.errors[0]), HasSubstr(c.want));
    if (c.record_deleted) {
      EXPECT_THAT(ErrorText(out.errors[0]), HasSubstr(id));
    }
  }
}

}  // namespace
}  // namespace vyr::es
