/*
 * Checks the command line at two levels. The first two tests call RunCli in process with a
 * Recorder in place of the real actions: one varies the arguments and the other varies what the
 * actions answer. The last test starts the built program and compares its exit status and both
 * streams. RunArgs joins the in-process parts, collecting status, standard output and the error
 * stream into an Outcome, and the expected option lists are shared by the argument and program
 * tests.
 */
#include "tools/vyrmigrate/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/base/command.h"

namespace vyr::vyrmigrate {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The option lists, as the option parser lays them out.
const std::string kStandaloneList =
    "  -prefix_path string\n    \tSpecify the Configuration path. {Required}\n"
    "  -zk_uri string\n    \tSpecify the Zookeeper URI. {Required}\n";
// The parser lists options alphabetically, not in the order they were declared: -vyr_server comes
// before -zk_uri although the action receives zk_uri first.
const std::string kScaleList =
    "  -vyr_server string\n    \tSpecify the VYR Server address. {Required}\n"
    "  -zk_uri string\n    \tSpecify the Zookeeper URI. {Required}\n";
const std::string kVerifyList =
    "  -key_pair string\n    \tSpecify the Key pair type. (cert | rsa) {Required}\n"
    "  -zk_uri string\n    \tSpecify the Zookeeper URI. {Required}\n";
const std::string kCountList =
    "  -secure string\n    \tSpecify if secure or no. (yes | no) {Required}\n"
    "  -zk_uri string\n    \tSpecify the Zookeeper URI. {Required}\n";

// Actions that record how they were called and answer as told.
struct Recorder {
  // One entry per call: the action's name, then its arguments, joined by single spaces. Arguments
  // are recorded untouched, so the key pair " rsa " gives "verify z  rsa " with two spaces inside,
  // which shows that RunCli does not trim values.
  std::vector<std::string> calls;
  // By default there is no error and the keys are not yet generated, which RunCli maps to status
  // 0.
  Result<bool> standalone_result = Result<bool>(false);
  // Left unset it must compare equal to nullptr, because the argument table expects status 0 from
  // a fresh Recorder.
  error result;  // of every action that returns an error
  int update_status = 0;
  int java_status = 0;

