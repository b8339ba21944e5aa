/*
 * Checks the reply parsers and text helpers on literal input, and the file readers on files
 * written to a temporary folder. Several tests loop over rows that pair an input with its expected
 * result, so a new edge case is one more row. The requests to the management files are exercised
 * only where those files are missing; no test here gets a successful reply from them.
 */
#include "shared/vfs/vfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace vyr::vfs {
namespace {

// Every path points into a fresh folder and none of the files exists until a test writes it, which
// the checks on missing files rely on.
class VfsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char dir[] = "/tmp/vfs_testXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    files_.cluster_config = dir_ + "/ClusterConfig.cmd";
    files_.cluster_manage = dir_ + "/ClusterManage.cmd";
    files_.qak = dir_ + "/manage.cmd";
    files_.mtab = dir_ + "/mtab";
    files_.qit_conf = dir_ + "/qit.conf";
  }
  void TearDown() override { (void)std::system(("rm -rf " + dir_).c_str()); }
  void Write(const std::string& path, const std::string& content) {
    // Truncates an earlier file, so one test can write several versions; the temporary stream is
    // closed at the end of the statement, before the code under test reads.
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string dir_;
  Files files_;
};

TEST(VfsTest, CnFromDn) {
  struct Case {
    std::string dn, cn;
  };
  // The first row has dots instead of commas, so the whole text is one component and the result
  // runs to the second "=": "POOL1_SERVER.o". A later component is not consulted, as
  // "nothing,cn=x" shows.
  const std::vector<Case> cases = {
      {"cn=POOL1_SERVER.o=org.t=tree", "POOL1_SERVER.o"},
      {"cn=A,ou=B", "A"},
      {"CN= spaced ,o=x", " spaced "},
      {"cn=a=b,o=x", "a"},
      {"nothing,cn=x", ""},
      {"", ""},
      {"=v", "v"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetCnFromDn(c.dn), c.cn) << c.dn;
    const UniqueName u = GetUniqueNameFromResourceDistinguishedName(c.dn);
    EXPECT_EQ(u.Cn, c.cn);
    EXPECT_EQ(u.Dn, c.dn);
  }
}

TEST(VfsTest, ConfigDataLenientAndRaw) {
  const std::string xml =
      "<clusterConfig><listClusterResources>"
      "<resourceInfo><name>R1</name><resourceType>pool</resourceType>"
      "<distinguishedName>cn=R1,o=x</distinguishedName><poolName> P&amp;1 </poolName>"
      "<ipAddress>10.0.0.1</ipAddress></resourceInfo>"
      "<resourceInfo><name>R2</name><resourceType>&#112;ool</resourceType></resourceInfo>"
      "<resourceInfo><name>R3</name><resourceType><t>spool</t></resourceType>"
      "<poolName>P3</resourceInfo>"  // "poolName" never ends
      "<resourceInfo><name>R4</name><resourceType>Pool</resourceType></resourceInfo>"
      "<other><resourceInfo><name>deep</name></resourceInfo></other>"
      "<result value=ok><description>fine</description></result>"
      "</listClusterResources></clusterConfig>";
  auto data = ParseConfigData(xml);
  ASSERT_TRUE(data.ok()) << ErrorText(data.err);
  const auto& list = data.value.ListResources;
  // R1 to R4 count, even with R3's unclosed "poolName"; "deep" does not, as it is a child of
  // "other" and not of the list.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].PoolName, " P&1 ");
  EXPECT_EQ(list[0].IpAddress, "10.0.0.1");
  EXPECT_EQ(list[1].Type.Value, "&#112;ool");
  EXPECT_EQ(list[2].Type.Value, "<t>spool</t>");
  EXPECT_EQ(list[2].PoolName, "P3");
  EXPECT_EQ(data.value.Result.Type, "ok");
  EXPECT_EQ(data.value.Result.Description, "fine");
  std::vector<bool> pools;
  for (const auto& info : list) pools.push_back(IsPool(info.Type));
  // Raw text decides: R2 holds "&#112;ool" without a literal "pool", R3 has it inside "spool", and
  // R4 fails on its capital P.
  EXPECT_EQ(pools, (std::vector<bool>{true, false, true, false}));

  struct Case {
    std::string xml;
    bool ok;
    std::size_t entries;
  };
  // Empty or unknown content is a success with no entries, and an empty "resourceInfo" still
  // counts as one. A wrong root, an empty text and a document that ends inside open elements fail.
  const std::vector<Case> cases = {
      {"<clusterConfig/>", true, 0},
      {"<clusterConfig><unknown/></clusterConfig>", true, 0},
      {"<clusterConfig><listClusterResources><resourceInfo/></listClusterResources>"
       "</clusterConfig>",
       true, 1},
      {"<clusterManage/>", false, 0},
      {"", false, 0},
      {"<clusterConfig><listClusterResources>", false, 0},
  };
  for (const Case& c : cases) {
    auto parsed = ParseConfigData(c.xml);
    EXPECT_EQ(parsed.ok(), c.ok) << c.xml;
    if (parsed.ok()) {
      EXPECT_EQ(parsed.value.ListResources.size(), c.entries) << c.xml;
    }
  }
}

