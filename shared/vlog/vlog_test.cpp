// The log line, the levels and the set-up, with the level taken from the
// test ZooKeeper where the store is involved.
#include "shared/vlog/vlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/clock.h"
#include "shared/vzk/vzk.h"
#include "shared/vzk/zk/zk.h"
#include "test/zk/store_test_env.h"

namespace vyr::vlog {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

const LogFields kCtx{kModData, kOpRead, nullptr};

// The function part of "source" for a test body: qualified where the
// standard library gives full signatures, the bare name under the stand-in.
std::string Body(const std::string& test_class) {
#if defined(__cpp_lib_source_location)
  return "vyr::vlog::" + test_class + "::TestBody";
#else
  (void)test_class;
  return "TestBody";
#endif
}

// Everything written to `f` so far, without moving its position.
std::string Contents(std::FILE* f) {
  std::fflush(f);
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) return "";
  std::string out(static_cast<size_t>(st.st_size), '\0');
  const ssize_t n = ::pread(::fileno(f), out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Sets the zone of the local time for one test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

class VlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::ResetForTesting();
    // Nothing here may reach a store.
    ::setenv("ZK_URI", "127.0.0.1:notaport", 1);
  }
  void TearDown() override { internal::ResetForTesting(); }

  // Sets the logger up on standard output at `level` and returns what
  // `calls` write there.
  static std::string StdoutOf(const std::string& level, const std::function<void()>& calls) {
    Logger request{nullptr, level, "TEST"};
    CaptureStdout();
    EXPECT_EQ(VlogInit(request), nullptr);
    calls();
    return GetCapturedStdout();
  }
};

