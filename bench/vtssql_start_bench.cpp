// vtssql_start_bench: what a second start of the SQL journal store costs on
// MariaDB (vtssql's Init followed by Fini, as the tools run them), with an
// empty "VYRCore" and with one holding many run-history and file-journal
// rows, beside the `mariadb` client running the same start's statements as
// one batch.
//
// The statements of a start are taken from the start itself: one start runs
// through a pool that records every statement it passes to the server, and
// the batch is made of those, in order (a prepared statement becomes
// PREPARE ... FROM, its close DEALLOCATE PREPARE). The batch is taken again
// once the rows are in, so each column runs exactly what that start sent.
//
// Runs against the test MariaDB of test/mariadb/mariadb_fixture.sh (its
// <dir>/env, its users); bench/vtssql_start_bench.sh starts one. The
// database "VYRCore" of that server is dropped and made again: never point
// this program at a server whose "VYRCore" matters.
//
// Exit status: 0 when it measured (PASS or MISS alike), 1 when a start, the
// client or the seeding fails, 2 on bad arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench/bench_util.h"
#include "microservices/common/db/sql.h"
#include "microservices/common/db/vtssql/vtssql.h"
#include "shared/base/command.h"
#include "shared/vlog/vlog.h"
#include "test/mariadb/mariadb_test_env.h"

namespace vyr {
namespace {

using Clock = std::chrono::steady_clock;
using testmariadb::MariaDbTestEnv;

constexpr const char* kUsage =
    "usage: vtssql_start_bench --fixture DIR [--rounds N] [--runs N] [--files N]\n"
    "                          [--client PATH] [--show-batch]\n"
    "  --fixture DIR  the directory of a running mariadb_fixture.sh server\n"
    "  --rounds N     timed starts per column (default 10, after 2 warm-ups)\n"
    "  --runs N       run-history rows of the loaded database (default 300000)\n"
    "  --files N      file-journal rows of the loaded database (default 1000000)\n"
    "  --client PATH  the mariadb client (default: mariadb on PATH)\n"
    "  --show-batch   print the loaded start's statements (the client's batch)\n";

// Each wait on the client is bounded: seeding a million rows takes seconds
// here, a batch well under one.
constexpr std::chrono::milliseconds kClientDeadline{std::chrono::minutes(10)};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- the statements a start sends ------------------------------------------

// What one start passed to the server, in order, as mariadb client input.
class Recording {
 public:
  void Add(std::string statement) {
    std::lock_guard<std::mutex> l(mu_);
    batch_.push_back(std::move(statement));
  }
  void Unsupported(const std::string& what) {
    std::lock_guard<std::mutex> l(mu_);
    unsupported_.push_back(what);
  }
  // A name for a newly prepared statement.
  std::string NextName() {
    std::lock_guard<std::mutex> l(mu_);
    return fmt::format("vtssql_start_{}", ++prepared_);
  }
  std::vector<std::string> Batch() const {
    std::lock_guard<std::mutex> l(mu_);
    return batch_;
  }
  std::vector<std::string> Unsupported() const {
    std::lock_guard<std::mutex> l(mu_);
    return unsupported_;
  }
  int Prepared() const {
    std::lock_guard<std::mutex> l(mu_);
    return prepared_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> batch_;
  std::vector<std::string> unsupported_;
  int prepared_ = 0;
};

// `text` as an SQL string literal.
std::string Quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}

class RecordingStmt final : public db::Stmt {
 public:
  RecordingStmt(db::StmtPtr inner, std::string name, std::shared_ptr<Recording> rec)
      : inner_(std::move(inner)), name_(std::move(name)), rec_(std::move(rec)) {}
  const std::string& Text() const override { return inner_->Text(); }
  Result<db::ExecResult> Exec(const db::Args& args) override {
    Run(args);
    return inner_->Exec(args);
  }
  Result<db::Rows> Query(const db::Args& args) override {
    Run(args);
    return inner_->Query(args);
  }
  Result<db::Row> QueryRow(const db::Args& args) override {
    Run(args);
    return inner_->QueryRow(args);
  }
  error Close() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!closed_) rec_->Add("DEALLOCATE PREPARE " + name_);
      closed_ = true;
    }
    return inner_->Close();
  }

 private:
  void Run(const db::Args& args) {
    if (!args.empty()) {
      rec_->Unsupported("a prepared statement run with bound values: " + inner_->Text());
      return;
    }
    rec_->Add("EXECUTE " + name_);
  }
  db::StmtPtr inner_;
  std::string name_;
  std::shared_ptr<Recording> rec_;
  std::mutex mu_;
  bool closed_ = false;
};

