// The HTTP requests of the health check and the dashboard: one silent
// request core, the health check's three request functions of the service
// probes and its search engine settings write (each telling its failures
// in the health check's words), and the Requester seam through which the
// checks of both tools send them.
//
// HTTPS requests trust the certificates of the product's root bundle alone
// (never the platform store), present the server's own certificate and key
// as the client certificate, verify the peer's chain and host name, speak
// TLS 1.2 to 1.3 and are bounded by a 300-second time-out for the whole
// exchange. Each call builds its own client and connection; nothing is
// shared between calls, so the probes of a group may run at once. No
// redirect is followed and no proxy is used (base::HttpClient).
//
// Addresses are given without a scheme ("host:port/path"); the functions put
// "https://" or "http://" in front.
//
// Console: the core prints nothing; it hands back where a call stopped and
// why, and each tool words that itself. The health check's functions below
// print every failure on standard output in its own words; a local failure
// gives status 500 and an empty body. A reply of any status is returned as
// it is.
//
// Thread-safety: all functions are thread-safe; HttpRequester is immutable.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/http.h"
#include "shared/productfiles/paths.h"
#include "tools/common/probes/essettings.h"
#include "tools/common/probes/hostcmd.h"

namespace vyr::probes {

// The status a call reports when it got no reply.
inline constexpr int kLocalFailure = 500;

// The TLS files of the product's requests.
struct TlsPaths {
  std::string ca = productfiles::kCaBundleFile;      // the only trusted roots
  std::string cert = productfiles::kServerCertFile;  // presented as the client certificate
  std::string key = productfiles::kServerKeyFile;    // its key
};

// What a call gives back: the reply's status and whole body (500 and an
// empty body when no reply came).
struct Reply {
  int status = kLocalFailure;
  std::string body;
};

// The whole-request time-out of every call.
inline constexpr std::chrono::seconds kRequestTimeout{300};

// ---- The request core (silent) ----

// One request: the address without a scheme, the method, the body (sent as
// it is; an empty one sends none) and headers of the caller's own (none by
// default).
struct Call {
  Call(std::string address_, std::string method_, std::string body_ = "",
       std::vector<base::HttpHeader> headers_ = {})
      : address(std::move(address_)),
        method(std::move(method_)),
        body(std::move(body_)),
        headers(std::move(headers_)) {}
  std::string address;
  std::string method;
  std::string body;
  std::vector<base::HttpHeader> headers;
};

// Where a call stopped.
enum class CallStep {
  kReplied,   // a reply came (its body may still have broken off)
  kCaBundle,  // the root bundle cannot be read
  kKeyPair,   // the client certificate and key do not load or do not match
  kBuild,     // the request cannot be built (a bad address or method)
  kSend,      // no reply came: connection, TLS, time-out
};

// What became of a call. Nothing is printed: the caller tells `failed_at`,
// `err` and `body_error` in its own words.
struct CallOutcome {
  CallStep failed_at = CallStep::kReplied;
  error err;          // kBuild, kSend: why
  int status = kLocalFailure;
  std::string body;   // what came of the reply's body
  error body_error;   // a reply came but reading its body failed

  bool replied() const { return failed_at == CallStep::kReplied; }
  // The reply's status and body; 500 and an empty body when none came.
  Reply reply() const { return replied() ? Reply{status, body} : Reply{}; }
};

// HTTPS with the TLS files (a fresh client for this call alone; the trust
// set and client certificate as SecureClientOptions below makes them).
CallOutcome SendSecure(const Call& call, const TlsPaths& tls,
                       std::chrono::milliseconds timeout = kRequestTimeout);
// Plain HTTP (no TLS files are read).
CallOutcome SendPlain(const Call& call, std::chrono::milliseconds timeout = kRequestTimeout);

// ---- The health check's request functions ----

// The client options of one HTTPS call, made from the TLS files:
//   the bundle cannot be read -> prints "CA Cert not found." (line), nullopt;
//   the bundle's certificates (base::PemCertificates) become the trust set;
//     a bundle without any leaves it empty and every request then fails
//     its verification;
//   the certificate and key cannot be loaded, or the key does not belong to
//     the certificate (base::ReadPemKeyPair; an encrypted key is never
//     prompted for) -> prints "Error Loading Servercert & Serverkey."
//     (line), nullopt.
std::optional<base::HttpClientOptions> SecureClientOptions(
    const TlsPaths& tls, std::chrono::milliseconds timeout = kRequestTimeout);

// Each of the three below: a reply whose body breaks off prints
// "data read error: %v" on standard error (no line end) and returns the
// status and what came of the body.
//
// HTTPS request without a body (POST sends an empty one).
//   cannot be built: "Error creating HTTP request to %s. due to %v\n"
//   no reply:        "Error making HTTP request to %s due to %v " (no line end)
Reply MakeSecureReq(const std::string& address, const std::string& method,
                    const TlsPaths& tls = {});
// The same over plain HTTP (no TLS files are read).
Reply MakeNonSecureReq(const std::string& address, const std::string& method);
// HTTPS request with `body` (an empty body sends none); it adds no header of
// its own.
//   no reply: "Error making HTTP request to %s. due to %v\n"
Reply MakeSecureReqWithData(const std::string& address, const std::string& method,
                            const std::string& body, const TlsPaths& tls = {});

// The search engine's settings write: `settings` as compact JSON with the
// header Content-Type "application/json", over HTTPS as above.
//   does not encode: "Json Marshalling failed" (line), 500
//   cannot be built: "Error creating HTTP request." (line), 500
//   no reply:        "Error making HTTP request." (line), 500
//   a body that breaks off: "data read error: %v" on standard error (no line
//   end), the status and what came of the body returned
Reply PutDataToES(const std::string& address, const std::string& method,
                  const PutSettings& settings, const TlsPaths& tls = {});

// The requests the checks send, as a seam: the health check uses
// HttpRequester, the dashboard a silent one of its own built on the same
// core; tests may answer from a table instead. Implementations must allow
// calls from several tasks at once.
class Requester {
 public:
  virtual ~Requester() = default;
  virtual Reply Secure(const std::string& address, const std::string& method) = 0;
  virtual Reply NonSecure(const std::string& address, const std::string& method) = 0;
  virtual Reply SecureWithData(const std::string& address, const std::string& method,
                               const std::string& body) = 0;
  virtual Reply PutToES(const std::string& address, const std::string& method,
                        const PutSettings& settings) = 0;
};

// The health check's real requests, with the given TLS files.
class HttpRequester final : public Requester {
 public:
  explicit HttpRequester(TlsPaths tls = {}) : tls_(std::move(tls)) {}
  Reply Secure(const std::string& address, const std::string& method) override;
  Reply NonSecure(const std::string& address, const std::string& method) override;
  Reply SecureWithData(const std::string& address, const std::string& method,
                       const std::string& body) override;
  Reply PutToES(const std::string& address, const std::string& method,
                const PutSettings& settings) override;

 private:
  const TlsPaths tls_;
};

}  // namespace vyr::probes
