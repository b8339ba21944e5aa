// The cluster lookup of the configuration path's server through the real
// management-file questions, answered by the FUSE fake of the storage
// server's files. The binary exits 77 (skipped) where FUSE cannot mount.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "test/managefs/managefs_fake.h"
#include "tools/vyrmigrate/cluster.h"

namespace vyr::vyrmigrate {
namespace {

using test::FakeFile;
using test::ManageFsFake;

// The server name expected by the test is the cn part of dn: "cn=R1_SERVER,o=org" gives
// "R1_SERVER", not the resource name "R1".
std::string Resource(const std::string& name, const std::string& dn, const std::string& pool) {
  return "<resourceInfo><name>" + name + "</name><resourceType>pool</resourceType>"
         "<distinguishedName>" + dn + "</distinguishedName><poolName>" + pool +
         "</poolName></resourceInfo>";
}
// The state of a resource is served by a different file than its configuration, so the name passed
// here has to equal the one given to Resource. HOST1 is also the server name that SetUp writes to
// qit.conf.
std::string Running(const std::string& name) {
  return "<resourceInfo><name>" + name + "</name><resourceType>pool</resourceType>"
         "<state>Running</state><location>HOST1</location></resourceInfo>";
}
// Takes ready-made volumeName elements, so a pool gets several volumes by joining them in one
// string.
std::string Volumes(const std::string& names) {
  return "<qakReply><pool><getPoolInfo><volumeInfo>" + names +
         "</volumeInfo></getPoolInfo></pool></qakReply>";
}

// Serves the three .cmd files from a mounted fake and keeps mtab and qit.conf as ordinary files in
// a second folder. files_ points into both, so a test only has to pass it to
// DefaultClusterQuestions.
class ClusterFuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so both templates have to be writable arrays.
    char mount[] = "/tmp/vyrmigrate_mntXXXXXX";
    char plain[] = "/tmp/vyrmigrate_dirXXXXXX";
    ASSERT_NE(::mkdtemp(mount), nullptr);
    ASSERT_NE(::mkdtemp(plain), nullptr);
    mount_ = mount;
    plain_ = plain;
    files_.qak = mount_ + "/manage.cmd";
    files_.cluster_config = mount_ + "/ClusterConfig.cmd";
    files_.cluster_manage = mount_ + "/ClusterManage.cmd";
    files_.mtab = plain_ + "/mtab";
    files_.qit_conf = plain_ + "/qit.conf";
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // question reads it.
    std::ofstream(files_.qit_conf) << "n4u.server-name=HOST1\n";
    // VOL_A of POOL1 has no mount-table line.
    std::ofstream(files_.mtab) << "VOL_B /mnt/volb qakvol rw 0 0\n"
                                  "VOL_C /mnt/volc qakvol rw 0 0\n";
    std::string why;
    // The two manage.cmd entries are told apart by the pool name, which gives POOL1 and POOL2
    // different volume lists. R1 and R2 appear in both cluster files under the same names.
    fake_ = ManageFsFake::Mount(
        mount_,
        {FakeFile{"ClusterManage.cmd",
                  {{"clusterManage", "<quvReply><clusterManage><listClusterResources>" +
                                         Running("R1") + Running("R2") +
                                         "</listClusterResources></clusterManage></quvReply>"}}},
         FakeFile{"ClusterConfig.cmd",
                  {{"clusterConfig",
                    "<quvReply><clusterConfig><listClusterResources>" +
                        Resource("R1", "cn=R1_SERVER,o=org", "POOL1") +
                        Resource("R2", "cn=R2_SERVER,o=org", "POOL2") +
                        "</listClusterResources></clusterConfig></quvReply>"}}},
         FakeFile{"manage.cmd",
                  {{"<poolName>POOL1<",
                    Volumes("<volumeName>VOL_A</volumeName><volumeName>VOL_B</volumeName>")},
                   {"<poolName>POOL2<", Volumes("<volumeName>VOL_C</volumeName>")}}}},
        &why);
    // A fatal failure in SetUp keeps the test body from running, but TearDown still runs, then
    // with a null fake_.
    ASSERT_NE(fake_, nullptr) << why;
  }
  void TearDown() override {
    // The fake is released before its folder is removed, because rmdir fails on a directory that
    // is still a mount point.
    fake_.reset();
    ::rmdir(mount_.c_str());
    std::filesystem::remove_all(plain_);
  }
  std::string mount_, plain_;
  vfs::Files files_;
  std::unique_ptr<ManageFsFake> fake_;
};

TEST_F(ClusterFuseTest, TheResourceWhoseVolumeHoldsThePath) {
  const ClusterQuestions questions = DefaultClusterQuestions(files_);
  EXPECT_TRUE(questions.IsCluster());
  struct Case {
    const char* path;
    const char* server;
    const char* pool;
    const char* mount;
    // The text ErrorText gives for the error; "<nil>" is expected when there is none.
    const char* err;
  };
  const Case cases[] = {
      // Past the unmounted VOL_A to VOL_B of the same resource.
      {"/mnt/volb/vyr", "R1_SERVER", "POOL1", "/mnt/volb", "<nil>"},
      {"/mnt/volc", "R2_SERVER", "POOL2", "/mnt/volc", "<nil>"},
      // Nothing holds it: the unmounted volume's failure.
      {"/srv/vyr", "", "", "", "\"VOL_A\" is not a valid QAK volume"},
  };
  for (const Case& c : cases) {
    ClusterServer got = GetServerNameCluster(c.path, questions);
    EXPECT_EQ(got.server, c.server) << c.path;
    EXPECT_EQ(got.pool, c.pool) << c.path;
    EXPECT_EQ(got.mount, c.mount) << c.path;
    EXPECT_EQ(ErrorText(got.err), c.err) << c.path;
  }
  EXPECT_EQ(questions.GetServerName(), "HOST1");
}

}  // namespace
}  // namespace vyr::vyrmigrate

// The probe runs before any test, so a machine without FUSE ends with the skip code instead of a
// failed assertion in SetUp.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  char dir[] = "/tmp/vyrmigrate_probeXXXXXX";
  if (::mkdtemp(dir) == nullptr) return 77;
  std::string why;
  // The returned pointer is a temporary that dies at the end of this statement, so the probe's
  // fake is gone before its folder is removed.
  bool usable = vyr::test::ManageFsFake::Mount(dir, {}, &why) != nullptr;
  ::rmdir(dir);
  if (!usable) {
    std::cerr << "FUSE not usable: " << why << "\n";
    return 77;
  }
  return RUN_ALL_TESTS();
}