// A pool that passes everything on to the real one and records the
// statements (the start uses no bound values outside prepared statements;
// a statement with some is reported, since the batch could not repeat it).
class RecordingDB final : public db::DB {
 public:
  RecordingDB(db::DBPtr inner, std::shared_ptr<Recording> rec, bool server_level)
      : inner_(std::move(inner)), rec_(std::move(rec)) {
    // The client's one connection moves into the database where the start
    // opens its pool on it.
    if (!server_level) rec_->Add(std::string("USE ") + vtssql::kDatabaseName);
  }
  db::Dialect dialect() const override { return inner_->dialect(); }
  Result<db::ExecResult> Exec(std::string_view query, const db::Args& args) override {
    Record(query, args);
    return inner_->Exec(query, args);
  }
  Result<db::Rows> Query(std::string_view query, const db::Args& args) override {
    Record(query, args);
    return inner_->Query(query, args);
  }
  Result<db::Row> QueryRow(std::string_view query, const db::Args& args) override {
    Record(query, args);
    return inner_->QueryRow(query, args);
  }
  Result<db::StmtPtr> Prepare(std::string_view query) override {
    Result<db::StmtPtr> stmt = inner_->Prepare(query);
    const std::string name = rec_->NextName();
    rec_->Add(fmt::format("PREPARE {} FROM {}", name, Quoted(query)));
    if (!stmt.ok()) return stmt.err;
    return db::StmtPtr(std::make_shared<RecordingStmt>(stmt.value, name, rec_));
  }
  Result<db::TxPtr> Begin() override {
    rec_->Unsupported("a transaction");
    return inner_->Begin();
  }
  error Ping() override { return inner_->Ping(); }
  error Close() override { return inner_->Close(); }
  void SetConnMaxLifetime(std::chrono::seconds d) override { inner_->SetConnMaxLifetime(d); }
  void SetMaxIdleConns(int n) override { inner_->SetMaxIdleConns(n); }
  void SetMaxOpenConns(int n) override { inner_->SetMaxOpenConns(n); }
  db::PoolStats Stats() const override { return inner_->Stats(); }

 private:
  void Record(std::string_view query, const db::Args& args) {
    if (!args.empty()) rec_->Unsupported("a statement with bound values: " + std::string(query));
    rec_->Add(std::string(query));
  }
  db::DBPtr inner_;
  std::shared_ptr<Recording> rec_;
};

// ---- the bench ------------------------------------------------------------

class Bench {
 public:
  Bench(MariaDbTestEnv env, std::string client) : env_(std::move(env)), client_(std::move(client)) {}
  ~Bench() {
    if (!options_file_.empty()) ::unlink(options_file_.c_str());
  }

  void SetUp() {
    // The client's credentials go into an options file only this user may
    // read, never onto its command line.
    char path[] = "/tmp/vtssql-start-bench.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) bench::Fail("options file", NewError("mkstemp failed"));
    options_file_ = path;
    std::string password;
    for (const char c : std::string(MariaDbTestEnv::kCorePassword)) {
      if (c == '"' || c == '\\') password += '\\';
      password += c;
    }
    const std::string text = fmt::format("[client]\nuser={}\npassword=\"{}\"\n", MariaDbTestEnv::kCoreUser,
                                         password);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) bench::Fail("options file", NewError("write failed"));