TEST(VfsTest, PoolDataKeepsOrderAndEmptyNames) {
  auto data = ParsePoolData(
      "<pool><getPoolInfo><volumeInfo><volumeName>V1</volumeName><volumeName/>"
      "<volumeName>A&lt;B</volumeName><x><volumeName>deep</volumeName></x></volumeInfo>"
      "</getPoolInfo></pool>");
  ASSERT_TRUE(data.ok());
  // The empty element keeps its place as "", entities are decoded, and the name nested in "x" is
  // left out.
  EXPECT_EQ(data.value.VolumeNames, (std::vector<std::string>{"V1", "", "A<B"}));
}

TEST(VfsTest, MountFieldEscapes) {
  EXPECT_EQ(DecodeMountField("/media/my\\040vol\\011t\\012n\\134b"), "/media/my vol\tt\nn\\b");
  // "\041" is not among the decoded escapes; the second backslash has three characters after it,
  // but "04\" is no code either; the last has none after it. All are copied unchanged.
  EXPECT_EQ(DecodeMountField("\\041\\04\\"), "\\041\\04\\");
  EXPECT_EQ(DecodeMountField("\\134040"), "\\040");  // decoded once
}

TEST_F(VfsFilesTest, MountPathFromVolumeName) {
  Write(files_.mtab,
        "proc /proc proc rw 0 0\n"
        "VOL1 /media/vol1 qakvol\n"                      // three fields: never
        "VOL1 /media/other ext4 rw 0 0\n"                // another type: never
        "VOL1 /media/qak/vol1 qakvol rw,nosuid 0 0\n"
        "VOL1 /media/second qakvol rw 0 0\n"             // the first one wins
        "My\\040Vol /media/my\\040vol qakvol rw 0 0\r\n"
        "\tTABBED   /media/tabbed\tqakvol rw\n");
  struct Case {
    std::string volume;
    std::string mount;  // or the error text
    bool ok;
  };
  // "\t/media/dir/Vol1///" loses the tab, the slashes and the folders, and "Vol1" then matches
  // VOL1 without regard to case. "proc" is in the table, but with another type.
  const std::vector<Case> cases = {
      {"VOL1", "/media/qak/vol1", true},
      {" vol1 ", "/media/qak/vol1", true},
      {"\t/media/dir/Vol1///", "/media/qak/vol1", true},
      {"my vol", "/media/my vol", true},
      {"tabbed", "/media/tabbed", true},
      {"proc", "\"proc\" is not a valid QAK volume", false},
      {"a/b/VOL2/", "\"VOL2\" is not a valid QAK volume", false},
      {"", "\"\" is not a valid QAK volume", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    auto mount = GetMountPathFromVolumeName(c.volume, files_);
    EXPECT_EQ(mount.ok(), c.ok);
    EXPECT_EQ(c.ok ? mount.value : ErrorText(mount.err), c.mount);
  }
  // A line longer than the reader takes ends the reading before the match.
  Write(files_.mtab, std::string(70000, 'x') + "\nVOL1 /m qakvol rw\n");
  EXPECT_EQ(ErrorText(GetMountPathFromVolumeName("VOL1", files_).err),
            "\"VOL1\" is not a valid QAK volume");
  ::unlink(files_.mtab.c_str());
  EXPECT_EQ(ErrorText(GetMountPathFromVolumeName("VOL1", files_).err),
            "Failed to open /etc/mtab file with error open " + files_.mtab +
                ": no such file or directory");
}

TEST_F(VfsFilesTest, ServerName) {
  struct Case {
    std::string content;
    std::string name;
  };
  // An empty result stands for three things here: an empty value, no matching line, and a reading
  // cut short by an overlong line.
  const std::vector<Case> cases = {
      {"n4u.nds.server-name=SERVER1\n", "SERVER1"},
      {"a=b\nserver-name = SRV \nserver-name=second\n", " SRV "},
      {"server-name\nserver-name=after=tail\n", "after"},  // a line without "=" is passed over
      {"# server-name=commented\n", "commented"},
      {"server-name=crlf\r\n", "crlf"},
      {"server-name=\n", ""},
      {"nothing here\n", ""},
      {"", ""},
      {std::string(70000, 'x') + "\nserver-name=late\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 60));
    Write(files_.qit_conf, c.content);
    EXPECT_EQ(GetServerName(files_), c.name);
  }
  ::unlink(files_.qit_conf.c_str());
  EXPECT_EQ(GetServerName(files_), "");
}

TEST_F(VfsFilesTest, NoClusterManagerFileIsNoCluster) {
  auto list = GetResourcesToManageList(true, files_);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list.value.empty());
  // An entry put in beforehand shows that the call appends and does not clear; the missing
  // server-name file does not make it fail either.
  std::vector<ResourceData> out{{"keep", "", ""}};
  EXPECT_EQ(GetResourcesToRegister(out, false, files_), 0);
  EXPECT_EQ(out.size(), 1u);
  // The configuration listing has no such rule: it fails on the open.
  EXPECT_FALSE(GetResourceList(files_).ok());
  EXPECT_EQ(GetPoolNameFromResourceName("R1", files_), "");
  EXPECT_TRUE(GetVolumeList("P1", files_).empty());
  EXPECT_FALSE(GetUniqueNameFromResourceName("R1", files_).ok());
}

}  // namespace
}  // namespace vyr::vfs
