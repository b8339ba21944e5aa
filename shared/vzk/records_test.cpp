// The records under the config node, against the test ZooKeeper (each test
// case in its own process, on a fresh node tree), and their JSON forms.
#include "shared/vzk/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/base/clock.h"
#include "shared/vtserr/vtserr.h"
#include "shared/vzk/vzk.h"
#include "test/zk/store_test_env.h"

namespace vyr::vzk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Positional initializers in member order: version, fdn, incremental flag, schedule. The tests use
// it as a valid record and change copies of it.
const AgtScanInfo kDefaults{1, "", "no", schedule::ScheduleT{schedule::kFrequencyNone, "", "", ""}};

// --- JSON forms (no store) ----------------------------------------------------

TEST(RecordJson, EncodingKeepsFieldOrderAndEveryField) {
  // The stored text is compared byte for byte, so a reordered key or an omitted empty field fails
  // here even though decoding would still work.
  EXPECT_EQ(Marshal(kDefaults).value,
            R"({"version":1,"fdn":"","is_incremental":"no",)"
            R"("schedule":{"type":"none","startdate":"","starttime":"","duration":""}})");
  EXPECT_EQ(Marshal(DataserverInfo{"10.0.0.5", "ok", "gw:443", {"a1", "a2"}}).value,
            R"({"server_uri":"10.0.0.5","health":"ok","gateway_uri":"gw:443","agents":["a1","a2"]})");
  // Empty lists must be written as [] and not as null.
  EXPECT_EQ(Marshal(DatascalegatewayInfo{"gw", {}, {}, ""}).value,
            R"({"gateway_uri":"gw","dataservers":[],"agents":[],"health":""})");
}