    vtssql::Seams seams = vtssql::DefaultSeams();
    const std::string address = env_.Address();
    seams.GetDBCreds = [address]() -> Result<crypt::DBCreds> {
      return crypt::DBCreds{address, MariaDbTestEnv::kCoreUser, MariaDbTestEnv::kCorePassword};
    };
    seams.GetDBSecureInfo = []() -> Result<crypt::DBSecureInfo> {
      return crypt::DBSecureInfo{"no", "", "", ""};
    };
    seams.GetDBConnParam = []() -> Result<std::string> { return std::string(); };
    seams.Open = [this](const db::ConnConfig& c, const db::PoolOptions& o) -> Result<db::DBPtr> {
      Result<db::DBPtr> pool = db::Open(c, o);
      if (!pool.ok() || !recording_) return pool;
      return db::DBPtr(std::make_shared<RecordingDB>(pool.value, recording_, c.database.empty()));
    };
    vtssql::SetSeamsForTesting(seams);
  }

  // Runs `sql` as root over the server's socket; its output.
  std::string Root(const std::string& what, const std::string& sql) {
    const base::CommandResult r = base::SystemCommandRunner().Run(
        {client_, "--no-defaults", "--protocol=socket", "-S", env_.socket, "-u", "root", "-N", "-B", "-e", sql},
        kClientDeadline);
    if (!r.Succeeded()) bench::Fail(what, NewError(ErrorText(r.ExitError()) + ": " + r.stderr_text));
    return r.stdout_text;
  }

  // One start and shutdown of the store; its wall time in ms.
  double Start() {
    const auto begin = Clock::now();
    vtssql::ResetInstanceForTesting();
    vtssql::SqlDB& s = vtssql::Instance();
    if (error err = s.Init()) bench::Fail("Init", err);
    s.Fini();
    return Ms(Clock::now() - begin);
  }

  // The statements of one start, as one batch for the client.
  std::string Capture(const char* which) {
    recording_ = std::make_shared<Recording>();
    Start();
    const std::shared_ptr<Recording> rec = std::move(recording_);
    recording_ = nullptr;
    for (const std::string& u : rec->Unsupported()) {
      bench::Fail(std::string("recording the ") + which + " start", NewError(u));
    }
    std::string batch;
    int n = 0;
    for (const std::string& s : rec->Batch()) {
      batch += s + ";\n";
      ++n;
    }
    fmt::print("  {} start: {} statements ({} prepared), {} bytes\n", which, n, rec->Prepared(),
               batch.size());
    return batch;
  }

  // The client running `batch` over TCP as the store's user; its wall time
  // in ms (process start and login included, as ours includes connecting).
  // Statements that fail in the start fail in the batch too (the column
  // rename of an up-to-date file journal): --force goes on past them.
  double Client(const std::string& batch, int* failed = nullptr) {
    const auto begin = Clock::now();
    const base::CommandResult r = base::SystemCommandRunner().Run(
        {client_, "--defaults-file=" + options_file_, "--protocol=tcp", "--skip-ssl", "-h", env_.host, "-P",
         std::to_string(env_.port), "--force", "-N", "-B", "-e", batch},
        kClientDeadline);
    const double ms = Ms(Clock::now() - begin);
    if (!r.started || r.signal != 0) bench::Fail("mariadb client", r.ExitError());
    if (failed != nullptr) {
      *failed = 0;
      for (size_t at = r.stderr_text.find("ERROR "); at != std::string::npos;
           at = r.stderr_text.find("ERROR ", at + 1)) {
        ++*failed;
      }
      // Only the error lines: the client also echoes the failed statement.
      for (size_t at = 0; at < r.stderr_text.size();) {
        size_t end = r.stderr_text.find('\n', at);
        if (end == std::string::npos) end = r.stderr_text.size();
        const std::string line = r.stderr_text.substr(at, end - at);
        if (line.rfind("ERROR ", 0) == 0) fmt::print("    fails in the batch as in the start: {}\n", line);
        at = end + 1;
      }
    }
    return ms;
  }

  struct Figures {
    bench::Samples ours, client;
  };
  // Warm-ups, then rounds of both columns, each round led by the other
  // column than the one before.
  Figures Measure(const std::string& batch, int rounds) {
    Figures f;
    int failed = 0;
    for (int i = 0; i < 2; ++i) {
      Start();
      Client(batch, i == 0 ? &failed : nullptr);
    }
    for (int i = 0; i < rounds; ++i) {
      if (i % 2 == 0) {
        f.ours.Add(Start());
        f.client.Add(Client(batch));
      } else {
        f.client.Add(Client(batch));
        f.ours.Add(Start());
      }
    }
    return f;
  }

 private:
  MariaDbTestEnv env_;
  std::string client_;
  std::string options_file_;
  std::shared_ptr<Recording> recording_;
};

// The loaded database: a few tiers with their agent, account and policy;
// `runs` runs spread over the tiers; `files` file-journal rows, four chunks
// a file, over a thousand chunks of a thousand objects. Checks are off
// while seeding; every row is consistent all the same.
std::string SeedSql(int runs, int files) {
  return fmt::format(R"(
SET SESSION foreign_key_checks = 0, unique_checks = 0;
INSERT INTO policy_cloudaccounts (id, name, type, uri, region, seckeyid, seckey)
  VALUES (1, 'acct', 's3', 'uri', 'eu', 'kid', 'k');
INSERT INTO policy_agents (id, name, iscluster, host, fdn) VALUES ('a1', 'agent', 0, 'h', 'f');
INSERT INTO policy_policies (id, name, version, rules, masterid, status) VALUES (1, 'p', 1, 'r', 0, 1);
INSERT INTO policy_tiers (id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region,
  policyid, nextrun)
  SELECT seq, 'a1', CONCAT('v', seq), CONCAT('s', seq), 1, 'b', 'eu', 1, NOW() FROM seq_1_to_10;
INSERT INTO policy_runhistory (cloudtierid, starttime, endtime, lastupdatedtime, status, datasize, filesmigrated,
  policyid)
  SELECT 1 + seq % 10, NOW(), NOW(), NOW(), 'completed', seq * 1024, seq, 1 FROM seq_1_to_{runs};
INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, usecount)
  SELECT CONCAT('object-', seq), 1 + seq % 10, 1, 'b', 4194304, SHA2(seq, 256), 1 FROM seq_0_to_999;
INSERT INTO core_chunk_journal (chunkid, objectid) SELECT CONCAT('chunk-', seq), CONCAT('object-', seq)
  FROM seq_0_to_999;
INSERT INTO core_file_journal (fileid, chunkid, chunkoffset)
  SELECT CONCAT('file-', LPAD(seq DIV 4, 8, '0')), CONCAT('chunk-', seq % 1000), seq % 4
  FROM seq_0_to_{last};
)",
                     fmt::arg("runs", runs), fmt::arg("last", files - 1));
}

