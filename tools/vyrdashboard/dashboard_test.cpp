/*
 * Runs DashboardRun against faked host programs, requests and back ends, with its files in a
 * temporary folder, and compares the record tree, the printed messages and the written status file
 * with expected values. A case first sets the status file's text and the canned command replies,
 * then calls either one step of the run or the whole of Main, and then reads the root record, the
 * fakes' call lists and the file. Replies must be set before the call, and loops that change a
 * reply build a new command fake and run, because both keep state. The byte form of the tree is
 * pinned once, in the encoding test; later tests compare the file with a fresh encoding of the
 * same tree.
 */
#include "tools/vyrdashboard/dashboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/clock.h"
#include "shared/base/command_fake.h"
#include "shared/base/files.h"
#include "tools/common/probes/hostcmd.h"
#include "tools/common/probes/probes_fake.h"

namespace vyr::vyrdashboard {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using base::FakeCommandRunner;
using base::FakeExit;
using base::FakeNotStarted;
using probes::CertSubjectArgs;
using probes::FakeBackends;
using probes::FakeRequester;
using probes::ProcessElapsedArgs;
using probes::UnitMainPidArgs;
using Strings = std::vector<std::string>;

// A certificate subject as openssl prints it. CN stands last, so the expected host "vyr.test" also
// requires the line end to be cut off.
constexpr char kSubject[] = "subject=C = US, O = Ardane, CN = vyr.test\n";
// Differs from the default kWaitBound of 300 s, so a recorded deadline of 7 s must have come from
// the constructor's argument.
constexpr std::chrono::seconds kBound{7};

// A fresh folder of its own for each test.
class DashboardTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X's in place, which is why the template is a writable string whose
  // data() is passed. The paths only name files here: apart from the certificate nothing exists
  // yet, and a test that needs a configuration status file has to write it.
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "vyrdashboard-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    paths_.config = dir_ + "/config";
    paths_.config_status = dir_ + "/configurationStatus.json";
    paths_.status = dir_ + "/vyrserver_health.json";
    // Opened by the run and handed to the fake openssl.
    cert_ = dir_ + "/servercert.pem";
    // The temporary stream closes at the end of the statement, so the text is on disk before a run
    // opens it. The content is arbitrary, because the subject comes from the fake's reply.
    std::ofstream(cert_) << "the server certificate";
    paths_.server_cert = cert_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the configuration status file, which is input to the run, not the health file at
  // paths_.status. Opening truncates, so a later case in a loop replaces the earlier text whole.
  void WriteStatus(const std::string& content) {
    std::ofstream(paths_.config_status, std::ios::binary) << content;
  }
  // Each call gives a run with a fresh root in status "Healthy", so codes added in one case cannot
  // show up in the next. The run borrows the fixture's fakes and must be gone before the fixture
  // is.
  std::unique_ptr<DashboardRun> MakeRun() {
    return std::make_unique<DashboardRun>(paths_, runner_, http_, backends_, kBound);
  }
  // Drops the read error, so a missing or unreadable file shows up only as a mismatch with the
  // expected bytes.
  std::string Read(const std::string& path) { return base::ReadFile(path).value; }

  std::string dir_;
  std::string cert_;
  // Handed to the runs by value; a test that needs another path changes a copy.
  Paths paths_;
  FakeCommandRunner runner_;
  FakeRequester http_;
  FakeBackends backends_;
};

// ---- The status file's bytes ----

