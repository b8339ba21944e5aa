// zk_recovery_bench: how soon a process reads from the store again once the
// store is back from an outage longer than the session time-out, next to
// how long a fresh process needs for its first read.
//
// The program puts the tests' fault proxy in front of the server's TLS
// port and sets ZK_URI to the proxy, so the store layer dials it as it would
// in production (its own TLS dialer, files from certs/ under the product
// directory). Two columns, both vzk::GetConfigParam("loglevel"):
//   - fresh: a child process of this program (started with --fresh-child)
//     opens the store connection and reads once. The time runs from just
//     before the spawn to the child's successful read; the child reports
//     the monotonic clock, which every process shares.
//   - recovered: this process has read; the proxy holds new connections
//     and cuts every open one, for --outage-ms (longer than the 4 s the
//     server grants, plus its 2 s expiry tick), so the server expires the
//     session. The proxy then lets connections through ("the store is
//     back": the clock starts) and the program calls GetConfigParam until
//     one succeeds (the clock stops).
// Each round spawns --fresh children, then makes one outage; the report
// gives the medians, the ratio recovered / fresh and its goal.
//
// Usage:
//   zk_recovery_bench --tls HOST:PORT --product-dir DIR
//                     [--rounds N] [--fresh N] [--outage-ms MS] [--trace]
// HOST must be 127.0.0.1 or localhost (the proxy dials 127.0.0.1). --trace
// prints, for every outage, when each dial, TLS connection, session
// handshake reply and call happened relative to the store's return, and
// the medians of those phases for both columns. The digest credentials come from
// ZK_DIGEST_USER / ZK_DIGEST_PASSWORD, as for the store layer.
//
// Exit status: 0 when everything was measured (PASS or MISS alike), 1 when
// a read, a child or the outage itself failed, 2 on bad arguments.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "bench/bench_util.h"
#include "shared/vzk/vzk.h"
#include "shared/vzk/zk/transport.h"
#include "shared/vzk/zk/zk.h"
#include "test/net/fault_proxy.h"

extern char** environ;

namespace vyr::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kChildFlag = "--fresh-child";
// Bounds: a child's whole run, and the reads after the store is back. The
// store layer's own opening gives up well before either (three attempts,
// 3 s apart, each bounded by the session time-out).
constexpr auto kChildLimit = std::chrono::seconds(60);
constexpr auto kRecoveryLimit = std::chrono::seconds(60);

constexpr const char* kUsage =
    "usage: zk_recovery_bench --tls HOST:PORT --product-dir DIR\n"
    "                         [--rounds N] [--fresh N] [--outage-ms MS] [--trace]\n";

struct Args {
  std::string tls, product_dir;
  int rounds = 5;
  int fresh = 5;  // fresh processes per round
  int outage_ms = 7000;
  bool trace = false;
};

