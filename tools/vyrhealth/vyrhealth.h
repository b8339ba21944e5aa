// vyrhealth: one pass over this server of the product. It reads the
// configuration file (store, Kafka and search-engine addresses) and the
// server's host name from its certificate, reads the database settings from
// the store, runs four groups of checks one after another (host set-up,
// infrastructure, gateway clusters, core services), waits for every task,
// and prints the verdict or writes the health file.
//
// Concurrency. Each group's tasks run at the same time on threads of their
// own and report over an unbuffered queue of the group; the main task takes
// exactly the number of results it expects (6, 4, 7, 10) before it starts
// the next group. After sending its four results the infrastructure task
// goes on with the infrastructure-node check while the later groups run. A
// wait group of 19 (one count per task) is awaited before the verdict. A
// task that fails in any way, an exception included, still delivers every
// result it owes (as failed checks) and counts itself done, so the main task
// never waits forever; a task that cannot even be started is reported failed
// by the main task itself. Each Health field has one writer: the host task,
// the infrastructure task, or the main task (gateway and core results); the
// main task reads the fields the tasks write only after the wait.
//
// Console: every message goes to standard output, in the exact words of the
// checks (below and in the .cpp); lines of concurrent tasks interleave.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/chan.h"
#include "shared/base/command.h"
#include "shared/base/flags.h"
#include "shared/base/tasks.h"
#include "shared/productfiles/config.h"
#include "shared/productfiles/paths.h"
#include "tools/common/probes/backends.h"
#include "tools/common/probes/request.h"

namespace vyr::vyrhealth {

// The bound of the waits that have no deadline of their own: every host
// program and the database connection get the 300 s of the HTTP requests,
// so a wedged program or a silent database fails its check instead of
// holding the run.
inline constexpr std::chrono::seconds kWaitBound{300};

// The verdicts.
inline constexpr char kHealthy[] = "Healthy";
inline constexpr char kPartiallyHealthy[] = "Partially Healthy";
inline constexpr char kNotHealthy[] = "Not Healthy";

// The result of the run; each field's name is its key in the health file,
// in this order.
struct Health {
  std::string State;
  bool Docker = false, Vyrnet = false, Iptables = false, Masquerade = false, Ports = false,
       Fluentbit = false;
  bool GwAuth = false, GwData = false, GwMetaData = false, GwMgmt = false, GwCollector = false,
       GwPolicy = false, GwDashboard = false;
  bool Auth = false, Data = false, Metadata = false, Mgmt = false, Collector = false,
       Policy = false, Aggregator = false, Repcollector = false, Repaggregator = false,
       Dashboard = false;
  bool Zk = false, Es = false, EsReadonly = false, Db = false, Kafka = false;
  bool InfraNodes = true;
  // The nodes reported down, as the node reply gave them: none (null) until
  // a reply's list is copied; a list that is empty is written as [].
  std::optional<std::vector<std::string>> InfraNodesDown;
};

// "Not Healthy" when any of the 25 required checks failed (host set-up,
// gateway clusters, store, search engine, database, Kafka, and the core
// services but the two report services); else "Healthy" when both report
// services answer, the infrastructure nodes have their quorum and the
// search engine takes writes; else "Partially Healthy".
std::string VYRHealth(const Health& health);

// The health file's line: compact JSON, keys in field order, no line end.
Result<std::string> EncodeHealth(const Health& health);

// A result of the host and infrastructure checks: 200 passed, 500 failed;
// Status is the line that reports a pass (empty on a failure).
struct ConfigStatus {
  int Code = 500;
  std::string Status;
};

// A result of a gateway or core task. Status holds one "%s" for the
// service name (empty for a failed core service).
struct ServiceStatus {
  int Code = 500;
  std::string Status;
  std::string Service;
};

// One row of the service tables: the short name and the probed path.
struct Service {
  std::string_view Service;
  std::string_view api;
};

// The core services, in the order their tasks start.
inline constexpr std::array<Service, 10> kCoreServices = {{
    {"mgmt", "/api/v1/mgmt/isalive"},
    {"auth", "/api/v1/auth/user/isalive"},
    {"data", "/api/v1/data/isalive"},
    {"metadata", "/api/v1/metadata/isalive"},
    {"policy", "/api/v1/policy/isalive"},
    {"collector", "/api/v2/collector/isalive"},
    {"dashboard", "/api/v1/dashboard/isalive"},
    {"repaggregator", "/api/v1/repaggregator/isalive"},
    {"repcollector", "/api/v1/repcollector/isalive"},
    {"aggregator", "/api/v1/aggregator/isalive"},
}};

// The gateway clusters, in the order their tasks start.
inline constexpr std::array<Service, 7> kGatewayServices = {{
    {"mgmt", "/v1/health/node/vyr-mgmt"},
    {"auth", "/v1/health/node/vyr-auth"},
    {"data", "/v1/health/node/vyr-data"},
    {"metadata", "/v1/health/node/vyr-metadata"},
    {"policy", "/v1/health/node/vyr-policy"},
    {"collector", "/v1/health/node/vyr-collector"},
    {"dashboard", "/v1/health/node/vyr-dashboard"},
}};

// The infrastructure results the main task takes, one per name.
inline constexpr std::array<std::string_view, 4> kInfraServices = {"zk", "kafka", "elastic", "db"};

// The tasks of a run: 1 host, 1 infrastructure, 7 gateway, 10 core.
inline constexpr int kTaskCount = 19;

// What follows "vaq-" in a core service's unit: the name for "dashboard",
// "vyr-" and the name for every other service.
std::string UnitSuffix(std::string_view service);

// Whether a core service answers over plain HTTP on the loopback address.
bool ProbedOverPlainHttp(std::string_view service);

// The Health field that a gateway or core result of `service` sets
// (nullptr for a name outside the tables).
bool Health::*GatewayField(std::string_view service);
bool Health::*CoreField(std::string_view service);

struct Options {
  bool autofix = false;  // restart core services that do not answer
  bool verbose = false;  // print every result
  bool web = false;      // write the health file instead of printing the verdict
};

// Defines the options on `flags`, storing into `options`.
void DefineFlags(base::FlagSet& flags, Options& options);

// The files of a run (tests point them elsewhere).
struct Paths {
  std::string config = productfiles::kConfigFile;
  std::string config_status = productfiles::kConfigStatusFile;
  std::string health = productfiles::kHealthFile;
  probes::TlsPaths tls;  // the requests, the certificate subject and the infrastructure checks
};

// One run of the health check. The seams (commands, requests, common
// library) are borrowed and must outlive the run. Build the run on the main
// task; Main() starts and joins the tasks. The check functions may also be
// called on their own (tests), with a buffered queue or a receiver.
// `wait_bound` is the deadline of every host program and the time-out of
// the database connection.
class HealthRun {
 public:
  HealthRun(Options options, Paths paths, base::CommandRunner& runner,
            probes::Requester& requester, probes::Backends& backends,
            std::chrono::milliseconds wait_bound = kWaitBound);
  HealthRun(const HealthRun&) = delete;
  HealthRun& operator=(const HealthRun&) = delete;
  ~HealthRun();

