// The management-file questions against the FUSE fake of the storage
// server's files. The binary exits 77 (skipped) where FUSE cannot mount.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/manage/manage.h"
#include "shared/vfs/vfs.h"
#include "shared/vtserr/vtserr.h"
#include "test/managefs/managefs_fake.h"

namespace vyr {
namespace {

using test::FakeFile;
using test::FakeRule;
using test::ManageFsFake;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

const std::string kHeader = "<virtualIO><datastream name=\"command\"/></virtualIO>";
// Used both as the rule text in the fake and as the expected log entry: a request that differs in
// one byte matches no rule and gets an empty reply.
const std::string kConfigRequest =
    kHeader + "<quvRequest><clusterConfig><listClusterResources/></clusterConfig></quvRequest>";
const std::string kManageRequest =
    kHeader + "<quvRequest><clusterManage><listClusterResources/></clusterManage></quvRequest>";

std::string Quv(const std::string& inner) { return "<quvReply>" + inner + "</quvReply>"; }

// The arguments go in unescaped, so a test can pass markup or a character reference as the type,
// as kConfigReply does for R2 and R3.
std::string ConfigInfo(const std::string& name, const std::string& type, const std::string& dn,
                       const std::string& pool) {
  return "<resourceInfo><name>" + name + "</name><resourceType>" + type +
         "</resourceType><distinguishedName>" + dn + "</distinguishedName><poolName>" + pool +
         "</poolName></resourceInfo>";
}

// The incarnation 3 and the start time "noon" are the same for each resource; the expected
// ResourceToManageEntry values repeat them.
std::string ManageInfo(const std::string& name, const std::string& type,
                       const std::string& state, const std::string& location) {
  return "<resourceInfo><name>" + name + "</name><resourceType>" + type + "</resourceType><state>" +
         state + "</state><location>" + location + "</location><incarnation>3</incarnation>" +
         "<upSince>noon</upSince></resourceInfo>";
}

// The cluster configuration every test below lists.
const std::string kConfigReply =
    Quv("<?ignored?><clusterConfig><listClusterResources>" +
        ConfigInfo("R1", "pool", "cn=R1_SERVER,o=org", "POOL1") +
        ConfigInfo("R2", "&#112;ool", "cn=R2_SERVER,o=org", "POOL2") +
        ConfigInfo("R3", "<t>spool</t>", "cn=R3_SERVER,o=org", "POOL3") +
        ConfigInfo("R4", "pool", "cn=R4_SERVER,o=org", "POOL4") +
        ConfigInfo("R5", "pool", "cn=R5_SERVER,o=org", "POOL5") +
        "</listClusterResources></clusterConfig>");

// Gives each test two temporary folders, one to mount the fake on and one for ordinary files, and
// a files_ that points the vfs questions at them. A test calls Mount with its own file list before
// it asks anything, so the request and read logs start empty in each test.
class ManageFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so these must be writable arrays and not pointers to
    // literals.
    char mount[] = "/tmp/managefs_mntXXXXXX";
    char plain[] = "/tmp/managefs_dirXXXXXX";
    ASSERT_NE(::mkdtemp(mount), nullptr);
    ASSERT_NE(::mkdtemp(plain), nullptr);
    mount_ = mount;
    plain_ = plain;
    files_.qak = mount_ + "/manage.cmd";
    files_.cluster_config = mount_ + "/ClusterConfig.cmd";
    files_.cluster_manage = mount_ + "/ClusterManage.cmd";
    files_.mtab = plain_ + "/mtab";
    files_.qit_conf = plain_ + "/qit.conf";
    // HOST1 is this machine's name in the tests; the registration tests compare it with each
    // resource's location. The temporary stream closes at the end of the statement, so the file is
    // complete before the test body runs.
    std::ofstream(files_.qit_conf) << "n4u.server-name=HOST1\n";
  }
  void TearDown() override {
    // Destroying the fake unmounts the folder, which has to happen before rmdir can remove it.
    fake_.reset();
    ::rmdir(mount_.c_str());
    (void)std::system(("rm -rf " + plain_).c_str());
  }
  void Mount(std::vector<FakeFile> files) {
    std::string why;
    fake_ = ManageFsFake::Mount(mount_, std::move(files), &why);
    ASSERT_NE(fake_, nullptr) << why;
  }
  // What the logger writes while `calls` run, "source" fields left out.
  static std::vector<std::string> Logged(const std::function<void()>& calls) {
    // The logger is reset before the calls so that VlogInit takes effect at this level, and again
    // afterwards so that the next capture starts fresh.
    vlog::internal::ResetForTesting();
    vlog::Logger request{nullptr, "info", ""};
    CaptureStdout();
    EXPECT_EQ(vlog::VlogInit(request), nullptr);
    calls();
    std::istringstream lines(GetCapturedStdout());
    vlog::internal::ResetForTesting();
    std::vector<std::string> out;
    // Lines are kept whole here, with their "source" field; the callers cut them at " source="
    // before comparing.
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }
  std::string mount_, plain_;
  vfs::Files files_;
  std::unique_ptr<ManageFsFake> fake_;
};

