#include "shared/base/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/command_fake.h"

namespace vyr::base {
namespace {

using ::testing::HasSubstr;

CommandResult Spawn(const std::vector<std::string>& argv, CommandDeadline deadline = std::nullopt) {
  return SpawnCommandRunner().Run(argv, deadline);
}

// Wraps a test program so that a runner that deadlocks fails the test in
// seconds instead of hanging it: timeout kills the program's whole process
// group, which closes the pipes and lets Run return.
std::vector<std::string> Bounded(const std::string& script) {
  return {"/usr/bin/timeout", "-s", "KILL", "30", "/bin/sh", "-c", script};
}

TEST(SpawnCommandRunner, ReportsExitStatusAndSignal) {
  auto ok = Spawn({"/bin/true"});
  EXPECT_TRUE(ok.started);
  EXPECT_EQ(ok.exit_status, 0);
  EXPECT_EQ(ok.signal, 0);
  EXPECT_TRUE(ok.Succeeded());
  EXPECT_EQ(ok.ExitError(), nullptr);
  EXPECT_EQ(ok.start_error, nullptr);

  auto bad = Spawn({"/bin/false"});
  EXPECT_TRUE(bad.started);
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_FALSE(bad.Succeeded());
  EXPECT_EQ(ErrorText(bad.ExitError()), "exit status 1");

  // A bare name is looked up on the search path.
  auto searched = Spawn({"true"});
  EXPECT_TRUE(searched.Succeeded()) << ErrorText(searched.ExitError());

  auto seven = Spawn({"/bin/sh", "-c", "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(seven.exit_status, 7);
  EXPECT_EQ(seven.stdout_text, "out\n");
  EXPECT_EQ(seven.stderr_text, "err\n");

  auto killed = Spawn({"/bin/sh", "-c", "echo partial; kill -TERM $$"});
  EXPECT_TRUE(killed.started);
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_EQ(killed.exit_status, -1);
  EXPECT_EQ(killed.stdout_text, "partial\n");
  EXPECT_FALSE(killed.Succeeded());
  EXPECT_EQ(ErrorText(killed.ExitError()), "signal: terminated");
}

TEST(SpawnCommandRunner, DrainsBothStreamsWithoutDeadlock) {
  // Far more than a pipe holds, on both streams, in both orders: a runner
  // that reads one stream to its end before the other blocks forever.
  std::string numbers;
  for (int i = 1; i <= 200000; ++i) numbers += std::to_string(i) + "\n";
  for (const std::string script : {"seq 1 200000 >&2; seq 1 200000",
                                   "seq 1 200000; seq 1 200000 >&2",
                                   "seq 1 200000 >&2 & seq 1 200000; wait"}) {
    SCOPED_TRACE(script);
    auto r = Spawn(Bounded(script));
    ASSERT_TRUE(r.Succeeded()) << ErrorText(r.ExitError());
    EXPECT_TRUE(r.stdout_text == numbers) << r.stdout_text.size();
    EXPECT_TRUE(r.stderr_text == numbers) << r.stderr_text.size();
  }
}

TEST(SpawnCommandRunner, PassesArgumentsUntouched) {
  const std::vector<std::string> args = {
      "\"{{.Name}}\"", "\"{{(index (.IPAM.Config) 0).Subnet}}\"", "a b", "'q'", "$HOME", "*",
      "; echo injected", "`id`", "", "--zone=public", "tab\there", "back\\slash", "line\nbreak"};
  std::vector<std::string> argv = {"/usr/bin/printf", "[%s]\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = Spawn(argv);
  ASSERT_TRUE(r.Succeeded()) << ErrorText(r.ExitError()) << r.stderr_text;
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(r.stdout_text, want);
  EXPECT_EQ(r.stderr_text, "");
}

TEST(SpawnCommandRunner, ProgramThatCannotStart) {
  char tmpl[] = "/tmp/base_command_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string not_executable = dir + "/script";
  std::ofstream(not_executable) << "#!/bin/sh\necho ran\n";
  ASSERT_EQ(::chmod(not_executable.c_str(), 0644), 0);

  struct Case {
    std::vector<std::string> argv;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {{"vyr-no-such-program-7f3a"}, "exec vyr-no-such-program-7f3a: no such file or directory"},
      {{"/nonexistent/dir/prog", "x"}, "exec /nonexistent/dir/prog: no such file or directory"},
      {{not_executable}, "exec " + not_executable + ": permission denied"},
      {{}, "exec: no program named"},
      {{""}, "exec: no program named"},
      // A NUL would cut the argument short; nothing runs.
      {{"/usr/bin/printf", std::string("a\0b", 3)}, "exec: argument 1 holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_error);
    auto r = Spawn(c.argv);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.exit_status, -1);
    EXPECT_EQ(ErrorText(r.start_error), c.want_error);
    EXPECT_EQ(ErrorText(r.ExitError()), c.want_error);
    EXPECT_FALSE(r.Succeeded());
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "");
  }
  std::filesystem::remove_all(dir);
}

TEST(SpawnCommandRunner, ProgramGetsNullInputAndNoStrayDescriptors) {
  // cat with no file reads standard input: it must see end of file at once
  // rather than the tool's own input.
  auto cat = Spawn(Bounded("cat"));
  EXPECT_TRUE(cat.Succeeded()) << ErrorText(cat.ExitError());
  EXPECT_EQ(cat.stdout_text, "");

  // The tool's ends of the pipes are close-on-exec: in the program, the
  // pipe behind its descriptor 1 and the one behind 2 appear nowhere else.
  // A leaked read end would show the same pipe a second time.
  auto fds = Spawn({"/bin/sh", "-c",
                  "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink \"$f\")\"; done"});
  ASSERT_TRUE(fds.Succeeded()) << fds.stderr_text;
  std::map<std::string, std::string> target_of;  // descriptor -> what it refers to
  std::map<std::string, int> count;              // target -> descriptors referring to it
  std::string line;
  for (char c : fds.stdout_text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    const auto blank = line.find(' ');
    if (blank != std::string::npos) {
      target_of[line.substr(0, blank)] = line.substr(blank + 1);
      ++count[line.substr(blank + 1)];
    }
    line.clear();
  }
  EXPECT_EQ(target_of["0"], "/dev/null") << fds.stdout_text;
  for (const char* fd : {"1", "2"}) {
    const std::string& target = target_of[fd];
    EXPECT_EQ(target.rfind("pipe:", 0), 0u) << fds.stdout_text;
    EXPECT_EQ(count[target], 1) << target << " is open more than once:\n" << fds.stdout_text;
  }
  EXPECT_NE(target_of["1"], target_of["2"]);
}

// A file the caller holds open becomes the program's standard input, read
// from the descriptor's offset, and appears nowhere else in the program;
// the caller's descriptor stays open. A descriptor among 0-2 (a tool
// started with its own standard descriptors closed) is not lost either.
TEST(SpawnCommandRunner, ProgramReadsTheInputItIsGiven) {
  char tmpl[] = "/tmp/base_command_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string file = std::string(tmpl) + "/input";
  std::ofstream(file) << "skipped|the input\n";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 8, SEEK_SET), 8);
  const CommandResult cat = SpawnCommandRunner().Run(Bounded("cat"), std::nullopt, fd);
  EXPECT_TRUE(cat.Succeeded()) << ErrorText(cat.ExitError());
  EXPECT_EQ(cat.stdout_text, "the input\n");
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);

  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  const CommandResult fds = SpawnCommandRunner().Run(
      {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\" || true; done"},
      std::nullopt, fd);
  ASSERT_TRUE(fds.Succeeded()) << fds.stderr_text;
  size_t seen = 0;
  for (size_t at = 0; (at = fds.stdout_text.find(file, at)) != std::string::npos; at += 1) ++seen;
  EXPECT_EQ(seen, 1u) << fds.stdout_text;

