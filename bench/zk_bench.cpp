// zk_bench: latency of one parameter read from the coordination store.
//
// Measures, against one running ZooKeeper with a plain and a TLS client
// port, the time of
//   - vzk::GetConfigParam("loglevel") over TLS and over the plain port;
//   - a bare exists + getData pair with our client, TLS and plain;
//   - the same pair with the packaged ZooKeeper C client (plain only: it is
//     built without TLS), when the program was built with it;
// and prints median and p90 side by side, then two ratios against their
// goals. Every column uses one session, opened and authenticated before its
// clock starts, and is warmed up first. The three bare columns run in
// interleaved rounds so that drift of the server (its JIT, the machine's
// load) spreads evenly over them; GetConfigParam shares one process-wide
// connection, so its two columns run one after the other.
//
// Usage:
//   zk_bench --plain HOST:PORT --tls HOST:PORT --product-dir DIR
//            [--ca FILE --cert FILE --key FILE]
//            [--iterations N] [--warmup N] [--rounds N]
// DIR holds the product's certs/ layout; the process works in it, since the
// store layer takes its TLS files from certs/ under the working directory.
// --ca/--cert/--key (default: those same files) serve the bare TLS client.
// The digest credentials come from ZK_DIGEST_USER / ZK_DIGEST_PASSWORD, as
// for the store layer; ZK_URI is set by the program itself.
//
// Exit status: 0 when every column was measured (PASS or MISS alike),
// 1 on a failure to connect or read, 2 on bad arguments.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench/bench_util.h"
#include "shared/productfiles/paths.h"
#include "shared/vzk/vzk.h"
#include "shared/vzk/zk/transport.h"
#include "shared/vzk/zk/zk.h"

#ifdef VYR_BENCH_ZK_C
#include <zookeeper/zookeeper.h>
#endif

namespace vyr::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  std::string plain, tls, product_dir, ca, cert, key;
  int iterations = 5000;
  int warmup = 1000;
  int rounds = 5;
};

constexpr const char* kUsage =
    "usage: zk_bench --plain HOST:PORT --tls HOST:PORT --product-dir DIR\n"
    "                [--ca FILE --cert FILE --key FILE]\n"
    "                [--iterations N] [--warmup N] [--rounds N]\n";

Args ParseArgs(int argc, char** argv) {
  Args a;
  ParseFlags(argc, argv,
             {{"--plain", &a.plain},
              {"--tls", &a.tls},
              {"--product-dir", &a.product_dir},
              {"--ca", &a.ca},
              {"--cert", &a.cert},
              {"--key", &a.key},
              {"--iterations", nullptr, &a.iterations},
              {"--warmup", nullptr, &a.warmup},
              {"--rounds", nullptr, &a.rounds}});
  if (a.plain.empty() || a.tls.empty() || a.product_dir.empty()) {
    Usage("--plain, --tls and --product-dir are required");
  }
  a.rounds = std::min(a.rounds, a.iterations);
  return a;
}

