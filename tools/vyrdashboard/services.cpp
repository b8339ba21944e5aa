// The dashboard's requests and its two fan-out categories: the gateway's
// view of each service cluster, and the core services probed directly.
#include "tools/vyrdashboard/services.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "shared/base/chan.h"
#include "shared/base/format.h"
#include "tools/common/probes/endpoints.h"
#include "tools/vyrdashboard/dashboard.h"

namespace vyr::vyrdashboard {

// ---- Request functions ----

probes::Reply MakeSecureReq(const std::string& address, const std::string& method,
                            const probes::TlsPaths& tls) {
  // A body that breaks off keeps the status, silently.
  return probes::SendSecure({address, method}, tls).reply();
}

probes::Reply MakeNonSecureReq(const std::string& address, const std::string& method) {
  const probes::CallOutcome outcome = probes::SendPlain({address, method});
  if (outcome.replied() && outcome.body_error) {
    base::Fprintf(stderr, "data read error: %v", outcome.body_error);
  }
  return outcome.reply();
}

probes::Reply MakeSecureReqWithData(const std::string& address, const std::string& method,
                                    const std::string& body, const probes::TlsPaths& tls) {
  const probes::CallOutcome outcome = probes::SendSecure({address, method, body}, tls);
  if (outcome.body_error) return {};  // a body that breaks off is a local failure
  return outcome.reply();
}

probes::Reply DashboardRequester::Secure(const std::string& address, const std::string& method) {
  return vyrdashboard::MakeSecureReq(address, method, tls_);
}

probes::Reply DashboardRequester::NonSecure(const std::string& address,
                                            const std::string& method) {
  return vyrdashboard::MakeNonSecureReq(address, method);
}

probes::Reply DashboardRequester::SecureWithData(const std::string& address,
                                                 const std::string& method,
                                                 const std::string& body) {
  return vyrdashboard::MakeSecureReqWithData(address, method, body, tls_);
}

probes::Reply DashboardRequester::PutToES(const std::string&, const std::string&,
                                          const probes::PutSettings&) {
  return {};  // the dashboard repairs nothing: no settings write is ever sent
}

// ---- Tables and records ----

std::string FromStatus(int status) { return status == 200 ? kHealthy : kUnhealthy; }

bool IsReportingService(std::string_view display_name) {
  return display_name == kReportingAggregator || display_name == kReportingCollector;
}

bool ProbedOverPlainHttp(std::string_view display_name) {
  return IsReportingService(display_name) || display_name == "VYR Aggregator Service";
}

// ---- Tasks and categories ----

namespace {

// One task of a category: its body, and the result it stands for when it
// fails in any way (or cannot be started).
struct ProbeTask {
  ServiceStatus failed;
  std::function<void(base::Reporter<ServiceStatus>&)> body;
};

// Starts every task at once and takes exactly one result per task from one
// unbuffered queue, in the order they arrive; a task that could not be
// started is stood in for by its failed result, after those that came.
// Returns once every task has ended.
std::vector<ServiceStatus> RunTasks(std::vector<ProbeTask> tasks) {
  base::TaskGroup group(static_cast<std::ptrdiff_t>(tasks.size()), "vyrdashboard");
  auto queue = std::make_shared<base::Chan<ServiceStatus>>();
  std::vector<ServiceStatus> unstarted;
  for (ProbeTask& task : tasks) {
    if (!group.StartTask<ServiceStatus>(1, task.failed, std::move(task.body), queue)) {
      unstarted.push_back(task.failed);
    }
  }
  std::vector<ServiceStatus> results;
  results.reserve(tasks.size());
  for (size_t i = unstarted.size(); i < tasks.size(); ++i) results.push_back(*queue->Recv());
  results.insert(results.end(), unstarted.begin(), unstarted.end());
  group.Wait();
  return results;
}

// The child of one result: its status word and, for a failure, the codes
// [display name, "Common_Inactive"] and no up-time.
void AddServiceChild(ServiceHealth& category, const ServiceStatus& result) {
  const bool ok = result.Code == 200;
  ServiceHealth& child =
      category.AddChild({result.Service, FromStatus(result.Code), ok ? result.Uptime : 0});
  if (!ok) {
    child.AddInfo(result.Service);
    child.AddInfo(kInactiveCode);
  }
}

}  // namespace

void DashboardRun::CheckVYRServiceHealth(const std::string& address, const std::string& name,
                                         const std::string& unit,
                                         base::Reporter<ServiceStatus>& out) {
  const probes::Reply reply = ProbedOverPlainHttp(name) ? requester_.NonSecure(address, "POST")
                                                        : requester_.Secure(address, "POST");
  if (reply.status == 200) {
    out.Send({200, name, GetUpTime(unit)});
  } else {
    out.Send({reply.status, name, 0});
  }
}

void DashboardRun::CheckGatewayHealth(const std::string& address, const std::string& name,
                                      base::Reporter<ServiceStatus>& out) {
  const int status = requester_.Secure(address, "GET").status;
  out.Send({status == 200 ? 200 : probes::kLocalFailure, name, 0});
}

void DashboardRun::AddGatewayHealth() {
  ServiceHealth category(kGatewayCategory, kHealthy);
  std::vector<ProbeTask> tasks;
  for (const Service& row : kGatewayServices) {
    const std::string name(row.Service);
    const std::string address = probes::GatewayNodeHealthAddress(server_host_, row.name);
    tasks.push_back({{probes::kLocalFailure, name, 0},
                     [this, address, name](base::Reporter<ServiceStatus>& out) {
                       CheckGatewayHealth(address, name, out);
                     }});
  }
  for (const ServiceStatus& result : RunTasks(std::move(tasks))) {
    AddServiceChild(category, {result.Code, result.Service, 0});  // no up-time here
    if (result.Code != 200) category.Status = kUnhealthy;
  }
  root_.AddChild(std::move(category));
}

void DashboardRun::AddCoreHealth() {
  ServiceHealth category(kCoreCategory, kHealthy);
  std::vector<ProbeTask> tasks;
  for (const Service& row : kCoreServices) {
    const std::string name(row.Service);
    const std::string unit(row.systemCtl);
    const std::string address = probes::LivenessProbe(server_host_, row.name, row.api).address;
    tasks.push_back({{probes::kLocalFailure, name, 0},
                     [this, address, name, unit](base::Reporter<ServiceStatus>& out) {
                       CheckVYRServiceHealth(address, name, unit, out);
                     }});
  }
  bool core_failed = false, reporting_failed = false;
  for (const ServiceStatus& result : RunTasks(std::move(tasks))) {
    AddServiceChild(category, result);
    if (result.Code == 200) continue;
    (IsReportingService(result.Service) ? reporting_failed : core_failed) = true;
  }
  // Only the reporting services failing leaves the category partially
  // healthy; any other failure makes it unhealthy.
  if (core_failed) {
    category.Status = kUnhealthy;
  } else if (reporting_failed) {
    category.Status = kPartiallyHealthy;
  }
  root_.AddChild(std::move(category));
}

}  // namespace vyr::vyrdashboard