// Checks that the pool name is escaped in the request, that a reply longer than one chunk is read
// to its end, and that an empty volume name is logged and left out of the result.
TEST_F(ManageFsTest, VolumeListRequestAndLongReply) {
  std::string names;
  std::vector<std::string> want;
  for (int i = 0; i < 400; ++i) {
    const std::string name = "VOLUME_" + std::to_string(i);
    names += "<volumeName>" + name + "</volumeName>";
    want.push_back(name);
    // The empty element sits between VOLUME_7 and VOLUME_8, so the names after it show that the
    // list goes on past it.
    if (i == 7) names += "<volumeName></volumeName>";  // skipped with its log line
  }
  const std::string inner = "<pool><getPoolInfo><volumeInfo>" + names +
                            "</volumeInfo></getPoolInfo></pool>";
  // The rule looks for the escaped name; a request with a bare "A&B" would get an empty reply and
  // no volumes.
  Mount({{"manage.cmd", {{"A&amp;B", "<qakReply>" + inner + "</qakReply>"}}}});
  std::vector<std::string> volumes;
  const auto lines = Logged([&] { volumes = vfs::GetVolumeList("A&B", files_); });
  EXPECT_EQ(volumes, want);
  EXPECT_EQ(fake_->Requests("manage.cmd"),
            (std::vector<std::string>{
                "<virtualIO><datastream name=\"command\"/></virtualIO><qakRequest><pool>"
                "<getPoolInfo><poolName>A&amp;B</poolName><volumes/></getPoolInfo></pool>"
                "</qakRequest>"}));
  // The reply is well over 4096 bytes: read in 4096-byte chunks to the end.
  ASSERT_GT(inner.size(), 3 * 4096u);
  const std::vector<std::size_t> reads = fake_->ReadSizes("manage.cmd");
  // The 21 bytes are the <qakReply> tags, 10 and 11 long. The reply has 13980 + 21 = 14001 bytes:
  // three full chunks, one of 1713 bytes and a last read that returns 0, five reads in all.
  EXPECT_EQ(reads.size(), (inner.size() + 21) / 4096 + 1 + ((inner.size() + 21) % 4096 ? 1 : 0));
  for (std::size_t size : reads) EXPECT_EQ(size, 4096u);
  // The first line is the info line with the request that is sent; the second is the error for the
  // empty name. The debug line with the volume list does not show at info level.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(0, lines[1].find(" source=")),
            "level=\"error\" msg=\"No volume name found, xml resp: " + inner + "\"");
}

