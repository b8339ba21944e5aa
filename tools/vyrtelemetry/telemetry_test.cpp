#include "tools/vyrtelemetry/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/clock.h"
#include "shared/base/files.h"
#include "shared/vlog/vlog.h"
#include "shared/vzk/records.h"
#include "shared/vzk/vzk.h"
#include "test/zk/store_test_env.h"

namespace vyr::vyrtelemetry {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The frozen clock starts here, and a data file's name and "unixtimestamp" both come from it.
// kDataName and testdata/core.json hold the same number, so the three change together.
constexpr int64_t kNow = 1700000000;
constexpr char kDataName[] = "VYR_1700000000.json";

// The read's error is dropped: callers compare or parse the text, and a file that has to exist is
// checked for separately where that matters.
std::string Read(const fs::path& path) { return base::ReadFile(path.string()).value; }

// A store whose start-up and counts the test sets.
class FakeStore final : public TelemetryStore {
 public:
  // Null by default, so start-up succeeds unless a test sets an error.
  error init_err;
  // The three defaults differ so that swapped counts show in the data file. Policies appear as 4,
  // since the pass takes one off the count; runs 7 and files 3 go through unchanged.
  Result<int64_t> policies{5};
  Result<int64_t> runs{7};
  Result<uint64_t> files{3};
  // Call counts tell whether a pass reached the store and whether it shut it down. They add up
  // over the passes of a test until the test zeroes them.
  int inits = 0;
  int finis = 0;

  error Init() override {
    // Counted before the result is given, so a failed start-up still counts as one call.
    ++inits;
    return init_err;
  }
  void Fini() override { ++finis; }
  Result<int64_t> GetPolicyCount() override { return policies; }
  Result<int64_t> GetCountInRHist() override { return runs; }
  Result<uint64_t> GetCountFromFileJournal() override { return files; }
};

vzk::DatascalegatewayInfo Gateway(std::string uri, std::vector<std::string> servers) {
  vzk::DatascalegatewayInfo g;
  g.GatewayUri = std::move(uri);
  g.DataserverUri = std::move(servers);
  return g;
}

// The environment the tool sets, saved and cleared for each test.
class SavedEnv {
 public:
  // An unset variable is kept as nullopt, apart from an empty one, so that the destructor can
  // unset it again instead of leaving it empty.
  SavedEnv() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // The text is copied before unsetenv, after which the pointer from getenv may no longer be
      // used.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~SavedEnv() {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  // saved_ holds one entry per name in this order; the destructor pairs the two by index.
  static constexpr const char* kNames[] = {"ZK_URI", "DB_URI", "DB_USER"};

