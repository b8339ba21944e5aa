// The one HTTP(S) client of the tools, over libcurl.
//
// A client is built once from HttpClientOptions and then sends any number of
// requests; each request is a whole exchange (connect, send, read the full
// reply) bounded by the client's time-out.
//
// What every request does, whatever the options:
//   - the peer's certificate chain and host name are always verified for
//     https (there is no switch to turn this off);
//   - redirects are not followed (a 3xx reply is returned as it is);
//   - no proxy is used, whatever the environment's *_proxy variables say,
//     unless the client is on the platform's default transport (below);
//     libcurl itself never reads those variables;
//   - only http and https URLs are accepted;
//   - an empty "Expect:" header is sent, so a body goes out at once instead
//     of waiting for "100 Continue";
//   - a header name or value holding a line break or NUL is refused, so
//     outside input cannot add headers.
//
// Trust modes:
//   kProductRoots  the certificates of `ca_file` (or the PEM text `ca_pem`)
//                  and nothing else; the platform's store is not consulted.
//                  With neither given, every https request fails.
//   kPlatformStore the platform's trust store.
// A client certificate and key (PEM files) are presented when both are set.
// `tls_1_2_to_1_3` bounds the protocol to TLS 1.2 .. 1.3; otherwise the
// platform's defaults apply.
//
// Errors: a request that cannot be built (bad URL, bad header) or sent
// (refused, name not resolved, TLS failure, time-out, ...) returns an error
// whose text names the method, the URL (without any user:password part) and
// the failure, e.g.
//   GET "https://127.0.0.1:9400": SSL peer certificate or SSH remote key was
//   not OK (SSL certificate problem: unable to get local issuer certificate)
// Any HTTP status, 4xx and 5xx included, is a reply, not an error. A reply
// counts only once the header section of a final reply has ended (the
// empty line after its headers came), as libcurl hands the sections over;
// its status is libcurl's. Before that the request fails:
//   - a status line, or a status line and part of the headers, then a close
//     or a stall: "the reply broke off in its headers";
//   - only interim replies (1xx, "100 Continue"), then a close or a stall:
//     "the reply broke off after an interim reply (100)";
//   - a first line that does not start with "HTTP/" as the protocol spells
//     it ("http/1.1 503 ...", which libcurl alone would read as a 200):
//     "the reply does not start with an HTTP status line".
// The headers of interim replies are not the reply's.
//
// Thread-safety: an HttpClient is immutable after construction; Do may be
// called from many threads at once (each call uses its own connection).
// libcurl's global set-up runs once, on first construction; a program may
// call HttpGlobalInit() early in main to do it before any thread starts.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/error.h"

namespace vyr::base {

// One header: name and value as sent or received (names keep their case).
using HttpHeader = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE, PATCH, ...
  std::string url;             // http:// or https:// only
  std::vector<HttpHeader> headers;
  std::string body;  // sent when not empty (and always for POST/PUT/PATCH)
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final reply, in arrival order
  std::string body;
  // Set when the reply's headers arrived but reading its body failed
  // (connection lost, time-out); `body` then holds what was read.
  error body_error;

  // The first header named `name` (compared without letter case), or empty.
  std::string Header(std::string_view name) const;
};

enum class HttpTrust { kProductRoots, kPlatformStore };

struct HttpClientOptions {
  HttpTrust trust = HttpTrust::kPlatformStore;
  std::string ca_file;  // kProductRoots: PEM bundle of the trusted roots
  std::string ca_pem;   // kProductRoots: or the bundle's text (wins over ca_file)
  std::string client_cert_file;  // PEM; presented with client_key_file
  std::string client_key_file;   // PEM
  bool tls_1_2_to_1_3 = false;
  std::chrono::milliseconds timeout = std::chrono::seconds(300);  // whole request
  // Follow the environment's proxy settings; off: no proxy at all. For an
  // http URL the proxy is http_proxy, else HTTP_PROXY; for an https URL
  // https_proxy, else HTTPS_PROXY; the hosts reached directly are no_proxy,
  // else NO_PROXY (a variable set to the empty text counts as unset).
  // all_proxy / ALL_PROXY are not read. The address is checked: a scheme
  // of http, https, socks5 or socks5h (none: http), a host as IsUrlHost
  // takes it, a port from 1 to 65535 (none: the scheme's, 1080 for socks),
  // an optional user and password, nothing else. One that fails the check
  // fails the request with an error that names the variable and nothing of
  // its value; the user and password never appear in any error.
  bool environment_proxy = false;
};

// The platform's default transport: its trust store, no client
// certificate, its protocol versions, the environment's proxy settings,
// 300 s. Only the clients that are given this transport follow a proxy.
HttpClientOptions DefaultTransportOptions();

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  const HttpClientOptions& options() const { return options_; }

  // Sends `request` and reads the whole reply.
  Result<HttpResponse> Do(const HttpRequest& request) const;

  // Do with a GET request and no body.
  Result<HttpResponse> Get(const std::string& url) const;

 private:
  HttpClientOptions options_;
};

// Whether `url` could be sent: an absolute http or https URL that libcurl's
// parser accepts (no blanks, a host, a port in range). The error has the
// same form as a request error. Do checks this too.
error ValidateHttpUrl(std::string_view method, const std::string& url);

// Whether `host` may stand as the host of a URL the tools put together from
// a setting, a file or a certificate: a DNS name (labels of letters,
// digits, "-" and "_", the last one not all digits), an IPv4 address in
// dotted form or an IPv6 address in brackets. Nothing else comes in with
// it: no user part, port, path, query or fragment.
bool IsUrlHost(std::string_view host);

// Such a host, optionally followed by ":" and a port (1 to 65535).
bool IsUrlHostPort(std::string_view address);

// Null when `address`, the part of `url` that a setting gave for its host
// and port, passes IsUrlHostPort; else an error of the same form as a
// request error (the address itself is not repeated: it may hold a
// password).
error ValidateUrlAddress(std::string_view method, const std::string& url,
                         std::string_view address);

// libcurl's process-wide set-up; idempotent and thread-safe.
void HttpGlobalInit();

}  // namespace vyr::base
