#include "shared/base/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>

#include "shared/base/files.h"
#include "shared/base/format.h"
#include "shared/base/unique_fd.h"

namespace vyr::base {
namespace {

// A close-on-exec pipe whose ends are both above the standard descriptors,
// so that setting up the child's descriptors 0, 1 and 2 never overwrites
// one end before it has been copied (a tool started with closed standard
// descriptors would otherwise get a pipe at 1 or 2).
int MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  for (UniqueFd* end : {&read_end, &write_end}) {
    if (end->get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return errno;
    end->Reset(moved);
  }
  return 0;
}

// Owns the spawn attributes and file actions.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }

  // Standard input from `input_fd` (or /dev/null when it is kNoInput),
  // output to the pipes, default signal handling and an empty mask (the
  // tool may block or ignore signals, say SIGPIPE, that the program expects
  // in their default state); with `own_group` a process group of its own,
  // led by the program.
  int Prepare(int input_fd, int stdout_fd, int stderr_fd, bool own_group) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    int rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0 && own_group) {
      rc = ::posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (rc == 0) rc = ::posix_spawnattr_setflags(&attr_, flags);
    if (rc == 0 && input_fd == kNoInput) {
      rc = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    } else if (rc == 0) {
      rc = ::posix_spawn_file_actions_adddup2(&actions_, input_fd, STDIN_FILENO);
    }
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, stdout_fd, STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, stderr_fd, STDERR_FILENO);
    return rc;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

using Clock = std::chrono::steady_clock;

// How long the pipes are still read after the kill.
constexpr auto kAfterKill = std::chrono::milliseconds(200);

// Milliseconds left until `until` for poll, rounded up so that the wait
// never ends early; 0 once it has passed.
int PollTimeout(Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Reads both streams together until each is closed, or until `until` when
// it is given. True when the time ran out first (the streams then stay
// open); else both are closed.
bool Drain(UniqueFd& out, UniqueFd& err, std::string& out_text, std::string& err_text,
           std::optional<Clock::time_point> until) {
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&out_text, &err_text};
  UniqueFd* owners[2] = {&out, &err};
  int open = 2;
  char buf[16384];
  while (open > 0) {
    int timeout = -1;
    if (until) {
      // Checked on every round: a program that writes without pause must
      // not keep the call past its time either.
      timeout = PollTimeout(*until);
      if (timeout == 0) return true;
    }
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // cannot wait any more; closing the pipes ends the program's writes
    }
    if (ready == 0) return true;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      owners[i]->Close();
      fds[i].fd = -1;  // poll skips negative descriptors
      --open;
    }
  }
  out.Close();
  err.Close();
  return false;
}

std::string SignalText(int sig) {
  const char* description = ::sigdescr_np(sig);
  if (description == nullptr) return Sprintf("signal %d", sig);
  std::string text = description;
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "signal: " + text;
}

}  // namespace

error CommandResult::ExitError() const {
  if (!started) return start_error != nullptr ? start_error : NewError("exec: not started");
  if (signal != 0) return NewError(SignalText(signal));
  if (exit_status < 0) return NewError("exit status unknown");
  if (exit_status != 0) return NewError(Sprintf("exit status %d", exit_status));
  return nullptr;
}

CommandResult SpawnCommandRunner::Run(const std::vector<std::string>& argv,
                                      CommandDeadline deadline, int input) {
  CommandResult result;
  std::optional<Clock::time_point> until;
  if (deadline) until = Clock::now() + *deadline;
  if (argv.empty() || argv[0].empty()) {
    result.start_error = NewError("exec: no program named");
    return result;
  }
  for (size_t i = 0; i < argv.size(); ++i) {
    // The C argument list would silently cut such an argument short, so the
    // program would see something other than what was asked for.
    if (argv[i].find('\0') != std::string::npos) {
      result.start_error = NewError(Sprintf("exec: argument %d holds a NUL byte", i));
      return result;
    }
  }

  UniqueFd out_read, out_write, err_read, err_write;
  int rc = MakePipe(out_read, out_write);
  if (rc == 0) rc = MakePipe(err_read, err_write);
  // The input is copied to the program's descriptor 0 before its 1 and 2
  // are set, so a copy above the standard descriptors keeps them from
  // overwriting it (and dup2 onto itself would leave it close-on-exec).
  UniqueFd input_copy;
  if (rc == 0 && input != kNoInput) {
    input_copy.Reset(::fcntl(input, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (input_copy.get() < 0) rc = errno;
  }
  SpawnSetup setup;
  if (rc == 0) {
    rc = setup.Prepare(input == kNoInput ? kNoInput : input_copy.get(), out_write.get(),
                       err_write.get(), deadline.has_value());
  }
  if (rc != 0) {
    result.start_error = PathError("exec", argv[0], rc);
    return result;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const char* program = argv[0].c_str();
  if (argv[0].find('/') != std::string::npos) {
    rc = ::posix_spawn(&pid, program, setup.actions(), setup.attr(), args.data(), environ);
  } else {
    rc = ::posix_spawnp(&pid, program, setup.actions(), setup.attr(), args.data(), environ);
  }
  if (rc != 0) {
    result.start_error = PathError("exec", argv[0], rc);
    return result;
  }
  result.started = true;

  // Only the program may hold the write ends now, so end of file on both
  // pipes means it (and anything it left behind) has closed them.
  out_write.Close();
  err_write.Close();
  // Both pipes stay open on this side until Drain is done with them, so
  // what was written before a kill can still be read.
  if (Drain(out_read, err_read, result.stdout_text, result.stderr_text, until)) {
    // Time is up: the whole group goes, the program and whatever it started
    // (the group outlives its leader until the leader is reaped below, so
    // its number cannot have been reused). Then what the pipes hold, with
    // a short grace for the kernel to close them: a process outside the
    // group may still hold them open.
    ::kill(-pid, SIGKILL);
    Drain(out_read, err_read, result.stdout_text, result.stderr_text,
          Clock::now() + kAfterKill);
    out_read.Close();
    err_read.Close();
  }

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == pid) {
    if (WIFEXITED(status)) {
      result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
    }
  }
  return result;
}

CommandRunner& SystemCommandRunner() {
  static auto* runner = new SpawnCommandRunner();
  return *runner;
}

}  // namespace vyr::base
