// Where the update action learns which server owns the configuration path:
// the path's normal form, whether this server is part of a cluster, and the
// cluster resource whose volume holds the path.
//
// The questions go to the storage server through shared/vfs; each is a
// function of ClusterQuestions so that tests can answer them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"
#include "shared/vfs/vfs.h"

namespace vyr::vyrmigrate {

// "/" stays "/"; any other path loses one trailing "/" (one only).
std::string trimPrefix(std::string_view path);

// True when the status of the cluster manager's file can be obtained; any
// failure, not only absence, gives false.
bool IsCluster(const std::string& cluster_manage_file = manage::kClusterManageFile);

// The storage server's answers the search below relies on.
struct ClusterQuestions {
  std::function<int(std::vector<vfs::ResourceData>&, bool)> GetResourcesToRegister;
  std::function<std::string(std::string_view)> GetPoolNameFromResourceName;
  std::function<std::vector<std::string>(std::string_view)> GetVolumeList;
  std::function<Result<std::string>(std::string_view)> GetMountPathFromVolumeName;
  std::function<std::string()> GetServerName;
  std::function<bool()> IsCluster;
};

// The real questions, asked through `files`.
ClusterQuestions DefaultClusterQuestions(const vfs::Files& files = {});

// The resource whose volume holds a path: its common name (the server name
// of a clustered server), its pool and the volume's mount point.
struct [[nodiscard]] ClusterServer {
  std::string server;
  std::string pool;
  std::string mount;
  error err;
};

// Searches this server's running pool resources, in order, for a volume
// whose mount point is `path` or lies above it; the last resource that
// matches wins. A volume without a mount-table line is passed over so that
// it cannot hide a later volume that holds the path; its failure (the
// first one met) is returned only when nothing matched.
ClusterServer GetServerNameCluster(const std::string& path,
                                   const ClusterQuestions& questions = DefaultClusterQuestions());

}  // namespace vyr::vyrmigrate