TEST_F(VlogTest, LinesOnStandardOutput) {
  const error boom = NewError("disk gone");
  struct Case {
    const char* name;
    const char* level;
    std::function<void()> calls;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one text operand, as it is", "error", [] { kCtx.Error("no such volume"); },
       "level=\"error\" msg=\"no such volume\"\n"},
      {"quotes, backslashes and controls escaped", "error",
       [] { kCtx.Errorf("say \"hi\" \\ %s", "a\nb\tc\rd\x01\x7f"); },
       "level=\"error\" msg=\"say \\\"hi\\\" \\\\ a\\nb\\tc\\rd\\x01\\x7f\"\n"},
      {"printable non-ASCII kept, the rest escaped", "error",
       [] { kCtx.Errorf("caf\xc3\xa9 \xe2\x98\x83 \xe2\x80\x8b \xc2\x85 \xff"); },
       "level=\"error\" msg=\"caf\xc3\xa9 \xe2\x98\x83 \\u200b \\u0085 \\xff\"\n"},
      {"empty format: no msg pair", "error", [] { kCtx.Errorf(""); }, "level=\"error\"\n"},
      {"two numbers get a blank", "info", [] { kCtx.Info(1, 2); },
       "level=\"info\" msg=\"1 2\"\n"},
      {"a text then a number: none", "info", [] { kCtx.Info("count", 3, "x", 4.5); },
       "level=\"info\" msg=\"count3x4.5\"\n"},
      {"errors are written as their text", "error", [&] { Error(boom, boom); },
       "level=\"error\" msg=\"disk gone disk gone\"\n"},
      {"package functions", "info",
       [&] {
         Errorf("failed: %v", boom);
         Infof("%d of %s", 2, "3");
         Debugf("hidden");
         Debug("hidden");
       },
       "level=\"error\" msg=\"failed: disk gone\"\nlevel=\"info\" msg=\"2 of 3\"\n"},
      {"warn in any case, written as warning", "WaRn",
       [] {
         kCtx.Warnf("low on %s", "space");
         kCtx.Infof("hidden");
       },
       "level=\"warning\" msg=\"low on space\"\n"},
      {"error level hides warnings", "Error", [] { kCtx.Warnf("hidden"); }, ""},
      {"trace writes everything, without source", "TRACE",
       [] {
         kCtx.Debug("d");
         kCtx.Debugf("%.2f", 1.0 / 3);
       },
       "level=\"debug\" msg=\"d\"\nlevel=\"debug\" msg=\"0.33\"\n"},
      {"panic level writes no error", "panic", [] { kCtx.Error("hidden"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    internal::ResetForTesting();
    EXPECT_EQ(StdoutOf(c.level, c.calls), c.want);
  }
}

TEST_F(VlogTest, DebugCarriesTheCallersPosition) {
  Logger request{nullptr, "debug", ""};
  CaptureStdout();
  ASSERT_EQ(VlogInit(request), nullptr);
  const int line = __LINE__ + 1;
  kCtx.Debugf("at %d", 1);
  const int plain_line = __LINE__ + 1;
  Error("plain", 7);
  const std::string body = Body("VlogTest_DebugCarriesTheCallersPosition_Test");
  EXPECT_EQ(GetCapturedStdout(),
            "level=\"debug\" msg=\"at 1\" source=\"vlog_test.cpp:" + body + ":" +
                std::to_string(line) + "\"\n" +
                "level=\"error\" msg=\"plain7\" source=\"vlog_test.cpp:" + body + ":" +
                std::to_string(plain_line) + "\"\n");
}

TEST_F(VlogTest, FileLinesBeginWithTheTime) {
  base::ScopedFakeClock clock;  // 2023-11-14T22:13:20Z
  base::ScopedFakeSleeper sleeper;
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    ScopedTimeZone utc("UTC");
    Logger request{f, "Error", "QEV-TELEMETRY"};
    ASSERT_EQ(VlogInit(request), nullptr);
    kCtx.Error("done");
    kCtx.Errorf("a/b@c^d+e-f.g_h");
    kCtx.Errorf("two words");
    kCtx.Errorf("");
    kCtx.Infof("hidden");
    kCtx.Debugf("hidden");
  }
  {
    ScopedTimeZone east("XYZ-01:00");
    kCtx.Error("east");
  }
  {
    ScopedTimeZone west("ABC+05:30");
    kCtx.Error("west");
  }
  EXPECT_EQ(Contents(f),
            "time=\"2023-11-14T22:13:20Z\" level=error msg=done\n"
            "time=\"2023-11-14T22:13:20Z\" level=error msg=a/b@c^d+e-f.g_h\n"
            "time=\"2023-11-14T22:13:20Z\" level=error msg=\"two words\"\n"
            "time=\"2023-11-14T22:13:20Z\" level=error\n"
            "time=\"2023-11-14T23:13:20+01:00\" level=error msg=east\n"
            "time=\"2023-11-14T16:43:20-05:30\" level=error msg=west\n");
  // A level named by the tool: the store was never tried.
  EXPECT_TRUE(sleeper.Sleeps().empty());
  std::fclose(f);
}

TEST_F(VlogTest, BadLevelNameSetsErrorAndSaysSo) {
  const std::string out = StdoutOf("loud", [] {
    kCtx.Infof("hidden");
    kCtx.Error("shown");
  });
  EXPECT_EQ(out, "level=\"error\" msg=\"Set to default log level Error\"\n"
                 "level=\"error\" msg=\"shown\"\n");
  EXPECT_EQ(internal::LevelForTesting(), Level::kError);

  CaptureStdout();
  EXPECT_NE(SetLogLevel(""), nullptr);
  EXPECT_EQ(SetLogLevel("Warning"), nullptr);
  EXPECT_EQ(internal::LevelForTesting(), Level::kWarning);
  EXPECT_EQ(GetCapturedStdout(), "level=\"error\" msg=\"Set to default log level Error\"\n");
}

TEST_F(VlogTest, PanicfWritesAndThrows) {
  CaptureStdout();
  Logger request{nullptr, "panic", ""};
  ASSERT_EQ(VlogInit(request), nullptr);
  try {
    kCtx.Panicf("broken %s", "invariant");
    ADD_FAILURE() << "Panicf returned";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "broken invariant");
  }
  EXPECT_EQ(GetCapturedStdout(), "level=\"panic\" msg=\"broken invariant\"\n");
}

TEST_F(VlogTest, FailedWriteIsReportedAndDropped) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  Logger request{full, "info", ""};
  ASSERT_EQ(VlogInit(request), nullptr);
  CaptureStderr();
  kCtx.Error("lost");
  kCtx.Infof("lost too");
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(Count(err, "vlog: cannot write a log line: No space left on device\n"), 2) << err;
  std::fclose(full);
}

