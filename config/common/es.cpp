// The search-engine check.
#include <chrono>

#include "config/common/common.h"
#include "config/common/tls.h"
#include "shared/base/clock.h"
#include "shared/base/http.h"
#include "shared/base/strings.h"
#include "shared/vlog/vlog.h"
#include "shared/vtserr/vtserr.h"

namespace vyr::configcommon {
namespace {

// This counts requests, not retries: a server that answers 503 every time gets five requests with
// four pauses between them, so 40 s of waiting on top of the requests themselves.
constexpr int kSingleAddressAttempts = 5;
constexpr std::chrono::seconds kUnavailablePause(10);

}  // namespace

// A lone address is retried on 503 and returns its own error. A comma-separated list gets one
// request per usable entry, in order, and passes at the first 200, so later entries may never be
// contacted.
error ValidateESURI(const std::string& uris, const std::string& secure,
                    const std::string& ca_file, const std::string& cert_file,
                    const std::string& key_file) {
  const bool tls = internal::SecureFlagAnyCase(secure);
  // 300 s per request. Plain: the platform's default transport, which
  // follows the environment's proxy settings; TLS: a transport of its own
  // (no proxy) with the platform's protocol versions.
  base::HttpClientOptions options =
      tls ? base::HttpClientOptions() : base::DefaultTransportOptions();
  if (tls) {
    Result<TLSConfig> config = initTLS(ca_file, cert_file, key_file);
    if (!config.ok()) {
      vlog::LogFields{vlog::kModVyrConfig, vlog::kOpRead, nullptr}.Error(
          "Error while doing TLS init for elasticsearch", config.err);
      return config.err;
    }
    // The file names come from the result of initTLS, not from the parameters, and must be set
    // before the client is built from these options.
    options.trust = base::HttpTrust::kProductRoots;
    options.ca_file = config.value.ca_file;
    options.client_cert_file = config.value.cert_file;
    options.client_key_file = config.value.key_file;
  }
  const base::HttpClient client(options);
  const std::string scheme = tls ? "https://" : "http://";

  if (uris.find(',') == std::string::npos) {
    const std::string url = scheme + uris;
    for (int attempt = 1;; ++attempt) {
      if (error err = base::ValidateHttpUrl("GET", url)) return err;
      // A host and port alone: no user, path, query or fragment.
      if (error err = base::ValidateUrlAddress("GET", url, uris)) return err;
      Result<base::HttpResponse> reply = client.Get(url);
      // Only a 503 reply is retried; a request that fails outright ends the check at once with its
      // own error.
      if (!reply.ok()) return reply.err;
      if (reply.value.status == 200) return nullptr;
      if (reply.value.status == 503 && attempt < kSingleAddressAttempts) {
        base::Sleep(kUnavailablePause);
        continue;
      }
      vlog::LogFields{vlog::kModVyrConfig, vlog::kOpRead, nullptr}.Error("Response code from ES:",
                                                                         reply.value.status);
      return NewError("Elastic search validation failed");
    }
  }

  const vlog::LogFields handler_log{vlog::kModReportAggregator, vlog::kOpEsHandler, nullptr};
  size_t start = 0;
  // With "a:9200,b:9200" (13 characters) start goes 0, 7, 14 and the loop ends. The "<=" lets a
  // trailing comma yield one last empty entry, and because start moves on before the checks, each
  // "continue" below still advances.
  while (start <= uris.size()) {
    size_t end = uris.find(',', start);
    if (end == std::string::npos) end = uris.size();
    const std::string entry = uris.substr(start, end - start);
    start = end + 1;
    const std::string host = base::TrimBlanks(entry);
    const std::string url = scheme + host;
    error err = base::ValidateHttpUrl("GET", url);
    if (!err) err = base::ValidateUrlAddress("GET", url, host);
    if (err) {
      handler_log.Errorf("Error while creating request to elasticsearch...  %s %v ", entry, err);
      continue;
    }
    Result<base::HttpResponse> reply = client.Get(url);
    if (!reply.ok()) {
      handler_log.Debugf("Request to elastic search failed...  %s ", reply.err);
      continue;
    }
    if (reply.value.status == 200) return nullptr;
    vlog::LogFields{vlog::kModElasticsearch, vlog::kOpInit, nullptr}.Errorf(
        "Response code from ES: %v\n", reply.value.status);
  }
  // Reached when no entry answered 200. The causes for the single entries are only in the log, as
  // this error carries none of them.
  return vtserr::New(vtserr::ErrESInitFailed, "Elasticsearch validate request failed.");
}

}  // namespace vyr::configcommon