// Runs one request against each way an exchange can fail and checks the error returned, the last
// log line and how many reads were made. Each case has a file of its own because the fake collects
// its logs by file name.
TEST_F(ManageFsTest, ExchangeFailures) {
  // The values after the rules are accept_bytes, fail_write and fail_read, in that order. A rule
  // with an empty text answers any request, and empty.cmd has no rule and so gives an empty reply.
  Mount({{"short.cmd", {{"", "<qakReply/>"}}, 10},
         {"eio_write.cmd", {}, 0, true},
         {"eio_read.cmd", {}, 0, false, true},
         {"empty.cmd", {}},
         {"foreign.cmd", {{"", "<!-- x --><quvReply>v</quvReply>"}}},
         {"open.cmd", {{"", "<qakReply><a>"}}}});
  struct Case {
    std::string file;
    std::string err;
    std::string log;  // the last line's message
    std::size_t reads;
  };
  // The 83 bytes are the 51 of the header plus <qakRequest><pool/></qakRequest> with 32. A failed
  // or short write leaves 0 reads, a failing read or an empty reply 1, and a reply that fails to
  // decode 2: one with the data and one at its end. Byte 13 is the length of <qakReply><a>, where
  // the input stops.
  const std::vector<Case> cases = {
      {"short.cmd", "ErrInternalError: Error writing request to file",
       "Error writing request to file: " + mount_ + "/short.cmd, written: 10, requested: 83",
       0},
      {"eio_write.cmd", "write " + mount_ + "/eio_write.cmd: input/output error",
       "write file " + mount_ + "/eio_write.cmd failed, error = write " + mount_ +
           "/eio_write.cmd: input/output error",
       0},
      {"eio_read.cmd", "read " + mount_ + "/eio_read.cmd: input/output error",
       "read file " + mount_ + "/eio_read.cmd failed, error = read " + mount_ +
           "/eio_read.cmd: input/output error",
       1},
      {"empty.cmd", "XML syntax error: no element",
       "Error decoding qak reply, err: XML syntax error: no element, data: ", 1},
      {"foreign.cmd", "expected element <qakReply> but have <quvReply>",
       "Error decoding qak reply, err: expected element <qakReply> but have <quvReply>, data: "
       "<!-- x --><quvReply>v</quvReply>",
       2},
      {"open.cmd", "XML syntax error at byte 13: unexpected end of input inside <qakReply>",
       "Error decoding qak reply, err: XML syntax error at byte 13: unexpected end of input "
       "inside <qakReply>, data: <qakReply><a>",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result<std::string> reply;
    const auto lines = Logged([&] {
      reply = manage::DoQAKRequest("LISTVOL", "<pool/>", mount_ + "/" + c.file);
    });
    EXPECT_EQ(ErrorText(reply.err), c.err);
    ASSERT_FALSE(lines.empty());
    // Only the last line is compared, since other lines may come before the error.
    EXPECT_EQ(lines.back().substr(0, lines.back().find(" source=")),
              "level=\"error\" msg=\"" + c.log + "\"");
    EXPECT_EQ(fake_->ReadSizes(c.file).size(), c.reads);
  }
  // No read followed the short write, so the fake logs these bytes when the handle is released.
  EXPECT_EQ(fake_->Requests("short.cmd"),
            (std::vector<std::string>{"<virtualIO"}));  // the first 10 bytes
  // This reads empty.cmd once more, so it has to come after the loop that counts its reads.
  EXPECT_TRUE(vfs::GetVolumeList("P", {.qak = mount_ + "/empty.cmd"}).empty());
}

// Looks resources up in both directions: from the cn in the distinguished name to the pool, and
// from the resource name to cn and dn.
TEST_F(ManageFsTest, PoolNameAndUniqueName) {
  Mount({{"ClusterConfig.cmd", {{kConfigRequest, kConfigReply}}}});
  struct Case {
    std::string cn;
    std::string pool;
  };
  // The key is the whole cn with its case: neither "r1_server" nor the plain resource name "R1"
  // finds POOL1.
  const std::vector<Case> cases = {
      {"R1_SERVER", "POOL1"},
      {"R2_SERVER", ""},  // "&#112;ool" is no pool
      {"R3_SERVER", "POOL3"},
      {"r1_server", ""},
      {"R1", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vfs::GetPoolNameFromResourceName(c.cn, files_), c.pool) << c.cn;
  }
  auto list = vfs::GetResourceList(files_);
  ASSERT_TRUE(list.ok());
  // Of the five configured resources R2 is dropped for its type, which leaves R1, R3, R4 and R5;
  // that puts R3 at index 1.
  ASSERT_EQ(list.value.size(), 4u);
  EXPECT_EQ(list.value[1], (vfs::ResourceEntry{"R3", "cn=R3_SERVER,o=org", "POOL3"}));
  auto unique = vfs::GetUniqueNameFromResourceName("R4", files_);
  ASSERT_TRUE(unique.ok());
  EXPECT_EQ(unique.value.Cn, "R4_SERVER");
  EXPECT_EQ(unique.value.Dn, "cn=R4_SERVER,o=org");
  // R2 is in the reply, but a resource that does not count as a pool is reported as not found.
  EXPECT_EQ(ErrorText(vfs::GetUniqueNameFromResourceName("R2", files_).err),
            "Could not find resource in cluster");
  // The rule only needs the request to occur somewhere in the bytes; this checks that nothing else
  // was written around it.
  for (const std::string& request : fake_->Requests("ClusterConfig.cmd")) {
    EXPECT_EQ(request, kConfigRequest);
  }
}

// Compares the log lines of the list questions at debug level, for good replies, replies with the
// wrong element and a missing file.
TEST_F(ManageFsTest, QuestionLogLines) {
  Mount({{"ClusterConfig.cmd", {{"", "<quvReply><clusterManage/></quvReply>"}}},
         {"manage.cmd",
          {{"<poolName>BAD</poolName>", "<qakReply><volumes/></qakReply>"},
           {"<poolName>P</poolName>",
            "<qakReply><pool><getPoolInfo><volumeInfo><volumeName>V1</volumeName>"
            "<volumeName>V2</volumeName></volumeInfo></getPoolInfo></pool></qakReply>"}}}});
  // Lines at debug level, "source" fields left out.
  auto logged = [](const std::function<void()>& calls) {
    vlog::internal::ResetForTesting();
    vlog::Logger request{nullptr, "debug", ""};
    CaptureStdout();
    EXPECT_EQ(vlog::VlogInit(request), nullptr);
    calls();
    std::istringstream lines(GetCapturedStdout());
    vlog::internal::ResetForTesting();
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) {
      // A line without " source=" is kept whole, because substr takes npos as "to the end".
      out.push_back(line.substr(0, line.find(" source=")));
    }
    return out;
  };
  // The whole list is compared, so this also checks that the resource question logs nothing but
  // its error, even at debug level.
  EXPECT_EQ(logged([&] { (void)vfs::GetResourceList(files_); }),
            (std::vector<std::string>{
                "level=\"error\" msg=\"Error in get resource list, error decoding xml response: "
                "expected element <clusterConfig> but have <clusterManage>\""}));
  EXPECT_EQ(logged([&] { (void)vfs::GetVolumeList("P", files_); }),
            (std::vector<std::string>{
                "level=\"info\" msg=\"Sending request <qakRequest><pool><getPoolInfo>"
                "<poolName>P</poolName><volumes/></getPoolInfo></pool></qakRequest>\"",
                "level=\"debug\" msg=\"The Volume list is [V1 V2]\""}));
  EXPECT_EQ(logged([&] { (void)vfs::GetVolumeList("BAD", files_); }).back(),
            "level=\"error\" msg=\"Failed to get volume list, decoding error: expected element "
            "<pool> but have <volumes>\"");
  // The fake does not have this name, so its getattr answers ENOENT and the open fails before any
  // exchange.
  files_.cluster_config = mount_ + "/absent.cmd";
  EXPECT_EQ(logged([&] { (void)vfs::GetResourceList(files_); }).back(),
            "level=\"error\" msg=\"Error in get resource list, error processing quv request: "
            "open " + mount_ + "/absent.cmd: no such file or directory\"");
}