// Runs `op` `warmup` times untimed, then `n` times timed into `out`.
void Measure(const std::function<void()>& op, int warmup, int n, Samples* out) {
  for (int i = 0; i < warmup; ++i) op();
  out->values.reserve(out->values.size() + static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    op();
    const auto end = Clock::now();
    out->values.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  out->measured = true;
}

// --- The store layer ---

Samples MeasureGetConfigParam(const std::string& address, zk::Dialer dialer, const Args& a) {
  vzk::internal::ResetForTesting();
  vzk::internal::SetDialerForTesting(std::move(dialer));
  // No session threads are running here (the reset joined them), so
  // changing the environment races with nobody.
  ::setenv("ZK_URI", address.c_str(), 1);
  if (error e = vzk::InitVZK()) Fail("opening the store connection to " + address, e);
  auto op = [&] {
    auto r = vzk::GetConfigParam("loglevel");
    if (!r.ok()) Fail("GetConfigParam(\"loglevel\") via " + address, r.err);
  };
  Samples s;
  Measure(op, a.warmup, a.iterations, &s);
  vzk::internal::ResetForTesting();
  return s;
}

// --- Our client, bare ---

std::shared_ptr<zk::Conn> OpenOurs(const std::string& address, zk::Dialer dialer,
                                   const std::string& digest) {
  // The session only says "no server"; one dial of our own tells why.
  if (auto probe = dialer(address, std::chrono::seconds(5)); !probe.ok()) {
    Fail("dialling " + address, probe.err);
  } else {
    probe.value->Close();
  }
  zk::Options o;
  o.dialer = std::move(dialer);
  o.session_timeout = std::chrono::milliseconds(1000);  // as the store layer asks
  auto c = zk::Conn::Connect({address}, o);
  if (!c.ok()) Fail("connecting to " + address, c.err);
  // AddAuth waits for the session, so the clock never sees the handshake.
  if (error e = c.value->AddAuth("digest", digest)) Fail("addauth on " + address, e);
  return c.value;
}

void OursPair(zk::Conn& c, const std::string& what) {
  auto ex = c.Exists(vzk::kLogLevelNode);
  if (!ex.ok() || !ex.value.first) Fail("exists via " + what, ex.err);
  auto got = c.Get(vzk::kLogLevelNode);
  if (!got.ok()) Fail("get via " + what, got.err);
}

// --- The packaged C client ---

#ifdef VYR_BENCH_ZK_C
class CClient {
 public:
  CClient(const std::string& address, const std::string& digest) {
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
    zoo_set_log_stream(stderr);  // errors only, and never on stdout
    zh_ = zookeeper_init(address.c_str(), &CClient::OnEvent, 1000, nullptr, this, 0);
    if (zh_ == nullptr) Fail("zookeeper_init " + address, NewError("failed"));
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return connected_; })) {
        Fail("C client session with " + address, NewError("not connected after 10 s"));
      }
    }
    const int rc = zoo_add_auth(zh_, "digest", digest.data(), static_cast<int>(digest.size()),
                                &CClient::OnAuth, this);
    if (rc != ZOK) Fail("C client addauth", NewError(zerror(rc)));
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return auth_rc_.has_value(); })) {
      Fail("C client addauth", NewError("no answer after 10 s"));
    }
    if (*auth_rc_ != ZOK) Fail("C client addauth", NewError(zerror(*auth_rc_)));
  }
  ~CClient() { zookeeper_close(zh_); }
  CClient(const CClient&) = delete;
  CClient& operator=(const CClient&) = delete;

  void Pair() {
    struct Stat stat;
    int rc = zoo_exists(zh_, vzk::kLogLevelNode, 0, &stat);
    if (rc != ZOK) Fail("C client zoo_exists", NewError(zerror(rc)));
    char buf[1024];
    int len = sizeof buf;
    rc = zoo_get(zh_, vzk::kLogLevelNode, 0, buf, &len, &stat);
    if (rc != ZOK) Fail("C client zoo_get", NewError(zerror(rc)));
  }

 private:
  static void OnEvent(zhandle_t*, int type, int state, const char*, void* ctx) {
    auto self = static_cast<CClient*>(ctx);
    if (type != ZOO_SESSION_EVENT || state != ZOO_CONNECTED_STATE) return;
    std::lock_guard lock(self->mu_);
    self->connected_ = true;
    self->cv_.notify_all();
  }
  static void OnAuth(int rc, const void* data) {
    auto self = static_cast<CClient*>(const_cast<void*>(data));
    std::lock_guard lock(self->mu_);
    self->auth_rc_ = rc;
    self->cv_.notify_all();
  }

  zhandle_t* zh_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::optional<int> auth_rc_;
};
#endif

// --- Report ---

std::string Cell(const Samples& s, bool p90) {
  if (!s.measured) return fmt::format("{:>9}", "n/a");
  return fmt::format("{:>9.1f}", p90 ? s.P90() : s.Median());
}

void Row(const std::string& name, const Samples& plain, const Samples& tls) {
  fmt::print("{:<34}{} {}   {} {}\n", name, Cell(plain, false), Cell(plain, true),
             Cell(tls, false), Cell(tls, true));
}

// "PASS" when `ratio` meets the goal (`ratio` <= `limit`, or < when strict).
void RatioLine(const std::string& name, const Samples& num, const Samples& den, double limit,
               bool strict, const std::string& goal) {
  if (!num.measured || !den.measured) {
    fmt::print("  {:<32} {:>7}  {:<18} {}\n", name, "n/a", goal, "SKIP");
    return;
  }
  const double r = num.Median() / den.Median();
  const bool pass = strict ? r < limit : r <= limit;
  fmt::print("  {:<32} {:>6.3f}x  {:<18} {}\n", name, r, goal, pass ? "PASS" : "MISS");
}

