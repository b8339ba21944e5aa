#include "shared/base/http.h"

#include <httplib.h>  // built with OpenSSL support (CPPHTTPLIB_OPENSSL_SUPPORT)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "test/certs/test_certs.h"
#include "test/net/test_net.h"

namespace vyr::base {
namespace {

using ::testing::HasSubstr;
using testnet::ClosedPort;

// A local cpp-httplib server on 127.0.0.1 with a few fixed routes, run on
// its own thread for the life of the value.
class LocalServer {
 public:
  // Plain HTTP.
  LocalServer() : server_(std::make_unique<httplib::Server>()) { Start(); }
  // HTTPS with `cert`/`key`; with `client_ca`, a client certificate signed by
  // it is required.
  LocalServer(const std::string& cert, const std::string& key, const char* client_ca = nullptr)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str(), client_ca)),
        tls_(true) {
    Start();
  }

  std::string Url(const std::string& path = "/") const {
    return std::string(tls_ ? "https" : "http") + "://" + host_ + ":" +
           std::to_string(serving_.port()) + path;
  }
  void UseHost(std::string host) { host_ = std::move(host); }
  int port() const { return serving_.port(); }
  int hits() const { return hits_.load(); }

 private:
  void Start() {
    auto& s = *server_;
    s.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content("root", "text/plain");
    });
    s.Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.status = 404;
      res.set_content("no such thing", "text/plain");
    });
    s.Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_redirect(Url("/"));
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      std::this_thread::sleep_for(std::chrono::seconds(2));
      res.set_content("late", "text/plain");
    });
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      res.set_header("X-Method", req.method);
      res.set_header("X-Got-Expect", req.has_header("Expect") ? "yes" : "no");
      res.set_header("X-Token", req.get_header_value("X-Token"));
      res.set_content(req.body, "application/json");
    });
    s.Put("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      res.set_header("X-Method", req.method);
      res.set_content(req.body, "text/plain");
    });
    serving_.Start(s);
  }

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::string host_ = "127.0.0.1";
  std::atomic<int> hits_{0};
  testnet::ServerThread serving_;  // stops first, before what the handlers use goes
};

TEST(HttpClientTest, PlainRepliesAreReturnedWhateverTheirStatus) {
  LocalServer server;
  HttpClient client;

  Result<HttpResponse> ok = client.Get(server.Url("/"));
  ASSERT_TRUE(ok.ok()) << ErrorText(ok.err);
  EXPECT_EQ(ok.value.status, 200);
  EXPECT_EQ(ok.value.body, "root");
  EXPECT_EQ(ok.value.Header("content-type"), "text/plain");

  Result<HttpResponse> missing = client.Get(server.Url("/missing"));
  ASSERT_TRUE(missing.ok()) << ErrorText(missing.err);
  EXPECT_EQ(missing.value.status, 404);
  EXPECT_EQ(missing.value.body, "no such thing");

  // Redirects come back as they are, never followed.
  Result<HttpResponse> redirect = client.Get(server.Url("/redirect"));
  ASSERT_TRUE(redirect.ok()) << ErrorText(redirect.err);
  EXPECT_EQ(redirect.value.status, 302);
  EXPECT_EQ(redirect.value.Header("Location"), server.Url("/"));
  EXPECT_EQ(server.hits(), 3);
}

TEST(HttpClientTest, SendsMethodHeadersAndBodyWithoutExpect) {
  LocalServer server;
  HttpClient client;
  // Large enough that libcurl would otherwise ask for "100 Continue".
  const std::string body(2 << 20, 'x');
  HttpRequest post{"POST", server.Url("/echo"), {{"X-Token", "t1"}, {"Content-Type", "a/b"}}, body};
  Result<HttpResponse> reply = client.Do(post);
  ASSERT_TRUE(reply.ok()) << ErrorText(reply.err);
  EXPECT_EQ(reply.value.status, 200);
  EXPECT_EQ(reply.value.Header("X-Method"), "POST");
  EXPECT_EQ(reply.value.Header("X-Got-Expect"), "no");
  EXPECT_EQ(reply.value.Header("X-Token"), "t1");
  EXPECT_EQ(reply.value.body.size(), body.size());

  // An empty PUT still goes out as a PUT with an empty body.
  Result<HttpResponse> put = client.Do({"PUT", server.Url("/echo"), {}, ""});
  ASSERT_TRUE(put.ok()) << ErrorText(put.err);
  EXPECT_EQ(put.value.Header("X-Method"), "PUT");
  EXPECT_EQ(put.value.body, "");
}