 private:
  std::vector<std::optional<std::string>> saved_;
};

// Gives each test its own folder and a set-up in which a "core" or "standalone" pass succeeds, so
// a test changes just the one thing it is about. The clock and the saved environment are members,
// in place before SetUp runs and undone after TearDown.
class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp fills in the X's in place.
    char tmpl[] = "/tmp/vt.XXXXXX";
    // A failure here leaves SetUp with dir_ still empty, which TearDown checks before it removes
    // anything.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "log");
    fs::create_directories(dir_ / "data");
    options_.log_file = (dir_ / "log" / "vyrtelemetry.log").string();
    options_.optin_file = (dir_ / "telemetry.json").string();
    options_.status_file = (dir_ / "configurationStatus.json").string();
    // The final "/" is needed: the pass joins the file name to this text as it stands.
    options_.data_dir = (dir_ / "data").string() + "/";
    // These read the fixture's members when called, so a test can set an error or a list after
    // SetUp and the next pass sees it.
    backends_.init_public_key = [this] { return public_key_err_; };
    backends_.init_vyr_keys = [this] { return vyr_keys_err_; };
    backends_.data_servers = [this] { return servers_; };
    backends_.gateways = [this] { return gateways_; };
    backends_.store = &store_;
    // Two data servers, both listed again by the one gateway: datascaleCount is 2 + 2 = 4 and
    // gatewayCount is 1.
    servers_.servers = {vzk::DataserverInfo{"ds1:8347", "up", "gw1:8347", {}},
                        vzk::DataserverInfo{"ds2:8347", "up", "gw1:8347", {}}};
    gateways_.gateways = {Gateway("gw1:8347", {"ds1:8347", "ds2:8347"})};
    Write("telemetry.json", R"({"opt-in":"yes"})");
    // Fixed so that the permission checks don't depend on the caller's umask: 0666 less 022 is
    // 0644.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    vlog::internal::ResetForTesting();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  // Both texts are pasted into the JSON unescaped, so they must hold no quote or backslash. The
  // default address list has two commas, which makes infraCount 3.
  void Status(const std::string& role, const std::string& zk = "h1:2282,h2:2282,h3:2282") {
    Write("configurationStatus.json", R"({"vyrConfigSuccess":true,"configType":")" + role +
                                          R"(","zkURI":")" + zk +
                                          R"(","dbURI":"db1:3306","dbUser":"vyr"})");
  }

  // Runs one pass; its status. Standard output lands in out_.
  int RunPass() {
    ::testing::internal::CaptureStdout();
    // Qualified because a plain Run would find the member of that name in ::testing::Test first.
    const int status = vyrtelemetry::Run(options_, backends_);
    out_ = ::testing::internal::GetCapturedStdout();
    // Run closes its log stream on return, so the logger is reset here before a later pass sets it
    // up on a new stream.
    vlog::internal::ResetForTesting();
    return status;
  }

  // Named after the starting second; once a test advances the clock, later passes write a file
  // this doesn't name.
  fs::path DataFile() const { return dir_ / "data" / kDataName; }
  // Every entry of the data folder, hidden ones too.
  std::vector<std::string> DataEntries() const {
    std::vector<std::string> names;
    // The order of a directory walk is unspecified, so callers compare with an empty list or a
    // single name. Hidden entries matter because a left-over temporary file would be one.
    for (const auto& e : fs::directory_iterator(dir_ / "data")) names.push_back(e.path().filename());
    return names;
  }
  std::string Log() const { return Read(options_.log_file); }
  // Parsing throws on a missing or broken file, which fails the test. Key order is lost here; the
  // comparisons with the testdata files cover it.
  nlohmann::json Written() const { return nlohmann::json::parse(Read(DataFile())); }

  fs::path dir_;
  Options options_;
  Backends backends_;
  FakeStore store_;
  error public_key_err_;
  error vyr_keys_err_;
  vzk::DataServerList servers_;
  vzk::GatewayList gateways_;
  std::string out_;
  SavedEnv saved_env_;
  base::ScopedFakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  mode_t old_umask_ = 0;
};

TEST_F(TelemetryTest, OptInOnlyForExactlyYesNothingLogged) {
  const struct {
    std::optional<std::string> content;  // nullopt: no opt-in file
    bool written;
  } cases[] = {
      {std::nullopt, false},
      {R"({"opt-in":"yes"})", true},
      {R"({"opt-in":"Yes"})", false},
      {R"({"OPT-IN":"yes"})", true},
      {R"({"opt-in":"yes")", false},                 // broken
      {R"(["yes"])", false},                         // an array
      {"1", false},                                  // a number
      {"", false},
      {R"({"opt-in":1})", false},
      {R"({"opt-in":"yes","Opt-In":2})", true},       // a wrong kind leaves the field
      {R"({"opt-in":"yes","Opt-In":"no"})", false},   // the later member wins
      {R"({"opt-in":"yes","other":[1]})", true},
      {R"({"opt-in":" yes"})", false},
  };
  // A role that is not counted keeps the keys, the store and the scale-out reads out of the pass,
  // so the opt-in file alone decides whether a data file appears.
  Status("infraHA");
  for (const auto& c : cases) {
    const std::string label = c.content.value_or("<no file>");
    // The clock stands still, so each round would write the same name; a file left from an earlier
    // row would pass for this row's result.
    fs::remove(options_.optin_file);
    fs::remove(DataFile());
    fs::remove(options_.log_file);
    if (c.content) Write("telemetry.json", *c.content);
    EXPECT_EQ(RunPass(), 0) << label;
    EXPECT_EQ(fs::exists(DataFile()), c.written) << label;
    // The log is opened before the opt-in is read, so it exists even for a pass that opts out, and
    // has to be empty.
    EXPECT_EQ(Log(), "") << label;
    EXPECT_EQ(out_, "") << label;
  }
}