TEST(StatusTree, IndentedTwoBlanksNullForEmptyListsNoLineEnd) {
  // The root's status is set by hand and differs from what its unhealthy child would roll up to.
  // It must come out as given, since encoding does no roll-up.
  ServiceHealth root(kRootName, kPartiallyHealthy);
  // The reference stays good while more records are added, because a parent holds pointers to its
  // children and a growing list moves only those.
  ServiceHealth& config = root.AddChild({kConfigurationCategory, kUnhealthy});
  ServiceHealth& docker = config.AddChild({"Docker Daemon", kUnhealthy});
  docker.AddInfo("Docker");
  docker.AddInfo("Common_DaemonService2");
  config.AddChild({"VYR Ports", ""});
  config.AddChild({"R&D <lab>", kHealthy, 1699999880});
  root.AddChild({kScaleCategory, kHealthy});
  const auto bytes = EncodeStatusTree(root);
  ASSERT_TRUE(bytes.ok()) << bytes.err;
  // The raw string ends right after the closing brace, so a line end added by the encoder would
  // fail the comparison.
  EXPECT_EQ(bytes.value, R"json({
  "serviceName": "VAQ Tidewell (VYR)",
  "status": "Partially Healthy",
  "runningSince": 0,
  "additionalInfo": null,
  "children": [
    {
      "serviceName": "VYR-Configuration",
      "status": "Unhealthy",
      "runningSince": 0,
      "additionalInfo": null,
      "children": [
        {
          "serviceName": "Docker Daemon",
          "status": "Unhealthy",
          "runningSince": 0,
          "additionalInfo": [
            "Docker",
            "Common_DaemonService2"
          ],
          "children": null
        },
        {
          "serviceName": "VYR Ports",
          "status": "",
          "runningSince": 0,
          "additionalInfo": null,
          "children": null
        },
        {
          "serviceName": "R\u0026D \u003clab\u003e",
          "status": "Healthy",
          "runningSince": 1699999880,
          "additionalInfo": null,
          "children": null
        }
      ]
    },
    {
      "serviceName": "VYR Scale",
      "status": "Healthy",
      "runningSince": 0,
      "additionalInfo": null,
      "children": null
    }
  ]
})json");
}

// ---- Start-up ----

TEST_F(DashboardTest, StatusFileGivesRoleAndServices) {
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    bool ok;
    std::string role, services;
  };
  // The last text is built with an explicit length, as a plain literal would stop at its NUL: one
  // NUL, one brace and seven letters make 9. A reader that took NUL as the end would accept this
  // file and report the role "core".
  const std::vector<Case> cases = {
      {R"({"configType":"core","services":"both","vyrConfigSuccess":true})", true, "core",
       "both"},
      // Missing keys read as "<nil>"; other values in their text form.
      {R"({"vyrConfigSuccess":true})", true, "<nil>", "<nil>"},
      {R"({"configType":"scale","services":true})", true, "scale", "true"},
      {std::nullopt, false, "", ""},
      {"", false, "", ""},
      {"{\"configType\":", false, "", ""},
      {R"(["configType","standalone"])", false, "", ""},  // JSON, but no object
      {R"("standalone")", false, "", ""},
      // The whole file is decoded: nothing but white space may follow.
      {R"({"configType":"core"})" + std::string("\0{garbage", 9), false, "", ""},
  };
  // With a good certificate reply in place, the status file is the one possible source of a code
  // in the root.
  runner_.Set(CertSubjectArgs(), FakeExit(0, kSubject));
  for (const Case& c : cases) {
    // Needed for the case without a file, which would otherwise read the text left by the case
    // before it.
    std::filesystem::remove(paths_.config_status);
    if (c.content) WriteStatus(*c.content);
    auto run = MakeRun();
    run->InitFromConfiguration();
    const std::string what = c.content.value_or("(no file)");
    EXPECT_EQ(run->role(), c.role) << what;
    EXPECT_EQ(run->services(), c.services) << what;
    EXPECT_EQ(run->root().Status, c.ok ? kHealthy : kUnhealthy) << what;
    EXPECT_EQ(run->root().AdditionalInfo, c.ok ? Strings{} : Strings{"VYR_ErrReadConfig"})
        << what;
  }
  // A folder in the file's place cannot be read.
  std::filesystem::remove(paths_.config_status);
  std::filesystem::create_directory(paths_.config_status);
  auto run = MakeRun();
  run->InitFromConfiguration();
  EXPECT_EQ(run->root().AdditionalInfo, Strings{"VYR_ErrReadConfig"});
}