  // The whole pass; the exit status: 1 when the configuration file cannot
  // be opened or read or the health file cannot be written, else 0.
  int Main();

  // ---- Start-up (main task) ----
  // Reads the configuration file, then the host name. False (after its
  // message) when the file cannot be opened or read.
  bool Init();
  // The server's host name: the certificate subject's common name; empty
  // when the subject names none.
  void getVYRServerIp();
  // The database settings from the store; sets dbInfoFound.
  void GetInfraURI();

  // ---- Tasks ----
  // The host task: exactly six results.
  void CheckConfiguration(base::Reporter<ConfigStatus>& out);
  // The infrastructure task: exactly four results, then the node check.
  void CheckInfraServiceHealth(const std::string& user, const std::string& password,
                               base::Reporter<ConfigStatus>& out);
  // One core service, one result (restart and second probe with autofix).
  void CheckVYRServiceHealth(const std::string& address, const std::string& name,
                             base::Reporter<ServiceStatus>& out);
  // One gateway cluster, one result.
  void CheckGatewayHealth(const std::string& address, const std::string& name,
                          base::Reporter<ServiceStatus>& out);

  // ---- Parts of the tasks ----
  // The firewall's default zone; its failure is printed.
  Result<std::string> GetDefaultZone();
  // The search engine's read-only block over every address of `es_addrs`:
  // whether it refuses writes. Each reply is judged on its own; one without
  // the index's settings (or that does not decode) leaves the verdict of
  // the earlier addresses, so the answer is true also when no address
  // reported the index's settings.
  bool EsReadOnly(const std::string& es_addrs);
  // The infrastructure nodes reported by the first store host that answers.
  void checkInfraNodesHealth(const std::string& store_list);
  // "configType" of the configuration status file, in its text form.
  std::string getServerConfigurationType();

  // ---- State (set at start-up, then read by the tasks) ----
  const Options& options() const { return options_; }
  productfiles::InfraAddrs addrs;  // zkAddrs, kafkaAddrs, esAddrs
  std::string serverHost;  // the certificate's common name
  probes::DbSettings db;
  bool dbInfoFound = false;
  Health health;

 private:
  void TakeConfigResults(base::Chan<ConfigStatus>& queue, int expected, int missing);
  void TakeServiceResults(base::Chan<ServiceStatus>& queue, int expected,
                          const std::vector<ServiceStatus>& unstarted, bool gateway);
  int WriteOutcome();

  const Options options_;
  const Paths paths_;
  const std::chrono::milliseconds wait_bound_;
  probes::BoundedRunner runner_;  // every host program of the run goes through it
  probes::Requester& requester_;
  probes::Backends& backends_;
  base::TaskGroup tasks_{kTaskCount, "vyrhealth"};
};

// The program: parses the command line (usage and exit 2 on a mistake),
// runs the pass with the real seams and returns the exit status. main()
// passes kWaitBound.
int RunProgram(int argc, char** argv, std::chrono::milliseconds wait_bound);

}  // namespace vyr::vyrhealth