// A write that runs out of room part-way (the file-size limit stands in for
// a full disk) leaves no fragment: the file ends on the last whole line, and
// the next line written starts a line of its own.
TEST_F(VlogTest, LineCutPartWayIsTakenBack) {
  base::ScopedFakeClock clock;  // 2023-11-14T22:13:20Z
  ScopedTimeZone utc("UTC");
  const std::string before(1000, '.');  // a last line of an earlier run
  char path[] = "/tmp/vlog_cut.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const struct {
    const char* name;
    const char* mode;
  } cases[] = {{"appending", "a+"}, {"at the stream's position", "w+"}};
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* f = std::fopen(path, c.mode);
    ASSERT_NE(f, nullptr);
    std::fputs((before + "\n").c_str(), f);
    Logger request{f, "error", ""};
    ASSERT_EQ(VlogInit(request), nullptr);

    struct rlimit limit = old_limit;
    limit.rlim_cur = before.size() + 20;  // room for part of the next line
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    CaptureStderr();
    kCtx.Error("this line does not fit");
    const std::string err = GetCapturedStderr();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    EXPECT_EQ(err, "vlog: cannot write a log line: short write\n");
    EXPECT_EQ(Contents(f), before + "\n");

    kCtx.Error("next");
    EXPECT_EQ(Contents(f), before + "\ntime=\"2023-11-14T22:13:20Z\" level=error msg=next\n");
    std::fclose(f);
    internal::ResetForTesting();
  }
  std::signal(SIGXFSZ, old_handler);
  ::unlink(path);
}

// Runs `body` in a child process that never returns into the test and
// dies with this process; the child's id (-1 when the fork failed).
pid_t Spawn(const std::function<void()>& body) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) std::_Exit(3);
  body();
  std::_Exit(0);
}

// Eight processes log into one file on a small disk that fills and empties
// again (another file comes and goes beside the log): every line in the
// file is whole, each line a writer was not told had failed is there, and
// none that failed is.
TEST_F(VlogTest, WritersInManyProcessesOnAFillingDiskKeepEveryLineWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small tmpfs needs root";
  char tmpl[] = "/tmp/vlog_procs.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string disk = dir + "/disk";
  ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
  // Mounts made from here on are seen by this test process only.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k"), 0);
  const std::string log = disk + "/vyr.log";

  constexpr int kWriters = 8;
  constexpr int kLines = 400;
  // A line's padding: 0 to 599 letters, its writer's letter.
  const auto pad = [](int writer, int k) {
    return std::string(static_cast<size_t>((k * 37 + writer * 101) % 600),
                       static_cast<char>('a' + writer));
  };
  const auto report = [&dir](int writer) { return dir + "/written." + std::to_string(writer); };

  // Takes room and gives it back while the writers run.
  const pid_t filler = Spawn([&disk] {
    const std::string chunk(12288, 'f');
    const std::string name = disk + "/filler";
    for (;;) {
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)!::write(fd, chunk.data(), chunk.size());
        ::close(fd);
      }
      ::unlink(name.c_str());
    }
  });
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(Spawn([&, w] {
      // A line was written unless vlog reported it on standard error.
      const int err = ::open((dir + "/stderr." + std::to_string(w)).c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      std::FILE* out = std::fopen(log.c_str(), "a");
      std::FILE* written = std::fopen(report(w).c_str(), "w");
      if (err < 0 || ::dup2(err, 2) < 0 || out == nullptr || written == nullptr) std::_Exit(2);
      internal::ResetForTesting();
      Logger request{out, "error", ""};
      (void)VlogInit(request);
      for (int k = 0; k < kLines; ++k) {
        const off_t before = ::lseek(2, 0, SEEK_END);
        kCtx.Errorf("w%d-%d %s", w, k, pad(w, k));
        if (::lseek(2, 0, SEEK_END) == before) std::fprintf(written, "w%d-%d\n", w, k);
      }
      std::_Exit(std::fclose(written) == 0 ? 0 : 2);
    }));
  }
  for (const pid_t pid : writers) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  if (filler > 0) ::kill(filler, SIGKILL);
  ::waitpid(filler, nullptr, 0);

  std::set<std::string> reported;
  for (int w = 0; w < kWriters; ++w) {
    std::ifstream in(report(w));
    for (std::string id; std::getline(in, id);) reported.insert(id);
  }
  std::string text;
  {
    std::ifstream in(log, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ::umount2(disk.c_str(), MNT_DETACH);
  std::filesystem::remove_all(dir);

  EXPECT_TRUE(text.empty() || text.back() == '\n') << "a fragment at the end";
  const std::regex whole(R"re(time="[^"]+" level=error msg="(w(\d)-(\d+)) ([a-h]*)")re");
  std::set<std::string> in_file;
  int broken = 0;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    std::smatch m;
    if (!std::regex_match(line, m, whole) ||
        m[4] != pad(std::stoi(m[2]), std::stoi(m[3])) || !in_file.insert(m[1]).second) {
      if (++broken <= 5) ADD_FAILURE() << "not a whole line of its own: " << line.substr(0, 200);
    }
  }
  EXPECT_EQ(broken, 0);
  std::vector<std::string> missing;
  std::vector<std::string> failed_yet_there;
  std::set_difference(reported.begin(), reported.end(), in_file.begin(), in_file.end(),
                      std::back_inserter(missing));
  std::set_difference(in_file.begin(), in_file.end(), reported.begin(), reported.end(),
                      std::back_inserter(failed_yet_there));
  EXPECT_THAT(missing, ::testing::IsEmpty());
  EXPECT_THAT(failed_yet_there, ::testing::IsEmpty());
  // The disk did fill: some lines failed, others made it.
  EXPECT_GT(reported.size(), 0U);
  EXPECT_LT(reported.size(), static_cast<size_t>(kWriters * kLines));
}

TEST(VlogDeathTest, FatalfEndsTheProcessUnlessTheLevelIsPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* level;
    int status;
    const char* stderr_text;  // a pattern for all of standard error
  } cases[] = {
      {"fatal", 1, "^time=\"[^\"]+\" level=fatal msg=\"cannot go on: no disk\"\n$"},
      {"error", 1, "^time=\"[^\"]+\" level=fatal msg=\"cannot go on: no disk\"\n$"},
      {"panic", 0, "^returned\n$"},  // neither written nor ended
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // stderr as the log file, so the death test sees the line.
    const auto fatal = [&c] {
      Logger request{stderr, c.level, ""};
      (void)VlogInit(request);
      kCtx.Fatalf("cannot go on: %s", "no disk");
      std::fputs("returned\n", stderr);
      std::fflush(stderr);
      std::_Exit(0);
    };
    EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(c.status), c.stderr_text);
  }
}