// Despite the method's name, the result is the certificate's common name and not an address. A
// failure leaves the host empty, marks the root and adds two strings: the code, then the
// certificate's path.
TEST_F(DashboardTest, ServerHostIsTheCertificatesCommonName) {
  struct Case {
    const char* name;
    base::CommandResult reply;
    std::string host;  // empty: the start-up fails
  };
  // The non-zero exit comes with a perfectly good subject, so the exit status alone must reject
  // it. In the last case a plain search for "CN = " would find the text inside the quoted O value
  // and yield a wrong host.
  const std::vector<Case> cases = {
      {"CN among others", FakeExit(0, kSubject), "vyr.test"},
      {"standard error does not count", FakeExit(0, "subject=CN = vyr.test\n", "warning\n"),
       "vyr.test"},
      {"non-zero exit", FakeExit(1, kSubject, "unable to load certificate\n"), ""},
      {"openssl missing", FakeNotStarted(), ""},
      {"no CN attribute", FakeExit(0, "subject=C = US, O = Ardane\n"), ""},
      {"CN = only inside another value", FakeExit(0, "subject=O = \"X, CN = evil\"\n"), ""},
  };
  for (const Case& c : cases) {
    // A runner of its own for each case, so that the deadline list checked below holds this case's
    // call alone.
    FakeCommandRunner runner;
    runner.Set(CertSubjectArgs(), c.reply);
    DashboardRun run(paths_, runner, http_, backends_, kBound);
    run.getCurrentServerIp();
    EXPECT_EQ(run.serverHost(), c.host) << c.name;
    if (c.host.empty()) {
      EXPECT_EQ(run.root().Status, kUnhealthy) << c.name;
      EXPECT_EQ(run.root().AdditionalInfo, (Strings{"VYR_ErrReadCert", cert_})) << c.name;
    } else {
      EXPECT_EQ(run.root().Status, kHealthy) << c.name;
      EXPECT_TRUE(run.root().AdditionalInfo.empty()) << c.name;
    }
    // Exactly one program ran, and it carried the bound of the run, 7 s or 7000 ms, in failing
    // cases too.
    EXPECT_THAT(runner.Deadlines(), ElementsAre(std::optional<std::chrono::milliseconds>(kBound)))
        << c.name;
  }
}

// A failed start-up runs no category and leaves the root alone in the file,
// the status file's code first.
TEST_F(DashboardTest, FailedStartUpWritesTheRootAlone) {
  struct Case {
    const char* name;
    bool status_ok, cert_ok;
    Strings info;
  };
  // The codes add up: the certificate is still read after the status file has failed, so the last
  // case expects three strings, the final one being the path that belongs to VYR_ErrReadCert.
  const std::vector<Case> cases = {
      {"no status file", false, true, {"VYR_ErrReadConfig"}},
      {"certificate", true, false, {"VYR_ErrReadCert", cert_}},
      {"both", false, false, {"VYR_ErrReadConfig", "VYR_ErrReadCert", cert_}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(paths_.config_status);
    if (c.status_ok) WriteStatus(R"({"configType":"standalone"})");
    FakeCommandRunner runner;
    runner.Set(CertSubjectArgs(), c.cert_ok ? FakeExit(0, kSubject) : FakeExit(1));
    FakeRequester http;
    DashboardRun run(paths_, runner, http, backends_, kBound);
    // Still 0, because the exit status tells whether the file was written and not whether the
    // server is healthy.
    EXPECT_EQ(run.Main(), 0) << c.name;
    EXPECT_EQ(run.root().AdditionalInfo, c.info) << c.name;
    EXPECT_TRUE(run.root().Children.empty()) << c.name;
    EXPECT_EQ(runner.Calls().size(), 1u) << c.name;  // the certificate's subject alone
    EXPECT_TRUE(http.Calls().empty()) << c.name;
    EXPECT_EQ(Read(paths_.status), EncodeStatusTree(run.root()).value) << c.name;
  }
}

// ---- Roll-up ----

TEST_F(DashboardTest, RollUpFromTheCategories) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> categories;
    const char* root;
  };
  // Each list goes straight under a new root, so the first case also shows that a "Healthy" root
  // stays as it stands when no rule applies.
  const std::vector<Case> cases = {
      {{{kConfigurationCategory, kHealthy}, {kScaleCategory, kHealthy}}, kHealthy},
      {{{kConfigurationCategory, kHealthy}, {kScaleCategory, kUnhealthy}}, kUnhealthy},
      {{{kConfigurationCategory, kHealthy},
        {kInfraConnectionsCategory, kHealthy},
        {kGatewayCategory, kHealthy},
        {kCoreCategory, kPartiallyHealthy}},
       kPartiallyHealthy},
      // A partial infrastructure category leaves the root healthy...
      {{{kConfigurationCategory, kHealthy},
        {kInfraConnectionsCategory, kPartiallyHealthy},
        {kGatewayCategory, kHealthy},
        {kCoreCategory, kHealthy}},
       kHealthy},
      {{{kConfigurationCategory, kHealthy},
        {kInfrastructureCategory, kPartiallyHealthy},
        {kGatewayCategory, kHealthy},
        {kCoreCategory, kPartiallyHealthy}},
       kPartiallyHealthy},
      // ...and an unhealthy one anywhere wins over a partial Core.
      {{{kConfigurationCategory, kHealthy},
        {kInfrastructureCategory, kUnhealthy},
        {kGatewayCategory, kHealthy},
        {kCoreCategory, kPartiallyHealthy}},
       kUnhealthy},
      {{{kConfigurationCategory, kUnhealthy}}, kUnhealthy},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto run = MakeRun();
    // The records carry nothing but a name and a status, so the name is what tells the Core
    // category from the others; changing that constant in one place only would break the roll-up.
    for (const auto& [name, status] : cases[i].categories) run->root().AddChild({name, status});
    run->RollUp();
    EXPECT_EQ(run->root().Status, cases[i].root) << "case " << i;
  }
}