int Main(int argc, char** argv) {
  SetProgram("zk_bench", kUsage);
  Args a = ParseArgs(argc, argv);
  // Relative file names are taken from where the program was started.
  for (std::string* f : {&a.ca, &a.cert, &a.key}) {
    if (!f->empty()) *f = Absolute(*f);
  }
  // The store layer reads certs/ relative to the working directory.
  EnterProductDir(a.product_dir);
  if (a.ca.empty()) a.ca = Absolute(productfiles::kRelCaBundleFile);
  if (a.cert.empty()) a.cert = Absolute(productfiles::kRelServerCertFile);
  if (a.key.empty()) a.key = Absolute(productfiles::kRelServerKeyFile);

  const std::string digest = CredentialsFromEnv().Digest();

  const zk::TlsFiles files{a.ca, a.cert, a.key};
  const zk::Dialer tls_dialer = [files](const std::string& address,
                                        std::chrono::milliseconds timeout) {
    return zk::DialTls(address, timeout, files);
  };
  const zk::Dialer tcp_dialer = [](const std::string& address, std::chrono::milliseconds timeout) {
    return zk::DialTcp(address, timeout);
  };

  // The store layer, TLS with its own dialer (null: the product's), then plain.
  // This also makes the node tree the bare columns read.
  const Samples vzk_tls = MeasureGetConfigParam(a.tls, nullptr, a);
  const Samples vzk_plain = MeasureGetConfigParam(a.plain, tcp_dialer, a);
  vzk::internal::SetDialerForTesting(nullptr);

  // The bare pair: every session open before any clock starts.
  auto ours_plain = OpenOurs(a.plain, tcp_dialer, digest);
  auto ours_tls = OpenOurs(a.tls, tls_dialer, digest);
  struct Column {
    std::function<void()> op;
    Samples* out;
  };
  Samples s_ours_plain, s_ours_tls, s_c_plain;
  std::vector<Column> columns = {
      {[&] { OursPair(*ours_plain, "plain port"); }, &s_ours_plain},
      {[&] { OursPair(*ours_tls, "TLS port"); }, &s_ours_tls},
  };
#ifdef VYR_BENCH_ZK_C
  CClient c_client(a.plain, digest);
  columns.push_back({[&] { c_client.Pair(); }, &s_c_plain});
#endif
  for (Column& c : columns) Measure(c.op, a.warmup, 0, c.out);
  for (int r = 0; r < a.rounds; ++r) {
    const int n = a.iterations / a.rounds + (r < a.iterations % a.rounds ? 1 : 0);
    // A different column leads each round.
    for (size_t k = 0; k < columns.size(); ++k) {
      Column& c = columns[(k + static_cast<size_t>(r)) % columns.size()];
      Measure(c.op, a.warmup / 10, n, c.out);
    }
  }
  ours_plain->Close();
  ours_tls->Close();

  fmt::print(
      "ZooKeeper read latency, microseconds ({} iterations per column after {} warm-up;\n"
      "bare columns in {} interleaved rounds). Plain {}, TLS {}.\n"
      "Load average at the end: {} (other work on the machine widens the spread).\n\n",
      a.iterations, a.warmup, a.rounds, a.plain, a.tls, LoadAverage());
  fmt::print("{:<34}{:>9} {:>9}   {:>9} {:>9}\n", "", "plain", "", "TLS", "");
  fmt::print("{:<34}{:>9} {:>9}   {:>9} {:>9}\n", "", "median", "p90", "median", "p90");
  Row("vzk::GetConfigParam(\"loglevel\")", vzk_plain, vzk_tls);
  Row("our client exists + get", s_ours_plain, s_ours_tls);
  Row("C client zoo_exists + zoo_get", s_c_plain, Samples{});
  fmt::print("\nRatios of medians:\n");
  RatioLine("our plain / C client plain", s_ours_plain, s_c_plain, 1.10, false, "goal <= 1.10x");
  RatioLine("our TLS / our plain (bare pair)", s_ours_tls, s_ours_plain, 1.30, true,
            "goal <  1.30x");
  fmt::print("  (GetConfigParam TLS / plain: {:.2f}x, for information)\n",
             vzk_tls.Median() / vzk_plain.Median());
#ifndef VYR_BENCH_ZK_C
  fmt::print("  (built without the packaged C client: its column is not measured)\n");
#endif
  return 0;
}

}  // namespace
}  // namespace vyr::bench

int main(int argc, char** argv) { return vyr::bench::Main(argc, argv); }
