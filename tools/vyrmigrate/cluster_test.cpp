#include "tools/vyrmigrate/cluster.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace vyr::vyrmigrate {
namespace {

TEST(TrimPrefix, DropsOneTrailingSlashButKeepsTheRoot) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},                  // the root stays
      {"/vyr/conf/", "/vyr/conf"},  // one trailing "/" goes
      {"/vyr/conf//", "/vyr/conf/"},  // of two, one stays
      {"/vyr/conf", "/vyr/conf"},  // nothing to drop
      {"//", "/"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimPrefix(in), want) << in;
}

TEST(IsClusterTest, TrueOnlyWhenTheManagerFileCanBeExamined) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vyrmigrate-cluster-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "ClusterManage.cmd") << "";
  EXPECT_TRUE(IsCluster((dir / "ClusterManage.cmd").string()));
  EXPECT_FALSE(IsCluster((dir / "missing.cmd").string()));
  // Not absence, yet a failure: a file standing where a folder should be.
  EXPECT_FALSE(IsCluster((dir / "ClusterManage.cmd" / "x").string()));
  fs::remove_all(dir);
}

// A storage server described by tables.
struct FakeCluster {
  int register_result = 0;
  std::vector<vfs::ResourceData> resources;
  std::map<std::string, std::string> pool_of;                   // Cn -> pool
  std::map<std::string, std::vector<std::string>> volumes_of;  // pool -> volumes
  std::map<std::string, std::string> mount_of;                  // volume -> mount (absent: no line)
  std::vector<std::string> asked;                               // volumes asked, in order
  bool running_only_asked = false;

  ClusterQuestions Questions() {
    ClusterQuestions q;
    q.GetResourcesToRegister = [this](std::vector<vfs::ResourceData>& list, bool running_only) {
      running_only_asked = running_only;
      list.insert(list.end(), resources.begin(), resources.end());
      return register_result;
    };
    q.GetPoolNameFromResourceName = [this](std::string_view cn) {
      auto it = pool_of.find(std::string(cn));
      return it == pool_of.end() ? std::string() : it->second;
    };
    q.GetVolumeList = [this](std::string_view pool) {
      auto it = volumes_of.find(std::string(pool));
      return it == volumes_of.end() ? std::vector<std::string>() : it->second;
    };
    q.GetMountPathFromVolumeName = [this](std::string_view volume) -> Result<std::string> {
      asked.emplace_back(volume);
      auto it = mount_of.find(std::string(volume));
      if (it == mount_of.end()) return NewError("\"" + std::string(volume) + "\" is not a valid QAK volume");
      return it->second;
    };
    q.GetServerName = [] { return std::string("qit-server"); };
    q.IsCluster = [] { return true; };
    return q;
  }
};

// Two resources: R1 (pool P1: V1 on /mnt/v1, V2 on /mnt/data/) and R2
// (pool P2: V3 on /mnt/v1/deep).
FakeCluster TwoResources() {
  FakeCluster c;
  c.resources = {{"R1", "cn=R1,o=x", "res1"}, {"R2", "cn=R2,o=x", "res2"}};
  c.pool_of = {{"R1", "P1"}, {"R2", "P2"}};
  c.volumes_of = {{"P1", {"V1", "V2"}}, {"P2", {"V3"}}};
  c.mount_of = {{"V1", "/mnt/v1"}, {"V2", "/mnt/data/"}, {"V3", "/mnt/v1/deep"}};
  return c;
}

TEST(GetServerNameClusterTest, TheResourceWhoseVolumeHoldsThePathNamesTheServer) {
  struct Case {
    const char* path;
    const char* server;
    const char* pool;
    const char* mount;
  };
  const Case cases[] = {
      {"/mnt/v1", "R1", "P1", "/mnt/v1"},              // the mount point itself
      {"/mnt/v1/conf", "R1", "P1", "/mnt/v1"},         // below it
      {"/mnt/data/conf", "R1", "P1", "/mnt/data/"},    // a mount point ending in "/"
      {"/mnt/data", "", "", ""},  // the mount point "/mnt/data/" is not "/mnt/data"
      {"/mnt/v1/deep/conf", "R2", "P2", "/mnt/v1/deep"},  // both match: the last resource wins
      {"/mnt/v10/conf", "", "", ""},                   // a name that merely begins alike
      {"/other", "", "", ""},
  };
  for (const Case& c : cases) {
    FakeCluster cluster = TwoResources();
    ClusterServer got = GetServerNameCluster(c.path, cluster.Questions());
    EXPECT_EQ(got.err, nullptr) << c.path;
    EXPECT_EQ(got.server, c.server) << c.path;
    EXPECT_EQ(got.pool, c.pool) << c.path;
    EXPECT_EQ(got.mount, c.mount) << c.path;
    EXPECT_TRUE(cluster.running_only_asked);
  }
}

TEST(GetServerNameClusterTest, AMatchEndsTheLookAtThatResourcesVolumes) {
  FakeCluster cluster = TwoResources();
  ClusterServer got = GetServerNameCluster("/mnt/v1/conf", cluster.Questions());
  EXPECT_EQ(got.server, "R1");
  // V2 of R1 is not asked once V1 matched; R2's volume is.
  EXPECT_EQ(cluster.asked, (std::vector<std::string>{"V1", "V3"}));
}

TEST(GetServerNameClusterTest, AnUnmountedVolumeDoesNotHideALaterMatch) {
  FakeCluster cluster = TwoResources();
  cluster.mount_of.erase("V1");  // R1's first volume has no mount-table line
  ClusterServer got = GetServerNameCluster("/mnt/data/conf", cluster.Questions());
  EXPECT_EQ(got.err, nullptr);
  EXPECT_EQ(got.server, "R1");
  EXPECT_EQ(got.mount, "/mnt/data/");

  // The same in the other resource: R1's match stands despite R2's volume.
  FakeCluster second = TwoResources();
  second.mount_of.erase("V3");
  got = GetServerNameCluster("/mnt/v1/conf", second.Questions());
  EXPECT_EQ(got.err, nullptr);
  EXPECT_EQ(got.server, "R1");
}

TEST(GetServerNameClusterTest, TheMountFailureIsReturnedOnlyWhenNothingMatched) {
  FakeCluster cluster = TwoResources();
  cluster.mount_of.erase("V1");
  cluster.mount_of.erase("V3");
  ClusterServer got = GetServerNameCluster("/nowhere", cluster.Questions());
  ASSERT_NE(got.err, nullptr);
  EXPECT_EQ(ErrorText(got.err), "\"V1\" is not a valid QAK volume");  // the first one met
  EXPECT_EQ(got.server, "");
  EXPECT_EQ(got.pool, "");
  EXPECT_EQ(got.mount, "");
}

TEST(GetServerNameClusterTest, NoResourcesAndAFailedListing) {
  FakeCluster none;
  ClusterServer got = GetServerNameCluster("/mnt/v1", none.Questions());
  EXPECT_EQ(got.err, nullptr);
  EXPECT_EQ(got.server, "");

  FakeCluster failing = TwoResources();
  failing.register_result = -1;
  got = GetServerNameCluster("/mnt/v1", failing.Questions());
  EXPECT_EQ(ErrorText(got.err), "no cluster resources found to register");
  EXPECT_EQ(got.server, "");
  EXPECT_TRUE(failing.asked.empty());  // entries appended before a failure are not searched
}

}  // namespace
}  // namespace vyr::vyrmigrate