TEST_F(TelemetryTest, StatusFileThatStopsThePass) {
  // A marker, not content: the loop swaps the file for a FIFO when it sees this text.
  const std::string kFifo = "<fifo>";
  const struct {
    std::optional<std::string> content;
    std::vector<std::string> logged;  // the messages, in order
  } cases[] = {
      {std::nullopt,
       {"Cannot open configuration file",
        "open " + options_.status_file + ": no such file or directory"}},
      // A file that is no regular file is refused by the open, at once.
      {kFifo,
       {"Cannot open configuration file",
        "read " + options_.status_file + ": not a regular file"}},
      {"{", {"Unable to unmarshal configuration file", "parse error"}},
      {"", {"Unable to unmarshal configuration file"}},
      {R"([{"configType":"core"}])", {"Unable to unmarshal configuration file"}},
      {R"("core")", {"Unable to unmarshal configuration file"}},
      {R"({"vyrConfigSuccess":false,"configType":"core","zkURI":"h:1"})", {"VYR is not configured"}},
  };
  for (const auto& c : cases) {
    const std::string label = c.content.value_or("<no file>");
    fs::remove(options_.status_file);
    fs::remove(options_.log_file);
    if (c.content) Write("configurationStatus.json", *c.content);
    if (c.content == kFifo) {
      // The marker was just written as a regular file, and mkfifo fails on a name that exists.
      fs::remove(options_.status_file);
      ASSERT_EQ(::mkfifo(options_.status_file.c_str(), 0600), 0);
    }
    EXPECT_EQ(RunPass(), 0) << label;
    EXPECT_TRUE(DataEntries().empty()) << label;
    // The status file is judged before any start-up, so the store must not have been touched.
    EXPECT_EQ(store_.inits, 0) << label;
    // The last row names "core" and an address, yet sets nothing: "vyrConfigSuccess" is checked
    // before the settings are exported.
    EXPECT_EQ(std::getenv("ZK_URI"), nullptr) << label;
    const std::string log = Log();
    size_t at = 0;
    for (const auto& m : c.logged) {
      // Each search begins where the previous message was found, so a message logged out of order
      // is not found.
      at = log.find(m, at);
      ASSERT_NE(at, std::string::npos) << label << " wants " << m << " in " << log;
    }
    EXPECT_THAT(log, Not(HasSubstr("level=info"))) << label;
  }
  // Not configured: one entry, at error level (the info entry is below it).
  const std::string log = Log();
  // The log is still that of the table's last row, so the "vyrConfigSuccess": false row has to
  // stay last.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_THAT(log, HasSubstr("level=error msg=\"VYR is not configured\"")) << log;
}

TEST_F(TelemetryTest, CoreFileMatchesTheHandWrittenOne) {
  Status("core");
  ASSERT_EQ(RunPass(), 0) << out_;
  EXPECT_EQ(DataEntries(), std::vector<std::string>{kDataName});
  // Compared byte for byte, which also fixes key order, indentation and the missing final line
  // end.
  EXPECT_EQ(Read(DataFile()), Read(VYR_SOURCE_DIR "/tools/vyrtelemetry/testdata/core.json"));
  EXPECT_EQ(Written()["unixtimestamp"], "1700000000");
  EXPECT_EQ(fs::status(DataFile()).permissions(), fs::perms(0644));
  EXPECT_STREQ(std::getenv("ZK_URI"), "h1:2282,h2:2282,h3:2282");
  EXPECT_STREQ(std::getenv("DB_URI"), "db1:3306");
  EXPECT_STREQ(std::getenv("DB_USER"), "vyr");
  EXPECT_EQ(store_.inits, 1);
  // A normal pass shuts the store down once, after the data file is written.
  EXPECT_EQ(store_.finis, 1);
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(out_, "");
}

