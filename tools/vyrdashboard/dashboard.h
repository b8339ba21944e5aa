// vyrdashboard: one pass over this server of the product, left for the
// product's web dashboard as a tree of status records in the status file.
//
// The tree: a root, one record per category of checks, one record per
// checked service or setting. Which categories run depends on the server's
// role (the configuration status file); every probe addresses the server by
// the common name of its certificate. The program repairs nothing and prints
// only diagnostics.
//
// Files of this tool, one per group of categories:
//   dashboard.cpp  start-up, the category frame, roll-up, up-time, the file
//   host.cpp       the Configuration and Scale categories (host programs)
//   services.cpp   the request functions, the Gateway and Core categories
//   infra.cpp      the Infrastructure categories
//
// Concurrency. The main task alone builds and reads the tree. The Gateway,
// Core and Infrastructure categories start tasks of their own, which only
// send results over an unbuffered queue of their category; the category,
// in the main task, takes exactly as many results as its tasks owe and
// turns them into records. A task that fails in any way still delivers
// every result it owes (base::TaskGroup), so the main task never waits
// forever. The run state is written before the first task starts and only
// read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/command.h"
#include "shared/base/error.h"
#include "shared/base/tasks.h"
#include "shared/productfiles/config.h"
#include "shared/productfiles/paths.h"
#include "tools/common/probes/backends.h"
#include "tools/common/probes/hostcmd.h"
#include "tools/common/probes/request.h"
#include "tools/vyrdashboard/services.h"

namespace vyr::vyrdashboard {

// The bound of every wait that has no deadline of its own (host programs,
// the database connection), as the requests' 300 s.
inline constexpr std::chrono::seconds kWaitBound{300};

// Status words. The empty word marks a setting that was not checked.
inline constexpr char kHealthy[] = "Healthy";
inline constexpr char kUnhealthy[] = "Unhealthy";
inline constexpr char kPartiallyHealthy[] = "Partially Healthy";

// The root's and the categories' names.
inline constexpr char kRootName[] = "VAQ Tidewell (VYR)";
inline constexpr char kConfigurationCategory[] = "VYR-Configuration";
inline constexpr char kInfrastructureCategory[] = "VYR-Infrastructure";
inline constexpr char kInfraConnectionsCategory[] = "VYR Infrastructure Connections";
inline constexpr char kGatewayCategory[] = "VYR-Gateway";
inline constexpr char kCoreCategory[] = "VYR Core";
inline constexpr char kScaleCategory[] = "VYR Scale";

// One node of the tree; each field's JSON key in the comment, in this order.
// A record belongs to the record that lists it.
struct ServiceHealth {
  std::string ServiceName;                  // "serviceName"
  std::string Status;                       // "status"
  int64_t Uptime = 0;                       // "runningSince", Unix seconds, 0 when unknown
  std::vector<std::string> AdditionalInfo;  // "additionalInfo", null when empty
  std::vector<std::unique_ptr<ServiceHealth>> Children;  // "children", null when empty

  ServiceHealth() = default;
  ServiceHealth(std::string name, std::string status, int64_t uptime = 0)
      : ServiceName(std::move(name)), Status(std::move(status)), Uptime(uptime) {}

  // Appends `child` and returns it where it now stands (the reference stays
  // valid while the tree lives).
  ServiceHealth& AddChild(ServiceHealth child);
  // Appends a message code (and its argument, in the order given).
  void AddInfo(std::string code) { AdditionalInfo.push_back(std::move(code)); }
};

// The status file's bytes: indented two blanks a level, one key a line with
// a blank after the colon, keys in field order, null for an empty list,
// nothing after the closing brace.
Result<std::string> EncodeStatusTree(const ServiceHealth& root);

// The files of a run (tests point them elsewhere).
struct Paths {
  std::string config = productfiles::kConfigFile;
  std::string config_status = productfiles::kConfigStatusFile;
  std::string status = productfiles::kDashboardFile;
  std::string server_cert = productfiles::kServerCertFile;
  probes::TlsPaths tls;  // the requests and the infrastructure checks
};

// ---- Infrastructure categories (infra.h) ----
struct InfraReport;
// ---- end of the infrastructure block ----

// One run of the dashboard. The seams (commands, requests, common library)
// are borrowed and must outlive the run; the requester is the dashboard's
// silent one (services.cpp) in production. Build the run on the main task.
// `wait_bound` is the deadline of every host program and the time-out of
// the database connection.
class DashboardRun {
 public:
  DashboardRun(Paths paths, base::CommandRunner& runner, probes::Requester& requester,
               probes::Backends& backends, std::chrono::milliseconds wait_bound = kWaitBound);
  DashboardRun(const DashboardRun&) = delete;
  DashboardRun& operator=(const DashboardRun&) = delete;
  ~DashboardRun();

