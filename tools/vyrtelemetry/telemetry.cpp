#include "tools/vyrtelemetry/telemetry.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "microservices/auth/vjwt/vjwtclient/vjwtclient.h"
#include "microservices/common/crypt/product_key.h"
#include "shared/base/clock.h"
#include "shared/base/files.h"
#include "shared/base/format.h"
#include "shared/base/json_record.h"
#include "shared/base/json_writer.h"
#include "shared/base/log_file.h"
#include "shared/productfiles/config.h"
#include "shared/vlog/vlog.h"

namespace vyr::vyrtelemetry {

namespace {

constexpr char kService[] = "Tidewell";

bool CountsRole(const std::string& role) { return role == "core" || role == "standalone"; }

bool isOptin(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content.ok()) return false;
  return OptinFromContent(content.value);
}

// The role and, for "core" and "standalone", the store and database
// settings for the libraries, from the configuration status file.
error addServerTypeAndInfra(const std::string& path, TelemetrySchema& record) {
  auto content = base::ReadFile(path);
  if (base::IsOpenFailure(content.err)) {
    vlog::Errorf("Cannot open configuration file");
    return content.err;
  }
  // A read that fails part-way decodes what it got: nothing here.
  auto parsed = productfiles::ParseConfigStatus(content.ok() ? content.value : std::string());
  if (!parsed.ok()) {
    vlog::Errorf("Unable to unmarshal configuration file");
    return parsed.err;
  }
  const nlohmann::json& status = parsed.value;
  const auto success = status.find("vyrConfigSuccess");
  if (success != status.end() && success->is_boolean() && !success->get<bool>()) {
    vlog::Infof("VYR is not configured");
    return NewError("VYR is not configured");
  }
  const std::string role = productfiles::StatusText(status, "configType");
  if (CountsRole(role)) {
    const std::string zk = productfiles::StatusText(status, "zkURI");
    const std::string db_user = productfiles::StatusText(status, "dbUser");
    const std::string db_uri = productfiles::StatusText(status, "dbURI");
    (void)::setenv("ZK_URI", zk.c_str(), 1);
    (void)::setenv("DB_URI", db_uri.c_str(), 1);
    (void)::setenv("DB_USER", db_user.c_str(), 1);
    int64_t hosts = 1;
    for (char c : zk) hosts += c == ',';
    record.InfraCount = hosts;
  }
  record.ConfType = role;
  return nullptr;
}

// The key and database start-up.
error Init(const Backends& backends) {
  if (error err = backends.init_public_key()) {
    vlog::Errorf("Error while initialising public key %s", err);
    return err;
  }
  vlog::Debugf("Init VYR Keys");
  if (error err = backends.init_vyr_keys()) {
    vlog::Errorf("Error while initialising VYR key %s", err);
    return err;
  }
  if (backends.store == nullptr) {
    error err = NewError("no SQL store in this program");
    vlog::Errorf("Failed to initialize DB : %s", err);
    return err;
  }
  if (error err = backends.store->Init()) {
    vlog::Errorf("Failed to initialize DB : %s", err);
    return err;
  }
  return nullptr;
}

// The count, or 0 when it failed (the failure itself is not reported).
template <class T>
T CountOrZero(const Result<T>& count) {
  return count.ok() ? count.value : T{0};
}

// An empty or unreadable policy table gives -1 policies.
void addTelemetryDataFromDb(TelemetryStore& store, TelemetrySchema& record) {
  record.PolicyCount = CountOrZero(store.GetPolicyCount()) - 1;
  record.RunHistoryCount = CountOrZero(store.GetCountInRHist());
  record.FilesMigrated = CountOrZero(store.GetCountFromFileJournal());
}

void addScaleServerNumbers(const Backends& backends, TelemetrySchema& record) {
  const vzk::DataServerList servers = backends.data_servers();
  if (servers.err) {
    vlog::Errorf("Error while getting datascale configuration %v", servers.err);
    return;
  }
  const vzk::GatewayList gateways = backends.gateways();
  if (gateways.err) {
    vlog::Errorf("Error while getting datascale configuration %v", gateways.err);
    return;
  }
  record.DataScaleCount += static_cast<int64_t>(servers.servers.size());
  record.GatewayCount += static_cast<int64_t>(gateways.gateways.size());
  // A data server that a gateway lists is counted again here.
  for (const auto& gateway : gateways.gateways) {
    record.DataScaleCount += static_cast<int64_t>(gateway.DataserverUri.size());
  }
}

// Writes the data file; the exit status when the pass must end with it.
int DumpTelemetry(const std::string& data_dir, TelemetrySchema& record) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  const std::string stamp = std::to_string(seconds);
  const std::string path = data_dir + "VYR_" + stamp + ".json";

