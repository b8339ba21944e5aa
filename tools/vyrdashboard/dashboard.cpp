#include "tools/vyrdashboard/dashboard.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "shared/base/clock.h"
#include "shared/base/files.h"
#include "shared/base/format.h"
#include "shared/base/http.h"
#include "shared/base/json_writer.h"
#include "shared/productfiles/config.h"
#include "tools/vyrdashboard/services.h"

namespace vyr::vyrdashboard {

namespace {

// The start-up failures' codes.
constexpr char kErrReadConfig[] = "VYR_ErrReadConfig";
constexpr char kErrReadCert[] = "VYR_ErrReadCert";

nlohmann::ordered_json TreeJson(const ServiceHealth& node) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["serviceName"] = node.ServiceName;
  j["status"] = node.Status;
  j["runningSince"] = node.Uptime;
  if (node.AdditionalInfo.empty()) {
    j["additionalInfo"] = nullptr;
  } else {
    j["additionalInfo"] = node.AdditionalInfo;
  }
  if (node.Children.empty()) {
    j["children"] = nullptr;
  } else {
    nlohmann::ordered_json children = nlohmann::ordered_json::array();
    for (const auto& child : node.Children) children.push_back(TreeJson(*child));
    j["children"] = std::move(children);
  }
  return j;
}

}  // namespace

ServiceHealth& ServiceHealth::AddChild(ServiceHealth child) {
  Children.push_back(std::make_unique<ServiceHealth>(std::move(child)));
  return *Children.back();
}

Result<std::string> EncodeStatusTree(const ServiceHealth& root) {
  return base::MarshalJsonIndent(TreeJson(root), "", "  ");
}

DashboardRun::DashboardRun(Paths paths, base::CommandRunner& runner,
                           probes::Requester& requester, probes::Backends& backends,
                           std::chrono::milliseconds wait_bound)
    : paths_(std::move(paths)),
      runner_(runner, wait_bound),
      requester_(requester),
      backends_(backends),
      wait_bound_(wait_bound) {}

DashboardRun::~DashboardRun() = default;

int DashboardRun::Main() {
  InitFromConfiguration();
  getCurrentServerIp();
  if (root_.Status != kUnhealthy) {
    AddConfigHealth();
    if (role_ == "standalone" || role_ == "infraHA") {
      (void)AddInfraHealth();
    } else if (role_ == "core") {
      AddInfraCommunicationHealth();
    }
    if (role_ == "core" || role_ == "standalone") {
      AddGatewayHealth();
      AddCoreHealth();
    }
    if (role_ == "scale") AddDataGatewayScaleHealth();
    RollUp();
  }
  return toDashboardView() ? 0 : 1;
}

void DashboardRun::RollUp() {
  // A partially healthy infrastructure category leaves the root as it is.
  bool unhealthy = false, core_partial = false;
  for (const auto& category : root_.Children) {
    if (category->Status == kUnhealthy) unhealthy = true;
    if (category->ServiceName == kCoreCategory && category->Status == kPartiallyHealthy) {
      core_partial = true;
    }
  }
  if (unhealthy) {
    root_.Status = kUnhealthy;
  } else if (core_partial) {
    root_.Status = kPartiallyHealthy;
  }
}

void DashboardRun::InitFromConfiguration() {
  // A file that cannot be read, is no JSON or holds anything but one object
  // leaves role and services empty.
  auto content = base::ReadFile(paths_.config_status);
  if (!content.ok()) {
    root_.Status = kUnhealthy;
    root_.AddInfo(kErrReadConfig);
    return;
  }
  auto status = productfiles::ParseConfigStatus(content.value);
  if (!status.ok()) {
    root_.Status = kUnhealthy;
    root_.AddInfo(kErrReadConfig);
    return;
  }
  role_ = productfiles::StatusText(status.value, "configType");
  services_ = productfiles::StatusText(status.value, "services");
}

void DashboardRun::getCurrentServerIp() {
  // The host is the value of the subject's CN attribute alone; a subject
  // without one fails like the command.
  const auto subject = probes::CertSubject(runner_, probes::FailWhen::kNonZeroExit,
                                           paths_.server_cert);
  if (subject.run.failed() || !subject.value.found) {
    root_.Status = kUnhealthy;
    root_.AddInfo(kErrReadCert);
    root_.AddInfo(paths_.server_cert);
    return;
  }
  server_host_ = subject.value.host;
}

int64_t DashboardRun::GetUpTime(std::string_view unit) {
  // No elapsed time (a command failed, ps printed too little or no number)
  // is an unknown start: 0. So is a start that 64 bits cannot hold (a
  // negative elapsed time far out of range).
  const std::optional<int64_t> elapsed = probes::UnitElapsedSeconds(runner_, unit);
  if (!elapsed) return 0;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          base::Now().time_since_epoch())
                          .count();
  int64_t start = 0;
  if (__builtin_sub_overflow(now, *elapsed, &start)) return 0;
  return start;
}

bool DashboardRun::toDashboardView() {
  const std::string& path = paths_.status;
  auto bytes = EncodeStatusTree(root_);
  if (!bytes.ok()) {
    base::Printf("Unable to Marshal Health struct, error %v", bytes.err);
    return false;
  }
  const base::PathLookUp found = base::LookUpPath(path);
  if (found == base::PathLookUp::kFailed) {
    base::Printf("Error getting file info for %s", path);
    return false;
  }
  // Replaced whole at once, so a reader never sees a part of the tree: a
  // new file gets 0666 less the umask, an existing one keeps its mode (a
  // folder that takes no temporary file has the file rewritten in place).
  if (error err = base::WriteFileAtomic(path, bytes.value, 0666)) {
    if (found == base::PathLookUp::kAbsent) {
      base::Printf("Error Creating %s", path);
    } else {
      base::Printf("Unable to Write Health to file %s with error %v", path, err);
    }
    return false;
  }
  return true;
}

int RunProgram(std::chrono::milliseconds wait_bound) {
  // libcurl's process-wide set-up, before any task starts.
  base::HttpGlobalInit();
  Paths paths;
  DashboardRequester requester(paths.tls);
  DashboardRun run(std::move(paths), base::SystemCommandRunner(), requester,
                   probes::ProductBackends(), wait_bound);
  return run.Main();
}

}  // namespace vyr::vyrdashboard