// Roles and services are compared exactly; a role that names no category
// set runs the Configuration category alone, with its docker record. The
// categories stand in the order they run.
TEST_F(DashboardTest, CategoriesOfTheRole) {
  struct Case {
    const char* status;
    Strings categories;
    // Number of records under the Configuration category: six for the roles "standalone" and
    // "core", else the docker record alone.
    size_t configuration_children;
    bool services = true;  // asks services (which the empty fake leaves failing)
  };
  // "Core" and "SCALE" differ from real roles only in letter case and must select nothing more.
  // The text without configType gives the role "<nil>", which is treated like any unknown word.
  const std::vector<Case> cases = {
      {R"({"configType":"standalone"})",
       {kConfigurationCategory, kInfrastructureCategory, kGatewayCategory, kCoreCategory},
       6},
      {R"({"configType":"core"})",
       {kConfigurationCategory, kInfraConnectionsCategory, kGatewayCategory, kCoreCategory},
       6},
      {R"({"configType":"infraHA"})", {kConfigurationCategory, kInfrastructureCategory}, 1},
      {R"({"configType":"scale","services":"data"})",
       {kConfigurationCategory, kScaleCategory},
       1,
       false},
      {R"({"configType":"Core","services":"both"})", {kConfigurationCategory}, 1, false},
      {R"({"configType":"SCALE","services":"both"})", {kConfigurationCategory}, 1, false},
      {R"({"services":"both"})", {kConfigurationCategory}, 1, false},
      {R"({"configType":"cluster"})", {kConfigurationCategory}, 1, false},
  };
  for (const Case& c : cases) {
    WriteStatus(c.status);
    FakeCommandRunner runner;
    runner.Set(CertSubjectArgs(), FakeExit(0, kSubject));
    // Docker and the data unit are the two units reported as active. Commands without a reply
    // fail, so the roles that check more find failures, while the others can end with a healthy
    // root.
    runner.Set(probes::UnitStateArgs("docker"), FakeExit(0, "active\n"));
    runner.Set(probes::UnitStateArgs("vaq-vyr-dataatscale"), FakeExit(0, "active\n"));
    FakeRequester http;
    DashboardRun run(paths_, runner, http, backends_, kBound);
    ::testing::internal::CaptureStdout();
    // Returns 0 even where probes fail. The diagnostics are captured just to keep them out of the
    // test's output; their text is not compared.
    EXPECT_EQ(run.Main(), 0) << c.status;
    ::testing::internal::GetCapturedStdout();
    Strings names;
    for (const auto& category : run.root().Children) names.push_back(category->ServiceName);
    EXPECT_EQ(names, c.categories) << c.status;
    EXPECT_EQ(run.root().Children[0]->Children.size(), c.configuration_children) << c.status;
    // Only docker and the data unit are checked: both are up.
    if (!c.services) {
      EXPECT_EQ(run.root().Status, kHealthy) << c.status;
      EXPECT_TRUE(http.Calls().empty()) << c.status;
    }
    EXPECT_EQ(Read(paths_.status), EncodeStatusTree(run.root()).value) << c.status;
  }
}