// Checks first the plain list, which filters by type and, on request, by state, and then the
// registration, which also looks at the location. A resource "Running" on another host is left out
// in both modes, while one in any other state is taken only when running_only is false.
TEST_F(ManageFsTest, ResourcesToRegisterByStateAndLocation) {
  const std::string manage_reply = Quv(
      "<clusterManage><listClusterResources>" + ManageInfo("R1", "pool", "Running", "HOST1") +
      ManageInfo("R3", "pool", "Running", "HOST2") +    // running elsewhere
      ManageInfo("R4", "pool", "Offline", "HOST2") +    // any other state: wherever it is
      ManageInfo("R5", "pool", "running", "HOST2") +    // not exactly "Running"
      ManageInfo("R2", "&#112;ool", "Running", "HOST1") +  // no pool resource
      "</listClusterResources></clusterManage>");
  Mount({{"ClusterConfig.cmd", {{kConfigRequest, kConfigReply}}},
         {"ClusterManage.cmd", {{kManageRequest, manage_reply}}}});
  auto running = vfs::GetResourcesToManageList(true, files_);
  ASSERT_TRUE(running.ok());
  // R1 and R3 remain: R2 is no pool, R4 is "Offline", and "running" of R5 differs in case. The
  // location plays no part here, so R3 on HOST2 stays in.
  ASSERT_EQ(running.value.size(), 2u);
  EXPECT_EQ(running.value[1],
            (vfs::ResourceToManageEntry{"R3", "Running", "HOST2", "3", "noon"}));
  auto all = vfs::GetResourcesToManageList(false, files_);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value.size(), 4u);

  struct Case {
    bool running_only;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {{true, {"R1"}}, {false, {"R1", "R4", "R5"}}};
  for (const Case& c : cases) {
    // The list starts with an entry of its own to show that results are appended; the names are
    // therefore collected from index 1.
    std::vector<vfs::ResourceData> list{{"c0", "d0", "n0"}};
    EXPECT_EQ(vfs::GetResourcesToRegister(list, c.running_only, files_), 0);
    std::vector<std::string> names;
    for (std::size_t i = 1; i < list.size(); ++i) names.push_back(list[i].Name);
    EXPECT_EQ(names, c.names) << c.running_only;
    EXPECT_EQ(list.at(1), (vfs::ResourceData{"R1_SERVER", "cn=R1_SERVER,o=org", "R1"}));
  }
  EXPECT_EQ(fake_->Requests("ClusterManage.cmd").at(0), kManageRequest);

  // Without a server name the resource running here counts as elsewhere.
  ::unlink(files_.qit_conf.c_str());
  // R1 on HOST1 was the only result with running_only set, so without a known server name nothing
  // is left. That is still a success with return value 0.
  std::vector<vfs::ResourceData> none;
  EXPECT_EQ(vfs::GetResourcesToRegister(none, true, files_), 0);
  EXPECT_TRUE(none.empty());
}