Args ParseArgs(int argc, char** argv) {
  Args a;
  ParseFlags(argc, argv,
             {{"--tls", &a.tls},
              {"--product-dir", &a.product_dir},
              {"--rounds", nullptr, &a.rounds},
              {"--fresh", nullptr, &a.fresh},
              {"--outage-ms", nullptr, &a.outage_ms},
              {"--trace", nullptr, nullptr, &a.trace}});
  if (a.tls.empty() || a.product_dir.empty()) Usage("--tls and --product-dir are required");
  return a;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// --- Trace (--trace) ---

// What a note marks.
enum class Mark {
  kDial,        // the store layer starts a dial
  kDialFailed,  // ... which failed
  kTlsUp,       // ... which succeeded: the TLS connection is up
  kReply,       // the first bytes back on a connection: the session handshake's reply
  kReplyFailed, // no reply: the connection failed first
  kOther,       // the benchmark's own steps
};

struct Note {
  Clock::time_point when;
  Mark mark;
  int conn;  // the connection's number (kDial ... kReplyFailed)
  std::string text;
};

// The notes of one fresh process or one outage: the store layer's dials,
// the first reply on each connection, the benchmark's steps.
class Trace {
 public:
  void Add(Mark mark, int conn, std::string text = {}) {
    std::lock_guard lock(mu_);
    notes_.push_back({Clock::now(), mark, conn, std::move(text)});
  }
  void Add(std::string text) { Add(Mark::kOther, 0, std::move(text)); }
  void Clear() {
    std::lock_guard lock(mu_);
    notes_.clear();
  }
  std::vector<Note> Notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  int NextConn() { return ++conns_; }

 private:
  std::mutex mu_;
  std::vector<Note> notes_;
  std::atomic<int> conns_{0};
};

Trace& trace() {
  static Trace* t = new Trace();
  return *t;
}

std::string Describe(const Note& n) {
  switch (n.mark) {
    case Mark::kDial: return fmt::format("conn {}: dial starts ({})", n.conn, n.text);
    case Mark::kDialFailed: return fmt::format("conn {}: dial failed: {}", n.conn, n.text);
    case Mark::kTlsUp: return fmt::format("conn {}: TLS up", n.conn);
    case Mark::kReply: return fmt::format("conn {}: session handshake reply", n.conn);
    case Mark::kReplyFailed: return fmt::format("conn {}: no reply: {}", n.conn, n.text);
    case Mark::kOther: break;
  }
  return n.text;
}

void PrintNotes(const std::vector<Note>& notes, Clock::time_point origin) {
  for (const Note& n : notes) {
    fmt::print("      {:>+9.1f} ms  {}\n", Ms(n.when - origin), Describe(n));
  }
}

// A connection of the store layer that notes when its first reply arrives.
class TracedTransport final : public zk::Transport {
 public:
  TracedTransport(std::unique_ptr<zk::Transport> inner, int conn)
      : inner_(std::move(inner)), conn_(conn) {}
  error WriteAll(const void* data, size_t len, milliseconds timeout) override {
    return inner_->WriteAll(data, len, timeout);
  }
  error ReadFull(void* data, size_t len, milliseconds timeout) override {
    error e = inner_->ReadFull(data, len, timeout);
    if (!replied_) {
      replied_ = true;
      if (e) {
        trace().Add(Mark::kReplyFailed, conn_, ErrorText(e));
      } else {
        trace().Add(Mark::kReply, conn_);
      }
    }
    return e;
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<zk::Transport> inner_;
  const int conn_;
  bool replied_ = false;  // only the session's background task reads
};

// The store layer's own dial (the TLS files from certs/, read afresh each
// time), with notes around it.
Result<std::unique_ptr<zk::Transport>> TracedDial(const std::string& address,
                                                  milliseconds timeout) {
  const int conn = trace().NextConn();
  trace().Add(Mark::kDial, conn, fmt::format("limit {} ms a step", timeout.count()));
  auto files = vzk::initTLS();
  if (!files.ok()) return files.err;
  auto t = zk::DialTls(address, timeout, files.value);
  if (!t.ok()) {
    trace().Add(Mark::kDialFailed, conn, ErrorText(t.err));
    return t.err;
  }
  trace().Add(Mark::kTlsUp, conn);
  return std::unique_ptr<zk::Transport>(
      std::make_unique<TracedTransport>(std::move(t.value), conn));
}

// The time of the first note of `conn` with `mark`, if any.
std::optional<Clock::time_point> Find(const std::vector<Note>& notes, int conn, Mark mark) {
  for (const Note& n : notes) {
    if (n.conn == conn && n.mark == mark) return n.when;
  }
  return std::nullopt;
}

// The phases of a first successful read, from the notes: the last
// connection dialled is the one the read went over.
struct Phases {
  double before_dial = 0;  // from the origin to that dial
  double tls = 0;          // dial to TLS up
  double reply = 0;        // TLS up to the session handshake's reply
  double rest = 0;         // reply to success: authentication, base nodes, the read
  bool ok = false;
};

Phases PhasesOf(const std::vector<Note>& notes, Clock::time_point origin,
                Clock::time_point success) {
  Phases p;
  const Note* dial = nullptr;
  for (const Note& n : notes) {
    if (n.mark == Mark::kDial) dial = &n;
  }
  if (dial == nullptr) return p;
  auto up = Find(notes, dial->conn, Mark::kTlsUp);
  auto reply = Find(notes, dial->conn, Mark::kReply);
  if (!up || !reply) return p;
  p.before_dial = Ms(dial->when - origin);
  p.tls = Ms(*up - dial->when);
  p.reply = Ms(*reply - *up);
  p.rest = Ms(success - *reply);
  p.ok = true;
  return p;
}

// --- The fresh process ---

// The child: one read through a new connection, then "<main> <read>" (the
// monotonic clock in ns when main began and when the read succeeded) and,
// with --trace, one "<ns> <mark> <conn>" line for every note.
int ChildMain(bool traced) {
  const Clock::time_point entered = Clock::now();
  if (traced) vzk::internal::SetDialerForTesting(TracedDial);
  auto r = vzk::GetConfigParam("loglevel");
  const Clock::time_point done = Clock::now();
  if (!r.ok()) Fail("first GetConfigParam(\"loglevel\")", r.err);
  std::printf("%lld %lld\n", static_cast<long long>(Ns(entered)),
              static_cast<long long>(Ns(done)));
  for (const Note& n : trace().Notes()) {
    std::printf("%lld %d %d\n", static_cast<long long>(Ns(n.when)), static_cast<int>(n.mark),
                n.conn);
  }
  std::fflush(stdout);
  // Not timed: the session is ended so the server does not keep it.
  vzk::internal::ResetForTesting();
  return 0;
}

struct FreshRun {
  double total_ms;    // spawn to the successful read
  double startup_ms;  // spawn to the child's main
  Phases phases;      // with --trace
};

// Spawns the child and reads its report, all within kChildLimit.
FreshRun SpawnFresh(bool traced) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Fail("pipe", NewError(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  char self[] = "/proc/self/exe";
  std::string flag = kChildFlag, trace_flag = "--trace";
  char* child_argv[] = {self, flag.data(), traced ? trace_flag.data() : nullptr, nullptr};

  const Clock::time_point spawned = Clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, self, &actions, nullptr, child_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    Fail("starting a fresh process", NewError(std::strerror(rc)));
  }

  std::string out;
  const Clock::time_point deadline = spawned + kChildLimit;
  bool eof = false;
  while (!eof && Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    const int left = static_cast<int>(Ms(deadline - Clock::now())) + 1;
    if (::poll(&p, 1, left) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      eof = true;
    } else {
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fds[0]);
  if (!eof) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    Fail("fresh process", NewError("no result within 60 s"));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  long long entered = 0, done = 0;
  int used = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "%lld %lld%n", &entered, &done, &used) != 2) {
    Fail("fresh process", NewError("failed (its error is above)"));
  }
  auto at = [](long long ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); };
  FreshRun f{Ms(at(done) - spawned), Ms(at(entered) - spawned), {}};
  if (traced) {
    std::vector<Note> notes;
    const char* rest = out.c_str() + used;
    long long when = 0;
    int mark = 0, conn = 0, n = 0;
    while (std::sscanf(rest, "%lld %d %d%n", &when, &mark, &conn, &n) == 3) {
      notes.push_back({at(when), static_cast<Mark>(mark), conn, {}});
      rest += n;
    }
    f.phases = PhasesOf(notes, spawned, at(done));
  }
  return f;
}

