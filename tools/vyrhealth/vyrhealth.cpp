/*
 * Collects the state of one server in a shared health record and turns it into a verdict, printed
 * or written as JSON. Main first reads the addresses and database settings that later checks
 * depend on, then runs the checks as tasks that send results through queues. The host and
 * infrastructure tasks set their flags themselves, while the gateway and core flags are set by the
 * thread that drains the queue. Gateway and core probes get one task per service, and each group
 * is drained once its tasks have been launched. The verdict is computed only after the tasks have
 * been waited for.
 */
#include "tools/vyrhealth/vyrhealth.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "shared/base/files.h"
#include "shared/base/format.h"
#include "shared/base/http.h"
#include "shared/base/json_writer.h"
#include "shared/base/strings.h"
#include "tools/common/probes/endpoints.h"
#include "tools/common/probes/hostcmd.h"

namespace vyr::vyrhealth {

using base::Reporter;
using probes::Backends;
using probes::CertSubject;
using probes::DbSettings;
using probes::DecodeEsSettings;
using probes::DecodeInfraNodesStatus;
using probes::EncodeServiceName;
using probes::FailWhen;
using probes::ForwardChainHasSubnet;
using probes::GatewayNodeHealthAddress;
using probes::HostRun;
using probes::HttpRequester;
using probes::InfraNodesAddress;
using probes::InfraNodesHealthy;
using probes::kAllSettingsPath;
using probes::kFluentbitService;
using probes::LivenessProbe;
using probes::ProductBackends;
using probes::PutSettings;
using probes::Reply;
using probes::Requester;
using probes::RestartUnit;
using probes::ServiceName;
using probes::ServiceStatusAddress;
using probes::TlsPaths;
using probes::UnitActive;
using probes::VyrNetworkListed;
using probes::VyrNetworkSubnet;
using probes::ZoneMasqueradeOn;
using probes::ZonePortsOpen;

namespace {

// The number of results CheckConfiguration sends, whichever branch it takes. TakeConfigResults
// receives exactly this many, so adding or removing a check there means changing this count as
// well.
constexpr int kHostResults = 6;
constexpr char kStandalone[] = "standalone";
// Passed to the Kafka and Elasticsearch validators; the database check uses the secure flag read
// from the store instead.
constexpr char kSecureYes[] = "yes";

void Heading(std::string_view title, size_t dashes) {
  base::Println(title);
  base::Println(std::string(dashes, '-'));
}

// Prints a failed run's message with the program's standard-error text.
void ReportFailedRun(const HostRun& run, std::string_view message) {
  if (run.failed()) base::Printf(message, run.errout);
}

}  // namespace

// ---- Health and its verdict ----

std::string VYRHealth(const Health& h) {
  // One false flag in this list is enough for kNotHealthy, whatever the others say.
  const bool required[] = {
      h.Docker,  h.Vyrnet, h.Iptables,   h.Masquerade, h.Ports,       h.Fluentbit,   h.GwAuth,
      h.GwData,  h.GwMetaData, h.GwMgmt, h.GwCollector, h.GwPolicy,   h.GwDashboard, h.Zk,
      h.Es,      h.Db,     h.Kafka,      h.Auth,       h.Data,        h.Metadata,    h.Mgmt,
      h.Collector, h.Policy, h.Aggregator, h.Dashboard,
  };
  for (const bool ok : required) {
    if (!ok) return kNotHealthy;
  }
  // These four flags can only lower the verdict to partial. EsReadonly is the one flag for which
  // true is bad: with everything else true, a read-only index still gives kPartiallyHealthy.
  if (h.Repaggregator && h.Repcollector && h.InfraNodes && !h.EsReadonly) return kHealthy;
  return kPartiallyHealthy;
}

Result<std::string> EncodeHealth(const Health& h) {
  // An ordered object keeps its members in insertion order, so the assignments below also fix the
  // order of the keys in the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["State"] = h.State;
  j["Docker"] = h.Docker;
  j["Vyrnet"] = h.Vyrnet;
  j["Iptables"] = h.Iptables;
  j["Masquerade"] = h.Masquerade;
  j["Ports"] = h.Ports;
  j["Fluentbit"] = h.Fluentbit;
  j["GwAuth"] = h.GwAuth;
  j["GwData"] = h.GwData;
  j["GwMetaData"] = h.GwMetaData;
  j["GwMgmt"] = h.GwMgmt;
  j["GwCollector"] = h.GwCollector;
  j["GwPolicy"] = h.GwPolicy;
  j["GwDashboard"] = h.GwDashboard;
  j["Auth"] = h.Auth;
  j["Data"] = h.Data;
  j["Metadata"] = h.Metadata;
  j["Mgmt"] = h.Mgmt;
  j["Collector"] = h.Collector;
  j["Policy"] = h.Policy;
  j["Aggregator"] = h.Aggregator;
  j["Repcollector"] = h.Repcollector;
  j["Repaggregator"] = h.Repaggregator;
  j["Dashboard"] = h.Dashboard;
  j["Zk"] = h.Zk;
  j["Es"] = h.Es;
  j["EsReadonly"] = h.EsReadonly;
  j["Db"] = h.Db;
  j["Kafka"] = h.Kafka;
  j["InfraNodes"] = h.InfraNodes;
  // The key is written in either case. It is null when the pass recorded no list, for example on a
  // standalone server, where the node check is skipped.
  if (h.InfraNodesDown) {
    j["InfraNodesDown"] = *h.InfraNodesDown;
  } else {
    j["InfraNodesDown"] = nullptr;
  }
  return base::MarshalJson(j);
}

// ---- Tables ----

std::string UnitSuffix(std::string_view service) {
  // The caller puts "vaq-" in front, so "auth" becomes the unit vaq-vyr-auth, while "dashboard"
  // becomes vaq-dashboard without the middle part.
  if (service == "dashboard") return "dashboard";
  return "vyr-" + std::string(service);
}

// Matches whole names: "repcollector" is probed over plain HTTP, but "collector" is not.
bool ProbedOverPlainHttp(std::string_view service) {
  return service == "repaggregator" || service == "repcollector" || service == "aggregator";
}

// Returns a pointer to member, so TakeServiceResults can set the right flag from the name in a
// record. A name with no gateway flag, such as "aggregator", gives null, which the caller has to
// test before writing.
bool Health::*GatewayField(std::string_view service) {
  if (service == "mgmt") return &Health::GwMgmt;
  if (service == "auth") return &Health::GwAuth;
  if (service == "data") return &Health::GwData;
  if (service == "metadata") return &Health::GwMetaData;
  if (service == "policy") return &Health::GwPolicy;
  if (service == "collector") return &Health::GwCollector;
  if (service == "dashboard") return &Health::GwDashboard;
  return nullptr;
}

// Covers the gateway names plus three services that have no gateway flag. Of those three,
// VYRHealth treats only the aggregator as mandatory. A new core service needs a line here, or its
// successful probe sets no flag.
bool Health::*CoreField(std::string_view service) {
  if (service == "mgmt") return &Health::Mgmt;
  if (service == "auth") return &Health::Auth;
  if (service == "data") return &Health::Data;
  if (service == "metadata") return &Health::Metadata;
  if (service == "policy") return &Health::Policy;
  if (service == "collector") return &Health::Collector;
  if (service == "dashboard") return &Health::Dashboard;
  if (service == "repaggregator") return &Health::Repaggregator;
  if (service == "repcollector") return &Health::Repcollector;
  if (service == "aggregator") return &Health::Aggregator;
  return nullptr;
}

// Binds the flags to the fields of the caller's Options by address, so the values are final only
// after parsing. RunProgram parses before it hands a copy to HealthRun.
void DefineFlags(base::FlagSet& flags, Options& options) {
  flags.BoolVar(&options.autofix, "autofix", false, "Auto Restarts the VYR services if not working");
  flags.BoolVar(&options.verbose, "verbose", false, " Displays detailed Health Status");
  flags.BoolVar(&options.web, "web", false,
                "Write VYR Health status in /etc/opt/ardane/vyr/health.json");
}

// ---- The run ----

HealthRun::HealthRun(Options options, Paths paths, base::CommandRunner& runner,
                     Requester& requester, Backends& backends,
                     std::chrono::milliseconds wait_bound)
    : options_(options),
      paths_(std::move(paths)),
      wait_bound_(wait_bound),
      runner_(runner, wait_bound),
      requester_(requester),
      backends_(backends) {}

HealthRun::~HealthRun() = default;

// Has to succeed before anything else runs. A false return makes Main exit with 1 before any
// check, and an existing health file is left untouched.
bool HealthRun::Init() {
  using productfiles::ConfigRead;
  const ConfigRead read = productfiles::ReadConfigFile(paths_.config);
  if (read.failure == ConfigRead::Failure::kOpen) {
    base::Printf("Could not open VYR Config file %s", paths_.config);
    return false;
  }
  if (read.failure == ConfigRead::Failure::kScan) {
    base::Printf("Error while scanning file %s", paths_.config);
    return false;
  }
  // Holds the store, Kafka and Elasticsearch address lists that the later steps use.
  addrs = read.addrs;
  getVYRServerIp();
  return true;
}

void HealthRun::getVYRServerIp() {
  // The host name comes from the subject of the server's own certificate, and the fluentbit,
  // gateway and core probe addresses are built from it. A failed run is reported but does not stop
  // the pass.
  const auto subject = CertSubject(runner_, FailWhen::kNonZeroExitOrStderr, paths_.tls.cert);
  ReportFailedRun(subject.run, "Error occured while Docker Daemon Status : %v");
  // A subject without a common name leaves the host empty: every probe of
  // the server then fails and says so.
  serverHost = subject.value.host;
}

void HealthRun::GetInfraURI() {
  Heading("\nFetching Information from ZooKeeper", 35);
  // Set before the reads below, which fetch their values from this store.
  backends_.SetStoreAddress(addrs.zk);
  struct Read {
    const char* param;
    std::string DbSettings::*field;
    const char* message;
  };
  static constexpr Read kReads[] = {
      {"dbsecure", &DbSettings::secure, "Error getting Database Secure flag %v"},
      {"dbclientca", &DbSettings::client_ca, "Error getting Database Client CA %v"},
      {"dbclientcert", &DbSettings::client_cert, "Error getting Database Client cert %v"},
      {"dbclientkey", &DbSettings::client_key, "Error getting Database Client key %v"},
      {"dbuser", &DbSettings::user, "Error getting Database User %v"},
      {"dburi", &DbSettings::uri, "Error getting Database URI %v"},
  };
  for (const Read& r : kReads) {
    auto value = backends_.GetConfigParam(r.param);
    // A failed read leaves its field empty and the loop goes on, so one pass reports every
    // parameter that could not be read.
    if (!value.ok()) {
      base::Printf(r.message, value.err);
      continue;
    }
    db.*r.field = std::move(value.value);
  }
  // In a fresh process the fetch hands back the stored text and starts the
  // key load; the second call decrypts it.
  auto stored = backends_.GetEncryptedFromZK("DB_CRED");
  if (!stored.ok()) {
    base::Printf("Error getting Database pass %v", stored.err);
  } else {
    auto clear = backends_.DecryptWithVYREncKeyStr(stored.value);
    if (!clear.ok()) {
      base::Printf("Error decrypting Database pass %v", clear.err);
    } else {
      db.password = std::move(clear.value);
    }
  }
  // Only these four values are required. A missing client CA, certificate or key leaves the result
  // true and reaches the database check as an empty string, whereas a missing secure flag makes it
  // false and thereby marks ZooKeeper as unreachable too.
  dbInfoFound = !db.user.empty() && !db.uri.empty() && !db.password.empty() && !db.secure.empty();
  if (!dbInfoFound) base::Println("Error getting Database Info");
}

// ---- Host task ----

Result<std::string> HealthRun::GetDefaultZone() { return probes::ReportedDefaultZone(runner_); }

// Runs the host checks one after another and sends one result for each, pass or fail. A failed
// command does not end the method, because the receiver waits for the full count.
void HealthRun::CheckConfiguration(Reporter<ConfigStatus>& out) {
  // The flag is set before the result is sent, so it is in place once the receiver has the record.
  // A success line travels in the record and shows only in verbose mode; a failure line is printed
  // here in any mode, with an empty status sent in its place.
  auto report = [&](bool pass, bool Health::*field, const char* ok_line, const char* fail_line) {
    if (pass) {
      health.*field = true;
      out.Send({200, ok_line});
    } else {
      out.Send({500, ""});
      base::Println(fail_line);
    }
  };

  const auto docker = UnitActive(runner_, "docker");
  ReportFailedRun(docker.run, "Error occured while Docker Daemon Status : %v");
  report(docker.value, &Health::Docker, "Docker Daemon : OK", "Docker Daemon : Failed");

  const auto networks = VyrNetworkListed(runner_);
  ReportFailedRun(networks.run, "Error occured while Docker Network list : %v");
  report(networks.value, &Health::Vyrnet, "VYR docker Network : OK",
         "VYR docker Network : Failed");

  // No network gives an empty subnet, which every chain listing contains.
  const auto subnet = VyrNetworkSubnet(runner_);
  ReportFailedRun(subnet.run, "Error occured while Docker Network : %v");

  const auto chain = ForwardChainHasSubnet(runner_, subnet.value);
  ReportFailedRun(chain.run, "Error occured while getting FORWARD Chain in iptables : %v");
  report(chain.value, &Health::Iptables, "VYR Network iptables: OK",
         "VYR Network iptables: Failed");

  const auto zone = GetDefaultZone();
  // Without a zone neither firewall query can run, yet both results are still sent to keep the
  // count at kHostResults.
  if (!zone.ok()) {
    report(false, &Health::Ports, "VYR Ports: OK", "VYR Ports: Failed");
    report(false, &Health::Masquerade, "VYR Network Masquerade: OK",
           "VYR Network Masquerade: Failed");
  } else {
    const auto ports = ZonePortsOpen(runner_, zone.value);
    ReportFailedRun(ports.run, "Error occured while fetching list of open ports in firewall : %v");
    report(ports.value, &Health::Ports, "VYR Ports: OK", "VYR Ports: Failed");

    const auto masquerade = ZoneMasqueradeOn(runner_, zone.value);
    ReportFailedRun(masquerade.run, "Error occured fetching masqurade information1 : %v");
    report(masquerade.value, &Health::Masquerade, "VYR Network Masquerade: OK",
           "VYR Network Masquerade: Failed");
  }

  bool fluentbit = false;
  // An encoding failure skips the request and leaves fluentbit false, so it is reported like a
  // service that did not answer.
  const auto body = EncodeServiceName(ServiceName{kFluentbitService, ""});
  if (!body.ok()) {
    base::Printf("Fluent bit service check - Json Marshalling failed : %v", body.err);
  } else {
    const Reply reply =
        requester_.SecureWithData(ServiceStatusAddress(serverHost), "POST", body.value);
    fluentbit = reply.status == 200;
  }
  report(fluentbit, &Health::Fluentbit, "Fluentbit Service : OK", "Fluentbit Service : Failed");
}

// ---- Infrastructure task ----

void HealthRun::CheckInfraServiceHealth(const std::string& user, const std::string& password,
                                        Reporter<ConfigStatus>& out) {
  const TlsPaths& tls = paths_.tls;
  if (options_.verbose) Heading("\nVYR Infrastructure Services", 28);

  // The store counts as reachable when the database settings came from it.
  if (dbInfoFound) {
    health.Zk = true;
    out.Send({200, "Service ZooKeeper : OK"});
  } else {
    base::Println("ZooKeeper Not Reachable");
    out.Send({500, ""});
  }

  // The Validate calls return an error, so a false value means the service was reached. The same
  // holds for the Elasticsearch and database checks below.
  if (!backends_.ValidateKafkaURI(addrs.kafka, kSecureYes, tls.ca, tls.cert, tls.key)) {
    health.Kafka = true;
    out.Send({200, "Service Kafka : OK"});
  } else {
    base::Println("Kafka Not Reachable");
    out.Send({500, ""});
  }

  if (backends_.ValidateESURI(addrs.es, kSecureYes, tls.ca, tls.cert, tls.key)) {
    base::Println("Elastic Search Not Reachable");
    out.Send({500, ""});
  } else {
    // Asked only once the engine has been reached. Otherwise EsReadonly keeps its initial value,
    // which cannot change the verdict, since a false Es already means kNotHealthy.
    health.EsReadonly = EsReadOnly(addrs.es);
    health.Es = true;
    out.Send({200, "Service Elastic search : OK"});
  }

  if (!backends_.ValidateDBCred(db.uri, user, password, db.secure, db.client_ca, db.client_cert,
                                db.client_key, wait_bound_)) {
    health.Db = true;
    out.Send({200, "Service Database : OK\n"});
  } else {
    base::Println("Database Not Reachable");
    out.Send({500, ""});
  }

  // All results of this task have been sent by now, so Main may already be probing gateways while
  // the node check runs. That check sends nothing and must not: its outcome goes straight into the
  // health record. An unreadable configuration type does not match kStandalone, so the check runs
  // in that case as well.
  if (getServerConfigurationType() == kStandalone) return;
  checkInfraNodesHealth(addrs.zk);
}

// Goes through the comma-separated addresses, and the last reply that carries the index's settings
// decides. Without autofix, a first address with no block and a second with one take writable from
// true to false, and the method returns true. Addresses that fail or cannot be decoded change
// nothing; if all of them do, writable is still false and the index counts as read-only.
bool HealthRun::EsReadOnly(const std::string& es_addrs) {
  bool writable = false;
  bool decided = false;  // a reply carrying the index's settings was read
  for (const std::string& address : base::Split(es_addrs, ',')) {
    const std::string settings_address = address + kAllSettingsPath;
    const Reply reply = requester_.Secure(settings_address, "GET");
    if (reply.status != 200) {
      base::Println("Getting data from Elastic Search Failed");
      continue;
    }
    // Each reply is read on its own: one address's block says nothing about
    // the next one.
    const auto settings = DecodeEsSettings(reply.body, probes::kInsightsIndex);
    if (!settings.ok()) {
      // Read like an address that did not answer.
      base::Printf("JSON unmarshaling failed: %v", settings.err);
      continue;
    }
    // A reply without the index's settings tells nothing about a block: the
    // flag stays as the earlier addresses decided it, and with no such
    // address before it the engine shows no block.
    if (!settings.value.HasIndexSettings) {
      // Once an address has decided, this branch leaves the flag alone: after a blocked first
      // address, a second one without the settings does not turn writable to true.
      if (!decided) writable = true;
      continue;
    }
    decided = true;
    if (!settings.value.ReadOnly()) {
      writable = true;
      continue;
    }
    base::Printf(
        "\nElastic search is on Read only mode since disk space is almost full/full on server - "
        "%s \n",
        address);
    if (options_.autofix) {
      base::Println("Setting read_only_allow_delete to false");
      // The write goes to the address that reported the block. Any status other than 200 leaves
      // writable false, as if autofix were off.
      writable = requester_.PutToES(settings_address, "PUT", PutSettings{}).status == 200;
    } else {
      base::Println(
          "Ensure that sufficient disk space is available and Run \"vyrhealth -autofix\" to fix "
          "the issue.");
      writable = false;
    }
  }
  return !writable;
}

// Asks the listed hosts in turn and lets the first reply with status 200 speak for all nodes. If
// that reply cannot be decoded, the search ends there and the remaining hosts are not asked.
void HealthRun::checkInfraNodesHealth(const std::string& store_list) {
  for (const std::string& entry : base::Split(store_list, ',')) {
    // Used only in the error message; the request is built from the whole entry. "zk1:2181" gives
    // "zk1", and an entry without a colon is kept whole because find then returns npos.
    const std::string host = entry.substr(0, entry.find(':'));
    const Reply reply = requester_.SecureWithData(InfraNodesAddress(entry), "POST", "");
    if (reply.status != 200) continue;
    const auto status = DecodeInfraNodesStatus(reply.body);
    if (!status.ok()) {
      base::Printf("Unable to decode Infranodescheck response from %s : %v", host, status.err);
      return;
    }
    health.InfraNodesDown = status.value.NodesDown;
    // The flag is only ever lowered, never raised, so when no host gives a usable answer
    // InfraNodes keeps its initial value.
    if (!InfraNodesHealthy(status.value)) health.InfraNodes = false;
    return;
  }
}

std::string HealthRun::getServerConfigurationType() {
  auto content = base::ReadFile(paths_.config_status);
  if (!content.ok()) {
    // An open failure (a file that is no regular file too) is shown; the
    // empty content then fails to decode.
    if (base::IsOpenFailure(content.err)) base::Println(content.err);
    base::Println("Unable to unmarshal configuration file");
    return "<nil>";
  }
  auto status = productfiles::ParseConfigStatus(content.value);
  if (!status.ok()) {
    base::Println("Unable to unmarshal configuration file");
    return "<nil>";
  }
  return productfiles::StatusText(status.value, "configType");
}

// ---- Gateway and core tasks ----

void HealthRun::CheckGatewayHealth(const std::string& address, const std::string& name,
                                   Reporter<ServiceStatus>& out) {
  // The status text sent here is a format string, not a finished line. TakeServiceResults fills in
  // the service name from the same record when it prints.
  if (requester_.Secure(address, "GET").status == 200) {
    out.Send({200, "Gateway Cluster %s : OK\n", name});
  } else {
    out.Send({500, "Gateway Service %s : Failed\n", name});
  }
}

void HealthRun::CheckVYRServiceHealth(const std::string& address, const std::string& name,
                                      Reporter<ServiceStatus>& out) {
  // The service name selects the transport only; the probe is a POST either way.
  const bool plain = ProbedOverPlainHttp(name);
  auto probe = [&] {
    return plain ? requester_.NonSecure(address, "POST") : requester_.Secure(address, "POST");
  };
  const Reply first = probe();
  if (first.status == 200) {
    out.Send({200, "Service %s : OK\n", name});
    return;
  }
  const std::string suffix = UnitSuffix(name);
  std::string failed = base::Sprintf("Service %s : Failed\n", name);
  if (!options_.autofix) {
    // The advice goes out in one piece so other tasks' lines cannot split it.
    failed += base::Sprintf("Service vaq-%s is Not Reachable.Please try one of the following",
                            suffix);
    failed += "\n1. Check logs in /var/opt/ardane/log/vyr/microservices\n";
    failed += base::Sprintf("2. Check systemctl service log using command journalctl -fu vaq-%s ",
                            suffix);
    failed +=
        "\n3. Run vyrhealth tool with autofix option to automatically restart the service e.g. "
        "vyrhealth -autofix\n";
    // Printed through "%s" so that a percent sign in the assembled text is not read as a format
    // directive.
    base::Printf("%s", failed);
    // The status is empty because the advice is already on the console, and TakeServiceResults
    // prints nothing for a failed core record.
    out.Send({first.status, "", name});
    return;
  }
  base::Printf("%s", failed);
  base::Printf("Restarting Service vaq-%s \n", suffix);
  const HostRun restart = RestartUnit(runner_, "vaq-" + suffix);
  if (restart.failed()) {
    base::Printf("Error occured while Restarting service %s : %s\n", name, restart.errout);
  }
  // This second probe decides, not the outcome of the restart: a restart that reported an error
  // still ends as OK if the service now answers 200.
  const Reply second = probe();
  if (second.status == 200) {
    out.Send({200, "Service %s : OK\n", name});
    return;
  }
  base::Printf("Service %s : Failed after Restart\n", name);
  out.Send({second.status, "", name});
}

// ---- The pass ----

void HealthRun::TakeConfigResults(base::Chan<ConfigStatus>& queue, int expected, int missing) {
  for (int i = 0; i < expected; ++i) {
    // Results of a task that never started are replaced by empty records instead of being
    // received, because nothing would ever send them. With 6 expected and 6 missing, the queue is
    // not touched.
    const ConfigStatus record = i < expected - missing ? *queue.Recv() : ConfigStatus{};
    if (options_.verbose) base::Println(record.Status);
  }
}

void HealthRun::TakeServiceResults(base::Chan<ServiceStatus>& queue, int expected,
                                   const std::vector<ServiceStatus>& unstarted, bool gateway) {
  // Each unstarted service has its record in the vector rather than in the queue. With 7 expected
  // and 2 unstarted, rounds 0 to 4 receive from the queue and rounds 5 and 6 take unstarted[0] and
  // unstarted[1].
  const int from_queue = expected - static_cast<int>(unstarted.size());
  for (int i = 0; i < expected; ++i) {
    const ServiceStatus record = i < from_queue ? *queue.Recv() : unstarted[i - from_queue];
    // Records arrive in the order the tasks finish, not in table order, so the flag is found by
    // the name each record carries.
    bool Health::*field = gateway ? GatewayField(record.Service) : CoreField(record.Service);
    if (record.Code == 200) {
      if (options_.verbose) base::Printf(record.Status, record.Service);
      if (field != nullptr) health.*field = true;
    } else if (gateway) {
      // A core task has printed its own lines.
      base::Printf(record.Status, record.Service);
    }
  }
}

// Returns 1 only when the configuration cannot be read or the health file cannot be written. An
// unhealthy server still gives 0, so callers have to read the verdict itself.
int HealthRun::Main() {
  if (!Init()) return 1;
  GetInfraURI();
  // Takes the settings GetInfraURI has just filled in, and runs before the infrastructure task
  // validates the database.
  backends_.PrepareDatabaseTrust(db);

  if (options_.verbose) Heading("\nCheck VYR Configuration", 23);
  {
    auto queue = std::make_shared<base::Chan<ConfigStatus>>();
    const bool started = tasks_.StartTask<ConfigStatus>(
        kHostResults, ConfigStatus{}, [this](Reporter<ConfigStatus>& out) { CheckConfiguration(out); },
        queue);
    TakeConfigResults(*queue, kHostResults, started ? 0 : kHostResults);
  }
  {
    const int expected = static_cast<int>(kInfraServices.size());
    // Shared ownership matters here, as the task can still be running its node check when this
    // block ends.
    auto queue = std::make_shared<base::Chan<ConfigStatus>>();
    const bool started = tasks_.StartTask<ConfigStatus>(
        expected, ConfigStatus{},
        [this, user = db.user, password = db.password](Reporter<ConfigStatus>& out) {
          CheckInfraServiceHealth(user, password, out);
        },
        queue);
    TakeConfigResults(*queue, expected, started ? 0 : expected);
  }

  if (options_.verbose) Heading("\nVYR Gateway Health", 20);
  {
    auto queue = std::make_shared<base::Chan<ServiceStatus>>();
    std::vector<ServiceStatus> unstarted;
    for (const Service& row : kGatewayServices) {
      const std::string name(row.Service);
      const std::string address = GatewayNodeHealthAddress(serverHost, name);
      ServiceStatus failed{500, "Gateway Service %s : Failed\n", name};
      // The address and name are captured by value, since both are locals of one loop round and
      // the task can outlive that round. A service whose task does not start is kept aside with a
      // failed record, so the total still matches the table.
      if (!tasks_.StartTask<ServiceStatus>(
              1, failed,
              [this, address, name](Reporter<ServiceStatus>& out) {
                CheckGatewayHealth(address, name, out);
              },
              queue)) {
        unstarted.push_back(std::move(failed));
      }
    }
    TakeServiceResults(*queue, static_cast<int>(kGatewayServices.size()), unstarted, true);
  }

  {
    auto queue = std::make_shared<base::Chan<ServiceStatus>>();
    if (options_.verbose) Heading("\nVYR Core Services", 17);
    std::vector<ServiceStatus> unstarted;
    for (const Service& row : kCoreServices) {
      const std::string name(row.Service);
      const std::string address = LivenessProbe(serverHost, name, row.api).address;
      ServiceStatus failed{500, "", name};
      if (!tasks_.StartTask<ServiceStatus>(
              1, failed,
              [this, address, name](Reporter<ServiceStatus>& out) {
                CheckVYRServiceHealth(address, name, out);
              },
              queue)) {
        // Printed here because TakeServiceResults stays silent on failed core records. The gateway
        // loop needs no such line, as its failed records carry their own text.
        base::Printf("Service %s : Failed\n", name);
        unstarted.push_back(std::move(failed));
      }
    }
    TakeServiceResults(*queue, static_cast<int>(kCoreServices.size()), unstarted, false);
  }

  // The infrastructure task's node check may still be running.
  tasks_.Wait();
  return WriteOutcome();
}

// Reads the health record without a lock, so it relies on Main having waited for the tasks first.
int HealthRun::WriteOutcome() {
  if (!options_.web) {
    Heading("\nVYR Health", 18);
    base::Printf("Status : %s\n", VYRHealth(health));
    return 0;
  }
  const std::string& path = paths_.health;
  // A file that was not there yet is made by the replace below, so no
  // reader ever sees it empty.
  const bool existed = base::FileExists(path);
  // Set before encoding, since EncodeHealth copies State as it stands and does not work out the
  // verdict itself.
  health.State = VYRHealth(health);
  auto line = EncodeHealth(health);
  // Carries an encoding error past the write, so a record that cannot be encoded leaves the
  // existing file as it was.
  error err = line.err;
  // A new file gets 0666 less the umask; an existing one keeps its mode.
  if (!err) err = base::WriteFileAtomic(path, line.value + "\n", 0666);
  if (err) {
    // Whether the file was there before the write affects only the wording; both cases return 1.
    if (existed) {
      base::Printf("Unable to Write Healt Status to file %s", path);
    } else {
      base::Printf("Error Creating %s", path);
    }
    return 1;
  }
  return 0;
}

int RunProgram(int argc, char** argv, std::chrono::milliseconds wait_bound) {
  // An argument list can be empty, in which case argv[0] names no program and the fixed name is
  // used.
  base::FlagSet flags(base::BaseName(argc > 0 ? argv[0] : "vyrhealth"));
  Options options;
  DefineFlags(flags, options);
  flags.ParseOrExit(argc, argv);

  // libcurl's process-wide set-up, before any task starts.
  base::HttpGlobalInit();
  Paths paths;
  HttpRequester requester(paths.tls);
  // The requester is passed by reference and declared earlier, so it is destroyed after the run
  // that uses it.
  HealthRun run(options, paths, base::SystemCommandRunner(), requester, ProductBackends(),
                wait_bound);
  return run.Main();
}

}  // namespace vyr::vyrhealth