  // The input at descriptor 0, 1 or 2 of the tool.
  for (const int low : {0, 1, 2}) {
    SCOPED_TRACE(low);
    const int saved = ::dup(low);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(fd, low), low);
    ASSERT_EQ(::lseek(low, 8, SEEK_SET), 8);
    const CommandResult again = SpawnCommandRunner().Run(Bounded("cat"), std::nullopt, low);
    ASSERT_EQ(::dup2(saved, low), low);
    ::close(saved);
    EXPECT_TRUE(again.Succeeded()) << ErrorText(again.ExitError());
    EXPECT_EQ(again.stdout_text, "the input\n");
  }
  ::close(fd);
  std::filesystem::remove_all(tmpl);
}

TEST(SpawnCommandRunner, ConcurrentRunsKeepTheirOwnOutput) {
  constexpr int kThreads = 16;
  std::vector<CommandResult> results(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([i, &results] {
        results[i] = SystemCommandRunner().Run(
            {"/bin/sh", "-c", "seq 1 20000 >&2; echo \"$0\"", "task" + std::to_string(i)});
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(results[i].Succeeded()) << i;
    EXPECT_EQ(results[i].stdout_text, "task" + std::to_string(i) + "\n");
    EXPECT_THAT(results[i].stderr_text, HasSubstr("\n20000\n"));
  }
}

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet),
// waiting up to 10 s for it.
bool Ended(const std::string& pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.substr(close + 1, 3) == " Z ") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

TEST(SpawnCommandRunner, DeadlineKillsTheProgramAndEverythingItStarted) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The program starts a helper in its group and then hangs; what both
  // wrote before the deadline is kept.
  const auto start = std::chrono::steady_clock::now();
  auto r = Spawn({"/bin/sh", "-c", "echo started; echo warning >&2; sleep 1000 & echo $!; sleep 1000"},
                 milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, seconds(20));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_FALSE(r.Succeeded());
  EXPECT_EQ(ErrorText(r.ExitError()), "signal: killed");
  EXPECT_EQ(r.stderr_text, "warning\n");
  const auto out = Lines(r.stdout_text);
  ASSERT_EQ(out.size(), 2u) << r.stdout_text;
  EXPECT_EQ(out[0], "started");
  EXPECT_TRUE(Ended(out[1])) << "the helper " << out[1] << " still runs";

  // A program that writes without pause is stopped all the same.
  auto chatty = Spawn({"/usr/bin/yes"}, milliseconds(300));
  EXPECT_EQ(chatty.signal, SIGKILL);
  EXPECT_THAT(chatty.stdout_text, ::testing::StartsWith("y\ny\n"));
}