TEST(VlogNames, FunctionNameOfSignatures) {
  const std::pair<const char*, const char*> cases[] = {
      {"int main()", "main"},
      {"void vyr::vzk::{anonymous}::Open(const std::string&)", "vyr::vzk::Open"},
      {"virtual void vyr::vlog::X_Test::TestBody()", "vyr::vlog::X_Test::TestBody"},
      {"static void ns::X::s(int)", "ns::X::s"},
      {"ns::X::X()", "ns::X::X"},
      {"void ns::X::m() const::<lambda(int)>", "ns::X::m"},
      {"bool ns::X::operator()(int) const", "ns::X::operator()"},
      {"bool ns::operator<(const A&, const A&)", "ns::operator<"},
      {"ns::X::operator std::string() const", "ns::X::operator std::string"},
      {"T ns::X::t(T) [with T = int]", "ns::X::t"},
      {"std::map<int, int> ns::f(std::pair<int, int>)", "ns::f"},
      {"ns::(anonymous namespace)::f()", "ns::f"},
      {"", ""},
  };
  for (const auto& [signature, name] : cases) {
    EXPECT_EQ(internal::FunctionName(signature), name) << signature;
  }
  EXPECT_EQ(internal::traceFunc(SourceLocation()), "???:???:0");
}

// --- The level taken from the store ---------------------------------------

class VlogStoreTest : public ::testing::Test, public testzk::StoreTestEnv {
 protected:
  void SetUp() override {
    internal::ResetForTesting();
    if (!EnterStore()) GTEST_SKIP() << "no test ZooKeeper";
    session_ = WipeStore();
  }

  void TearDown() override {
    vzk::internal::ResetForTesting();
    internal::ResetForTesting();
    if (session_) session_->Close();
    LeaveStore();
  }

  // Writes the node "loglevel" from outside the process's connection.
  void SetStoredLevel(const std::string& level) {
    ASSERT_EQ(vzk::InitVZK(), nullptr);  // makes the node tree
    ASSERT_TRUE(session_->Set(vzk::kLogLevelNode, level, -1).ok());
  }

  std::shared_ptr<zk::Conn> session_;
};

