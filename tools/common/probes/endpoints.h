// What the health check and the dashboard send to the product's own
// services and read back: the service status body, the infrastructure
// nodes reply and its quorum rule, and the addresses of the four calls.
//
// Addresses are built without a scheme, as the request functions take them
// ("host:port/path"); the request functions put "https://" or "http://" in
// front. The host is placed as given.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/format.h"

namespace vyr::probes {

// The log-forwarding service that the service status call asks about.
inline constexpr char kFluentbitService[] = "vaq-vyr-fluentbit";

// Body of the service status call.
struct ServiceName {
  std::string Service;  // "service"
  std::string Action;   // "action", sent empty

  friend bool operator==(const ServiceName&, const ServiceName&) = default;
  base::Fields FormatFields() const { return {{"Service", Service}, {"Action", Action}}; }
};

// Compact JSON with the keys in field order:
// {"service":"vaq-vyr-fluentbit","action":""}.
Result<std::string> EncodeServiceName(const ServiceName& name);

// Reply of the infrastructure nodes call.
struct InfraNodesStatus {
  int64_t NodesCount = 0;              // "nodescount"
  int64_t NodesReady = 0;              // "nodesready"
  // "nodesdown": the nodes that are down; none when the reply has no list
  // (the key missing or null), an empty list when it says [].
  std::optional<std::vector<std::string>> NodesDown;

  friend bool operator==(const InfraNodesStatus&, const InfraNodesStatus&) = default;
  base::Fields FormatFields() const {
    return {{"NodesCount", NodesCount},
            {"NodesReady", NodesReady},
            {"NodesDown", NodesDown.value_or(std::vector<std::string>{})}};
  }
};

// Reads a reply body: one JSON object. A missing key or a null value reads
// as 0 or no list (a null inside "nodesdown" as an empty name); other keys
// are ignored. The reply is undecodable (error) when it is no JSON,
// not an object, or a known key holds a value of another type: a count that
// is not a whole number within 64 bits, a "nodesdown" that is not a list of
// texts.
Result<InfraNodesStatus> DecodeInfraNodesStatus(std::string_view body);

// Enough nodes are ready: NodesReady > (NodesCount + 1) / 2, the division
// truncating toward zero. 3 nodes need 3 ready, 4 need 3, 5 need 4.
bool InfraNodesHealthy(const InfraNodesStatus& status);

// ---- The four calls ----

// Service status call: POST over HTTPS with a ServiceName body.
// "<server_host>:8105/api/v1/config/checkservicestatus"
std::string ServiceStatusAddress(std::string_view server_host);

// Infrastructure nodes call: POST over HTTPS, empty body, to one entry of
// the store's address list; the entry is cut at its first ":" (its port).
// "<host>:8105/api/v1/config/checkinfranodes"
std::string InfraNodesAddress(std::string_view store_entry);

// Liveness probe of a core service: POST without body.
struct LivenessTarget {
  std::string address;
  bool secure = true;  // HTTPS; false: plain HTTP on the loopback address
};
// repaggregator, repcollector and aggregator answer over plain HTTP on
// "127.0.0.1:18089", "127.0.0.1:18088" and "127.0.0.1:18087"; every other
// service over HTTPS on "<server_host>:8343". `path` is the service's
// liveness path ("/api/v1/mgmt/isalive").
LivenessTarget LivenessProbe(std::string_view server_host, std::string_view service,
                             std::string_view path);

// Gateway node health: GET over HTTPS.
// "<server_host>:8343/v1/health/node/vyr-<service>"
std::string GatewayNodeHealthAddress(std::string_view server_host, std::string_view service);

}  // namespace vyr::probes
