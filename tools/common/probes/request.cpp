#include "tools/common/probes/request.h"

#include "shared/base/files.h"
#include "shared/base/format.h"
#include "shared/base/pem.h"

namespace vyr::probes {
namespace {

// The part of the address before its path must name a host (and port) and
// nothing else: no user part, query or fragment can come in through a host
// name taken from a file or a certificate.
error CheckAuthority(const std::string& address) {
  const std::string_view authority = std::string_view(address).substr(0, address.find('/'));
  for (const char c : authority) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return NewError(base::Sprintf("invalid host in address \"%s\"", std::string(authority)));
  }
  return nullptr;
}

enum class Style { kPlain, kWithData };

Reply Send(const base::HttpClient& client, const std::string& scheme, const std::string& address,
           const std::string& method, const std::string& body, Style style) {
  base::HttpRequest request;
  request.method = method;
  request.url = scheme + address;
  request.body = body;
  error built = CheckAuthority(address);
  if (!built) built = base::ValidateHttpUrl(method, request.url);
  if (built) {
    base::Printf("Error creating HTTP request to %s. due to %v\n", address, built);
    return {};
  }
  auto reply = client.Do(request);
  if (!reply.ok()) {
    if (style == Style::kWithData) {
      base::Printf("Error making HTTP request to %s. due to %v\n", address, reply.err);
    } else {
      base::Printf("Error making HTTP request to %s due to %v ", address, reply.err);
    }
    return {};
  }
  if (reply.value.body_error) {
    base::Fprintf(stderr, "data read error: %v", reply.value.body_error);
  }
  return {reply.value.status, std::move(reply.value.body)};
}

Reply SendSecure(const std::string& address, const std::string& method, const std::string& body,
                 Style style, const TlsPaths& tls) {
  auto options = SecureClientOptions(tls);
  if (!options) return {};
  const base::HttpClient client(std::move(*options));
  return Send(client, "https://", address, method, body, style);
}

}  // namespace

std::optional<base::HttpClientOptions> SecureClientOptions(const TlsPaths& tls,
                                                           std::chrono::milliseconds timeout) {
  auto bundle = base::ReadFile(tls.ca);
  if (!bundle.ok()) {
    base::Println("CA Cert not found.");
    return std::nullopt;
  }
  // The certificate (and its chain) and the key load, and the key belongs
  // to the certificate; a key that needs a pass phrase does not load.
  if (!base::ReadPemKeyPair(tls.cert, tls.key).ok()) {
    base::Println("Error Loading Servercert & Serverkey.");
    return std::nullopt;
  }
  base::HttpClientOptions options;
  options.trust = base::HttpTrust::kProductRoots;
  // An empty trust set (a bundle without certificates) leaves both the
  // text and the file unset, and the client then refuses every request.
  options.ca_pem = base::PemCertificateBundle(bundle.value);
  options.client_cert_file = tls.cert;
  options.client_key_file = tls.key;
  options.tls_1_2_to_1_3 = true;
  options.timeout = timeout;
  return options;
}

Reply MakeSecureReq(const std::string& address, const std::string& method, const TlsPaths& tls) {
  return SendSecure(address, method, "", Style::kPlain, tls);
}

Reply MakeNonSecureReq(const std::string& address, const std::string& method) {
  base::HttpClientOptions options;
  options.timeout = std::chrono::seconds(300);
  const base::HttpClient client(std::move(options));
  return Send(client, "http://", address, method, "", Style::kPlain);
}

Reply MakeSecureReqWithData(const std::string& address, const std::string& method,
                            const std::string& body, const TlsPaths& tls) {
  return SendSecure(address, method, body, Style::kWithData, tls);
}

Reply PutDataToES(const std::string& address, const std::string& method,
                  const PutSettings& settings, const TlsPaths& tls) {
  auto body = EncodePutSettings(settings);
  if (!body.ok()) {
    base::Println("Json Marshalling failed");
    return {};
  }
  auto options = SecureClientOptions(tls);
  if (!options) return {};
  const base::HttpClient client(std::move(*options));
  base::HttpRequest request;
  request.method = method;
  request.url = "https://" + address;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body.value);
  if (CheckAuthority(address) || base::ValidateHttpUrl(method, request.url)) {
    base::Println("Error creating HTTP request.");
    return {};
  }
  auto reply = client.Do(request);
  if (!reply.ok()) {
    base::Println("Error making HTTP request.");
    return {};
  }
  if (reply.value.body_error) {
    base::Fprintf(stderr, "data read error: %v", reply.value.body_error);
  }
  return {reply.value.status, std::move(reply.value.body)};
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