// --- The recovered process ---

struct Recovery {
  double ms = 0;
  int calls = 0;
  std::string first_error;    // of the first failed call, if any
  int proxy_connections = 0;  // made to the proxy from the outage to success
  // With --trace:
  Phases phases;          // of the new session (before_dial: back to its dial)
  double held_tls = -1;   // back to TLS up on the connection dialled before it
  double held_reply = -1; // that TLS up to its reply (the expired session)
};

int64_t CurrentSession() {
  auto c = vzk::internal::Connection();
  if (!c.ok()) Fail("the store connection", c.err);
  return c.value->SessionId();
}

Recovery Outage(testnet::FaultProxy& proxy, const Args& a) {
  const int64_t before = CurrentSession();
  const int connections = proxy.connections();
  trace().Clear();
  // Held first: a reconnection right after the cut must not get through.
  proxy.Hold(true);
  proxy.Cut();
  trace().Add("outage: connections cut, new ones held");
  std::this_thread::sleep_for(milliseconds(a.outage_ms));

  Recovery r;
  const Clock::time_point back = Clock::now();
  proxy.Hold(false);
  trace().Add("the store is back");
  while (true) {
    ++r.calls;
    auto got = vzk::GetConfigParam("loglevel");
    if (got.ok()) break;
    trace().Add(fmt::format("call {} failed: {}", r.calls, ErrorText(got.err)));
    if (r.first_error.empty()) r.first_error = ErrorText(got.err);
    if (Clock::now() - back > kRecoveryLimit) {
      Fail("GetConfigParam(\"loglevel\") after the outage", got.err);
    }
  }
  const Clock::time_point done = Clock::now();
  trace().Add(fmt::format("call {} succeeded", r.calls));
  r.ms = Ms(done - back);
  r.proxy_connections = proxy.connections() - connections;
  if (CurrentSession() == before) {
    Fail("the outage", NewError(fmt::format("the session outlived {} ms without the store; "
                                            "give a longer --outage-ms",
                                            a.outage_ms)));
  }
  if (a.trace) {
    const std::vector<Note> notes = trace().Notes();
    PrintNotes(notes, back);
    r.phases = PhasesOf(notes, back, done);
    // The connection that was being dialled when the store came back.
    int held = 0;
    for (const Note& n : notes) {
      if (n.mark == Mark::kDial && n.when < back) held = n.conn;
    }
    auto up = Find(notes, held, Mark::kTlsUp);
    auto reply = Find(notes, held, Mark::kReply);
    if (up && reply && *up >= back) {
      r.held_tls = Ms(*up - back);
      r.held_reply = Ms(*reply - *up);
    }
  }
  return r;
}