// A missing "configType" is no reason to stop: the role is neither "core" nor "standalone", so the
// file is written with its counts left at 0 and the store is not started.
TEST_F(TelemetryTest, MissingRoleFileMatchesTheHandWrittenOne) {
  Write("configurationStatus.json", R"({"vyrConfigSuccess":true,"zkURI":"h1:2282"})");
  ASSERT_EQ(RunPass(), 0);
  EXPECT_EQ(Read(DataFile()), Read(VYR_SOURCE_DIR "/tools/vyrtelemetry/testdata/no_role.json"));
  EXPECT_EQ(store_.inits, 0);
}

// Only a boolean false in "vyrConfigSuccess" stops a pass, so the text "false" and null go on.
// Roles match in exact case, so "Core" is written as the role but not counted. infraCount is the
// commas in "zkURI" plus one: "a,b" gives 2, and "x<y>&z" gives 1.
TEST_F(TelemetryTest, RolesAndTheirCounts) {
  const struct {
    std::string status;
    std::string role;
    int64_t infra;
    bool counted;
  } cases[] = {
      {R"({"configType":"standalone","zkURI":"h1:2282","dbURI":"d","dbUser":"u"})", "standalone",
       1, true},
      {R"({"vyrConfigSuccess":"false","configType":"core","zkURI":"a,b","dbURI":"d","dbUser":"u"})",
       "core", 2, true},
      {R"({"vyrConfigSuccess":null,"configType":"core","zkURI":"a","dbURI":"d","dbUser":"u"})",
       "core", 1, true},
      {R"({"configType":"infraHA","zkURI":"h1:2282,h2:2282","dbURI":"d","dbUser":"u"})",
       "infraHA", 0, false},
      {R"({"configType":"Core","zkURI":"h1:2282","dbURI":"d","dbUser":"u"})", "Core", 0, false},
      {R"({"configType":"scale","zkURI":"h1:2282"})", "scale", 0, false},
      {R"({"configType":"core","zkURI":"x<y>&z"})", "core", 1, true},
  };
  for (const auto& c : cases) {
    // File, variables and counter are cleared each round, so that the checks below speak of this
    // row and not of an earlier counted one.
    fs::remove(DataFile());
    ::unsetenv("ZK_URI");
    ::unsetenv("DB_URI");
    ::unsetenv("DB_USER");
    store_.inits = 0;
    Write("configurationStatus.json", c.status);
    ASSERT_EQ(RunPass(), 0) << c.status;
    const auto got = Written();
    EXPECT_EQ(got["configurationType"], c.role) << c.status;
    EXPECT_EQ(got["infraCount"], c.infra) << c.status;
    // The fake store's 5 policies less one.
    EXPECT_EQ(got["numPolicies"], c.counted ? 4 : 0) << c.status;
    EXPECT_EQ(got["numRuns"], c.counted ? 7 : 0) << c.status;
    EXPECT_EQ(got["numFilesMigrated"], c.counted ? 3 : 0) << c.status;
    EXPECT_EQ(got["gatewayCount"], c.counted ? 1 : 0) << c.status;
    EXPECT_EQ(got["datascaleCount"], c.counted ? 4 : 0) << c.status;
    EXPECT_EQ(store_.inits, c.counted ? 1 : 0) << c.status;
    EXPECT_EQ(std::getenv("ZK_URI") != nullptr, c.counted) << c.status;
    EXPECT_EQ(std::getenv("DB_URI") != nullptr, c.counted) << c.status;
    EXPECT_EQ(std::getenv("DB_USER") != nullptr, c.counted) << c.status;
  }
  // Missing settings are set as their text form.
  Write("configurationStatus.json", R"({"configType":"core","zkURI":null,"dbUser":7})");
  ASSERT_EQ(RunPass(), 0);
  EXPECT_STREQ(std::getenv("ZK_URI"), "<nil>");
  EXPECT_STREQ(std::getenv("DB_URI"), "<nil>");
  EXPECT_STREQ(std::getenv("DB_USER"), "7");
  // The encoder's escaping of the role text.
  Write("configurationStatus.json", R"({"configType":"a<b>&c"})");
  ASSERT_EQ(RunPass(), 0);
  EXPECT_THAT(Read(DataFile()), HasSubstr(R"("configurationType": "a\u003cb\u003e\u0026c")"));
}