TEST(HttpClientTest, RefusesRequestsThatCannotBeBuilt) {
  HttpClient client;
  struct Case {
    HttpRequest request;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{"GET", "http:// 127.0.0.1:1/", {}, ""}, "invalid URL"},
      {{"GET", "ftp://127.0.0.1/x", {}, ""}, "unsupported protocol scheme \"ftp\""},
      {{"GET", "file:///etc/passwd", {}, ""}, "file"},
      {{"GET", "127.0.0.1:9400", {}, ""}, "invalid URL"},
      {{"GET", "http://127.0.0.1:1/", {{"X-A", "v\r\nX-Injected: 1"}}, ""}, "invalid header"},
      {{"GET", "http://127.0.0.1:1/", {{"X A", "v"}}, ""}, "invalid header"},
      {{"GE T", "http://127.0.0.1:1/", {}, ""}, "invalid method"},
  };
  for (const Case& c : cases) {
    Result<HttpResponse> reply = client.Do(c.request);
    ASSERT_FALSE(reply.ok()) << c.request.url;
    EXPECT_THAT(ErrorText(reply.err), HasSubstr(c.text)) << c.request.url;
  }
  // ValidateHttpUrl is the same check, without sending.
  EXPECT_EQ(ValidateHttpUrl("GET", "https://h1:9400"), nullptr);
  EXPECT_NE(ValidateHttpUrl("GET", "https:// h1:9400"), nullptr);
}

TEST(UrlAddressTest, HostRule) {
  for (const char* ok : {"localhost", "es-1.example.com", "es_1.local", "127.0.0.1", "10.2.3.4",
                         "[::1]", "[fe80::1]", "example.com.", "a1"}) {
    EXPECT_TRUE(IsUrlHost(ok)) << ok;
  }
  for (const char* bad :
       {"", "127.0.0.1:80", "host/path", "host?q=1", "host#f", "user@host", "a b", "::1",
        "[::1", "[zz]", "[]", "-host", "host-", "a..b", ".", "127.1", "999.1.1.1", "1.2.3.4.5",
        "h\tx", "host\n", "[::1]:80", "%2e", "example.com/..", "[::1%lo]"}) {
    EXPECT_FALSE(IsUrlHost(bad)) << bad;
  }
  EXPECT_FALSE(IsUrlHost(std::string("127.0.0.1\0.evil", 15)));
  EXPECT_FALSE(IsUrlHost(std::string(64, 'a') + ".com"));
}

// A host and an optional port, and nothing that would add a user, a path,
// a query or a fragment to the URL.
TEST(UrlAddressTest, HostPortRule) {
  for (const char* ok :
       {"es1", "es1:9400", "127.0.0.1:1", "[::1]:65535", "[::1]", "h.example:80"}) {
    EXPECT_TRUE(IsUrlHostPort(ok)) << ok;
  }
  for (const char* bad : {"", ":9400", "es1:", "es1:0", "es1:65536", "es1:123456", "es1:9400:1",
                          "es1:94a0", "es1:+80", "es1:9400/x", "es1/x:9400", "u@es1:9400",
                          "u:p@es1:9400", "es1:9400?q", "es1:9400#f", "[::1]x", "[::1]:", "::1",
                          " es1:9400", "es1:9400 "}) {
    EXPECT_FALSE(IsUrlHostPort(bad)) << bad;
  }
  const error err = ValidateUrlAddress("HEAD", "http://u:secret@es1:9400", "u:secret@es1:9400");
  EXPECT_THAT(ErrorText(err), HasSubstr("HEAD \"http://es1:9400\": invalid address"));
  EXPECT_THAT(ErrorText(err), ::testing::Not(HasSubstr("secret")));
  EXPECT_EQ(ValidateUrlAddress("HEAD", "http://es1:9400", "es1:9400"), nullptr);
}

TEST(HttpClientTest, TransportFailuresNameTheUrlButNoCredentials) {
  // A port nobody listens on: bind one and close it again.
  const int port = ClosedPort();
  HttpClient client;
  const std::string url = "http://admin:s3cret@127.0.0.1:" + std::to_string(port) + "/";
  Result<HttpResponse> reply = client.Get(url);
  ASSERT_FALSE(reply.ok());
  const std::string text = ErrorText(reply.err);
  EXPECT_THAT(text, HasSubstr("GET \"http://127.0.0.1:" + std::to_string(port) + "/\""));
  EXPECT_THAT(text, HasSubstr("Couldn't connect"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("s3cret")));
}