// --- Report ---

void Line(const std::string& name, const Samples& s) {
  fmt::print("  {:<44}{:>9.1f} {:>9.1f} {:>9.1f}\n", name, s.Median(), s.Min(), s.Max());
}

// Medians of the phases (--trace); the rows do not add up to the medians
// of the totals.
struct PhaseColumns {
  Samples before_dial, tls, reply, rest, held_tls, held_reply, startup;
  void Add(const Phases& p) {
    if (!p.ok) return;
    before_dial.Add(p.before_dial);
    tls.Add(p.tls);
    reply.Add(p.reply);
    rest.Add(p.rest);
  }
};

void PhaseRow(const std::string& name, const Samples& fresh, const Samples& recovered) {
  auto cell = [](const Samples& s) {
    return s.measured ? fmt::format("{:>9.1f}", s.Median()) : fmt::format("{:>9}", "-");
  };
  fmt::print("  {:<50}{} {}\n", name, cell(fresh), cell(recovered));
}

void PrintPhases(const PhaseColumns& f, const PhaseColumns& r) {
  fmt::print("\nWhere the time goes (--trace), medians in ms:\n");
  fmt::print("  {:<50}{:>9} {:>9}\n", "", "fresh", "recovered");
  PhaseRow("before the new session's dial", f.before_dial, r.before_dial);
  PhaseRow("  process start-up (spawn to main)", f.startup, Samples{});
  PhaseRow("  held connection: its TLS handshake completes", Samples{}, r.held_tls);
  PhaseRow("  held connection: reply \"session expired\"", Samples{}, r.held_reply);
  PhaseRow("new session: dial to TLS up", f.tls, r.tls);
  PhaseRow("new session: TLS up to the session handshake reply", f.reply, r.reply);
  PhaseRow("authentication, base nodes, the read", f.rest, r.rest);
}

