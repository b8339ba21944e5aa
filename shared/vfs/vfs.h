// Questions about the storage server: the pool resources of the cluster,
// the pool of a resource, the volumes of a pool, the pool resources of this
// server (all asked through the management files, see shared/manage), the
// mount point of a volume (the mount table) and the server's name (the
// directory service's configuration file).
//
// Every log line goes out under the module "QEV-AGENT" and the operation
// "LISTVOL". No state survives a call: every question lists anew.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/format.h"
#include "shared/manage/manage.h"

namespace vyr::vfs {

// The files asked; tests pass their own.
struct Files {
  std::string cluster_config = manage::kClusterConfigFile;
  std::string cluster_manage = manage::kClusterManageFile;
  std::string qak = manage::kQakFile;
  std::string mtab = "/etc/mtab";
  std::string qit_conf = "/etc/opt/ardane/Lorvane/conf/qit.conf";
};

// One pool resource of the cluster configuration.
struct ResourceEntry {
  std::string Name;
  std::string DistinguishedName;
  std::string PoolName;

  friend bool operator==(const ResourceEntry&, const ResourceEntry&) = default;
  base::Fields FormatFields() const {
    return {{"Name", Name}, {"DistinguishedName", DistinguishedName}, {"PoolName", PoolName}};
  }
};

// One pool resource as the cluster manager reports it.
struct ResourceToManageEntry {
  std::string Name;
  std::string State;
  std::string Location;
  std::string Incarnation;
  std::string UpSince;

  friend bool operator==(const ResourceToManageEntry&, const ResourceToManageEntry&) = default;
  base::Fields FormatFields() const {
    return {{"Name", Name},
            {"State", State},
            {"Location", Location},
            {"Incarnation", Incarnation},
            {"UpSince", UpSince}};
  }
};

// A resource of this server (JSON keys "cn", "fdn", "name").
struct ResourceData {
  std::string Cn;
  std::string Fdn;
  std::string Name;

  friend bool operator==(const ResourceData&, const ResourceData&) = default;
  base::Fields FormatFields() const { return {{"Cn", Cn}, {"Fdn", Fdn}, {"Name", Name}}; }
};

// The reply documents, as far as they are read. Each element is matched by
// its local name as a direct child of the one above; a missing one leaves
// its field or list empty; of a repeated single element the last counts.
struct ResType {
  std::string Value;  // raw inner XML of "resourceType"
};
struct ResultT {
  std::string Type;  // attribute "value"
  std::string Description;
};
struct ConfigResourceInfo {
  std::string Name;
  ResType Type;
  std::string IpAddress;
  std::string DistinguishedName;
  std::string PoolName;
};
struct ManageResourceInfo {
  std::string Name;
  ResType Type;
  std::string State;
  std::string Location;
  std::string Incarnation;
  std::string Revision;
  std::string UpSince;
};
struct ConfigData {  // "clusterConfig"
  std::vector<ConfigResourceInfo> ListResources;
  ResultT Result;
};
struct ManageData {  // "clusterManage"
  std::vector<ManageResourceInfo> ListResources;
  ResultT Result;
};
struct PoolData {  // "pool" / "getPoolInfo" / "volumeInfo" / "volumeName"
  std::vector<std::string> VolumeNames;
};

Result<ConfigData> ParseConfigData(std::string_view xml);
Result<ManageData> ParseManageData(std::string_view xml);
Result<PoolData> ParsePoolData(std::string_view xml);

// A pool resource: its resource type's raw inner XML contains "pool"
// (case-sensitive).
bool IsPool(const ResType& type);

Result<std::vector<ResourceEntry>> GetResourceList(const Files& files = {});
// The pool of the resource whose common name is `name`; empty when none
// matches or the listing fails.
std::string GetPoolNameFromResourceName(std::string_view name, const Files& files = {});
// The volumes of `pool`; empty on every failure.
std::vector<std::string> GetVolumeList(std::string_view pool, const Files& files = {});

struct UniqueName {
  std::string Cn;
  std::string Dn;
};
Result<UniqueName> GetUniqueNameFromResourceName(std::string_view name, const Files& files = {});
UniqueName GetUniqueNameFromResourceDistinguishedName(std::string_view dn);
// The text between the first and second "=" of the first ","-separated
// component; empty when that component has no "=".
std::string GetCnFromDn(std::string_view dn);

// This server's name from the directory service's configuration; empty on
// every failure.
std::string GetServerName(const Files& files = {});

// The mount point of a storage volume, from the mount table.
Result<std::string> GetMountPathFromVolumeName(std::string_view volume, const Files& files = {});
// A mount-table field with its octal escapes (\040, \011, \012, \134)
// decoded; any other backslash stays.
std::string DecodeMountField(std::string_view field);

Result<std::vector<ResourceToManageEntry>> GetResourcesToManageList(bool running_only,
                                                                    const Files& files = {});
// Appends this server's resources to `list`: 0 on success, -1 on failure
// (what was appended before the failure stays).
int GetResourcesToRegister(std::vector<ResourceData>& list, bool running_only,
                           const Files& files = {});

}  // namespace vyr::vfs
