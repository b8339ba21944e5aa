// The Configuration and Scale categories: the server's own set-up, checked
// with host programs in the main task, one after another. The dashboard
// judges a host program by its start and exit status alone, but for the
// zone ports and zone masquerade commands, which also fail when they write
// on standard error (the probes' functions for those two say so).
#include "tools/vyrdashboard/dashboard.h"

#include <array>
#include <utility>

#include "shared/base/format.h"
#include "tools/common/probes/endpoints.h"
#include "tools/common/probes/hostcmd.h"

namespace vyr::vyrdashboard {

namespace {

constexpr probes::FailWhen kRule = probes::FailWhen::kNonZeroExit;

constexpr char kErrConfig[] = "VYR_ErrConfig";
constexpr char kDaemonDown[] = "Common_DaemonService2";
constexpr char kDocker[] = "docker";

// The scale-out units: the record, the one services text besides "both"
// that names it, the unit, and the label of its codes.
struct ScaleUnit {
  const char* name;
  const char* services;
  const char* unit;
  const char* label;
};
constexpr std::array<ScaleUnit, 2> kScaleUnits = {{
    {"VYR Data Scale Service", "data", "vaq-vyr-dataatscale", "Data Server"},
    {"VYR Gateway Service", "gateway", "vaq-vyr-gatewayforscale", "Gateway"},
}};

ServiceHealth DaemonDown(std::string name, std::string label) {
  ServiceHealth child(std::move(name), kUnhealthy);
  child.AddInfo(std::move(label));
  child.AddInfo(kDaemonDown);
  return child;
}

ServiceHealth Misconfigured(ServiceHealth child) {
  child.AddInfo(kErrConfig);
  child.Status = kUnhealthy;
  return child;
}

}  // namespace

Result<std::string> DashboardRun::GetDefaultZone() {
  return probes::ReportedDefaultZone(runner_);
}

void DashboardRun::AddConfigHealth() {
  ServiceHealth category(kConfigurationCategory, kHealthy);

  // The unit state's exit status says nothing here: only its output does.
  if (probes::UnitActive(runner_, kDocker, kRule).value) {
    category.AddChild({"Docker Daemon", kHealthy, GetUpTime(kDocker)});
  } else {
    category.AddChild(DaemonDown("Docker Daemon", "Docker"));
  }

  if (role_ == "core" || role_ == "standalone") {
    // A failed listing is one code; no vyrnet in what it printed another.
    ServiceHealth network("VYR docker Network", kHealthy);
    const auto networks = probes::VyrNetworkListed(runner_, kRule);
    if (networks.run.failed()) network.AddInfo(kErrConfig);
    if (!networks.value) network = Misconfigured(std::move(network));
    category.AddChild(std::move(network));

    // Without a subnet the chain is not read. An empty subnet is in every
    // chain.
    ServiceHealth iptables("VYR Network iptables", kHealthy);
    const auto subnet = probes::VyrNetworkSubnet(runner_, kRule);
    if (subnet.run.failed()) {
      iptables = Misconfigured(std::move(iptables));
    } else {
      const auto chain = probes::ForwardChainHasSubnet(runner_, subnet.value, kRule);
      if (chain.run.failed()) iptables.AddInfo(kErrConfig);
      if (!chain.value) iptables = Misconfigured(std::move(iptables));
    }
    category.AddChild(std::move(iptables));

    // Without a zone neither is checked: both keep the empty status.
    ServiceHealth ports("VYR Ports", "");
    ServiceHealth masquerade("VYR Network Masquerade", "");
    const auto zone = GetDefaultZone();
    if (zone.ok()) {
      const auto open = probes::ZonePortsOpen(runner_, zone.value);
      if (open.run.failed()) {
        base::Printf("Error occured while fetching list of open ports in firewall : %v",
                     open.run.errout);
      }
      ports.Status = kHealthy;
      if (!open.value) ports = Misconfigured(std::move(ports));

      const auto on = probes::ZoneMasqueradeOn(runner_, zone.value);
      if (on.run.failed()) {
        base::Printf("Error occured fetching masqurade information1 : %v", on.run.errout);
      }
      // The label, a blank and the output as it came.
      base::Printf("%s %s\n", "Mosqurade option - ", on.run.out);
      masquerade.Status = kHealthy;
      if (!on.value) masquerade = Misconfigured(std::move(masquerade));
    }
    category.AddChild(std::move(ports));
    category.AddChild(std::move(masquerade));

    const auto body = probes::EncodeServiceName({probes::kFluentbitService, ""});
    const bool running =
        body.ok() &&
        requester_
                .SecureWithData(probes::ServiceStatusAddress(server_host_), "POST", body.value)
                .status == 200;
    if (running) {
      category.AddChild(
          {"Fluentbit Service", kHealthy, GetUpTime(probes::kFluentbitService)});
    } else {
      category.AddChild(DaemonDown("Fluentbit Service", "FluentBit"));
    }
  }

  // An empty status (not checked) does not count.
  for (const auto& child : category.Children) {
    if (child->Status == kUnhealthy) category.Status = kUnhealthy;
  }
  root_.AddChild(std::move(category));
}

void DashboardRun::AddDataGatewayScaleHealth() {
  ServiceHealth& category = root_.AddChild({kScaleCategory, kHealthy});
  for (const ScaleUnit& row : kScaleUnits) {
    if (services_ != "both" && services_ != row.services) continue;
    const auto active = probes::UnitActive(runner_, row.unit, kRule);
    if (active.run.failed() || !active.value) {
      category.AddChild(DaemonDown(row.name, row.label));
      category.Status = kUnhealthy;
    } else {
      category.AddChild({row.name, kHealthy, GetUpTime(row.unit)});
    }
  }
}

}  // namespace vyr::vyrdashboard