  // The lambdas capture this, so the Recorder must outlive the returned set and stay at the same
  // address while the set is in use.
  ActionSet Actions() {
    ActionSet a;
    a.standalone = [this](const std::string& x, const std::string& y) {
      calls.push_back("standalone " + x + " " + y);
      return standalone_result;
    };
    a.scale = [this](const std::string& x, const std::string& y) {
      calls.push_back("scale " + x + " " + y);
      return result;
    };
    a.verify = [this](const std::string& x, const std::string& y) {
      calls.push_back("verify " + x + " " + y);
      return result;
    };
    a.update = [this](const std::string& x, const std::string& y) {
      calls.push_back("update " + x + " " + y);
      return update_status;
    };
    a.generate = [this] {
      calls.push_back("generate");
      return result;
    };
    a.count = [this](const std::string& x, const std::string& y) {
      calls.push_back("count " + x + " " + y);
      return result;
    };
    a.javaversion = [this] {
      calls.push_back("javaversion");
      return java_status;
    };
    return a;
  }
};

struct Outcome {
  int status;
  std::string out, err;
};

// Runs RunCli once and gathers all it wrote. The calls made are left in rec, which the caller
// inspects afterwards.
Outcome RunArgs(const std::vector<std::string>& args, Recorder& rec) {
  char* buf = nullptr;
  size_t len = 0;
  // The stream grows a heap buffer and reports it through buf and len, which are dependable only
  // after a flush or close.
  std::FILE* err = ::open_memstream(&buf, &len);
  CaptureStdout();
  const int status = RunCli(args, rec.Actions(), err);
  // Pushes out text still held by stdio, so that the capture would see any stray output.
  std::fflush(stdout);
  Outcome o{status, GetCapturedStdout(), ""};
  // Must come before buf and len are read, since closing is what brings them up to date.
  std::fclose(err);
  o.err.assign(buf, len);
  // The buffer from open_memstream belongs to the caller and outlives the stream.
  std::free(buf);
  return o;
}

// Each case uses a Recorder that answers success, so a nonzero status here comes from RunCli's own
// checks. An empty calls list shows that the action was not reached, and a filled one shows which
// values arrived and in which order.
TEST(VyrmigrateCli, ArgumentTable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::vector<std::string> calls;
  };
  // Status 1 and status 2 print differently. For "--standalone x -zk_uri z ..." parsing stops at x
  // without an error, both values stay empty, and the bare list is printed with status 1. For
  // "--standalone -zk z" the parser itself refuses, so its message and a "Usage of standalone:"
  // line precede the same list, with status 2.
  const Case cases[] = {
      {"no action", {}, 1, "", {}},
      {"action in capitals", {"--STANDALONE", "-zk_uri", "z", "-prefix_path", "p"}, 1, "", {}},
      {"action with one dash", {"-standalone", "-zk_uri", "z", "-prefix_path", "p"}, 1, "", {}},
      {"action without dashes", {"generate"}, 1, "", {}},
      {"unknown action", {"--migrate"}, 1, "", {}},
      {"options before the action", {"-zk_uri", "z", "--generate"}, 1, "", {}},
      {"standalone", {"--standalone", "-zk_uri", "z:2282", "-prefix_path", "/p"}, 0, "",
       {"standalone z:2282 /p"}},
      {"two dashes and =", {"--standalone", "--zk_uri=z", "--prefix_path=/p"}, 0, "",
       {"standalone z /p"}},
      {"standalone without options", {"--standalone"}, 1, kStandaloneList, {}},
      {"standalone with an empty path", {"--standalone", "-zk_uri", "z", "-prefix_path", ""}, 1,
       kStandaloneList, {}},
      {"empty store address", {"--standalone", "-zk_uri=", "-prefix_path", "/p"}, 1,
       kStandaloneList, {}},
      {"parsing stops at a non-option", {"--standalone", "x", "-zk_uri", "z", "-prefix_path", "p"},
       1, kStandaloneList, {}},
      {"undefined option", {"--standalone", "-zk", "z"}, 2,
       "flag provided but not defined: -zk\nUsage of standalone:\n" + kStandaloneList, {}},
      {"option without its value", {"--standalone", "-prefix_path", "p", "-zk_uri"}, 2,
       "flag needs an argument: -zk_uri\nUsage of standalone:\n" + kStandaloneList, {}},
      {"malformed option", {"--standalone", "---zk_uri=z"}, 2,
       "bad flag syntax: ---zk_uri=z\nUsage of standalone:\n" + kStandaloneList, {}},
      {"help", {"--standalone", "-h"}, 2, "Usage of standalone:\n" + kStandaloneList, {}},
      {"help after a missing option", {"--standalone", "-zk_uri", "z", "--help"}, 2,
       "Usage of standalone:\n" + kStandaloneList, {}},
      {"scale", {"--scale", "-zk_uri", "z", "-vyr_server", "main"}, 0, "", {"scale z main"}},
      {"scale without the server", {"--scale", "-zk_uri", "z"}, 1, kScaleList, {}},
      {"scale help", {"--scale", "-help"}, 2, "Usage of scale:\n" + kScaleList, {}},
      {"verify", {"--verify", "-zk_uri", "z", "-key_pair", " rsa "}, 0, "", {"verify z  rsa "}},
      {"verify without the type", {"--verify", "-zk_uri", "z"}, 1, kVerifyList, {}},
      {"update", {"--update", "-zk_uri", "z", "-prefix_path", "/"}, 0, "", {"update z /"}},
      {"update without options", {"--update"}, 1, kStandaloneList, {}},
      {"update help", {"--update", "-h"}, 2, "Usage of update:\n" + kStandaloneList, {}},
      {"generate", {"--generate"}, 0, "", {"generate"}},
      {"generate ignores what follows a non-option", {"--generate", "x", "-y"}, 0, "",
       {"generate"}},
      {"generate takes no option", {"--generate", "-zk_uri", "z"}, 2,
       "flag provided but not defined: -zk_uri\nUsage of generate:\n", {}},
      {"generate help", {"--generate", "-h"}, 2, "Usage of generate:\n", {}},
      {"count", {"--count", "-zk_uri", "es1", "-secure", "no"}, 0, "", {"count es1 no"}},
      {"count without secure", {"--count", "-zk_uri", "es1"}, 1, kCountList, {}},
      {"javaversion", {"--javaversion"}, 0, "", {"javaversion"}},
      {"javaversion ignores its arguments", {"--javaversion", "-h", "-x"}, 0, "",
       {"javaversion"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new one for each case, so that calls do not carry over from the case before.
    Recorder rec;
    const Outcome o = RunArgs(c.args, rec);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(rec.calls, c.calls);
  }
}

// Here every command line is valid and the answers of the actions vary, so the status shows how
// RunCli translates a result. The fields that a case's action does not use hold neutral values.
TEST(VyrmigrateCli, ActionOutcomesGiveTheStatus) {
  const error failed = NewError("failed");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Result<bool> standalone;
    error result;
    int update_status;
    int java_status;
    int status;
  };
  // Shared by the three standalone cases, which differ only in the result the action returns.
  const std::vector<std::string> standalone = {"--standalone", "-zk_uri", "z", "-prefix_path",
                                               "p"};
  // Two rows fix rules that are easy to lose: a standalone result of true together with an error
  // gives 1 rather than 2, and an update status of 7 is reduced to 1.
  const Case cases[] = {
      {"standalone: keys already generated", standalone, Result<bool>(true), nullptr, 0, 0, 2},
      {"standalone: failed", standalone, Result<bool>(false, failed), nullptr, 0, 0, 1},
      {"standalone: failed with the flag", standalone, Result<bool>(true, failed), nullptr, 0, 0,
       1},
      {"scale failed", {"--scale", "-zk_uri", "z", "-vyr_server", "s"}, Result<bool>(false),
       failed, 0, 0, 1},
      {"verify failed", {"--verify", "-zk_uri", "z", "-key_pair", "cert"}, Result<bool>(false),
       failed, 0, 0, 1},
      {"generate failed", {"--generate"}, Result<bool>(false), failed, 0, 0, 1},
      {"count failed", {"--count", "-zk_uri", "h", "-secure", "yes"}, Result<bool>(false),
       failed, 0, 0, 1},
      {"update failed", {"--update", "-zk_uri", "z", "-prefix_path", "/"}, Result<bool>(false),
       nullptr, 1, 0, 1},
      {"update: any failure status is 1", {"--update", "-zk_uri", "z", "-prefix_path", "/"},
       Result<bool>(false), nullptr, 7, 0, 1},
      {"java too old", {"--javaversion"}, Result<bool>(false), nullptr, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.standalone_result = c.standalone;
    rec.result = c.result;
    rec.update_status = c.update_status;
    rec.java_status = c.java_status;
    const Outcome o = RunArgs(c.args, rec);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, "");  // the error itself is never printed
    EXPECT_EQ(o.err, "");
    // A failing action is called once and not retried, and no other action runs in its place.
    EXPECT_EQ(rec.calls.size(), 1u);
  }
}

// The program itself: the same rules reach its exit status and streams.
TEST(VyrmigrateProgram, CommandLine) {
  // The program must already be built under VYR_BINARY_DIR when this test runs.
  const std::string program = std::string(VYR_BINARY_DIR) + "/tools/vyrmigrate/vyrmigrate";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Each of these command lines ends before an action is called, so the test needs no running
  // Zookeeper and changes nothing. Keep that true when adding cases, because the real actions are
  // behind this program. "--Generate" is refused for its capital letter, so no key is generated.
  const Case cases[] = {
      {{}, 1, "", ""},
      {{"--Generate"}, 1, "", ""},
      {{"--count", "-zk_uri", "h"}, 1, "", kCountList},
      {{"--verify", "-x"}, 2, "", "flag provided but not defined: -x\nUsage of verify:\n" + kVerifyList},
      {{"--scale", "--help"}, 2, "", "Usage of scale:\n" + kScaleList},
      {{"--update", "-prefix_path", "/"}, 1, "", kStandaloneList},
  };
  for (const Case& c : cases) {
    // The program's path comes first, as a process expects; RunCli is specified to receive only
    // what follows it.
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(argv));
    // The limit is 60000 ms, one minute for each run.
    const base::CommandResult r =
        base::SpawnCommandRunner().Run(argv, std::chrono::milliseconds(60000));
    // Ends the test at once if the program could not be started, as there would be no status or
    // output worth comparing.
    ASSERT_TRUE(r.started) << ErrorText(r.start_error);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
  }
}

}  // namespace
}  // namespace vyr::vyrmigrate
