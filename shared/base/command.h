// The one way the tools run a host program: started directly (never through
// a shell), run to its end, with its standard output and standard error
// captured separately.
//
// SpawnCommandRunner::Run(argv[, deadline[, input]]):
//   - argv[0] names the program: a name holding "/" is used as the path as
//     it stands, any other name is looked up on the search path (PATH).
//     Every element is handed to the program as one argument, exactly as
//     given: blanks, quotes, "$", "*" and ";" mean nothing special.
//   - Standard input is /dev/null, so a program never waits on the tool's
//     own input; or, with `input`, a file the caller holds open (the
//     program reads it from where its offset stands; the caller keeps the
//     descriptor and closes it). The program gets the tool's environment,
//     its signal dispositions reset to the defaults and an empty signal
//     mask.
//   - Both output streams go to pipes that are close-on-exec on the tool's
//     side (a program started at the same time by another thread never
//     inherits them, so it cannot keep a pipe open past this program's
//     end); both are read together until the program closes them, so a
//     program that writes much to one stream while the other is not yet
//     read never blocks.
//   - Without a deadline the call returns once the program has ended and
//     both streams are closed (a background process that the program left
//     holding them keeps the call waiting).
//   - With a deadline the program is started in a process group of its own
//     (so it does not get the terminal's signals, such as Ctrl-C, either).
//     When the program and every process holding its streams have not
//     ended by then, the whole group gets SIGKILL, what the streams hold
//     already is still read, and the call returns once the program is
//     reaped: a program that was still running reports signal SIGKILL
//     (ExitError "signal: killed"), so the call fails as any program does
//     that does not exit with 0. A process that left the group (setsid)
//     is not killed; the call no longer waits for its streams either. A
//     program that had ended by then (a process it left behind holding its
//     streams) keeps its own exit status.
//   - A program that cannot be started (empty argv, an argument holding a
//     NUL byte, not found, not executable, no resources) gives
//     started=false and start_error, with nothing captured.
//
// CommandRunner is the seam through which the tools run programs; they take
// a CommandRunner& so that tests substitute a fake (shared/base/command_fake.h).
// Implementations must allow concurrent Run calls from several threads.
// SpawnCommandRunner keeps no state and is thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/error.h"

namespace vyr::base {

struct CommandResult {
  // Whether the program was started at all.
  bool started = false;
  // The program's exit status when it ended by exiting; -1 when it did not
  // start, was ended by a signal, or its end could not be learned.
  int exit_status = -1;
  // The signal that ended the program; 0 when none did.
  int signal = 0;
  // Everything the program wrote, byte for byte.
  std::string stdout_text;
  std::string stderr_text;
  // Why the program could not be started; null when it started.
  error start_error;

  // Started and ended by exiting with status 0.
  bool Succeeded() const { return started && signal == 0 && exit_status == 0; }
  // Null when Succeeded(); else the start error, "exit status N",
  // "signal: <description>" (e.g. "signal: killed") or "exit status unknown".
  error ExitError() const;
};

// How long a call may wait for its program; nullopt: until it ends.
using CommandDeadline = std::optional<std::chrono::milliseconds>;

// No input: the program's standard input is /dev/null.
inline constexpr int kNoInput = -1;

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Without a deadline.
  CommandResult Run(const std::vector<std::string>& argv) {
    return Run(argv, std::nullopt, kNoInput);
  }
  CommandResult Run(const std::vector<std::string>& argv, CommandDeadline deadline) {
    return Run(argv, deadline, kNoInput);
  }
  // Implementations that derive from this class bring the overloads above
  // in with `using CommandRunner::Run;`. `input`: the descriptor the
  // program reads as its standard input, or kNoInput.
  virtual CommandResult Run(const std::vector<std::string>& argv, CommandDeadline deadline,
                            int input) = 0;
};

// The real runner: posix_spawn(p) and poll.
class SpawnCommandRunner final : public CommandRunner {
 public:
  using CommandRunner::Run;
  CommandResult Run(const std::vector<std::string>& argv, CommandDeadline deadline,
                    int input) override;
};

// The process-wide real runner, never destroyed (threads that live until
// exit may still use it).
CommandRunner& SystemCommandRunner();

}  // namespace vyr::base