// ---- Up-time ----

TEST_F(DashboardTest, UpTimeIsNowLessTheElapsedSeconds) {
  // Fixes the present at 1700000000, so a process that has run for 120 s started at 1700000000 -
  // 120 = 1699999880.
  base::ScopedFakeClock clock;  // 1700000000
  struct Case {
    const char* name;
    base::CommandResult show, ps;
    int64_t want;
  };
  // The elapsed time is the second word ps prints, after its heading. The limits come from
  // subtracting a negative value: 1700000000 + 9223372035154775807 is exactly the largest 64-bit
  // number, and one more second no longer fits and gives 0. The most negative value has no 64-bit
  // counterpart of opposite sign, so it cannot simply be negated first.
  const std::vector<Case> cases = {
      {"120 s", FakeExit(0, "MainPID=4242\n"), FakeExit(0, "ELAPSED\n    120\n"), 1699999880},
      {"ps prints one word", FakeExit(0, "MainPID=4242\n"), FakeExit(0, "ELAPSED\n"), 0},
      {"elapsed is no number", FakeExit(0, "MainPID=4242\n"), FakeExit(0, "ELAPSED\n 2:00\n"),
       0},
      {"ps fails", FakeExit(0, "MainPID=4242\n"), FakeExit(1, "ELAPSED\n    120\n"), 0},
      {"ps missing", FakeExit(0, "MainPID=4242\n"), FakeNotStarted(), 0},
      {"show fails", FakeExit(1, "MainPID=4242\n"), FakeExit(0, "ELAPSED\n    120\n"), 0},
      // A start that 64 bits cannot hold is not known either.
      {"latest start 64 bits hold", FakeExit(0, "MainPID=4242\n"),
       FakeExit(0, "ELAPSED\n -9223372035154775807\n"), std::numeric_limits<int64_t>::max()},
      {"a start past 64 bits", FakeExit(0, "MainPID=4242\n"),
       FakeExit(0, "ELAPSED\n -9223372035154775808\n"), 0},
      {"the most negative elapsed", FakeExit(0, "MainPID=4242\n"),
       FakeExit(0, "ELAPSED\n -9223372036854775808\n"), 0},
  };
  for (const Case& c : cases) {
    FakeCommandRunner runner;
    runner.Set(UnitMainPidArgs("vaq-vyr-data"), c.show);
    // The reply is registered for process 4242 alone, so the 120 s case passes only if the number
    // is taken from the MainPID line.
    runner.Set(ProcessElapsedArgs("4242"), c.ps);
    DashboardRun run(paths_, runner, http_, backends_, kBound);
    EXPECT_EQ(run.GetUpTime("vaq-vyr-data"), c.want) << c.name;
    // Checks the deadline of whichever programs ran; how many ran is not asserted here.
    for (const auto& deadline : runner.Deadlines()) EXPECT_EQ(deadline, kBound) << c.name;
  }

  // A unit without a main process: ps does not know process 0.
  FakeCommandRunner runner;
  // Process 0 gets no short cut: ps is still asked, which makes two calls, and its failing exit is
  // what turns the result into 0.
  runner.Set(UnitMainPidArgs("docker"), FakeExit(0, "MainPID=0\n"));
  runner.Set(ProcessElapsedArgs("0"), FakeExit(1, "ELAPSED\n"));
  DashboardRun run(paths_, runner, http_, backends_, kBound);
  EXPECT_EQ(run.GetUpTime("docker"), 0);
  EXPECT_EQ(runner.Calls().size(), 2u);
}

// ---- The status file ----

