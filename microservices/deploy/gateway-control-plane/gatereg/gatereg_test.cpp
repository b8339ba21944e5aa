/*
 * Tests the address rules, the generated document and whole runs. The first tests call the text
 * functions and BuildDocument directly with made-up nslookup output. The GateregRunTest cases need
 * a test ZooKeeper and are skipped without one: they register gateways in the store, write a
 * status file, give the fake command runner its answers and then check the standard output, the
 * exit status and the output file. The answers have to be set before the run, as the fake reports
 * a command it does not know as not found.
 */
#include "microservices/deploy/gateway-control-plane/gatereg/gatereg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/base/clock.h"
#include "shared/base/command_fake.h"
#include "shared/base/files.h"
#include "shared/base/json_writer.h"
#include "shared/vzk/records.h"
#include "shared/vzk/vzk.h"
#include "test/zk/store_test_env.h"

namespace vyr::gatereg {
namespace {

using base::FakeCommandRunner;
using base::FakeExit;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What nslookup prints for each kind of answer.
const std::string kResolver = "Server:\t\t127.0.0.1\nAddress:\t127.0.0.1#53\n\n";
// Builds a successful answer with one IPv4 address. The resolver's own block comes first, so each
// such answer also holds an "Address:" line that must be passed over.
std::string AnswerA(const std::string& name, const std::string& ip) {
  return kResolver + "Name:\t" + name + "\nAddress: " + ip + "\n\n";
}
// Built from kResolver, which has to be defined above: strings at namespace scope in one file are
// initialized from top to bottom.
const std::string kAnswerAAAA = kResolver + "Name:\tv6.test\nAddress: fd00::13\n\n";
const std::string kAnswerDual =
    kResolver + "Name:\tdual.test\nAddress: 10.20.0.14\nName:\tdual.test\nAddress: fd00::14\n\n";
// Like kAnswerDual, but with the "Non-authoritative answer:" heading, a line without an "Address:"
// key that must not disturb the search.
const std::string kAnswerDualV6Last =
    kResolver + "Non-authoritative answer:\nName:\tdual.test\nAddress: 10.20.0.15\n"
                "Name:\tdual.test\nAddress: fd00::15\n\n";
const std::string kAnswerTwoA =
    kResolver + "Name:\tmany.test\nAddress: 10.20.0.16\nName:\tmany.test\nAddress: 10.20.0.17\n\n";

// Pins the cut at the first colon, even where that yields an odd host: a bracketed IPv6 address is
// cut to "[fd00", and a leading colon gives the empty host.
TEST(GateregRules, HostIsTheTextBeforeTheFirstColon) {
  const struct {
    const char* address;
    const char* host;
  } cases[] = {
      {"ds1.test:8347", "ds1.test"},
      {"ds1.test:8347:9", "ds1.test"},
      {"ds1.test", ""},  // no ":" gives the empty host
      {":8347", ""},
      {"", ""},
      {"[fd00::1]:8347", "[fd00"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostOf(c.address), c.host) << c.address;
}

TEST(GateregRules, AddressIsTheLastIPv4AddressLine) {
  const struct {
    std::string output;
    std::optional<std::string> address;
  } cases[] = {
      {AnswerA("ds1.test", "10.20.0.11"), "10.20.0.11"},
      {kAnswerAAAA, std::nullopt},  // the last ":" would give "13"
      {kAnswerDual, "10.20.0.14"},  // the last ":" would give "14" of the IPv6 address
      {kAnswerDualV6Last, "10.20.0.15"},
      {kAnswerTwoA, "10.20.0.17"},
      {kResolver, std::nullopt},  // the resolver's own line is never the answer
      {"** server can't find nope.test: NXDOMAIN\n", std::nullopt},
      {"nslookup 9.18.28-1~deb12u2-Debian\n", std::nullopt},
      {"Address: 10.0.0.1\r\n", "10.0.0.1"},
      {"Address: 10.0.0.256\n", std::nullopt},
      {"Address: 010.0.0.1\n", std::nullopt},
      {"Address: 10.0.0\n", std::nullopt},
      {"Address: 10.0.0.1.2\n", std::nullopt},
      {"Address: 10.0.0.1 x\n", std::nullopt},
      {"Address: 10.0.0.1", "10.0.0.1"},  // no final line end
      {"Address:\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressFromOutput(c.output), c.address) << c.output;
}

TEST(GateregRules, FlattenedOutput) {
  // Line breaks turn into blanks one for one, so the empty line after "#53" shows up as two
  // blanks. Tabs stay, and the breaks at the end are trimmed away.
  EXPECT_EQ(FlattenOutput(AnswerA("a.test", "10.0.0.1")),
            "Server:\t\t127.0.0.1 Address:\t127.0.0.1#53  Name:\ta.test Address: 10.0.0.1");
  EXPECT_EQ(FlattenOutput("\n \n"), "");
}

// Drops the read error, so a caller judges the text alone.
std::string ReadAll(const std::string& path) { return base::ReadFile(path).value; }

// Compares bytes, not parsed JSON, so a change in key order, indentation or the missing final line
// end fails here. The second argument must leave no trace, as there are addresses to use.
TEST(GateregDocument, BytesOfTwoServersMatchTheHandWrittenFile) {
  auto doc = BuildDocument({"10.20.0.11", "10.20.0.12"}, "ignored");
  ASSERT_EQ(doc.err, nullptr);
  EXPECT_EQ(doc.value, ReadAll(VYR_SOURCE_DIR "/microservices/deploy/gateway-control-plane/gatereg/testdata/two_servers.json"));
}

// Every "lb_endpoints" array's endpoint addresses, in document order; fails
// the test when a key stands twice in one object.
std::vector<std::string> EndpointAddresses(const std::string& text) {
  // With no callback and exceptions switched off, bad JSON gives a discarded value instead of a
  // throw, which the next line turns into a test failure.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded());
  // nlohmann keeps the last of duplicate keys; count keys in the text instead.
  size_t count = 0;
  for (size_t at = text.find("\"lb_endpoints\""); at != std::string::npos;
       at = text.find("\"lb_endpoints\"", at + 1)) {
    ++count;
  }
  // One array for all servers is the rule. A second "lb_endpoints" in the same object would vanish
  // in the parsed value, and its servers with it, so the raw text is counted.
  EXPECT_EQ(count, 1u);
  std::vector<std::string> out;
  for (const auto& e : parsed["static_resources"]["clusters"][0]["load_assignment"]["endpoints"][0]
                             ["lb_endpoints"]) {
    out.push_back(e["endpoint"]["address"]["socket_address"]["address"].get<std::string>());
    // The endpoint's port is the string "8347"; a comparison with a JSON number would fail here.
    EXPECT_EQ(e["endpoint"]["address"]["socket_address"]["port_value"], "8347");
  }
  return out;
}

// An empty list gives exactly one member, even when the local address is "". Three addresses come
// out in the order given, 3, 1, 2, neither sorted nor joined by the local one.
TEST(GateregDocument, LocalGatewayMemberWhenNothingResolved) {
  auto doc = BuildDocument({}, "10.9.9.9");
  ASSERT_EQ(doc.err, nullptr);
  EXPECT_EQ(EndpointAddresses(doc.value), std::vector<std::string>{"10.9.9.9"});
  auto empty = BuildDocument({}, "");
  EXPECT_EQ(EndpointAddresses(empty.value), std::vector<std::string>{""});
  auto three = BuildDocument({"10.0.0.3", "10.0.0.1", "10.0.0.2"}, "10.9.9.9");
  EXPECT_EQ(EndpointAddresses(three.value),
            (std::vector<std::string>{"10.0.0.3", "10.0.0.1", "10.0.0.2"}));
}

// --- Whole runs against the store ---------------------------------------------

class GateregRunTest : public ::testing::Test, public testzk::StoreTestEnv {
 protected:
  // A skip or a failed assertion leaves this early, yet TearDown still runs. That is why TearDown
  // tests `other_` and `dir_` before using them.
  void SetUp() override {
    if (!EnterStore()) GTEST_SKIP() << "no test ZooKeeper";
    other_ = WipeStore();
    ASSERT_EQ(vzk::vzkDatascaleInitCheck(), nullptr);
    // The process id and the test name keep runs that go on at the same time out of each other's
    // files. The folder is removed first in case an earlier process with the same id left one
    // behind.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("gatereg_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    options_.status_file = (dir_ / "configurationStatus.json").string();
    options_.output_file = (dir_ / "front-envoy-scale.json").string();
    // Kept because a run can overwrite ZK_URI; the tests use this copy to fill in status files and
    // to put the variable back.
    store_uri_ = std::getenv("ZK_URI");
  }
  void TearDown() override {
    // Drops the connection the code under test keeps for the whole process. Otherwise the next
    // test could go on using this one's.
    vzk::internal::ResetForTesting();
    if (other_) other_->Close();
    LeaveStore();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Registers a gateway as a node named after its address, with the JSON list of its servers as
  // content. The node is made through `other_`, a connection separate from the one the code under
  // test opens.
  void Gateway(const std::string& address, const std::string& servers) {
    ASSERT_TRUE(other_->Create(std::string(vzk::kDataGatewaysNode) + "/" + address, servers,
                               zk::DigestAcl(kUser, kPassword))
                    .ok());
  }
  // Writes the text as it is, so a test can also supply broken JSON. The temporary stream closes
  // at the end of the statement, so the file is complete before a run reads it.
  void Status(const std::string& content) {
    std::ofstream(options_.status_file, std::ios::binary) << content;
  }
  // A configured status file naming this gateway.
  void Configured(const std::string& gateway) {
    // The values are pasted in without escaping, so a gateway name must hold no quote or
    // backslash.
    Status(R"({"vyrConfigSuccess":true,"zkURI":")" + store_uri_ + R"(","gateway":")" + gateway +
           R"("})");
  }
  // Runs the program; its standard output.
  std::string RunCaptured(int expected_status) {
    ::testing::internal::CaptureStdout();
    // The output is collected before the status is checked, so that a wrong status can show the
    // whole output in its message.
    const int status = gatereg::Run(options_, runner_);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, expected_status) << out;
    return out;
  }
  std::vector<std::vector<std::string>> Lookups() const { return runner_.Calls(); }

  std::shared_ptr<zk::Conn> other_;
  std::filesystem::path dir_;
  Options options_;
  std::string store_uri_;
  FakeCommandRunner runner_;
};

TEST_F(GateregRunTest, ConfiguredGatewayWithTwoServers) {
  Gateway("gw1.test:8443", R"(["ds1.test:8347","ds2.test:8347"])");
  Configured("gw1.test:8443");
  runner_.Set({"nslookup", "ds1.test"}, FakeExit(0, AnswerA("ds1.test", "10.20.0.11")));
  runner_.Set({"nslookup", "ds2.test"}, FakeExit(0, AnswerA("ds2.test", "10.20.0.12")));
  const std::string out = RunCaptured(0);
  // Println puts a blank between its arguments, which with the blank inside the label makes two,
  // as in "URI  ". The "Got gateways" text ends without a line break, so "Gateway is" follows on
  // the same line.
  EXPECT_EQ(out,
            "URI  " + store_uri_ + "\n"
            "Initialized zk uris\n"
            "Got gateways [{gw1.test:8443 [ds1.test:8347 ds2.test:8347] [] }] "
            "Gateway is  {gw1.test:8443 [ds1.test:8347 ds2.test:8347] [] }\n"
            "Output  Server:\t\t127.0.0.1 Address:\t127.0.0.1#53  Name:\tds1.test Address: 10.20.0.11\n"
            "Got ip  10.20.0.11 ds1.test\n"
            "Output  Server:\t\t127.0.0.1 Address:\t127.0.0.1#53  Name:\tds2.test Address: 10.20.0.12\n"
            "Got ip  10.20.0.12 ds2.test\n"
            "Data server is  10.20.0.11\n"
            "Data server is  10.20.0.12\n");
  // The same file as in the document test: the run must carry both look-ups, in the order the
  // servers were registered, through to the same bytes.
  EXPECT_EQ(ReadAll(options_.output_file),
            ReadAll(VYR_SOURCE_DIR "/microservices/deploy/gateway-control-plane/gatereg/testdata/two_servers.json"));
  for (auto d : runner_.Deadlines()) EXPECT_EQ(d, kLookupDeadline);
}

// The local gateway decides which gateway's servers count; the last match wins.
TEST_F(GateregRunTest, MatchRules) {
  Gateway("gwa.test:8443", R"(["a.test:1"])");
  Gateway("gwb.test:8443", R"(["b.test:1"])");
  runner_.Set({"nslookup", "a.test"}, FakeExit(0, AnswerA("a.test", "10.0.0.1")));
  runner_.Set({"nslookup", "b.test"}, FakeExit(0, AnswerA("b.test", "10.0.0.2")));
  runner_.Set({"nslookup", "local.test"}, FakeExit(0, AnswerA("local.test", "10.0.0.9")));
  // ZooKeeper promises no order for children, so the test asks for it rather than relying on the
  // order of creation. `later` is the address of whichever gateway is listed second, which is the
  // one that wins when both match.
  const std::vector<std::string> order = other_->Children(vzk::kDataGatewaysNode).value;
  ASSERT_EQ(order.size(), 2u);
  const std::string later = order[1] == "gwa.test:8443" ? "10.0.0.1" : "10.0.0.2";
  // Besides an exact name, the rows cover a name that is part of one gateway's address, one that
  // is part of both, and two that match none. Of these last two, "local.test:8443" gets its own
  // look-up, while "none" has no colon and ends with an empty address. In the unconfigured rows
  // the gateway name is ignored, so both gateways match and local.test is not used.
  const struct {
    const char* status;  // "%s" is the store's address
    std::vector<std::string> addresses;
  } cases[] = {
      {R"({"vyrConfigSuccess":true,"zkURI":"%s","gateway":"gwb.test:8443"})", {"10.0.0.2"}},
      {R"({"vyrConfigSuccess":true,"zkURI":"%s","gateway":"gwa"})", {"10.0.0.1"}},  // substring
      {R"({"vyrConfigSuccess":true,"zkURI":"%s","gateway":"gw"})", {later}},
      {R"({"vyrConfigSuccess":true,"zkURI":"%s","gateway":"local.test:8443"})", {"10.0.0.9"}},
      {R"({"vyrConfigSuccess":true,"zkURI":"%s","gateway":"none"})", {""}},  // no ":": no look-up
      // Not configured: ZK_URI as inherited, every gateway matches.
      {R"({"vyrConfigSuccess":false,"gateway":"local.test:8443"})", {later}},
      {R"({"gateway":"local.test:8443"})", {later}},
      {R"({"vyrConfigSuccess":"true","gateway":"local.test:8443"})", {later}},
  };
  for (const auto& c : cases) {
    std::string status = c.status;
    if (auto at = status.find("%s"); at != std::string::npos) status.replace(at, 2, store_uri_);
    Status(status);
    RunCaptured(0);
    EXPECT_EQ(EndpointAddresses(ReadAll(options_.output_file)), c.addresses) << status;
    // Holds for the unconfigured rows too, where the run must leave the inherited value alone.
    EXPECT_EQ(std::string(std::getenv("ZK_URI")), store_uri_);
  }
}

// Failed look-ups add nothing; when none resolves, the local gateway stands in.
TEST_F(GateregRunTest, FailedLookups) {
  // Four of the five servers fail, each in its own way: a leading "-", an answer with IPv6 only, a
  // non-zero exit, and an address without a colon, which is looked up as "". Only dual.test yields
  // an address.
  Gateway("gw1.test:8443",
          R"(["-version:1","v6.test:1","gone.test:1","plain","dual.test:1"])");
  Configured("gw1.test:8443");
  runner_.Set({"nslookup", "v6.test"}, FakeExit(0, kAnswerAAAA));
  runner_.Set({"nslookup", "gone.test"},
              FakeExit(1, kResolver + "** server can't find gone.test: NXDOMAIN\n\n"));
  runner_.Set({"nslookup", ""}, FakeExit(1, ""));
  runner_.Set({"nslookup", "dual.test"}, FakeExit(0, kAnswerDual));
  const std::string out = RunCaptured(0);
  EXPECT_THAT(out, HasSubstr("Error in nslookup  -version host name \"-version\" begins with \"-\"\n"));
  EXPECT_THAT(out, HasSubstr("Error in nslookup  v6.test no IPv4 address in the output\n"));
  // The exit status alone is reported; the NXDOMAIN text that nslookup printed is not part of the
  // message.
  EXPECT_THAT(out, HasSubstr("Error in nslookup  gone.test exit status 1\n"));
  // The host is empty here, so the blanks on both sides of it join the label's own and make three.
  EXPECT_THAT(out, HasSubstr("Error in nslookup   exit status 1\n"));
  EXPECT_THAT(out, HasSubstr("Got ip  10.20.0.14 dual.test\n"));
  EXPECT_EQ(EndpointAddresses(ReadAll(options_.output_file)), std::vector<std::string>{"10.20.0.14"});
  // "-version" is missing from the list: it was refused before the runner was called. The four
  // others appear in registration order, including the empty host.
  EXPECT_EQ(Lookups(), (std::vector<std::vector<std::string>>{{"nslookup", "v6.test"},
                                                              {"nslookup", "gone.test"},
                                                              {"nslookup", ""},
                                                              {"nslookup", "dual.test"}}));

  // None resolves (nslookup missing too): the local gateway's own look-up,
  // whose failure leaves its address empty.
  FakeCommandRunner none;
  ::testing::internal::CaptureStdout();
  // A run in which no look-up works still succeeds and writes a file, with one member whose
  // address is empty.
  EXPECT_EQ(gatereg::Run(options_, none), 0);
  const std::string out2 = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out2, HasSubstr("Error in nslookup  exec: executable file not found gw1.test\n"));
  EXPECT_EQ(EndpointAddresses(ReadAll(options_.output_file)), std::vector<std::string>{""});

  // The local gateway's successful look-up prints the raw output, then the flat one.
  Configured("-x:1");
  // No registered gateway contains "-x:1", so the run falls back to the local gateway, whose host
  // "-x" is refused like a data server's. The error stands before the host here; in the
  // data-server message the host comes first.
  const std::string out3 = RunCaptured(0);
  EXPECT_THAT(out3, HasSubstr("Error in nslookup  host name \"-x\" begins with \"-\" -x\n"));
}

TEST_F(GateregRunTest, LocalGatewayOutputLines) {
  Configured("local.test:8443");
  runner_.Set({"nslookup", "local.test"}, FakeExit(0, AnswerA("local.test", "10.0.0.9")));
  const std::string out = RunCaptured(0);
  // No gateway is registered, so "Output" follows right after "Got gateways [] " on one line. The
  // raw text is trimmed before printing, hence a single line break after 10.0.0.9.
  EXPECT_THAT(out, HasSubstr("Got gateways [] Output  Server:\t\t127.0.0.1\nAddress:\t127.0.0.1#53\n\n"
                             "Name:\tlocal.test\nAddress: 10.0.0.9\n"
                             "Output  Server:\t\t127.0.0.1 Address:\t127.0.0.1#53  Name:\tlocal.test "
                             "Address: 10.0.0.9\nGot ip  10.0.0.9 local.test\n"));
}

TEST_F(GateregRunTest, StoreUnreachable) {
  base::ScopedFakeSleeper sleeper;
  vzk::internal::ResetForTesting();  // the set-up's connection would still serve
  // The run copies this dead address into ZK_URI, so the test sets the variable back to the real
  // store at its end.
  Status(R"({"vyrConfigSuccess":true,"zkURI":"127.0.0.1:1","gateway":"local.test:8443"})");
  runner_.Set({"nslookup", "local.test"}, FakeExit(0, AnswerA("local.test", "10.0.0.9")));
  const std::string out = RunCaptured(0);
  // The store error is printed without a line break, so the local gateway's "Output" follows it
  // directly. The status is still 0 and the file is still written.
  EXPECT_THAT(out, StartsWith("URI  127.0.0.1:1\nInitialized zk uris\n"
                              "Got gateways [] Error while getting datascale configurationOutput  "));
  EXPECT_EQ(EndpointAddresses(ReadAll(options_.output_file)), std::vector<std::string>{"10.0.0.9"});
  ::setenv("ZK_URI", store_uri_.c_str(), 1);
}

TEST_F(GateregRunTest, StatusFileFailures) {
  // The last two rows are valid JSON but not objects, and they are reported just like the broken
  // text in the second row.
  const struct {
    const char* content;  // nullptr: no file
    const char* prefix;
  } cases[] = {
      {nullptr, "Cannot open configuration file open "},
      {"{", "Unable to unmarshal configuration file  "},
      {"[1]", "Unable to unmarshal configuration file  "},
      {"\"text\"", "Unable to unmarshal configuration file  "},
  };
  for (const auto& c : cases) {
    // Removed each time, so no row sees the file of the row before; the first row needs it to be
    // absent.
    std::filesystem::remove(options_.status_file);
    if (c.content) Status(c.content);
    const std::string out = RunCaptured(1);
    EXPECT_THAT(out, StartsWith(c.prefix));
    if (!c.content) {
      EXPECT_THAT(out, ::testing::EndsWith("no such file or directory"));
    }
    EXPECT_FALSE(base::FileExists(options_.output_file));
  }
  // A file that is no regular file is refused by the open, at once.
  std::filesystem::remove(options_.status_file);
  // Opening a FIFO for reading normally blocks until a writer appears, and here none ever does; a
  // run that tried it would hang the test.
  ASSERT_EQ(::mkfifo(options_.status_file.c_str(), 0600), 0);
  // Compared as a whole, which also shows that nothing follows the message: no line break and no
  // later step of the run.
  EXPECT_EQ(RunCaptured(1),
            "Cannot open configuration file read " + options_.status_file + ": not a regular file");
  std::filesystem::remove(options_.status_file);
  std::filesystem::create_directory(options_.status_file);
  EXPECT_EQ(RunCaptured(1),
            "Cannot open configuration file read " + options_.status_file + ": is a directory");
  std::filesystem::remove(options_.status_file);
  EXPECT_FALSE(base::FileExists(options_.output_file));
  // None of the runs above got as far as a look-up.
  EXPECT_TRUE(Lookups().empty());
}

TEST_F(GateregRunTest, OutputFile) {
  // "none" has no colon and no gateway is registered, so no look-up is made and no answers need
  // setting. Each document written in this test has one member with an empty address.
  Configured("none");
  // A missing folder: the dated line on standard error, status 1.
  Options missing = options_;
  missing.output_file = (dir_ / "no" / "front-envoy-scale.json").string();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(gatereg::Run(missing, runner_), 1);
  ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The pattern must match all of standard error, so the dated line has to be the only thing
  // printed there.
  EXPECT_THAT(err, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                           ".*no such file or directory\n"));

