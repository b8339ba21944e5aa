/*
 * Finds which server name belongs to a path by going from resources to their pools, volumes and
 * mount points, each step asked through a function of ClusterQuestions. DefaultClusterQuestions
 * binds those functions to one set of file locations, and GetServerNameCluster compares each mount
 * point with the path as text. Nothing is remembered here between searches.
 */
#include "tools/vyrmigrate/cluster.h"

#include <sys/stat.h>

namespace vyr::vyrmigrate {

std::string trimPrefix(std::string_view path) {
  if (path != "/" && !path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

bool IsCluster(const std::string& cluster_manage_file) {
  struct stat st {};
  return ::stat(cluster_manage_file.c_str(), &st) == 0;
}

ClusterQuestions DefaultClusterQuestions(const vfs::Files& files) {
  ClusterQuestions q;
  // Each lambda holds its own copy of files, so the questions may outlive the argument.
  q.GetResourcesToRegister = [files](std::vector<vfs::ResourceData>& list, bool running_only) {
    return vfs::GetResourcesToRegister(list, running_only, files);
  };
  q.GetPoolNameFromResourceName = [files](std::string_view name) {
    return vfs::GetPoolNameFromResourceName(name, files);
  };
  q.GetVolumeList = [files](std::string_view pool) { return vfs::GetVolumeList(pool, files); };
  q.GetMountPathFromVolumeName = [files](std::string_view volume) {
    return vfs::GetMountPathFromVolumeName(volume, files);
  };
  q.GetServerName = [files] { return vfs::GetServerName(files); };
  q.IsCluster = [files] { return IsCluster(files.cluster_manage); };
  return q;
}

namespace {

// Whether `path` is the mount point or lies below it.
bool Holds(const std::string& mount, const std::string& path) {
  if (path == mount) return true;
  std::string prefix = mount;
  // The closing slash makes the comparison end at a whole path component: "/mnt/v1" becomes
  // "/mnt/v1/", which "/mnt/v1/conf" begins with and "/mnt/v10/conf" does not.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

ClusterServer GetServerNameCluster(const std::string& path, const ClusterQuestions& questions) {
  std::vector<vfs::ResourceData> resources;
  if (questions.GetResourcesToRegister(resources, true) != 0) {
    return {"", "", "", NewError("no cluster resources found to register")};
  }
  ClusterServer found;
  bool matched = false;
  error unmounted;  // the first volume without a mount-table line
  for (const auto& resource : resources) {
    const std::string pool = questions.GetPoolNameFromResourceName(resource.Cn);
    for (const auto& volume : questions.GetVolumeList(pool)) {
      auto mount = questions.GetMountPathFromVolumeName(volume);
      if (!mount.ok()) {
        if (!unmounted) unmounted = mount.err;
        continue;
      }
      if (Holds(mount.value, path)) {
        found = {resource.Cn, pool, mount.value, nullptr};
        matched = true;
        // Leaves only this resource's volumes; the outer loop goes on, and a later resource may
        // overwrite found.
        break;
      }
    }
  }
  // With no match and no failed volume every field stays empty, so a caller has to test server as
  // well as err.
  if (!matched) found.err = unmounted;
  return found;
}

}  // namespace vyr::vyrmigrate