  // The whole pass; the exit status: 1 when the status file cannot be
  // encoded or written, else 0.
  int Main();

  // ---- Start-up (dashboard.cpp) ----
  void InitFromConfiguration();
  void getCurrentServerIp();
  // The start time in Unix seconds of the unit's main process; 0 when it
  // cannot be determined.
  int64_t GetUpTime(std::string_view unit);
  // Writes the tree; false (after its message) when it cannot.
  bool toDashboardView();

  // ---- Categories: each fills its record and adds it to the root ----
  void AddConfigHealth();             // host.cpp
  void AddDataGatewayScaleHealth();   // host.cpp
  void AddGatewayHealth();            // services.cpp
  void AddCoreHealth();               // services.cpp
  error AddInfraHealth();             // infra.cpp
  void AddInfraCommunicationHealth();  // infra.cpp

  // ---- Start-up, roll-up and the host categories' parts ----
  // The root's status from the categories it lists: "Unhealthy" when one of
  // them is; else "Partially Healthy" when the Core category is; else as it
  // stands (dashboard.cpp).
  void RollUp();
  // The firewall's default zone; its failure is printed (host.cpp).
  Result<std::string> GetDefaultZone();
  // ---- end of the start-up block ----

  // ---- Gateway and Core categories: their tasks (services.cpp; services.h
  // tells the tables and results), each task sends one result ----
  // One core service: POST over plain HTTP for the reporting services and
  // the aggregator, else over HTTPS; the body is not looked at. 200 sends
  // {200, name, GetUpTime(unit)}, any other status {that status, name, 0}.
  void CheckVYRServiceHealth(const std::string& address, const std::string& name,
                             const std::string& unit, base::Reporter<ServiceStatus>& out);
  // One gateway cluster: GET over HTTPS; {200, name, 0} on 200, else
  // {500, name, 0}.
  void CheckGatewayHealth(const std::string& address, const std::string& name,
                          base::Reporter<ServiceStatus>& out);
  // ---- end of the services block ----

  // ---- State, for the category files and tests ----
  ServiceHealth& root() { return root_; }
  const std::string& role() const { return role_; }
  const std::string& services() const { return services_; }
  const std::string& serverHost() const { return server_host_; }
  // Tests set the run state directly.
  void SetRunStateForTesting(std::string role, std::string services, std::string server_host) {
    role_ = std::move(role);
    services_ = std::move(services);
    server_host_ = std::move(server_host);
  }

  // ---- Infrastructure categories (infra.cpp; infra.h tells the reports) ----
  // The body of AddInfraHealth and AddInfraCommunicationHealth: fills
  // `category` for the run's role. An error when the addresses cannot be
  // read; the category is then "Unhealthy" with its code alone.
  error AddIndividualInfraHealth(ServiceHealth& category);
  // Sets the infrastructure addresses: the server's own for "infraHA", else
  // the configuration file's store line (a store line without "=" is an
  // error). Prints nothing.
  error InitInfraAddresses();
  // The two tasks of the category; the store task owes one report, the
  // other three (Kafka, search engine, database). Tests may call them on
  // their own with a buffered queue.
  void AddZkHealth(base::Reporter<InfraReport>& out);
  void AddEsKafkaDbHealth(base::Reporter<InfraReport>& out);
  // The database settings from the store (user, password, secure flag,
  // client files) with the run's "dburi"; each failed read is printed.
  probes::DbSettings InitDatabaseDetails();
  // The infrastructure nodes verdict from the first store host that
  // answers 200: true (healthy) when none answers.
  bool checkInfraNodesHealth(const std::string& store_list);
  const productfiles::InfraAddrs& infraAddrs() const { return infra_addrs_; }
  const std::string& dburi() const { return dburi_; }
  void SetInfraStateForTesting(productfiles::InfraAddrs addrs, std::string dburi) {
    infra_addrs_ = std::move(addrs);
    dburi_ = std::move(dburi);
  }
  // ---- end of the infrastructure block ----

 private:
  Paths paths_;
  probes::BoundedRunner runner_;  // every host program bounded by wait_bound
  probes::Requester& requester_;
  probes::Backends& backends_;
  const std::chrono::milliseconds wait_bound_;

  ServiceHealth root_{kRootName, kHealthy};
  // Run state, set by the main task before any category starts.
  std::string role_;
  std::string services_;
  std::string server_host_;

  // ---- Infrastructure categories: run state set by the main task before
  // the two tasks start, then only read by them ----
  productfiles::InfraAddrs infra_addrs_;  // zkAddrs, kafkaAddrs, esAddrs
  std::string dburi_;  // the store's "dburi"; empty when its read failed
  // ---- end of the infrastructure block ----
};

// The program: arguments are ignored. `wait_bound` as for DashboardRun.
int RunProgram(std::chrono::milliseconds wait_bound);

}  // namespace vyr::vyrdashboard