  // An existing file keeps its mode; a folder that refuses the write leaves it whole.
  std::ofstream(options_.output_file) << "old";
  // 0640 is a mode that 0666 would not give under the common umask of 022, so finding it again
  // shows that it came from the old file.
  ASSERT_EQ(::chmod(options_.output_file.c_str(), 0640), 0);
  RunCaptured(0);
  struct stat st{};
  ASSERT_EQ(::stat(options_.output_file.c_str(), &st), 0);
  // The mask cuts off the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(EndpointAddresses(ReadAll(options_.output_file)), std::vector<std::string>{""});

  // The owner is kept too (root may hand files to another user), and a
  // symbolic link is followed: the file it names is replaced, the link stays.
  if (::geteuid() == 0) {
    // Only root may give a file away, hence the check above. A replacement made by root would
    // belong to user 0 unless the owner is carried over.
    ASSERT_EQ(::chown(options_.output_file.c_str(), 1, 1), 0);
    RunCaptured(0);
    ASSERT_EQ(::stat(options_.output_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1u);
    EXPECT_EQ(st.st_gid, 1u);
  }
  Options linked = options_;
  linked.output_file = (dir_ / "link.json").string();
  std::filesystem::create_symlink(options_.output_file, linked.output_file);
  // Puts stale text back, so the last check passes only if the run wrote through the link.
  std::ofstream(options_.output_file) << "old";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(gatereg::Run(linked, runner_), 0);
  ::testing::internal::GetCapturedStdout();
  // Renaming a new file over the link's own path would turn the link into a regular file and leave
  // the file it names as it was.
  EXPECT_TRUE(std::filesystem::is_symlink(linked.output_file));
  EXPECT_EQ(EndpointAddresses(ReadAll(options_.output_file)), std::vector<std::string>{""});

  // A fresh file: 0666 less the umask.
  std::filesystem::remove(options_.output_file);
  // Fixes the umask so that the result does not depend on the caller: 0666 less 022 is 0644. It
  // applies to the whole process and is put back right after the run.
  const mode_t old_mask = ::umask(022);
  RunCaptured(0);
  ::umask(old_mask);
  ASSERT_EQ(::stat(options_.output_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace vyr::gatereg