TEST(SpawnCommandRunner, ProgramsWithinTheirDeadlineEndAsUsual) {
  struct Case {
    std::vector<std::string> argv;
    int exit_status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"/bin/sh", "-c", "echo out; echo err >&2"}, 0, "out\n", "err\n"},
      {{"/bin/sh", "-c", "echo partial; exit 3"}, 3, "partial\n", ""},
      {{"true"}, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto r = Spawn(c.argv, std::chrono::seconds(30));
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
  }
  // A program that cannot start fails as without a deadline.
  auto missing = Spawn({"vyr-no-such-program-7f3a"}, std::chrono::seconds(30));
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(ErrorText(missing.start_error),
            "exec vyr-no-such-program-7f3a: no such file or directory");
}

// A process that left the group (setsid) is out of reach; the call still
// ends at the deadline instead of waiting for the streams it holds, and the
// program's own end decides the result.
TEST(SpawnCommandRunner, DeadlineEndsTheWaitForAProcessThatLeftTheGroup) {
  const auto start = std::chrono::steady_clock::now();
  auto r = Spawn({"/bin/sh", "-c", "setsid sleep 60 & echo $!"}, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(r.Succeeded()) << ErrorText(r.ExitError());
  const auto out = Lines(r.stdout_text);
  ASSERT_EQ(out.size(), 1u) << r.stdout_text;
  const int escaped = std::stoi(out[0]);
  ASSERT_GT(escaped, 1);
  ::kill(escaped, SIGKILL);
}

TEST(FakeCommandRunner, AnswersSetRepliesAndRecordsCalls) {
  FakeCommandRunner fake;
  fake.Set({"systemctl", "is-active", "docker"}, FakeExit(0, "active\n"));
  CommandRunner& runner = fake;
  EXPECT_EQ(runner.Run({"systemctl", "is-active", "docker"}).stdout_text, "active\n");
  EXPECT_FALSE(runner.Run({"systemctl", "is-active", "other"}, std::chrono::seconds(5)).started);
  ASSERT_EQ(fake.Calls().size(), 2u);
  EXPECT_EQ(fake.Calls()[1], (std::vector<std::string>{"systemctl", "is-active", "other"}));
  EXPECT_EQ(fake.Deadlines(), (std::vector<CommandDeadline>{std::nullopt, std::chrono::seconds(5)}));
}

}  // namespace
}  // namespace vyr::base