int Main(int argc, char** argv) {
  if ((argc == 2 || argc == 3) && std::string(argv[1]) == kChildFlag) {
    SetProgram("zk_recovery_bench (fresh process)", "");
    return ChildMain(argc == 3 && std::string(argv[2]) == "--trace");
  }
  SetProgram("zk_recovery_bench", kUsage);
  const Args a = ParseArgs(argc, argv);
  auto hp = zk::SplitHostPort(a.tls, 0);
  if (!hp.ok() || hp.value.second <= 0) Usage("--tls wants HOST:PORT");
  if (hp.value.first != "127.0.0.1" && hp.value.first != "localhost") {
    Usage("--tls must be on 127.0.0.1: the proxy forwards there");
  }
  EnterProductDir(a.product_dir);
  CredentialsFromEnv();  // the store layer reads them; checked here for a clear message

  // Children spawned later inherit the environment and the working directory.
  std::signal(SIGPIPE, SIG_IGN);
  testnet::FaultProxy proxy(hp.value.second);
  ::setenv("ZK_URI", proxy.Address().c_str(), 1);
  if (a.trace) vzk::internal::SetDialerForTesting(TracedDial);

  // Warm-up, untimed: this process's session, and one fresh process.
  if (auto r = vzk::GetConfigParam("loglevel"); !r.ok()) {
    Fail("GetConfigParam(\"loglevel\") via the proxy " + proxy.Address(), r.err);
  }
  SpawnFresh(a.trace);

  Samples fresh, startup, recovered;
  PhaseColumns fresh_phases, recovered_phases;
  for (int round = 1; round <= a.rounds; ++round) {
    for (int i = 0; i < a.fresh; ++i) {
      const FreshRun f = SpawnFresh(a.trace);
      fresh.Add(f.total_ms);
      startup.Add(f.startup_ms);
      fresh_phases.Add(f.phases);
    }
    if (a.trace) fmt::print("round {}:\n", round);
    const Recovery r = Outage(proxy, a);
    recovered.Add(r.ms);
    recovered_phases.Add(r.phases);
    if (r.held_tls >= 0) {
      recovered_phases.held_tls.Add(r.held_tls);
      recovered_phases.held_reply.Add(r.held_reply);
    }
    fmt::print("  round {}: recovered in {:.1f} ms, {} call{}{}; {} new proxy connection{}\n",
               round, r.ms, r.calls, r.calls == 1 ? "" : "s",
               r.first_error.empty() ? "" : " (first failure: " + r.first_error + ")",
               r.proxy_connections, r.proxy_connections == 1 ? "" : "s");
    std::fflush(stdout);
  }
  fresh_phases.startup = startup;

  fmt::print(
      "\nFirst successful GetConfigParam(\"loglevel\") over TLS, milliseconds.\n"
      "ZK_URI {} (fault proxy) -> server {}. {} outages of {} ms; {} fresh processes\n"
      "({} before each outage). Load average at the end: {}.\n\n",
      proxy.Address(), a.tls, a.rounds, a.outage_ms, a.rounds * a.fresh, a.fresh,
      LoadAverage());
  fmt::print("  {:<44}{:>9} {:>9} {:>9}\n", "", "median", "min", "max");
  Line("fresh process (spawn to first success)", fresh);
  Line("  of which start-up (spawn to main)", startup);
  Line("recovered process (store back to success)", recovered);
  if (a.trace) PrintPhases(fresh_phases, recovered_phases);
  const double ratio = recovered.Median() / fresh.Median();
  fmt::print("\nRatio of medians:\n");
  fmt::print("  {:<32} {:>6.3f}x  {:<18} {}\n", "recovered / fresh", ratio, "goal <= 1.50x",
             ratio <= 1.5 ? "PASS" : "MISS");
  return 0;
}

}  // namespace
}  // namespace vyr::bench

int main(int argc, char** argv) { return vyr::bench::Main(argc, argv); }