TEST_F(VlogStoreTest, LevelFollowsTheStore) {
  SetStoredLevel("info");
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  Logger request{f, "", ""};
  ASSERT_EQ(VlogInit(request), nullptr);
  kCtx.Error("e");
  kCtx.Infof("i");
  kCtx.Debugf("hidden");
  EXPECT_EQ(Contents(f).find("source="), std::string::npos);
  EXPECT_THAT(Contents(f), HasSubstr("level=error msg=e\n"));
  EXPECT_THAT(Contents(f), HasSubstr("level=info msg=i\n"));
  EXPECT_EQ(Contents(f).find("hidden"), std::string::npos);

  // The node changes while the process runs: later entries follow it.
  ASSERT_TRUE(session_->Set(vzk::kLogLevelNode, "DEBUG", -1).ok());
  ASSERT_TRUE(WaitFor([] { return internal::LevelForTesting() == Level::kDebug; }));
  const int line = __LINE__ + 1;
  kCtx.Debugf("now visible");
  EXPECT_THAT(Contents(f),
              HasSubstr("level=debug msg=\"now visible\" source=\"vlog_test.cpp:" +
                        Body("VlogStoreTest_LevelFollowsTheStore_Test") + ":" +
                        std::to_string(line) + "\"\n"));

  // A later value that is no level name: error level, and one entry saying so.
  ASSERT_TRUE(session_->Set(vzk::kLogLevelNode, "verbose", -1).ok());
  ASSERT_TRUE(WaitFor(
      [&] { return Contents(f).find("msg=\"Set to default log level Error\"") != std::string::npos; }));
  EXPECT_EQ(internal::LevelForTesting(), Level::kError);
  std::fclose(f);
}

TEST_F(VlogStoreTest, EmptyNodeGivesErrorLevelOnce) {
  SetStoredLevel("");
  // The first call sets the logger up from the store, on standard output.
  // Several tasks at once: one set-up, the others wait for it.
  CaptureStdout();
  std::vector<std::thread> tasks;
  for (int i = 0; i < 6; ++i) {
    tasks.emplace_back([i] {
      kCtx.Infof("hidden %d", i);
      kCtx.Error("task", i);
    });
  }
  for (auto& t : tasks) t.join();
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(Count(out, "level=\"error\" msg=\"Set to default log level Error\"\n"), 1) << out;
  EXPECT_EQ(Count(out, "level=\"error\" msg=\"task"), 6) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_EQ(Count(out, "\n"), 7);
}

// The first call sets the logger up; the stored level it finds decides.
TEST_F(VlogStoreTest, FatalfSettingUpAtAStoredPanicLevelReturns) {
  SetStoredLevel("Panic");
  CaptureStdout();
  kCtx.Fatalf("hidden");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(internal::LevelForTesting(), Level::kPanic);
}

TEST_F(VlogStoreTest, UnreachableStoreRetriesOnEveryCall) {
  base::ScopedFakeSleeper sleeper;
  CaptureStdout();
  // A closed port: opening fails, the logger writes at debug meanwhile.
  ::setenv("ZK_URI", "127.0.0.1:1", 1);
  kCtx.Infof("first");
  // An address list that cannot be used: each opening sleeps three times,
  // which shows that every call runs the set-up again.
  ::setenv("ZK_URI", "127.0.0.1:notaport", 1);
  kCtx.Debug("second");
  EXPECT_EQ(sleeper.Sleeps().size(), 3u);
  kCtx.Error("third");
  EXPECT_EQ(sleeper.Sleeps().size(), 6u);
  // The store is back: the next call sets up from it (stored level error).
  ::setenv("ZK_URI", env_.TlsAddress().c_str(), 1);
  kCtx.Debug("hidden");
  kCtx.Error("fourth");
  kCtx.Debug("hidden");
  EXPECT_EQ(sleeper.Sleeps().size(), 6u);
  const std::string out = GetCapturedStdout();
  const std::string where = "source=\"vlog_test.cpp:" +
                            Body("VlogStoreTest_UnreachableStoreRetriesOnEveryCall_Test") + ":";
  EXPECT_THAT(out, HasSubstr("level=\"info\" msg=\"first\" " + where));
  EXPECT_THAT(out, HasSubstr("level=\"debug\" msg=\"second\" " + where));
  EXPECT_THAT(out, HasSubstr("level=\"error\" msg=\"third\" " + where));
  EXPECT_THAT(out, HasSubstr("level=\"error\" msg=\"fourth\"\n"));
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_EQ(Count(out, "\n"), 4) << out;
}

}  // namespace
}  // namespace vyr::vlog
