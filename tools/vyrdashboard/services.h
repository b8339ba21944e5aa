// The dashboard's requests and the tables and records of its two fan-out
// categories: the gateway's view of each service cluster (Gateway) and the
// core services probed directly (Core). The categories themselves and their
// tasks are DashboardRun's (dashboard.h, services.cpp).
//
// Requests. The three request functions are the request core of the probes
// (probes::SendSecure, probes::SendPlain: TLS files, trust, time-out, one
// client per call) with the dashboard's rules on top: nothing is printed
// but one line, and a reply whose body breaks off is taken differently by
// each function:
//   MakeSecureReq          the status and what came of the body, silently;
//   MakeNonSecureReq       the same, after "data read error: %v" (no line
//                          end) on standard error;
//   MakeSecureReqWithData  500 and an empty body.
// Any other failure (certificate files, an address that cannot be built, no
// reply) is status 500 with an empty body, without a word. Addresses are
// given without a scheme ("host:port/path"). Call them qualified
// (vyrdashboard::MakeSecureReq): a TLS argument also brings the health
// check's functions of the same names (probes::) into view.
//
// Thread-safety: the functions are thread-safe and DashboardRequester is
// immutable, so the tasks of a category share one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "shared/base/tasks.h"
#include "tools/common/probes/request.h"

namespace vyr::vyrdashboard {

// ---- Request functions ----

// HTTPS without a body (POST sends an empty one).
probes::Reply MakeSecureReq(const std::string& address, const std::string& method,
                            const probes::TlsPaths& tls = {});
// Plain HTTP without a body (no TLS files are read).
probes::Reply MakeNonSecureReq(const std::string& address, const std::string& method);
// HTTPS with `body`, sent as it is with no header of its own (an empty body
// sends none).
probes::Reply MakeSecureReqWithData(const std::string& address, const std::string& method,
                                    const std::string& body, const probes::TlsPaths& tls = {});

// The dashboard's requests behind the checks' seam: Secure, NonSecure and
// SecureWithData are the three functions above with the given TLS files.
// The dashboard never writes the search engine's settings: PutToES sends
// nothing and answers 500 with an empty body.
class DashboardRequester final : public probes::Requester {
 public:
  explicit DashboardRequester(probes::TlsPaths tls = {}) : tls_(std::move(tls)) {}
  probes::Reply Secure(const std::string& address, const std::string& method) override;
  probes::Reply NonSecure(const std::string& address, const std::string& method) override;
  probes::Reply SecureWithData(const std::string& address, const std::string& method,
                               const std::string& body) override;
  probes::Reply PutToES(const std::string& address, const std::string& method,
                        const probes::PutSettings& settings) override;

 private:
  const probes::TlsPaths tls_;
};

// ---- Categories' tables and records ----

// "Healthy" for 200, "Unhealthy" for any other status.
std::string FromStatus(int status);

// What a gateway or core task sends, by value, over its category's
// unbuffered queue.
struct ServiceStatus {
  int Code = probes::kLocalFailure;  // the probe's status; 500 for a local failure
  std::string Service;               // the display name
  int64_t Uptime = 0;  // Unix seconds; set only by a core task whose probe answered 200
};

// One row of the service tables.
struct Service {
  std::string_view Service;    // the display name, also the child record's name
  std::string_view api;        // the probed path
  std::string_view systemCtl;  // the unit whose main process gives the up-time (core only)
  std::string_view name;       // the short name the service's address is built from
};

// The two reporting services: their failure alone leaves the Core category
// partially healthy.
inline constexpr char kReportingAggregator[] = "VYR Reporting Aggregator Service";
inline constexpr char kReportingCollector[] = "VYR Reporting Collector Service";
bool IsReportingService(std::string_view display_name);

// The core services, in the order their tasks start. The two reporting
// services and the aggregator answer over plain HTTP on the loopback
// address (ports 18089, 18088, 18087), the others over HTTPS on the server
// (port 8343); probes::LivenessProbe builds the address from the short name.
inline constexpr std::array<Service, 10> kCoreServices = {{
    {kReportingAggregator, "/api/v1/repaggregator/isalive", "vaq-vyr-repaggregator",
     "repaggregator"},
    {kReportingCollector, "/api/v1/repcollector/isalive", "vaq-vyr-repcollector",
     "repcollector"},
    {"VYR Management Service", "/api/v1/mgmt/isalive", "vaq-vyr-mgmt", "mgmt"},
    {"VYR Authorization Service", "/api/v1/auth/user/isalive", "vaq-vyr-auth", "auth"},
    {"VYR Data Service", "/api/v1/data/isalive", "vaq-vyr-data", "data"},
    {"VYR MetaData Service", "/api/v1/metadata/isalive", "vaq-vyr-metadata", "metadata"},
    {"VYR Policy Service", "/api/v1/policy/isalive", "vaq-vyr-policy", "policy"},
    {"VYR Aggregator Service", "/api/v1/aggregator/isalive", "vaq-vyr-aggregator", "aggregator"},
    {"VYR Collector Service", "/api/v2/collector/isalive", "vaq-vyr-collector", "collector"},
    {"VYR Dashboard Service", "/api/v1/dashboard/isalive", "vaq-dashboard", "dashboard"},
}};

// The gateway clusters, in the order their tasks start; each is asked with
// GET over HTTPS on the server, port 8343, at its path
// (probes::GatewayNodeHealthAddress with the short name).
inline constexpr std::array<Service, 7> kGatewayServices = {{
    {"VYR Management Service", "/v1/health/node/vyr-mgmt", "", "mgmt"},
    {"VYR Authorization Service", "/v1/health/node/vyr-auth", "", "auth"},
    {"VYR Data Service", "/v1/health/node/vyr-data", "", "data"},
    {"VYR MetaData Service", "/v1/health/node/vyr-metadata", "", "metadata"},
    {"VYR Policy Service", "/v1/health/node/vyr-policy", "", "policy"},
    {"VYR Collector Service", "/v1/health/node/vyr-collector", "", "collector"},
    {"VYR Dashboard Service", "/v1/health/node/vyr-dashboard", "", "dashboard"},
}};

// Whether a core service (by display name) is probed over plain HTTP: the
// two reporting services and the aggregator.
bool ProbedOverPlainHttp(std::string_view display_name);

// The code that follows a failed service's display name in its child.
inline constexpr char kInactiveCode[] = "Common_Inactive";

}  // namespace vyr::vyrdashboard