TEST_F(TelemetryTest, StartUpFailureLogsItsStepAndWritesNothing) {
  const error boom = NewError("boom");
  const struct {
    const char* step;
    // Points at the fixture member that the matching start-up step returns, so setting it makes
    // that one step fail.
    error* target;
    std::string message;
  } cases[] = {
      {"public key", &public_key_err_, "Error while initialising public key boom"},
      {"product key", &vyr_keys_err_, "Error while initialising VYR key boom"},
      {"database", &store_.init_err, "Failed to initialize DB : boom"},
  };
  Status("core");
  for (const auto& c : cases) {
    // Cleared each round so that a single step fails; an earlier error left in place would stop
    // the pass first.
    public_key_err_ = vyr_keys_err_ = store_.init_err = nullptr;
    *c.target = boom;
    fs::remove(options_.log_file);
    store_.inits = store_.finis = 0;
    EXPECT_EQ(RunPass(), 0) << c.step;
    EXPECT_TRUE(DataEntries().empty()) << c.step;
    const std::string log = Log();
    const size_t step = log.find("msg=\"" + c.message + "\"");
    const size_t after = log.find("msg=\"Initialization failed, is VYR configured?\"");
    ASSERT_NE(step, std::string::npos) << c.step << ": " << log;
    ASSERT_NE(after, std::string::npos) << c.step << ": " << log;
    EXPECT_LT(step, after) << c.step;
    // Two lines: the step's own message, then the general one from Run.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    // Start-up goes public key, product key, store, and stops at the first failure, so the store
    // is reached only in its own case.
    EXPECT_EQ(store_.inits, c.target == &store_.init_err ? 1 : 0) << c.step;
    // A store whose start-up failed, or was never tried, is not shut down.
    EXPECT_EQ(store_.finis, 0) << c.step;
  }
}

TEST_F(TelemetryTest, FailedOrEmptyCountsAreZero) {
  Status("core");
  // A failed count is 0, whatever value came with the failure.
  store_.policies = Result<int64_t>(5, NewError("no table"));
  store_.runs = Result<int64_t>(7, NewError("no table"));
  store_.files = Result<uint64_t>(3, NewError("no table"));
  ASSERT_EQ(RunPass(), 0);
  auto got = Written();
  // The failed count becomes 0 before the one is taken off: 0 - 1 = -1.
  EXPECT_EQ(got["numPolicies"], -1);
  EXPECT_EQ(got["numRuns"], 0);
  EXPECT_EQ(got["numFilesMigrated"], 0);
  EXPECT_EQ(Log(), "");  // a failed count is not logged

  fs::remove(DataFile());
  store_.policies = Result<int64_t>(0);  // an empty policy table
  // The largest unsigned value shows that this count is written as unsigned; through a signed
  // 64-bit field it would come out as -1.
  store_.files = Result<uint64_t>(UINT64_MAX);
  ASSERT_EQ(RunPass(), 0);
  got = Written();
  EXPECT_EQ(got["numPolicies"], -1);
  EXPECT_EQ(got["numFilesMigrated"], UINT64_MAX);
}

TEST_F(TelemetryTest, ScaleReadFailureLeavesBothScaleCountsZero) {
  Status("core");
  // Kept to restore the list each round, since the first round leaves an error in servers_.
  const vzk::DataServerList servers = servers_;
  for (const char* which : {"servers", "gateways"}) {
    servers_ = servers;
    gateways_.err = nullptr;
    if (std::string(which) == "servers") {
      servers_.err = NewError("store down");
    } else {
      // The data servers were read without error by then, but nothing is added to the record until
      // both reads succeed, so their count stays 0 too.
      gateways_.err = NewError("store down");
    }
    fs::remove(DataFile());
    fs::remove(options_.log_file);
    ASSERT_EQ(RunPass(), 0) << which;
    const auto got = Written();
    EXPECT_EQ(got["datascaleCount"], 0) << which;
    EXPECT_EQ(got["gatewayCount"], 0) << which;
    EXPECT_EQ(got["numRuns"], 7) << which;
    EXPECT_THAT(Log(), HasSubstr("msg=\"Error while getting datascale configuration store down\""))
        << which;
  }
}