// A new file gets 0666 less the umask; an existing one, longer and with a
// mode of its own, is replaced whole and keeps its mode.
TEST_F(DashboardTest, StatusFileNewAndReplaced) {
  auto run = MakeRun();
  const std::string want = EncodeStatusTree(run->root()).value;
  ASSERT_EQ(want.back(), '}');

  // 0666 less 027 gives the 0640 expected below. The umask belongs to the whole process, so it is
  // put back right after the call, before any check.
  const mode_t mask = ::umask(027);
  ::testing::internal::CaptureStdout();
  const bool created = run->toDashboardView();
  ::umask(mask);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(created);
  EXPECT_EQ(Read(paths_.status), want);
  struct stat st {};
  ASSERT_EQ(::stat(paths_.status.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // More than twice the length of the new content, so a write that did not cut the file off would
  // leave old bytes at its end.
  std::ofstream(paths_.status, std::ios::binary) << want << "\n" << want << "\ntrailing";
  // An unusual mode: under the common umask 022 a newly created file would get 0644, so a delete
  // and re-create would be noticed.
  ASSERT_EQ(::chmod(paths_.status.c_str(), 0604), 0);
  EXPECT_TRUE(run->toDashboardView());
  EXPECT_EQ(Read(paths_.status), want);
  ASSERT_EQ(::stat(paths_.status.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  // Through a link: the file it names is replaced, the link stays.
  const std::string target = dir_ + "/elsewhere.json";
  std::ofstream(target) << "old";
  std::filesystem::remove(paths_.status);
  std::filesystem::create_symlink(target, paths_.status);
  EXPECT_TRUE(run->toDashboardView());
  // Moving a finished temporary file onto this path would replace the link itself, so the writer
  // has to write through it.
  EXPECT_TRUE(std::filesystem::is_symlink(paths_.status));
  EXPECT_EQ(Read(target), want);
}

TEST_F(DashboardTest, StatusFileFailures) {
  struct Case {
    const char* name;
    // Builds the obstacle inside the test's folder. The cases share that folder, so each must use
    // names of its own.
    std::function<std::string(const std::string& dir)> make;  // gives the path
    const char* message;                                      // %s: the path
  };
  // The messages tell the stages apart. A link loop or a plain file used as a folder already fails
  // the look-up; a missing folder looks like a new file and fails at creation; an existing folder
  // passes the look-up and fails when opened for writing.
  const std::vector<Case> cases = {
      {"links in a loop",
       [](const std::string& dir) {
         // The first link points to a name that does not exist yet, which is allowed; the second
         // closes the loop.
         std::filesystem::create_symlink(dir + "/b.json", dir + "/a.json");
         std::filesystem::create_symlink(dir + "/a.json", dir + "/b.json");
         return dir + "/a.json";
       },
       "Error getting file info for %s"},
      {"a file where a folder should be",
       [](const std::string& dir) {
         std::ofstream(dir + "/plain") << "x";
         return dir + "/plain/vyrserver_health.json";
       },
       "Error getting file info for %s"},
      {"no such folder",
       [](const std::string& dir) { return dir + "/missing/vyrserver_health.json"; },
       "Error Creating %s"},
      {"a folder in the file's place",
       [](const std::string& dir) {
         std::filesystem::create_directory(dir + "/folder.json");
         return dir + "/folder.json";
       },
       "Unable to Write Health to file %s with error open %s: is a directory"},
  };
  for (const Case& c : cases) {
    Paths paths = paths_;
    paths.status = c.make(dir_);
    DashboardRun run(paths, runner_, http_, backends_, kBound);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(run.toDashboardView()) << c.name;
    std::string want = c.message;
    // Fills in each "%s" in turn, as the last message names the path twice. The search restarts
    // from the front, so the path itself must not contain "%s" or the loop would not end.
    for (size_t at; (at = want.find("%s")) != std::string::npos;) {
      want.replace(at, 2, paths.status);
    }
    // Compared exactly: the messages end without a line end.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), want) << c.name;
  }
  // The program ends with 1 then.
  WriteStatus(R"({"configType":"none"})");
  // Start-up succeeds here and the role "none" selects no further categories, so the 1 from Main
  // can only stem from the status file that cannot be created.
  runner_.Set(CertSubjectArgs(), FakeExit(0, kSubject));
  Paths paths = paths_;
  paths.status = dir_ + "/missing/vyrserver_health.json";
  DashboardRun run(paths, runner_, http_, backends_, kBound);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run.Main(), 1);
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace vyr::vyrdashboard
