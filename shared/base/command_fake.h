// A CommandRunner for tests: replies set per argument list, every call
// recorded. Thread-safe, so concurrent tasks may share one.
//
//   FakeCommandRunner fake;
//   fake.Set({"systemctl", "is-active", "docker"}, FakeExit(0, "active\n"));
//   ... code under test runs fake.Run(...) ...
//   EXPECT_EQ(fake.Calls().size(), 1u);
//   EXPECT_EQ(fake.Deadlines()[0], std::chrono::seconds(300));
//
// An argument list with no reply set answers FakeNotStarted() (as a program
// that is not installed would). A call with an input reads it to its end
// and records it (Inputs()).
#pragma once

#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/command.h"

namespace vyr::base {

// A program that ran and exited with `status`.
inline CommandResult FakeExit(int status, std::string out = "", std::string err = "") {
  CommandResult r;
  r.started = true;
  r.exit_status = status;
  r.stdout_text = std::move(out);
  r.stderr_text = std::move(err);
  return r;
}

// A program that could not be started.
inline CommandResult FakeNotStarted() {
  CommandResult r;
  r.start_error = NewError("exec: executable file not found");
  return r;
}

class FakeCommandRunner final : public CommandRunner {
 public:
  void Set(std::vector<std::string> argv, CommandResult reply) {
    std::lock_guard lock(mu_);
    replies_[std::move(argv)] = std::move(reply);
  }

  using CommandRunner::Run;
  CommandResult Run(const std::vector<std::string>& argv, CommandDeadline deadline,
                    int input) override {
    std::lock_guard lock(mu_);
    calls_.push_back(argv);
    deadlines_.push_back(deadline);
    // What the program would read: the input from its offset on.
    std::optional<std::string> read;
    if (input != kNoInput) {
      read.emplace();
      char buf[4096];
      ssize_t n;
      while ((n = ::read(input, buf, sizeof buf)) > 0) read->append(buf, static_cast<size_t>(n));
    }
    inputs_.push_back(std::move(read));
    auto it = replies_.find(argv);
    return it != replies_.end() ? it->second : FakeNotStarted();
  }

  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The deadline of each call, in the order of Calls().
  std::vector<CommandDeadline> Deadlines() const {
    std::lock_guard lock(mu_);
    return deadlines_;
  }
  // What each call's program got on its standard input, in the order of
  // Calls(); nullopt for none (/dev/null).
  std::vector<std::optional<std::string>> Inputs() const {
    std::lock_guard lock(mu_);
    return inputs_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, CommandResult> replies_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<CommandDeadline> deadlines_;
  std::vector<std::optional<std::string>> inputs_;
};

}  // namespace vyr::base