void PrintColumn(const char* name, const bench::Samples& s) {
  fmt::print("  {:<44}{:9.1f} ms   (min {:.1f}, max {:.1f})\n", name, s.Median(), s.Min(), s.Max());
}

int Main(int argc, char** argv) {
  bench::SetProgram("vtssql_start_bench", kUsage);
  std::string fixture;
  std::string client = "mariadb";
  int rounds = 10, runs = 300000, files = 1000000;
  bool show_batch = false;
  bench::ParseFlags(argc, argv,
                    {{"--fixture", &fixture},
                     {"--rounds", nullptr, &rounds},
                     {"--runs", nullptr, &runs},
                     {"--files", nullptr, &files},
                     {"--client", &client},
                     {"--show-batch", nullptr, nullptr, &show_batch}});
  if (fixture.empty()) bench::Usage("--fixture is required");
  std::optional<MariaDbTestEnv> env = MariaDbTestEnv::Load(bench::Absolute(fixture));
  if (!env) bench::Usage("no running test MariaDB in " + fixture + " (no usable env file)");

  // The store logs as in a tool, at the info level, to nowhere.
  std::FILE* devnull = std::fopen("/dev/null", "w");
  vlog::Logger logger{devnull, "info", "BENCH"};
  (void)vlog::VlogInit(logger);

  Bench bench(*env, client);
  bench.SetUp();
  fmt::print("vtssql second start (Init + Fini) on MariaDB {}, {} rounds\n", env->Address(), rounds);

  bench.Root("dropping VYRCore", "DROP DATABASE IF EXISTS VYRCore");
  const double first_empty = bench.Start();
  fmt::print("  first start (makes the tables): {:.1f} ms\n", first_empty);
  const std::string empty_batch = bench.Capture("empty");
  const Bench::Figures empty = bench.Measure(empty_batch, rounds);

  const auto seed_begin = Clock::now();
  bench.Root("seeding", "USE VYRCore;" + SeedSql(runs, files));
  fmt::print("  seeded {} runs and {} file-journal rows in {:.1f} s\n", runs, files,
             Ms(Clock::now() - seed_begin) / 1000);
  std::string counted = bench.Root(
      "counting", "SELECT (SELECT COUNT(*) FROM VYRCore.policy_runhistory), (SELECT COUNT(*) FROM "
                  "VYRCore.core_file_journal)");
  for (char& c : counted) {
    if (c == '\t') c = ' ';
    if (c == '\n') c = ' ';
  }
  fmt::print("  rows now (runs, file-journal rows): {}\n", counted);
  const std::string loaded_batch = bench.Capture("loaded");
  if (show_batch) fmt::print("---- the loaded start's batch ----\n{}----\n", loaded_batch);
  const Bench::Figures loaded = bench.Measure(loaded_batch, rounds);
  // What the client spends before its first statement: process start and
  // login.
  bench::Samples login;
  for (int i = 0; i < rounds; ++i) login.Add(bench.Client("SELECT 1"));
  bench.Root("dropping VYRCore", "DROP DATABASE IF EXISTS VYRCore");

  fmt::print("\nmedians of {} rounds:\n", rounds);
  PrintColumn("ours, empty VYRCore", empty.ours);
  PrintColumn("mariadb client batch, empty VYRCore", empty.client);
  PrintColumn("ours, loaded VYRCore", loaded.ours);
  PrintColumn("mariadb client batch, loaded VYRCore", loaded.client);
  PrintColumn("mariadb client, SELECT 1 alone (start, login)", login);

  const double growth = loaded.ours.Median() / empty.ours.Median();
  const double limit = 1.2 * loaded.client.Median() + 50;
  const double vs_client = loaded.ours.Median() / loaded.client.Median();
  fmt::print("\n  {:<44}{:9.2f}x   goal <= 1.5x                 {}\n", "ours loaded / ours empty", growth,
             growth <= 1.5 ? "PASS" : "MISS");
  fmt::print("  {:<44}{:9.2f}x   goal <= 1.2x + 50 ms ({:.1f} ms)  {}\n", "ours / client, loaded", vs_client,
             limit, loaded.ours.Median() <= limit ? "PASS" : "MISS");
  fmt::print("  load average: {}\n", bench::LoadAverage());
  return 0;
}

}  // namespace
}  // namespace vyr

int main(int argc, char** argv) { return vyr::Main(argc, argv); }