TEST_F(TelemetryTest, MissingFoldersEndWithOne) {
  Status("core");
  fs::remove_all(dir_ / "data");
  // The look-up finds the path absent rather than failing, so the pass goes on to the write, and
  // that failure goes to the log as a new file's.
  EXPECT_EQ(RunPass(), 1);
  EXPECT_THAT(Log(), HasSubstr("msg=\"Error Creating " + DataFile().string() + "\""));
  EXPECT_EQ(store_.finis, 0);  // the pass ends at once

  // The dated line is compared in full, so the time zone is pinned to UTC, where second 1700000000
  // is 2023/11/14 22:13:20. The old value is copied before setenv can replace it.
  const char* old_tz = std::getenv("TZ");
  const std::string saved_tz = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  fs::remove_all(dir_ / "log");
  ::testing::internal::CaptureStderr();
  const int status = RunPass();
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (old_tz) ::setenv("TZ", saved_tz.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "2023/11/14 22:13:20 Error while initializing vlog open " + options_.log_file +
                     ": no such file or directory\n");
  // Opening the log does not create its missing folder.
  EXPECT_FALSE(fs::exists(dir_ / "log"));
}

// The open of the log never waits, and it fails only where the open itself
// fails: one dated line, status 1, no data file.
TEST_F(TelemetryTest, LogThatCannotBeOpenedEndsWithOne) {
  Status("infraHA");
  const std::string& log = options_.log_file;
  const struct {
    const char* kind;
    std::function<void()> make;
    const char* reason;
  } cases[] = {
      {"FIFO without a reader", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); },
       "no such device or address"},
      {"socket",
       [&] {
         const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(s, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // A socket path must fit sun_path; the strict "less than" also leaves room for the final
         // zero, which the zeroed struct supplies.
         ASSERT_LT(log.size(), sizeof addr.sun_path);
         std::copy(log.begin(), log.end(), addr.sun_path);
         // Binding creates the socket file. EXPECT and not ASSERT, so that the close below is
         // reached even when it fails.
         EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);  // the socket file stays
       },
       "no such device or address"},
      {"folder", [&] { fs::create_directory(log); }, "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::remove(log);
    c.make();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunPass(), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Only the end is compared, as the date in front depends on the local time zone, which is not
    // pinned here.
    EXPECT_THAT(err, ::testing::EndsWith(" Error while initializing vlog open " + log + ": " +
                                         c.reason + "\n"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(DataEntries().empty());
  }
}

// A device (/dev/null through a link) or a FIFO that a collector reads is a
// log like any other: the pass runs, its lines go there, the data file is
// written.
TEST_F(TelemetryTest, LogThatIsADeviceOrAFifoWithAReaderIsWritten) {
  Status("core");
  servers_.err = NewError("store down");  // one line in the log, the file still written
  const std::string& log = options_.log_file;
  const std::string line = "msg=\"Error while getting datascale configuration store down\"\n";

  fs::create_symlink("/dev/null", log);
  EXPECT_EQ(RunPass(), 0);
  EXPECT_EQ(Written()["numRuns"], 7);
  // The link still leads to the device, so the log was opened through it and not replaced by a
  // regular file.
  EXPECT_TRUE(fs::is_character_file(log));
  fs::remove(log);
  // The next pass writes the same name, and the first pass's file would otherwise satisfy its
  // check.
  fs::remove(DataFile());

  ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
  // The reader has to be there before the pass opens the FIFO for writing, or that open fails.
  // O_NONBLOCK lets this open return without a writer.
  const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(RunPass(), 0);
  EXPECT_EQ(Written()["numRuns"], 7);
  char buf[4096];
  // The pass has ended, but its line waits in the pipe as long as the reader is open; one read
  // takes it whole.
  const ssize_t n = ::read(reader, buf, sizeof buf);
  ::close(reader);
  const std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_THAT(got, ::testing::StartsWith("time=\""));
  EXPECT_THAT(got, ::testing::EndsWith(" level=error " + line));
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
}

TEST_F(TelemetryTest, LogIsAppendedAndCreatedUnderTheUmask) {
  Status("core");
  // A failing store start-up is an easy way to get a recognisable line into the log; the second
  // pass must add to the file, not empty it.
  store_.init_err = NewError("first");
  ASSERT_EQ(RunPass(), 0);
  store_.init_err = NewError("second");
  ASSERT_EQ(RunPass(), 0);
  const std::string log = Log();
  EXPECT_LT(log.find("DB : first"), log.find("DB : second")) << log;
  EXPECT_EQ(fs::status(options_.log_file).permissions(), fs::perms(0644));
}

TEST_F(TelemetryTest, SameSecondFileIsReplacedKeepingItsMode) {
  Status("core");
  // Longer than the record, so that any tail of the old content would show in the comparison.
  Write("data/" + std::string(kDataName), std::string(1000, 'x'));
  // Differs from the 0644 a new file gets, so a mode that was not carried over would be noticed.
  fs::permissions(DataFile(), fs::perms(0600));
  ASSERT_EQ(RunPass(), 0) << out_;
  EXPECT_EQ(Read(DataFile()), Read(VYR_SOURCE_DIR "/tools/vyrtelemetry/testdata/core.json"));
  EXPECT_EQ(fs::status(DataFile()).permissions(), fs::perms(0600));
  EXPECT_EQ(DataEntries(), std::vector<std::string>{kDataName});

  // The next second is another file.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(RunPass(), 0);
  // The first second's file is still there, unchanged by the later pass.
  EXPECT_EQ(Written()["unixtimestamp"], "1700000000");
  EXPECT_EQ(nlohmann::json::parse(Read(dir_ / "data" / "VYR_1700000001.json"))["unixtimestamp"],
            "1700000001");
}

TEST_F(TelemetryTest, DataFileThatCannotBeExaminedOrReplaced) {
  Status("core");
  // A look-up that fails other than "not found": a link to itself.
  fs::create_symlink(kDataName, DataFile());
  // Following the link never ends, so the look-up fails with an error other than "not found" and
  // the pass stops before it encodes or writes anything.
  EXPECT_EQ(RunPass(), 1);
  EXPECT_EQ(out_, "Error getting file info for " + DataFile().string());
  EXPECT_EQ(Log(), "");
  fs::remove(DataFile());

  // An existing entry that cannot be replaced: a folder.
  fs::create_directory(DataFile());
  // The look-up succeeds here, so the failed replacement is reported on standard output as for an
  // existing file, not in the log.
  EXPECT_EQ(RunPass(), 1);
  EXPECT_THAT(out_, ::testing::StartsWith("Unable to Write Health to file " + DataFile().string() +
                                          " with error "));
  EXPECT_NE(out_.back(), '\n');
  EXPECT_TRUE(fs::is_directory(DataFile()));
  // The temporary file has to be gone after the failed replacement.
  EXPECT_EQ(DataEntries(), std::vector<std::string>{kDataName});
  EXPECT_EQ(store_.finis, 0);
}

// A write that runs out of room part-way (the file-size limit stands in
// for a full disk): nothing of the new content shows, no file is left.
TEST_F(TelemetryTest, WriteFailingPartWayLeavesNoFile) {
  Status("core");
  const std::string golden = Read(VYR_SOURCE_DIR "/tools/vyrtelemetry/testdata/core.json");
  constexpr rlim_t kLimit = 200;  // below the record, above each message
  // Guards the test itself: a record that fits within the limit would be written without failing.
  ASSERT_GT(golden.size(), kLimit);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error that the
  // pass can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  auto limited = [&] {
    struct rlimit limit = old_limit;
    // Only the soft limit is lowered, so it can be raised again without privileges. It holds for
    // every file the process writes, the log included, which is why each message has to stay below
    // it.
    limit.rlim_cur = kLimit;
    // EXPECT, because ASSERT returns without a value and this lambda returns the status.
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int status = RunPass();
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    return status;
  };

  // A new file: logged, none left behind.
  EXPECT_EQ(limited(), 1);
  EXPECT_THAT(Log(), HasSubstr("msg=\"Error Creating " + DataFile().string() + "\""));
  EXPECT_TRUE(DataEntries().empty());

  // A same-second file: kept whole.
  fs::remove(options_.log_file);
  Write("data/" + std::string(kDataName), "old");
  // The file is found this time, so the failure goes to standard output and the old content stays
  // in place.
  EXPECT_EQ(limited(), 1);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_THAT(out_, ::testing::StartsWith("Unable to Write Health to file " + DataFile().string() +
                                          " with error "));
  EXPECT_THAT(out_, HasSubstr("too large"));
  EXPECT_EQ(Read(DataFile()), "old");
  EXPECT_EQ(DataEntries(), std::vector<std::string>{kDataName});
  EXPECT_EQ(Log(), "");
}