// GONE is in the management reply but not in kConfigReply. The call returns -1 there, keeps R1,
// which it had already added, and never gets to R4.
TEST_F(ManageFsTest, RegisterStopsAtAResourceMissingFromTheConfiguration) {
  const std::string manage_reply = Quv(
      "<clusterManage><listClusterResources>" + ManageInfo("R1", "pool", "Running", "HOST1") +
      ManageInfo("GONE", "pool", "Running", "HOST1") +
      ManageInfo("R4", "pool", "Running", "HOST1") + "</listClusterResources></clusterManage>");
  Mount({{"ClusterConfig.cmd", {{kConfigRequest, kConfigReply}}},
         {"ClusterManage.cmd", {{kManageRequest, manage_reply}}},
         {"Broken.cmd", {{"", "<quvReply><clusterManage>"}}}});
  std::vector<vfs::ResourceData> list;
  EXPECT_EQ(vfs::GetResourcesToRegister(list, true, files_), -1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "R1");

  // The reply ends inside <clusterManage>, so decoding fails; the list question returns an error
  // and the registration turns it into -1.
  files_.cluster_manage = mount_ + "/Broken.cmd";
  EXPECT_FALSE(vfs::GetResourcesToManageList(true, files_).ok());
  EXPECT_EQ(vfs::GetResourcesToRegister(list, true, files_), -1);
}

}  // namespace
}  // namespace vyr

// Tries one mount with no files before running the tests, so that a machine without FUSE ends with
// 77 and not with a failure in each test.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Skipped where FUSE cannot mount (no device, no right to mount).
  char dir[] = "/tmp/managefs_probeXXXXXX";
  if (::mkdtemp(dir) == nullptr) return 77;
  std::string why;
  // The returned pointer is a temporary: the probe is unmounted again at the end of this
  // statement, before the folder is removed.
  bool usable = vyr::test::ManageFsFake::Mount(dir, {}, &why) != nullptr;
  ::rmdir(dir);
  if (!usable) {
    // Mount fills why when it returns null, so it has a text on this path.
    std::cerr << "FUSE not usable: " << why << "\n";
    return 77;
  }
  return RUN_ALL_TESTS();
}