  const base::PathLookUp found = base::LookUpPath(path);
  if (found == base::PathLookUp::kFailed) {
    base::Printf("Error getting file info for %s", path);
    std::fflush(stdout);
    return 1;
  }

  record.Timestamp = stamp;
  auto bytes = EncodeTelemetry(record);
  if (!bytes.ok()) {
    vlog::Errorf("Could not marshal %v", bytes.err);
    return 0;
  }
  // Replaced whole, so the folder's reader never sees a partial file.
  if (error err = base::WriteFileAtomic(path, bytes.value, 0666)) {
    if (found == base::PathLookUp::kAbsent) {
      vlog::Errorf("Error Creating %s", path);
    } else {
      base::Printf("Unable to Write Health to file %s with error %v", path, err);
      std::fflush(stdout);
    }
    return 1;
  }
  return 0;
}

// Closes the log file when the pass ends, whichever way.
class LogFile {
 public:
  explicit LogFile(std::FILE* file) : file_(file) {}
  ~LogFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_;
};

// Opens the log file for appending, created 0666 less the umask. The open
// never waits and fails only where the open itself fails (a FIFO without a
// reader, a socket, a folder); a FIFO with a reader or a device such as
// /dev/null is written to.
Result<std::FILE*> OpenLogFile(const std::string& path) {
  auto opened = base::OpenLogFile(path, 0666);
  if (!opened.ok()) return opened.err;
  std::FILE* file = ::fdopen(opened.value.get(), "a");
  if (file == nullptr) return base::PathError("open", path, errno);
  (void)opened.value.Release();  // the stream owns it now
  return file;
}

void PrintVlogFailure(const error& err) {
  base::PrintDated(base::Sprintf("Error while initializing vlog %s", err));
}

}  // namespace

Result<std::string> EncodeTelemetry(const TelemetrySchema& record) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["VAQService"] = record.Service;
  j["unixtimestamp"] = record.Timestamp;
  j["configurationType"] = record.ConfType;
  j["infraCount"] = record.InfraCount;
  j["gatewayCount"] = record.GatewayCount;
  j["datascaleCount"] = record.DataScaleCount;
  j["numPolicies"] = record.PolicyCount;
  j["numRuns"] = record.RunHistoryCount;
  j["numFilesMigrated"] = record.FilesMigrated;
  return base::MarshalJsonIndent(j, "", "  ");
}

bool OptinFromContent(std::string_view content) {
  auto parsed = base::jsonrecord::Parse(content);
  if (!parsed.ok()) return false;
  std::string optin;
  const base::jsonrecord::Field fields[] = {
      {"opt-in",
       [&optin](const base::jsonrecord::Json& v) {
         return base::jsonrecord::DecodeText(v, "optinInfo.Optin", optin);
       }},
  };
  // A decoding failure leaves Optin as far as it was filled.
  (void)base::jsonrecord::DecodeObject(parsed.value, "main.optinInfo", fields);
  return optin == "yes";
}

Backends Backends::Real() {
  Backends b;
  b.init_public_key = [] { return vjwtclient::InitPublicKey(); };
  b.init_vyr_keys = [] { return crypt::InitVYRKeys(); };
  b.data_servers = [] { return vzk::GetAllDataServerInfo(); };
  b.gateways = [] { return vzk::GetAllGatewayInfo(); };
  return b;
}

int Run(const Options& options, const Backends& backends) {
  auto file = OpenLogFile(options.log_file);
  if (!file.ok()) {
    PrintVlogFailure(file.err);
    return 1;
  }
  LogFile log(file.value);
  vlog::Logger logger{log.get(), "Error", "QEV-TELEMETRY"};
  if (error err = vlog::VlogInit(logger)) {
    PrintVlogFailure(err);
    return 1;
  }

  if (!isOptin(options.optin_file)) return 0;

  TelemetrySchema record;
  record.Service = kService;
  if (error err = addServerTypeAndInfra(options.status_file, record)) {
    vlog::Errorf("%v", err);
    return 0;
  }

  TelemetryStore* store = nullptr;
  if (CountsRole(record.ConfType)) {
    if (Init(backends)) {
      vlog::Errorf("Initialization failed, is VYR configured?");
      return 0;
    }
    store = backends.store;
    addTelemetryDataFromDb(*store, record);
    addScaleServerNumbers(backends, record);
  }

  // A failed write ends the pass at once, the store left as it is.
  if (int status = DumpTelemetry(options.data_dir, record); status != 0) return status;
  if (store != nullptr) store->Fini();
  return 0;
}

}  // namespace vyr::vyrtelemetry
