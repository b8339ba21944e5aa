// The Infrastructure categories: the store, Kafka, the search engine and
// the database, checked by two tasks (infra.h).
#include "tools/vyrdashboard/infra.h"

#include <utility>

#include "shared/base/chan.h"
#include "shared/base/format.h"
#include "shared/base/strings.h"
#include "tools/common/probes/endpoints.h"
#include "tools/common/probes/essettings.h"

namespace vyr::vyrdashboard {

using base::Reporter;
using probes::DbSettings;
using probes::Reply;

namespace {

// On this role the addresses come from the server's own host instead of the config file, and the
// database is neither checked nor listed.
constexpr char kInfraHA[] = "infraHA";
constexpr char kCore[] = "core";
// The secure flag of the Kafka and search-engine checks.
constexpr char kSecureYes[] = "yes";

// The ports of the infrastructure on an "infraHA" server.
constexpr char kStorePort[] = ":2282";
constexpr char kKafkaPortOfInfraHA[] = ":9094";
constexpr char kSearchEnginePort[] = ":9400";

// The units whose main process gives a child's start time.
constexpr char kStoreUnit[] = "vaq-vyr-zk";
constexpr char kSearchEngineUnit[] = "vaq-vyr-es";
constexpr char kKafkaUnit[] = "vaq-vyr-kafka";

// Message codes.
constexpr char kErrReadInfraAddr[] = "VYR_ErrReadInfraAddr";
constexpr char kNoDBInfoInZK[] = "VYR_NoDBInfoInZK";
// Followed by a second entry that names what could not be reached, such as "Kafka" or "Elastic";
// the two belong together in this order.
constexpr char kNoConn[] = "VYR_NoConn";
constexpr char kESReadOnly[] = "VYR_ESReadOnly";
constexpr char kDBCredInvalid[] = "VYR_DBCredInvalid";
constexpr char kInfraUnhealthy[] = "VYR_InfraUnhealthy";

// The status is copied out before the child is moved into shared ownership; after the move the
// child must not be read.
InfraReport Report(InfraReport::Task task, ServiceHealth child) {
  InfraReport report;
  report.task = task;
  report.status = child.Status;
  report.child = std::make_shared<ServiceHealth>(std::move(child));
  return report;
}

// What a task that could not report stands for: every item it owes fails.
InfraReport Missing(InfraReport::Task task) {
  // The child stays null. Take still counts such a report, and AddChild then puts an unhealthy
  // record in the place of the absent child.
  InfraReport report;
  report.task = task;
  report.status = kUnhealthy;
  return report;
}

}  // namespace

// ---- The reports ----

int StatusRank(std::string_view status) {
  // Any other status, kUnavailable and the empty one included, ranks 0 with kHealthy and so cannot
  // change the category's status in Take.
  if (status == kUnhealthy) return 2;
  if (status == kPartiallyHealthy) return 1;
  return 0;
}

// The held child is moved out, so a name may be added only once. A name that was not reported, or
// was reported with a null child, becomes a bare unhealthy record.
void InfraReports::AddChild(const char* name) {
  const auto it = held_.find(name);
  if (it != held_.end() && it->second != nullptr) {
    category_.AddChild(std::move(*it->second));
  } else {
    category_.AddChild(ServiceHealth{name, kUnhealthy});
  }
}

// Status only gets worse here: after an unhealthy report (rank 2), a partially healthy one (rank
// 1) changes nothing. The store's child is added as soon as it arrives, so its place before or
// after the other children depends on timing.
void InfraReports::Take(InfraReport report) {
  if (StatusRank(report.status) > StatusRank(category_.Status)) category_.Status = report.status;
  if (report.task == InfraReport::Task::kStore) {
    held_[kZooKeeperService] = std::move(report.child);
    AddChild(kZooKeeperService);
    return;
  }
  // Reports without a child pass through to the count below, because the last of them is what
  // releases the children.
  if (report.child != nullptr) {
    const std::string name = report.child->ServiceName;
    held_[name] = std::move(report.child);
  }
  nodes_unhealthy_ = nodes_unhealthy_ || report.nodes_unhealthy;
  // Holds the children back until the task's last report, then adds them in a fixed order,
  // although Kafka reports before the search engine. The constant has to match the three sends in
  // AddEsKafkaDbHealth.
  if (++es_kafka_db_reports_ != kEsKafkaDbReports) return;
  AddChild(kElasticService);
  AddChild(kKafkaService);
  if (with_database_) AddChild(kDatabaseService);
}

// Call it after the last Take, when the nodes' state is known. Unhealthy nodes lower a healthy
// category to partially healthy but leave an unhealthy one as it is.
void InfraReports::Finish() {
  if (!nodes_unhealthy_) return;
  category_.AddInfo(kInfraUnhealthy);
  if (category_.Status == kHealthy) category_.Status = kPartiallyHealthy;
}

// ---- The categories ----

error DashboardRun::AddInfraHealth() {
  ServiceHealth& category = root_.AddChild(ServiceHealth{kInfrastructureCategory, kHealthy});
  error err = AddIndividualInfraHealth(category);
  if (err) category.Status = kUnhealthy;
  return err;
}

// Runs the same checks as AddInfraHealth under another category, but keeps the error to itself:
// the caller sees it only in the status.
void DashboardRun::AddInfraCommunicationHealth() {
  ServiceHealth& category = root_.AddChild(ServiceHealth{kInfraConnectionsCategory, kHealthy});
  if (AddIndividualInfraHealth(category)) category.Status = kUnhealthy;
}

// When the config file cannot be read, infra_addrs_ is left unchanged and the error goes to the
// caller, which then starts no task.
error DashboardRun::InitInfraAddresses() {
  if (role_ == kInfraHA) {
    infra_addrs_.zk = server_host_ + kStorePort;
    infra_addrs_.es = server_host_ + kSearchEnginePort;
    infra_addrs_.kafka = server_host_ + kKafkaPortOfInfraHA;
    return nullptr;
  }
  const productfiles::ConfigRead read =
      productfiles::ReadConfigFile(paths_.config, productfiles::StoreLineRule::kValueRequired);
  if (read.failure != productfiles::ConfigRead::Failure::kNone) return read.err;
  infra_addrs_ = read.addrs;
  return nullptr;
}

// Only unreadable addresses are returned as an error. Failed checks show up in the category, and
// the function still returns nullptr.
error DashboardRun::AddIndividualInfraHealth(ServiceHealth& category) {
  if (error err = InitInfraAddresses()) {
    category.Status = kUnhealthy;
    category.AddInfo(kErrReadInfraAddr);
    return err;
  }

  // The process environment and the store connection are set up here, on
  // the main task, before the tasks start.
  backends_.SetStoreAddress(infra_addrs_.zk);
  auto uri = backends_.GetConfigParam("dburi");
  if (!uri.ok()) {
    base::Println("Error accessing zk ", uri.err);
    // A failed read is not an error here. The empty text is the signal by which AddZkHealth
    // reports the store as unhealthy, and clearing removes a value left by an earlier category of
    // the same run.
    dburi_.clear();
  } else {
    dburi_ = std::move(uri.value);
  }
  const bool with_database = role_ != kInfraHA;
  if (with_database) {
    // The trust of an encrypted SQL Server connection changes the
    // environment too; the secure flag is read for it alone (the task reads
    // and reports it again).
    DbSettings trust;
    trust.uri = dburi_;
    auto secure = backends_.GetConfigParam("dbsecure");
    if (secure.ok()) trust.secure = std::move(secure.value);
    backends_.PrepareDatabaseTrust(trust);
  }

  // Used on the main task only. The two tasks hand over their results through the queue, so
  // neither this object nor the category needs a lock.
  InfraReports reports(category, with_database);
  {
    base::TaskGroup tasks(2, "vyrdashboard");
    auto queue = std::make_shared<base::Chan<InfraReport>>();  // unbuffered
    int owed = 0;
    const struct {
      InfraReport::Task task;
      int count;
      void (DashboardRun::*body)(Reporter<InfraReport>&);
    } starts[] = {
        {InfraReport::Task::kStore, kStoreReports, &DashboardRun::AddZkHealth},
        {InfraReport::Task::kEsKafkaDb, kEsKafkaDbReports, &DashboardRun::AddEsKafkaDbHealth},
    };
    for (const auto& start : starts) {
      const bool started = tasks.StartTask<InfraReport>(
          start.count, Missing(start.task),
          [this, body = start.body](Reporter<InfraReport>& out) { (this->*body)(out); }, queue);
      if (started) {
        // Counts only the reports of tasks that did start; waiting for those of a task that did
        // not would block forever.
        owed += start.count;
      } else {
        // Its reports never come: stand in for them.
        for (int i = 0; i < start.count; ++i) reports.Take(Missing(start.task));
      }
    }
    // The queue is unbuffered, so a task waits in its send until the report is taken here. Waiting
    // for the tasks before all owed reports are taken would hang.
    for (int i = 0; i < owed; ++i) reports.Take(*queue->Recv());
    tasks.Wait();
  }
  reports.Finish();
  return nullptr;
}

// ---- The store task ----

void DashboardRun::AddZkHealth(Reporter<InfraReport>& out) {
  ServiceHealth child{kZooKeeperService, kHealthy};
  // The store is judged by whether the main task could read the database address from it. dburi_
  // was set before the tasks started and is only read from here on.
  if (dburi_.empty()) {
    child.Status = kUnhealthy;
    if (role_ != kInfraHA) child.AddInfo(kNoDBInfoInZK);
  } else {
    child.Uptime = GetUpTime(kStoreUnit);
  }
  out.Send(Report(InfraReport::Task::kStore, std::move(child)));
}

// ---- The Kafka, search-engine and database task ----

void DashboardRun::AddEsKafkaDbHealth(Reporter<InfraReport>& out) {
  // Sends exactly three reports on each path: Kafka, the search engine, then the database or its
  // substitute.
  const probes::TlsPaths& tls = paths_.tls;
  constexpr auto kTask = InfraReport::Task::kEsKafkaDb;

  ServiceHealth kafka{kKafkaService, kHealthy};
  if (backends_.ValidateKafkaURI(infra_addrs_.kafka, kSecureYes, tls.ca, tls.cert, tls.key)) {
    kafka.Status = kUnhealthy;
    kafka.AddInfo(kNoConn);
    kafka.AddInfo("Kafka");
  } else {
    kafka.Uptime = GetUpTime(kKafkaUnit);
  }
  out.Send(Report(kTask, std::move(kafka)));

  ServiceHealth es{kElasticService, kHealthy};
  bool read_only = false;
  if (backends_.ValidateESURI(infra_addrs_.es, kSecureYes, tls.ca, tls.cert, tls.key)) {
    // The settings are not asked for in this case, so read_only stays false and the status stays
    // unhealthy.
    es.Status = kUnhealthy;
  } else {
    // The last address whose reply tells about the index's block decides.
    bool writable = false;
    // For two addresses where the first is writable and the second read-only, writable ends as
    // false. The code is then added once in the loop and once more after it.
    for (const std::string& address : base::Split(infra_addrs_.es, ',')) {
      const Reply reply = requester_.Secure(address + probes::kAllSettingsPath, "GET");
      const auto settings = reply.status == 200
                                ? probes::DecodeEsSettings(reply.body, probes::kMazeRunnerIndex)
                                : Result<probes::EsSettings>(NewError("no settings"));
      if (!settings.ok()) {
        es.Status = kUnhealthy;
        es.AddInfo(kNoConn);
        es.AddInfo("Elastic");
        continue;
      }
      // Each reply is read on its own; one without the index's settings
      // tells nothing about a block.
      if (!settings.value.HasIndexSettings) continue;
      if (settings.value.ReadOnly()) {
        es.AddInfo(kESReadOnly);
        writable = false;
      } else {
        writable = true;
      }
    }
    // Also when no address told anything: the engine is not proven writable.
    read_only = !writable;
  }
  // Comes before the read-only step, which changes the status; a read-only engine therefore still
  // gets its start time.
  if (es.Status == kHealthy) es.Uptime = GetUpTime(kSearchEngineUnit);
  if (read_only) {
    es.Status = kPartiallyHealthy;
    es.AddInfo(kESReadOnly);
  }
  out.Send(Report(kTask, std::move(es)));

  InfraReport last;
  last.task = kTask;
  if (role_ == kInfraHA) {
    // The report has no child but must still be sent, since the third report is what makes Take
    // add the other two.
    last.status = kUnavailable;
  } else {
    ServiceHealth db{kDatabaseService, kHealthy};
    const DbSettings settings = InitDatabaseDetails();
    if (error err = backends_.ValidateDBCred(
            settings.uri, settings.user, settings.password, settings.secure, settings.client_ca,
            settings.client_cert, settings.client_key, wait_bound_)) {
      base::Println("Error validate db ", err);
      db.Status = kUnhealthy;
      db.AddInfo(kDBCredInvalid);
    }
    last = Report(kTask, std::move(db));
  }
  // Set after the database branch, because assigning a whole report there would overwrite the
  // flag.
  if (role_ == kCore) last.nodes_unhealthy = !checkInfraNodesHealth(infra_addrs_.zk);
  out.Send(std::move(last));
}

// A value that cannot be read is printed and its field left empty. The remaining values are still
// read, and the credential check gives the verdict.
DbSettings DashboardRun::InitDatabaseDetails() {
  DbSettings db;
  db.uri = dburi_;
  auto read = [this](const char* name, std::string& field, const char* failure) {
    auto value = backends_.GetConfigParam(name);
    if (!value.ok()) {
      base::Println(failure, value.err);
      return;
    }
    field = std::move(value.value);
  };
  read("dbuser", db.user, "Unable to get dbuser ");
  // In a fresh process the fetch gives the stored text and starts loading
  // the product key; the second call decrypts.
  auto stored = backends_.GetEncryptedFromZK("DB_CRED");
  if (!stored.ok()) base::Println("Unable to get enc db pass ", stored.err);
  auto clear = backends_.DecryptWithVYREncKeyStr(stored.value);
  if (!clear.ok()) {
    base::Println("Unable to get db pass ", clear.err);
  } else {
    db.password = std::move(clear.value);
  }
  read("dbsecure", db.secure, "Unable to get dbsecure ");
  read("dbclientca", db.client_ca, "Unable to get db client ca ");
  read("dbclientcert", db.client_cert, "Unable to get db client cert ");
  read("dbclientkey", db.client_key, "Unable to get db client key ");
  return db;
}

// The first entry that answers 200 decides, and later ones are not asked. If the first gives 503
// and the second 200 with a body that does not decode, the result is false. If none answers 200,
// the nodes count as healthy.
bool DashboardRun::checkInfraNodesHealth(const std::string& store_list) {
  for (const std::string& entry : base::Split(store_list, ',')) {
    const Reply reply = requester_.SecureWithData(probes::InfraNodesAddress(entry), "POST", "");
    if (reply.status != 200) continue;
    const auto status = probes::DecodeInfraNodesStatus(reply.body);
    return status.ok() && probes::InfraNodesHealthy(status.value);
  }
  return true;
}

}  // namespace vyr::vyrdashboard
