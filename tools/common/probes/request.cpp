#include "tools/common/probes/request.h"

#include "shared/base/files.h"
#include "shared/base/format.h"
#include "shared/base/pem.h"

namespace vyr::probes {
namespace {

// An address is a host taken from a file, the store or a certificate, a
// port and a fixed path. The part before the path must be a host and port
// and nothing else: no user part, query or fragment can come in through the
// host. A host that holds a "/" is caught too: the port put after it then
// lands in the path, and none of the paths holds a ":".
error CheckAuthority(const std::string& address) {
  const size_t slash = address.find('/');
  const std::string_view authority = std::string_view(address).substr(0, slash);
  const bool colon_in_path =
      slash != std::string::npos && address.find(':', slash) != std::string::npos;
  if (!base::IsUrlHostPort(authority) || colon_in_path) {
    return NewError(base::Sprintf("invalid host in address \"%s\"", address.substr(0, slash)));
  }
  return nullptr;
}

// The client options of an HTTPS call; kReplied when they could be made.
CallStep LoadClientOptions(const TlsPaths& tls, std::chrono::milliseconds timeout,
                           base::HttpClientOptions& options) {
  auto bundle = base::ReadFile(tls.ca);
  if (!bundle.ok()) return CallStep::kCaBundle;
  // The certificate (and its chain) and the key load, and the key belongs
  // to the certificate; a key that needs a pass phrase does not load.
  if (!base::ReadPemKeyPair(tls.cert, tls.key).ok()) return CallStep::kKeyPair;
  options.trust = base::HttpTrust::kProductRoots;
  // An empty trust set (a bundle without certificates) leaves both the
  // text and the file unset, and the client then refuses every request.
  options.ca_pem = base::PemCertificateBundle(bundle.value);
  options.client_cert_file = tls.cert;
  options.client_key_file = tls.key;
  options.tls_1_2_to_1_3 = true;
  options.timeout = timeout;
  return CallStep::kReplied;
}

CallOutcome Send(const base::HttpClient& client, const std::string& scheme, const Call& call) {
  CallOutcome outcome;
  base::HttpRequest request;
  request.method = call.method;
  request.url = scheme + call.address;
  request.headers = call.headers;
  request.body = call.body;
  error built = CheckAuthority(call.address);
  if (!built) built = base::ValidateHttpUrl(call.method, request.url);
  if (built) {
    outcome.failed_at = CallStep::kBuild;
    outcome.err = built;
    return outcome;
  }
  auto reply = client.Do(request);
  if (!reply.ok()) {
    outcome.failed_at = CallStep::kSend;
    outcome.err = reply.err;
    return outcome;
  }
  outcome.status = reply.value.status;
  outcome.body = std::move(reply.value.body);
  outcome.body_error = reply.value.body_error;
  return outcome;
}

// The health check's words for a call that stopped before a reply (on
// standard output), and for a body that broke off (on standard error). The
// request with data words a call without reply its own way.
enum class Style { kPlain, kWithData };

Reply TellHealthCheck(const CallOutcome& outcome, const std::string& address, Style style) {
  switch (outcome.failed_at) {
    case CallStep::kCaBundle:
      base::Println("CA Cert not found.");
      break;
    case CallStep::kKeyPair:
      base::Println("Error Loading Servercert & Serverkey.");
      break;
    case CallStep::kBuild:
      base::Printf("Error creating HTTP request to %s. due to %v\n", address, outcome.err);
      break;
    case CallStep::kSend:
      if (style == Style::kWithData) {
        base::Printf("Error making HTTP request to %s. due to %v\n", address, outcome.err);
      } else {
        base::Printf("Error making HTTP request to %s due to %v ", address, outcome.err);
      }
      break;
    case CallStep::kReplied:
      if (outcome.body_error) base::Fprintf(stderr, "data read error: %v", outcome.body_error);
      break;
  }
  return outcome.reply();
}

}  // namespace

CallOutcome SendSecure(const Call& call, const TlsPaths& tls, std::chrono::milliseconds timeout) {
  base::HttpClientOptions options;
  const CallStep step = LoadClientOptions(tls, timeout, options);
  if (step != CallStep::kReplied) {
    CallOutcome outcome;
    outcome.failed_at = step;
    return outcome;
  }
  const base::HttpClient client(std::move(options));
  return Send(client, "https://", call);
}

CallOutcome SendPlain(const Call& call, std::chrono::milliseconds timeout) {
  base::HttpClientOptions options;
  options.timeout = timeout;
  const base::HttpClient client(std::move(options));
  return Send(client, "http://", call);
}

std::optional<base::HttpClientOptions> SecureClientOptions(const TlsPaths& tls,
                                                           std::chrono::milliseconds timeout) {
  base::HttpClientOptions options;
  switch (LoadClientOptions(tls, timeout, options)) {
    case CallStep::kCaBundle:
      base::Println("CA Cert not found.");
      return std::nullopt;
    case CallStep::kKeyPair:
      base::Println("Error Loading Servercert & Serverkey.");
      return std::nullopt;
    default:
      return options;
  }
}

Reply MakeSecureReq(const std::string& address, const std::string& method, const TlsPaths& tls) {
  return TellHealthCheck(SendSecure({address, method}, tls), address, Style::kPlain);
}

Reply MakeNonSecureReq(const std::string& address, const std::string& method) {
  return TellHealthCheck(SendPlain({address, method}), address, Style::kPlain);
}

Reply MakeSecureReqWithData(const std::string& address, const std::string& method,
                            const std::string& body, const TlsPaths& tls) {
  return TellHealthCheck(SendSecure({address, method, body}, tls), address, Style::kWithData);
}

Reply PutDataToES(const std::string& address, const std::string& method,
                  const PutSettings& settings, const TlsPaths& tls) {
  auto body = EncodePutSettings(settings);
  if (!body.ok()) {
    base::Println("Json Marshalling failed");
    return {};
  }
  const CallOutcome outcome = SendSecure(
      {address, method, std::move(body.value), {{"Content-Type", "application/json"}}}, tls);
  if (outcome.failed_at == CallStep::kBuild) {
    base::Println("Error creating HTTP request.");
    return {};
  }
  if (outcome.failed_at == CallStep::kSend) {
    base::Println("Error making HTTP request.");
    return {};
  }
  // The certificate files, and a body that breaks off, are told as for
  // every request.
  return TellHealthCheck(outcome, address, Style::kWithData);
}

Reply HttpRequester::Secure(const std::string& address, const std::string& method) {
  return MakeSecureReq(address, method, tls_);
}

Reply HttpRequester::NonSecure(const std::string& address, const std::string& method) {
  return MakeNonSecureReq(address, method);
}

Reply HttpRequester::SecureWithData(const std::string& address, const std::string& method,
                                    const std::string& body) {
  return MakeSecureReqWithData(address, method, body, tls_);
}

Reply HttpRequester::PutToES(const std::string& address, const std::string& method,
                             const PutSettings& settings) {
  return PutDataToES(address, method, settings, tls_);
}

}  // namespace vyr::probes