// --- The scale-out records in the test ZooKeeper -----------------------------

class TelemetryStoreTest : public TelemetryTest, public testzk::StoreTestEnv {
 protected:
  // The base fixture comes first, as it makes the folder and the fakes that are partly replaced
  // below. Only the two scale-out reads become real; the keys and the SQL store stay fake, so
  // these tests need a ZooKeeper but no database.
  void SetUp() override {
    TelemetryTest::SetUp();
    // Skipping returns from SetUp but TearDown still runs, so other_ may be null there.
    if (!EnterStore()) GTEST_SKIP() << "no test ZooKeeper";
    other_ = WipeStore();
    ASSERT_EQ(vzk::vzkDatascaleInitCheck(), nullptr);
    const Backends real = Backends::Real();
    backends_.data_servers = real.data_servers;
    backends_.gateways = real.gateways;
    // The test server's single address makes infraCount 1.
    Status("core", env_.TlsAddress());
    // Two data server records and no gateway: each test adds the gateway record it needs.
    for (const char* name : {"ds1", "ds2"}) {
      vzk::DataserverInfo info{std::string(name) + ":8347", "up", "gw1:8347", {}};
      Node(std::string(vzk::kDataServersNode) + "/" + name, vzk::Marshal(info).value);
    }
  }
  void TearDown() override {
    // The product's ZooKeeper state and the test's own connection are dropped before the store
    // environment is left; the base's folder goes last.
    vzk::internal::ResetForTesting();
    if (other_) other_->Close();
    LeaveStore();
    TelemetryTest::TearDown();
  }
  void Node(const std::string& path, const std::string& data) {
    ASSERT_TRUE(other_->Create(path, data, zk::DigestAcl(kUser, kPassword)).ok()) << path;
  }