// Each case decodes into a fresh record and checks both the error and what the record holds
// afterwards.
TEST(RecordJson, Decoding) {
  struct Case {
    const char* name;
    std::string json;
    AgtScanInfo want;
    // Only the start is compared, which leaves the rest of a message free to change.
    const char* error_start;  // null: succeeds
  };
  const schedule::ScheduleT weekly{schedule::kFrequencyWeekly, "2024-02-01", "01:00", "3h"};
  // Some cases sit right at a limit: 9223372036854775808 is 2^63, one above the largest int64_t. A
  // schedule that is left out is accepted, while one whose type is an empty text is refused, so
  // the two are not interchangeable.
  const Case cases[] = {
      {"keys in any letter case, unknown ignored",
       R"({"VERSION":-7,"Fdn":"dc=x","Is_Incremental":"yes","note":1,)"
       R"("Schedule":{"Type":"weekly","startDate":"2024-02-01","STARTTIME":"01:00","duration":"3h"}})",
       AgtScanInfo{-7, "dc=x", "yes", weekly}, nullptr},
      {"missing keys leave zero", R"({"fdn":"f"})", AgtScanInfo{0, "f", "", {}}, nullptr},
      {"null record", "null", AgtScanInfo{}, nullptr},
      {"version as a text", R"({"version":"1","fdn":"kept"})", AgtScanInfo{0, "kept", "", {}},
       "json: cannot decode string into AgtScanInfo.version of type int64"},
      {"version with a fraction", R"({"version":1.5})", AgtScanInfo{},
       "json: cannot decode number 1.5"},
      {"version beyond 64 bits", R"({"version":9223372036854775808})", AgtScanInfo{},
       "json: cannot decode number 9223372036854775808"},
      {"schedule of the wrong kind", R"({"schedule":"daily"})", AgtScanInfo{},
       "json: cannot decode string into AgtScanInfo.schedule of type ScheduleT"},
      {"frequency in another case", R"({"schedule":{"type":"Daily"}})", AgtScanInfo{},
       "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: Daily"},
      {"empty frequency", R"({"schedule":{"type":""}})", AgtScanInfo{},
       "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: "},
      {"not an object", R"([{"version":1}])", AgtScanInfo{}, "json: cannot decode array"},
      {"no data at all", "", AgtScanInfo{}, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgtScanInfo got;
    const error err = Unmarshal(c.json, got);
    if (c.error_start == nullptr) {
      EXPECT_EQ(err, nullptr) << ErrorText(err);
    } else {
      EXPECT_THAT(ErrorText(err), StartsWith(c.error_start));
    }
    // Checked for the failing cases too: with version given as a text, the error is reported and
    // fdn still arrives as "kept", while version stays 0.
    EXPECT_EQ(got, c.want);
  }

  DataserverInfo server;
  // A null list counts as an empty one, and health, which is left out, stays empty.
  EXPECT_EQ(Unmarshal(R"({"Server_URI":"s","agents":null,"gateway_uri":"g"})", server), nullptr);
  EXPECT_EQ(server, (DataserverInfo{"s", "", "g", {}}));
  EXPECT_THAT(ErrorText(Unmarshal(R"({"agents":["a",2]})", server)),
              StartsWith("json: cannot decode number 2 into DataserverInfo.agents"));

  // Starts with an entry so that the null case shows the list being emptied, not merely left
  // alone.
  std::vector<std::string> servers{"old"};
  EXPECT_EQ(UnmarshalGatewayServers("null", servers), nullptr);
  EXPECT_THAT(servers, IsEmpty());
  EXPECT_EQ(UnmarshalGatewayServers(R"(["a",null])", servers), nullptr);
  // A null element becomes an empty text and keeps its place, so the list still has two entries.
  EXPECT_THAT(servers, ElementsAre("a", ""));
  EXPECT_NE(UnmarshalGatewayServers(R"({"a":1})", servers), nullptr);
  EXPECT_NE(UnmarshalGatewayServers(R"([1])", servers), nullptr);
  // No bytes at all is an error, whereas the text null above is a valid empty list.
  EXPECT_NE(UnmarshalGatewayServers("", servers), nullptr);
}

// --- Against the store --------------------------------------------------------

class RecordsTest : public ::testing::Test, public testzk::StoreTestEnv {
 protected:
  void SetUp() override {
    // Skipping here prevents the test body from running, but GoogleTest still calls TearDown,
    // which is why that tests other_ for null.
    if (!EnterStore()) GTEST_SKIP() << "no test ZooKeeper";
    other_ = WipeStore();  // a second client, as another process would be
  }

  void TearDown() override {
    // Removed first, because the hooks installed by the tests hold references to local variables
    // that are gone once the test body has returned.
    internal::SetBeforeConditionalWriteForTesting(nullptr);
    internal::ResetForTesting();
    if (other_) other_->Close();
    LeaveStore();
  }

  // These helpers go through the second client, so the tests check what is in the store and not
  // what the code under test reports about it.
  bool Exists(const std::string& path) { return other_->Exists(path).value.first; }
  std::string Data(const std::string& path) { return other_->Get(path).value.first; }
  // Creates and never replaces, so a path can be put once per test. The assertion needs a function
  // returning void, and when it fails it leaves only this helper, not the test that called it.
  void Put(const std::string& path, const std::string& data) {
    ASSERT_TRUE(other_->Create(path, data, zk::DigestAcl(kUser, kPassword)).ok()) << path;
  }

  std::shared_ptr<zk::Conn> other_;
};

const std::string kDefaultNode = std::string(kAgentConfigNode) + "/scnrdefaultinfo";

TEST_F(RecordsTest, DefaultScanInfo) {
  // A fresh store: no node, so no data to decode.
  ScanInfoRead fresh = GetDefaultScanInfo();
  // exists and err are checked together: an absent default record is reported as an error, yet the
  // flag still tells it apart from an unreadable one.
  EXPECT_FALSE(fresh.exists);
  EXPECT_THAT(ErrorText(fresh.err),
              StartsWith("ErrConfigReadFailed: Scanner Default setting cannot be unmarshalled, "));
  // The read alone has created the parent node.
  EXPECT_TRUE(Exists(kAgentConfigNode));

  ASSERT_EQ(SetDefaultScanInfo(kDefaults), nullptr);
  // Compares the raw node data, so a matching mistake in encoding and decoding cannot hide.
  EXPECT_EQ(Data(kDefaultNode), Marshal(kDefaults).value);
  ScanInfoRead back = GetDefaultScanInfo();
  EXPECT_TRUE(back.exists);
  EXPECT_EQ(back.err, nullptr) << ErrorText(back.err);
  EXPECT_EQ(back.info, kDefaults);

  // A frequency that differs only in letter case does not decode.
  ASSERT_TRUE(other_->Set(kDefaultNode, R"({"version":2,"schedule":{"type":"NONE"}})", -1).ok());
  ScanInfoRead bad = GetDefaultScanInfo();
  // The node is there and readable; only its content is refused, so the flag stays true beside the
  // error.
  EXPECT_TRUE(bad.exists);
  EXPECT_EQ(ErrorText(bad.err),
            "ErrConfigReadFailed: Scanner Default setting cannot be unmarshalled, "
            "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: NONE");
}

TEST_F(RecordsTest, AgentSettingsAreCreatedThenUpdatedInPlace) {
  const std::string agent_node = std::string(kAgentConfigNode) + "/agent-7";
  const std::string record_node = agent_node + "/scnrconfig";
  EXPECT_FALSE(vzkGetScanConfig("agent-7").exists);

  AgtScanInfo info = kDefaults;
  ASSERT_EQ(vzkSetScanConfig("agent-7", info), nullptr);
  // The agent's own node carries no data; the settings live one level below.
  EXPECT_EQ(Data(agent_node), "");
  EXPECT_EQ(Data(record_node), Marshal(info).value);

  // The value is \\filer\share once C++ has read the escapes. Its backslashes are escaped again in
  // the JSON, which puts that step under test as well.
  info.Fdn = "\\\\filer\\share";
  info.Schedule.Type = schedule::kFrequencyDaily;
  ASSERT_EQ(vzkSetScanConfig("agent-7", info), nullptr);
  NodeRead read = vzkGetScanConfig("agent-7");
  ASSERT_EQ(read.err, nullptr) << ErrorText(read.err);
  EXPECT_TRUE(read.exists);
  EXPECT_EQ(read.data, Marshal(info).value);
  // ZooKeeper starts a new node at version 0 and adds one for each Set. The first write created
  // the node and the second one set it, giving 1; deleting and creating it again would give 0.
  EXPECT_EQ(read.stat.version, 1);
  EXPECT_EQ(other_->Children(agent_node).value, std::vector<std::string>{"scnrconfig"});

  // A name that is not one node name reaches no node.
  for (const std::string& name :
       std::vector<std::string>{"agent-7/scnrconfig", "..", "", std::string("a\0b", 3)}) {
    // The names cover a slash, the parent reference, the empty name and an embedded NUL, whose
    // explicit length of 3 keeps the "b". Reads and writes refuse them with different error codes.
    SCOPED_TRACE(name);
    EXPECT_THAT(ErrorText(vzkSetScanConfig(name, info)),
                StartsWith("ErrConfigWriteFailed: Error while checking object "));
    EXPECT_THAT(ErrorText(vzkGetScanConfig(name).err),
                StartsWith("ErrConfigReadFailed: Error while checking object "));
  }
  // Lists the parent afterwards to show that none of the refused writes left a node behind.
  EXPECT_EQ(other_->Children(kAgentConfigNode).value, std::vector<std::string>{"agent-7"});
}

TEST_F(RecordsTest, ANodeThatCannotBeReadExistsWithAnError) {
  // Our own identity may see these nodes but not read them: the existence
  // test succeeds and the read fails.
  ASSERT_EQ(vzkSanityCheck(), nullptr);
  // All permissions except read. ZooKeeper asks for no permission on an existence test, which is
  // what separates the two steps here.
  const auto no_read = zk::DigestAcl(kUser, kPassword, zk::kPermAll & ~zk::kPermRead);
  const std::string agent_node = std::string(kAgentConfigNode) + "/agent-3";
  // The agent's node stays readable, so the failure below can come only from the record node.
  Put(agent_node, "");
  ASSERT_TRUE(other_->Create(agent_node + "/scnrconfig", Marshal(kDefaults).value, no_read).ok());
  ASSERT_TRUE(other_->Create(kDefaultNode, Marshal(kDefaults).value, no_read).ok());

  NodeRead read = vzkGetScanConfig("agent-3");
  EXPECT_TRUE(read.exists);
  EXPECT_EQ(ErrorText(read.err), "ErrConfigReadFailed: Error while reading object agent-3, " +
                                     zk::ZkError(zk::Code::kNoAuth).Error());
  EXPECT_EQ(read.data, "");

  ScanInfoRead defaults = GetDefaultScanInfo();
  EXPECT_TRUE(defaults.exists);
  // Two layers of wrapping: the defaults reader puts its message in front of the one from the node
  // read.
  EXPECT_THAT(ErrorText(defaults.err),
              StartsWith("ErrConfigReadFailed: Scanner Default setting not found, "
                         "ErrConfigReadFailed: Error while reading object scnrdefaultinfo, "));
  // No default values are filled in after a failed read; the record is left as constructed.
  EXPECT_EQ(defaults.info, AgtScanInfo{});
}

TEST_F(RecordsTest, ConditionalWritesFailOnAConcurrentChange) {
  // Leaves the record at version 0, the version the next write will see in its existence test.
  ASSERT_EQ(vzkSetScanConfig("agent-1", kDefaults), nullptr);
  const std::string record_node = std::string(kAgentConfigNode) + "/agent-1/scnrconfig";

  // Another client changes the record between the test and the write.
  auto second = Session();
  internal::SetBeforeConditionalWriteForTesting([&](const std::string& path) {
    // Version -1 matches whatever version the node has, so the rival write succeeds and moves it
    // from 0 to 1. The pending write still asks for version 0 and is refused.
    ASSERT_TRUE(second->Set(path, "theirs", -1).ok());
  });
  AgtScanInfo mine = kDefaults;
  mine.Fdn = "mine";
  EXPECT_EQ(ErrorText(vzkSetScanConfig("agent-1", mine)),
            "ErrConfigWriteFailed: Error while writing object agent-1, " +
                zk::ZkError(zk::Code::kBadVersion).Error());
  // The losing write was not retried, so the other client's data stands.
  EXPECT_EQ(Data(record_node), "theirs");

  // Another client makes the record node first.
  internal::SetBeforeConditionalWriteForTesting([&](const std::string& path) {
    // This Create works because the agent-2 node is made before the hook runs; only the record
    // node is still absent then. The write had chosen to create, and that fails on the node which
    // now exists.
    ASSERT_TRUE(second->Create(path, "theirs too", zk::DigestAcl(kUser, kPassword)).ok());
  });
  EXPECT_THAT(ErrorText(vzkSetScanConfig("agent-2", mine)),
              StartsWith("ErrConfigWriteFailed: Error while writing object agent-2, "));
  EXPECT_EQ(Data(std::string(kAgentConfigNode) + "/agent-2/scnrconfig"), "theirs too");

  // The media volume: the client's error unchanged; the first write stays
  // when the second one fails.
  internal::SetBeforeConditionalWriteForTesting(nullptr);
  // The hook had to be cleared first: it would try to create nodes that already exist, and its
  // assertion would fail.
  ASSERT_EQ(SetMediaVolume("/mnt/media", "srv-a"), nullptr);
  EXPECT_EQ(Data(kMediaVolPathNode), "/mnt/media");
  EXPECT_EQ(Data(kServerNameNode), "srv-a");
  internal::SetBeforeConditionalWriteForTesting([&](const std::string& path) {
    // The hook runs once for each of the two nodes. Acting on the second alone lets the first
    // write through and makes the other one conflict.
    if (path == kServerNameNode) {
      ASSERT_TRUE(second->Set(path, "srv-x", -1).ok());
    }
  });
  // Read as a bare store code, because SetMediaVolume adds no wrapping of its own.
  EXPECT_EQ(zk::CodeOf(SetMediaVolume("/mnt/other", "srv-b")), zk::Code::kBadVersion);
  // Nothing is rolled back: the new path is stored beside the other client's server name.
  EXPECT_EQ(Data(kMediaVolPathNode), "/mnt/other");
  EXPECT_EQ(Data(kServerNameNode), "srv-x");
  // The installed hook still uses this session, so no conditional write may follow here before
  // TearDown removes it.
  second->Close();
}

TEST_F(RecordsTest, ScaleOutGetters) {
  // The first call on a fresh store makes D and its three children.
  NodeRead key = GetServerKeyConfig("srv-1");
  EXPECT_EQ(key.err, nullptr) << ErrorText(key.err);
  EXPECT_FALSE(key.exists);
  // All four nodes are checked although only a server key was asked for, since each getter
  // prepares the whole subtree.
  for (const char* node : {kDatascaleNode, kDataServersNode, kDataGatewaysNode, kServerKeyNode}) {
    EXPECT_TRUE(Exists(node)) << node;
  }

  // Three raw bytes and three letters, 6 in all. The length must be given because the first byte
  // is NUL, and the text checks that the data passes through unchanged as bytes.
  const std::string wrapped("\x00\x9f\xffkey", 6);
  Put(std::string(kServerKeyNode) + "/srv-1", wrapped);
  key = GetServerKeyConfig("srv-1");
  EXPECT_TRUE(key.exists);
  EXPECT_EQ(key.data, wrapped);
  // Created once and never set again, so the version is still 0.
  EXPECT_EQ(key.stat.version, 0);
  // Appended to its parent, this name would lead back up and into the same list node; it is
  // refused because of its slash before the store is asked.
  EXPECT_THAT(ErrorText(GetServerKeyConfig("../serverkey").err),
              StartsWith("ErrConfigWriteFailed: Error while checking object ../serverkey, "));

  Put(std::string(kDataServersNode) + "/ds1",
      R"({"SERVER_URI":"10.0.0.1","health":"ok","gateway_uri":"gw1:443","agents":["a"]})");
  // Holds just one key, so that the list below also covers a record with its other fields left
  // empty.
  Put(std::string(kDataServersNode) + "/ds2", R"({"server_uri":"10.0.0.2"})");
  DataServerRead one = GetDataServerInfoByName("ds1");
  EXPECT_TRUE(one.exists);
  EXPECT_EQ(one.info, (DataserverInfo{"10.0.0.1", "ok", "gw1:443", {"a"}}));
  DataServerRead none = GetDataServerInfoByName("ds9");
  EXPECT_FALSE(none.exists);
  // For a named server, absence is a normal answer and not an error.
  EXPECT_EQ(none.err, nullptr);
  DataServerList all = GetAllDataServerInfo();
  EXPECT_EQ(all.err, nullptr) << ErrorText(all.err);
  // Compared without order, because ZooKeeper promises none for the children of a node.
  EXPECT_THAT(all.servers, UnorderedElementsAre(DataserverInfo{"10.0.0.1", "ok", "gw1:443", {"a"}},
                                                DataserverInfo{"10.0.0.2", "", "", {}}));
}

TEST_F(RecordsTest, GatewayWalk) {
  // Creates the parent nodes, which Put needs because it creates a single level only.
  ASSERT_EQ(vzkDatascaleInitCheck(), nullptr);
  const std::string gw(kDataGatewaysNode);
  Put(gw + "/gw1:443", R"(["10.0.0.1","10.0.0.2"])");
  // A gateway without data servers is still a gateway and must appear in the result.
  Put(gw + "/gw2:443", "[]");
  GatewayList two = GetAllGatewayInfo();
  EXPECT_EQ(two.err, nullptr) << ErrorText(two.err);
  // The addresses come from the node names; agents and health are empty because the stored array
  // has no place for them.
  EXPECT_THAT(two.gateways,
              UnorderedElementsAre(DatascalegatewayInfo{"gw1:443", {"10.0.0.1", "10.0.0.2"}, {}, ""},
                                   DatascalegatewayInfo{"gw2:443", {}, {}, ""}));

  // A gateway whose data is no array of texts stops the walk; those listed
  // before it come back with the error.
  Put(gw + "/gw3:443", R"({"dataservers":["x"]})");
  // Taken through the other client once all three nodes exist. It fixes the listing order that the
  // expected partial result is built from.
  const std::vector<std::string> order = other_->Children(gw).value;
  GatewayList partial = GetAllGatewayInfo();
  // Shows the layers from outside in: the walk names the gateway, the by-name reader names the
  // object, and the JSON decoder gives the reason.
  EXPECT_THAT(ErrorText(partial.err),
              StartsWith("ErrConfigReadFailed: Error while getting gateway info for gw3:443, "
                         "ErrConfigReadFailed: Error while unmarshaling object gw3:443, json: "));
  std::vector<std::string> before;
  for (const std::string& name : order) {
    // Builds the expectation from the actual order: if the listing were gw2, gw3, gw1, only gw2
    // would be expected. A fixed list would tie the test to one order.
    if (name == "gw3:443") break;
    before.push_back(name);
  }
  std::vector<std::string> got;
  for (const auto& g : partial.gateways) got.push_back(g.GatewayUri);
  EXPECT_EQ(got, before);
}

TEST_F(RecordsTest, UnreachableStore) {
  base::ScopedFakeSleeper sleeper;
  ::setenv("ZK_URI", "127.0.0.1:1", 1);
  // The address is changed before the first record operation, because an operation opens a
  // connection only when the process has none yet.
  GatewayList gateways = GetAllGatewayInfo();
  EXPECT_EQ(zk::CodeOf(gateways.err), zk::Code::kNoServer);  // the opening's failure, unchanged
  EXPECT_THAT(gateways.gateways, IsEmpty());
  ScanInfoRead defaults = GetDefaultScanInfo();
  // The failure comes before the existence test, so nothing is known about the node and the flag
  // stays false.
  EXPECT_FALSE(defaults.exists);
  // "zk: " follows directly after one layer, since vzkSanityCheck passes a connection failure on
  // without a message of its own.
  EXPECT_THAT(ErrorText(defaults.err),
              StartsWith("ErrConfigReadFailed: Scanner Default setting not found, zk: "));
  EXPECT_EQ(zk::CodeOf(SetMediaVolume("/p", "s")), zk::Code::kNoServer);
}

}  // namespace
}  // namespace vyr::vzk