TEST(HttpClientTest, EnvironmentProxyIsIgnored) {
  // Set before the server thread starts; a proxy that does not exist would
  // make every request fail if it were used.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  {
    LocalServer server;
    Result<HttpResponse> reply = HttpClient().Get(server.Url("/"));
    EXPECT_TRUE(reply.ok()) << ErrorText(reply.err);
  }
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
}

// A client on the platform's default transport goes through the proxy the
// environment names (http_proxy, else HTTP_PROXY, for an http URL), except
// to the hosts no_proxy (else NO_PROXY) lists; all_proxy and the variable of
// the other scheme play no part.
TEST(HttpClientTest, DefaultTransportFollowsTheEnvironmentsProxy) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;  // "@" stands for the proxy
    bool via_proxy;
  };
  const std::vector<Case> cases = {
      {"http_proxy", {{"http_proxy", "http://@"}, {"no_proxy", ""}}, true},
      {"no_proxy", {{"http_proxy", "http://@"}, {"no_proxy", "localhost,127.0.0.1"}}, false},
      {"NO_PROXY", {{"http_proxy", "http://@"}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"HTTP_PROXY alone", {{"HTTP_PROXY", "http://@"}}, true},
      {"no scheme", {{"http_proxy", "@"}}, true},
      {"all_proxy alone", {{"all_proxy", "http://@"}}, false},
      {"ALL_PROXY alone", {{"ALL_PROXY", "http://@"}}, false},
      {"https_proxy alone", {{"https_proxy", "http://@"}, {"HTTPS_PROXY", "http://@"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer server;
    testnet::CutReplyServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy");
    std::vector<std::pair<const char*, std::string>> env;
    for (auto [name, value] : c.env) {
      if (const size_t at = value.find('@'); at != std::string::npos) {
        value.replace(at, 1, proxy.HostPort());
      }
      env.emplace_back(name, value);
    }
    Result<HttpResponse> reply;
    {
      testnet::ProxyEnvironment scoped(env);
      reply = HttpClient(DefaultTransportOptions()).Get(server.Url("/"));
    }
    ASSERT_TRUE(reply.ok()) << ErrorText(reply.err);
    EXPECT_EQ(reply.value.body, c.via_proxy ? "proxy" : "root");
    EXPECT_EQ(server.hits(), c.via_proxy ? 0 : 1);
    if (c.via_proxy) {
      EXPECT_THAT(proxy.Received(),
                  ::testing::StartsWith("GET " + server.Url("/") + " HTTP/1.1\r\n"));
    } else {
      EXPECT_EQ(proxy.Received(), "");
    }
  }

  // The proxy's user and password (percent-decoded) reach the proxy.
  testnet::CutReplyServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  {
    testnet::ProxyEnvironment scoped(
        {{"http_proxy", "http://ad%3Amin:S3c%40ret@" + proxy.HostPort()}});
    Result<HttpResponse> reply = HttpClient(DefaultTransportOptions()).Get("http://h.test/");
    ASSERT_TRUE(reply.ok()) << ErrorText(reply.err);
  }
  // base64("ad:min:S3c@ret")
  EXPECT_THAT(proxy.Received(),
              HasSubstr("\r\nProxy-Authorization: Basic YWQ6bWluOlMzY0ByZXQ=\r\n"));

  // A proxy address that cannot be used fails the request, naming the
  // variable and nothing of its value; one that can be used but does not
  // answer fails with libcurl's words, which never hold the credentials
  // either.
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  struct Refused {
    const char* variable;
    std::string value;
    const char* url;
    const char* error;
  };
  const std::vector<Refused> refused = {
      {"http_proxy", "socks9://admin:S3cret@127.0.0.1:1", "http://h.test/",
       "the proxy address in http_proxy cannot be used: its scheme is not http, https, socks5 or "
       "socks5h"},
      {"http_proxy", "http://admin:S3cret@127.0.0.1:99999", "http://h.test/",
       "the proxy address in http_proxy cannot be used: its port is not from 1 to 65535"},
      {"HTTP_PROXY", "http://admin:S3cret@127.0.0.1:0", "http://h.test/",
       "the proxy address in HTTP_PROXY cannot be used: its port is not from 1 to 65535"},
      {"https_proxy", "socks5h://admin:S3cret@proxy_host!:1080", "https://h.test/",
       "the proxy address in https_proxy cannot be used: its host is not a host name"},
      {"http_proxy", "http://admin:S3cret@127.0.0.1:3128/prx?q", "http://h.test/",
       "the proxy address in http_proxy cannot be used: it holds a path, a query or a fragment"},
      {"http_proxy", "http://admin:S3cret@" + closed, "http://h.test/", "Couldn't connect"},
      {"http_proxy", "socks5://admin:S3cret@" + closed, "http://h.test/", "Couldn't connect"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.value);
    testnet::ProxyEnvironment scoped({{c.variable, c.value}});
    Result<HttpResponse> reply = HttpClient(DefaultTransportOptions()).Get(c.url);
    ASSERT_FALSE(reply.ok());
    const std::string text = ErrorText(reply.err);
    EXPECT_THAT(text, HasSubstr(std::string("GET \"") + c.url + "\": "));
    EXPECT_THAT(text, HasSubstr(c.error));
    for (const char* part : {"admin", "S3cret", "S3c", "socks9", "proxy_host", "prx"}) {
      EXPECT_THAT(text, ::testing::Not(HasSubstr(part))) << text;
    }
  }
}

// A peer that closes part-way: only a reply whose final header section
// ended is a reply (its body may still break off); before that, the
// request fails. A status line that libcurl reads only by leniency, and an
// interim (1xx) reply, are no reply.
TEST(HttpClientTest, ReplyCountsOnlyOnceItsHeadersEnded) {
  using testnet::CutReplyServer;
  struct Case {
    const char* raw;
    const char* error;  // empty: a reply with status 200 and `body`
    CutReplyServer::Ending ending = CutReplyServer::kClose;
    const char* body = "";
    bool body_broke_off = false;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n", "the reply broke off in its headers"},
      {"HTTP/1.1 200 OK\r\nContent-Ty", "the reply broke off in its headers"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n", "the reply broke off in its headers"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", "", CutReplyServer::kClose,
       "partial", true},
      {"", "Server returned nothing"},
      {"http/1.1 503 Service Unavailable\r\n", "the reply does not start with an HTTP status line"},
      {"Http/1.1 503 Busy\r\n", "the reply does not start with an HTTP status line"},
      {"http/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
       "the reply does not start with an HTTP status line"},
      {"HTTP/1.1 100 Continue\r\n\r\n", "the reply broke off after an interim reply (100): "
                                        "Server returned nothing"},
      {"HTTP/1.1 100 Continue\r\n\r\n", "the reply broke off after an interim reply (100): "
                                        "Timeout was reached", CutReplyServer::kStall},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", "the reply broke off in its headers"},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "", CutReplyServer::kClose, "ok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    CutReplyServer server(c.raw, c.ending);
    const std::string url = "http://" + server.HostPort() + "/";
    HttpClientOptions options;
    // Bounds the stall; every other peer closes at once.
    options.timeout = c.ending == CutReplyServer::kStall ? std::chrono::milliseconds(300)
                                                         : std::chrono::milliseconds(30000);
    auto reply = HttpClient(options).Get(url);
    if (c.error[0] != '\0') {
      EXPECT_FALSE(reply.ok()) << "status " << reply.value.status;
      EXPECT_THAT(ErrorText(reply.err), HasSubstr("GET \"" + url + "\": " + c.error));
      continue;
    }
    EXPECT_TRUE(reply.ok()) << ErrorText(reply.err);
    EXPECT_EQ(reply.value.status, 200);
    EXPECT_EQ(reply.value.body, c.body);
    EXPECT_EQ(reply.value.body_error != nullptr, c.body_broke_off);
    EXPECT_EQ(reply.value.Header("Link"), "");  // the interim reply's headers are not the reply's
  }
}

TEST(HttpClientTest, TimeOutBoundsTheWholeRequest) {
  LocalServer server;
  HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(300);
  HttpClient client(options);
  const auto start = std::chrono::steady_clock::now();
  Result<HttpResponse> reply = client.Get(server.Url("/slow"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.ok());
  EXPECT_THAT(ErrorText(reply.err), HasSubstr("Timeout was reached"));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
  EXPECT_EQ(HttpClientOptions().timeout, std::chrono::seconds(300));
}

class HttpsTest : public testcerts::TestCertsSuite {
 protected:
  static HttpClientOptions ProductRoots() {
    HttpClientOptions o;
    o.trust = HttpTrust::kProductRoots;
    o.ca_file = Path("ca.pem");
    o.tls_1_2_to_1_3 = true;
    return o;
  }
};

TEST_F(HttpsTest, ProductRootsAcceptOnlyTheirOwnChainAndHostName) {
  LocalServer good(Path("server.pem"), Path("server.key"));
  {
    Result<HttpResponse> reply = HttpClient(ProductRoots()).Get(good.Url("/"));
    ASSERT_TRUE(reply.ok()) << ErrorText(reply.err);
    EXPECT_EQ(reply.value.status, 200);
  }
  {  // By DNS name too.
    good.UseHost("localhost");
    Result<HttpResponse> reply = HttpClient(ProductRoots()).Get(good.Url("/missing"));
    ASSERT_TRUE(reply.ok()) << ErrorText(reply.err);
    EXPECT_EQ(reply.value.status, 404);
  }
  {  // The same roots given as text.
    HttpClientOptions o = ProductRoots();
    o.ca_file = "/nonexistent";
    std::ifstream in(Path("ca.pem"));
    o.ca_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    Result<HttpResponse> reply = HttpClient(o).Get(good.Url("/"));
    EXPECT_TRUE(reply.ok()) << ErrorText(reply.err);
  }

  struct Case {
    const char* name;
    std::string cert, key;
    HttpClientOptions options;
  };
  HttpClientOptions rogue_roots = ProductRoots();
  rogue_roots.ca_file = Path("rogue-ca.pem");
  HttpClientOptions no_roots = ProductRoots();
  no_roots.ca_file.clear();
  HttpClientOptions empty_roots = ProductRoots();
  empty_roots.ca_file = Path("empty.pem");
  HttpClientOptions platform;  // the test root is in no platform store
  const std::vector<Case> refused = {
      {"server of a rogue CA", Path("rogue.pem"), Path("rogue.key"), ProductRoots()},
      {"certificate for another host", Path("other-host.pem"), Path("other-host.key"),
       ProductRoots()},
      {"client trusting another CA", Path("server.pem"), Path("server.key"), rogue_roots},
      {"no roots given", Path("server.pem"), Path("server.key"), no_roots},
      {"a CA file without certificates", Path("server.pem"), Path("server.key"), empty_roots},
      {"platform store", Path("server.pem"), Path("server.key"), platform},
  };
  for (const Case& c : refused) {
    LocalServer server(c.cert, c.key);
    Result<HttpResponse> reply = HttpClient(c.options).Get(server.Url("/"));
    EXPECT_FALSE(reply.ok()) << c.name;
    EXPECT_EQ(server.hits(), 0) << c.name;
  }
}

TEST_F(HttpsTest, ClientCertificateIsPresentedWhenGiven) {
  const std::string client_ca = Path("ca.pem");
  LocalServer server(Path("server.pem"), Path("server.key"), client_ca.c_str());

  Result<HttpResponse> without = HttpClient(ProductRoots()).Get(server.Url("/"));
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(server.hits(), 0);

  HttpClientOptions wrong = ProductRoots();
  wrong.client_cert_file = Path("rogue.pem");
  wrong.client_key_file = Path("rogue.key");
  EXPECT_FALSE(HttpClient(wrong).Get(server.Url("/")).ok());

  HttpClientOptions with = ProductRoots();
  with.client_cert_file = Path("client.pem");
  with.client_key_file = Path("client.key");
  Result<HttpResponse> reply = HttpClient(with).Get(server.Url("/"));
  ASSERT_TRUE(reply.ok()) << ErrorText(reply.err);
  EXPECT_EQ(reply.value.status, 200);

  HttpClientOptions missing_key = with;
  missing_key.client_key_file = Path("nonexistent.key");
  Result<HttpResponse> bad = HttpClient(missing_key).Get(server.Url("/"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(ErrorText(bad.err), HasSubstr("key"));
}

TEST_F(HttpsTest, OneClientServesManyThreads) {
  LocalServer server(Path("server.pem"), Path("server.key"));
  const HttpClient client(ProductRoots());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j) {
        Result<HttpResponse> reply = client.Get(server.Url("/"));
        if (reply.ok() && reply.value.status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 24);
}

}  // namespace
}  // namespace vyr::base