  std::shared_ptr<zk::Conn> other_;
};

TEST_F(TelemetryStoreTest, DataServersListedByAGatewayCountTwice) {
  Node(std::string(vzk::kDataGatewaysNode) + "/gw1:8347", R"(["ds1:8347","ds2:8347"])");
  ASSERT_EQ(RunPass(), 0);
  const auto got = Written();
  // Two data server records plus the two names in the gateway's list.
  EXPECT_EQ(got["datascaleCount"], 4);
  EXPECT_EQ(got["gatewayCount"], 1);
  EXPECT_EQ(got["infraCount"], 1);
  EXPECT_EQ(Log(), "");
}

TEST_F(TelemetryStoreTest, GatewayOfBadJsonLeavesScaleCountsZero) {
  // The list breaks off after its comma, so the gateway read fails although both data server
  // records are good.
  Node(std::string(vzk::kDataGatewaysNode) + "/gw1:8347", R"(["ds1:8347",)");
  ASSERT_EQ(RunPass(), 0);
  const auto got = Written();
  EXPECT_EQ(got["datascaleCount"], 0);
  EXPECT_EQ(got["gatewayCount"], 0);
  EXPECT_EQ(got["numRuns"], 7);
  EXPECT_THAT(Log(), HasSubstr("msg=\"Error while getting datascale configuration "));
  // The logged error names the gateway whose record could not be read.
  EXPECT_THAT(Log(), HasSubstr("gw1:8347"));
}

}  // namespace
}  // namespace vyr::vyrtelemetry
