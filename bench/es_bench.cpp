// es_bench: the search-engine client's Exec (an index test) against a bare
// base::HttpClient HEAD of the same index, both over TLS with a client
// certificate, against the fake search engine of the tests on loopback.
//
// Reports the requests the engine saw per Exec (1.00 when the 60-second
// window spares the host probe) and the median per call of both columns,
// with their ratio; the goal is Exec / bare <= 1.2x. See README.md.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_util.h"
#include "microservices/common/es/es.h"
#include "shared/base/http.h"
#include "shared/vlog/vlog.h"
#include "test/certs/test_certs.h"
#include "test/es/fake_search_engine.h"

namespace {

using namespace vyr;
using Clock = std::chrono::steady_clock;

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgram("es_bench", "usage: es_bench [--iterations N] [--warmup N] [--rounds N]");
  int iterations = 2000, warmup = 200, rounds = 10;
  bench::ParseFlags(argc, argv,
                    {{"--iterations", nullptr, &iterations},
                     {"--warmup", nullptr, &warmup},
                     {"--rounds", nullptr, &rounds}});
  base::HttpGlobalInit();
  // Errors only, as on a server: the debug lines of every request would
  // measure the log, not the client.
  vlog::Logger logger{nullptr, "error", "es_bench"};
  (void)vlog::VlogInit(logger);

  auto certs = testcerts::TestCerts::Make();
  testes::FakeSearchEngine engine(certs.Path("server.pem"), certs.Path("server.key"),
                                  certs.Path("ca.pem"));
  engine.AddIndex("idx");

  // The client's TLS files in the product layout under the certificates'
  // folder (certs/ under the working directory is left alone).
  const std::string product = certs.Dir() + "/product/";
  namespace fs = std::filesystem;
  fs::create_directories(product + "certs/rootCAs");
  fs::copy_file(certs.Path("ca.pem"), product + "certs/rootCAs/SSCert.pem");
  fs::copy_file(certs.Path("client.pem"), product + "certs/servercert.pem");
  fs::copy_file(certs.Path("client.key"), product + "certs/serverkey.pem");

  // No store: an empty address sends Init to the environment at once.
  es::internal::SetParamReaderForTesting(
      [](const std::string&) -> Result<std::string> { return std::string(); });
  ::setenv("ES_URI", engine.HostPort().c_str(), 1);
  ::setenv("ES_SECURE_MODE", "yes", 1);
  es::Default().ProductDir = product;
  if (auto err = es::Init()) bench::Fail("Init", err);

  base::HttpClientOptions options;
  options.trust = base::HttpTrust::kProductRoots;
  options.ca_file = product + "certs/rootCAs/SSCert.pem";
  options.client_cert_file = product + "certs/servercert.pem";
  options.client_key_file = product + "certs/serverkey.pem";
  options.tls_1_2_to_1_3 = true;
  const base::HttpClient bare(options);
  base::HttpRequest head;
  head.method = "HEAD";
  head.url = "https://" + engine.HostPort() + "/idx";
  head.headers.emplace_back("Content-Type", "application/json");

  const es::ESIndexExistsRequest test("idx");
  auto exec_once = [&] {
    auto got = es::Default().Exec(test);
    if (!got.ok()) bench::Fail("Exec", got.err);
  };
  auto bare_once = [&] {
    auto got = bare.Do(head);
    if (!got.ok()) bench::Fail("bare request", got.err);
    if (got.value.status != 200) bench::Fail("bare request", NewError("status " + std::to_string(got.value.status)));
  };
  for (int i = 0; i < warmup; ++i) {
    exec_once();
    bare_once();
  }

  // Interleaved rounds, each led by the other column in turn.
  bench::Samples exec_us, bare_us;
  const std::size_t seen_before = engine.Log().size();
  const int per_round = std::max(1, iterations / rounds);
  int done = 0;
  for (int r = 0; done < iterations; ++r) {
    const int n = std::min(per_round, iterations - done);
    auto run_exec = [&] {
      for (int i = 0; i < n; ++i) {
        auto start = Clock::now();
        exec_once();
        exec_us.Add(MicrosSince(start));
      }
    };
    auto run_bare = [&] {
      for (int i = 0; i < n; ++i) {
        auto start = Clock::now();
        bare_once();
        bare_us.Add(MicrosSince(start));
      }
    };
    if (r % 2 == 0) {
      run_exec();
      run_bare();
    } else {
      run_bare();
      run_exec();
    }
    done += n;
  }
  const double seen = static_cast<double>(engine.Log().size() - seen_before);
  const double per_call = (seen - iterations) / iterations;  // the bare column's share removed
  const double ratio = exec_us.Median() / bare_us.Median();

  std::printf("es_bench: %d calls per column over TLS with a client certificate, load %s\n",
              iterations, bench::LoadAverage().c_str());
  std::printf("  requests per Exec:        %.2f  %s (goal 1.00 inside the window)\n", per_call,
              per_call == 1.0 ? "PASS" : "MISS");
  std::printf("  Exec index test median:   %.1f us  (p90 %.1f)\n", exec_us.Median(), exec_us.P90());
  std::printf("  bare HttpClient median:   %.1f us  (p90 %.1f)\n", bare_us.Median(), bare_us.P90());
  std::printf("  Exec / bare:              %.2fx  %s (goal <= 1.20x)\n", ratio,
              ratio <= 1.2 ? "PASS" : "MISS");
  return 0;
}
