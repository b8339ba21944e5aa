/*
 * Carries out the steps of a migration tool: it moves a VYR key from a backup certificate to an
 * RSA key pair, checks that the keys load, registers a scale server, stores a search engine's
 * document count and judges a Java version. The key steps work through state held by the crypt
 * library, so the order in which certificates, key pair and VYR key are loaded matters. Steps that
 * may create the key pair take the lock file first. Failures print a line for the operator where
 * one is given, and travel back as error values or, for Java, as an exit-style number.
 */
#include "tools/vyrmigrate/actions.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "microservices/common/crypt/key_files.h"
#include "microservices/common/crypt/product_key.h"
#include "shared/base/files.h"
#include "shared/base/format.h"
#include "shared/base/json_record.h"
#include "shared/base/json_writer.h"
#include "shared/base/pem.h"
#include "shared/base/strings.h"
#include "shared/base/unique_fd.h"
#include "shared/productfiles/tls_files.h"
#include "tools/vyrmigrate/key_lock.h"
#include "shared/vlog/vlog.h"

namespace vyr::vyrmigrate {
namespace {

using base::Printf;
using base::Println;

// Tells only that the path resolves; the file is not opened, and a failed stat for whatever reason
// counts as absent.
bool StatReadable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A null runner selects the system one. A runner that is passed in is used by reference, so the
// caller keeps ownership and must keep it alive.
base::CommandRunner& RunnerOf(base::CommandRunner* runner) {
  return runner != nullptr ? *runner : base::SystemCommandRunner();
}

// Standard Base64 with padding, in one line.
std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. Four input bytes give 4 * 2 + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off; empty input ends as an empty
  // string.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Go's strconv.Atoi on a short text: an optional sign and decimal digits,
// else 0.
int Atoi(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign with nothing after it is 0, like an empty text.
  if (s.empty()) return 0;
  int value = 0;
  for (char c : s) {
    // One foreign character voids the whole text instead of ending the number: "9." gives 0, not
    // 9. JavaVersionAnswer relies on this for one-digit versions.
    if (c < '0' || c > '9') return 0;
    // Both callers pass at most two characters, so the value stays within 99 and cannot overflow.
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

bool Is2xx(int status) { return status >= 200 && status < 300; }

// The first JSON value of `body` (what follows it is not read).
Result<base::jsonrecord::Json> FirstJsonValue(const std::string& body) {
  base::jsonrecord::Json value;
  std::istringstream in(body);
  // The stream operator throws on malformed or empty input; the exception is turned into an error
  // value here so that callers need no try block.
  try {
    in >> value;
  } catch (const std::exception& e) {
    return NewError(e.what());
  }
  return value;
}

// Loops because write may accept fewer bytes than it was given; each round drops the part already
// written. An interrupted call is repeated with the same data.
error WriteAllTo(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

// The pair is made only while its private key file is missing, and two runs
// never make two: the second look is taken under the key lock.
error GenerateMissingKeyPair(const KeyPaths& paths) {
  // This first look needs no lock, so a run that finds the pair in place never waits for another
  // one.
  if (StatReadable(paths.PrivateKeyFile())) return nullptr;
  // Kept in a local until the function returns, so that the second look and the writing of the
  // pair happen under one hold of the lock.
  const Result<base::FileLock> lock = LockKeys(paths.lock_file);
  error err = lock.err;
  if (!err) {
    // Made by the run this one waited for.
    if (StatReadable(paths.PrivateKeyFile())) return nullptr;
    err = crypt::GenerateAndWriteKeyPair(paths.cert_dir);
  }
  if (err) Println("Failed to generate RSA Public/Private keys.");
  return err;
}

}  // namespace

bool doesFileExists(const std::string& path) { return base::FileExists(path); }

// The value is true only when the key is already under RSA and nothing had to be done. False
// without an error means that the migration ran to its end; false with an error means that it
// stopped.
Result<bool> migrateCoreServices(const std::string& zk_uri, const std::string& /*prefix_path*/,
                                 const KeyPaths& paths) {
  ::setenv("ZK_URI", zk_uri.c_str(), 1);
  // From the first key loaded to the last write: a run started meanwhile
  // waits, then finds the pair and the product key this one leaves.
  const Result<base::FileLock> lock = LockKeys(paths.lock_file);
  if (!lock.ok()) {
    Println("Failed to update VYR encryption keys.");
    return Result<bool>(false, lock.err);
  }
  // The backup certificate has to be loaded before InitVYRKeys, which opens the VYR key with it.
  // That key must be in memory before the switch to the RSA pair further down.
  if (error err = crypt::InitKeysFromCerts(paths.BackupCertFile(), paths.BackupKeyFile())) {
    Println("Failed to read certificates for initializing VYR encryption keys.");
    return Result<bool>(false, err);
  }
  if (error err = crypt::InitVYRKeys()) {
    Println("Failed to initialize VYR encryption keys.");
    return Result<bool>(false, err);
  }
  if (!StatReadable(paths.PrivateKeyFile())) {
    // Only a clear yes ends the run here. If the question itself fails, the answer counts as no
    // and the pair is generated.
    const Result<bool> rsa = crypt::IsRSA();
    if (rsa.ok() && rsa.value) {
      Println("RSA Public/Private keys are already generated.");
      return Result<bool>(true);
    }
    Println("Generating RSA Public/Private keys.");
    // Called directly, not through GenerateMissingKeyPair, because that function would ask for the
    // lock this one already holds.
    if (error err = crypt::GenerateAndWriteKeyPair(paths.cert_dir)) {
      Println("Failed to generate RSA Public/Private keys.");
      return Result<bool>(false, err);
    }
  }
  // From here on the RSA pair takes the place of the backup certificate. ReWrapVYRKey comes last
  // because it needs both the VYR key loaded earlier and the new pair.
  crypt::SetVYRKeysPath(paths.key_dir);
  if (error err = crypt::InitKeys(paths.cert_dir)) {
    Println("Failed to read certificates for initializing VYR encryption keys.");
    return Result<bool>(false, err);
  }
  if (error err = crypt::ReWrapVYRKey()) {
    Println("Failed to update VYR encryption keys.");
    return Result<bool>(false, err);
  }
  return Result<bool>(false);
}

// Repeats the loading half of the migration without taking the lock or generating anything. The
// pair in cert_dir is used when key_pair is "rsa" after trimming, in lower case; other text,
// including none, selects the backup certificate.
error verifyCoreServices(const std::string& zk_uri, const std::string& key_pair,
                         const KeyPaths& paths) {
  ::setenv("ZK_URI", zk_uri.c_str(), 1);
  if (base::TrimSpace(key_pair) == "rsa") {
    if (error err = crypt::InitKeys(paths.cert_dir)) {
      Println("Verify: Failed to read RSA key pairs");
      return err;
    }
    if (error err = crypt::InitVYRKeys()) {
      Println("Verify: Failed to initialize the VYR key using RSA key pair.");
      return err;
    }
    return nullptr;
  }
  if (error err = crypt::InitKeysFromCerts(paths.BackupCertFile(), paths.BackupKeyFile())) {
    Println("Verify: Failed to read certificates for initializing VYR encryption keys.");
    return err;
  }
  if (error err = crypt::InitVYRKeys()) {
    Println("Verify: Failed to initialize VYR encryption keys using certificates.");
    return err;
  }
  return nullptr;
}

error generateRsaKey(const KeyPaths& paths) { return GenerateMissingKeyPair(paths); }

// Runs in a fixed order: key pair, registration, local script. The script needs the uuid from the
// reply, so it cannot go first. When a later step fails the key pair stays on disk, and the next
// run reuses it.
error migrateScaleServices(const std::string& zk_uri, const std::string& vyr_server,
                           const ScaleSetup& setup) {
  const KeyPaths& paths = setup.paths;
  if (error err = GenerateMissingKeyPair(paths)) return err;
  const Result<std::string> pem = base::ReadFile(paths.PublicKeyFile());
  if (!pem.ok()) {
    Println("Failed to load RSA Public/Private keys.");
    return pem.err;
  }
  const auto block = base::FirstPemBlock(pem.value);
  if (!block) {
    Println("Failed to decode RSA Public/Private keys.");
    return NewError("failed to decode the PEM");
  }

  base::jsonrecord::Json request;
  request["zk_uri"] = zk_uri;
  // The key bytes are not valid JSON text as they stand, so the block's body travels as Base64 in
  // one line, without the PEM header and footer.
  request["key"] = Base64(block->body);
  request["configured"] = false;
  const Result<std::string> body = base::MarshalJson(request);
  if (!body.ok()) return body.err;

  // Only a host name or an address may come before the port: anything else
  // could send the request (and the store's address) to a host or a path
  // that the option does not name.
  if (!base::IsUrlHost(vyr_server)) {
    Printf("Failed to contact VYR server %v at %v.\n", vyr_server, setup.port);
    return NewError("unable to create client request");
  }
  base::HttpRequest http;
  http.method = "POST";
  http.url = "https://" + vyr_server + ":" + setup.port + "/api/v1/config/registerscalewithvyr";
  http.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
  http.body = body.value;
  // The host has passed its own check; this one covers the assembled address, including the port,
  // before a connection is tried.
  if (error err = base::ValidateHttpUrl(http.method, http.url)) {
    Printf("Failed to contact VYR server %v at %v.\n", vyr_server, setup.port);
    return NewError("unable to create client request");
  }
  const base::HttpClient client(setup.http);
  const Result<base::HttpResponse> reply = client.Do(http);
  if (!reply.ok()) {
    Printf("Failed to contact VYR server %v at %v.\n", vyr_server, setup.port);
    return NewError("unable to fetch values from service");
  }
  // A refused registration gives this server no identity: configuring it
  // anyway would leave it registered nowhere.
  if (!Is2xx(reply.value.status)) {
    Printf("Failed to contact VYR server %v at %v.\n", vyr_server, setup.port);
    return NewError(base::Sprintf("unable to fetch values from service: status %d",
                                  reply.value.status));
  }

  // Starts empty and is filled through the field table below, so a reply that lacks the field is
  // caught by the empty check after decoding.
  std::string uuid;
  error decoded;
  const Result<base::jsonrecord::Json> value = FirstJsonValue(reply.value.body);
  if (!value.ok()) {
    decoded = value.err;
  } else {
    const base::jsonrecord::Field fields[] = {
        {"uuid", [&uuid](const base::jsonrecord::Json& v) {
           return base::jsonrecord::DecodeText(v, "CertInfoResp.uuid", uuid);
         }}};
    decoded = base::jsonrecord::DecodeObject(value.value, "CertInfoResp", fields);
    // An earlier decoding error is kept; the missing uuid is reported only when the object itself
    // decoded well. Without this check the script would be run with an empty identity.
    if (decoded == nullptr && uuid.empty()) decoded = NewError("no uuid in the response");
  }
  if (decoded != nullptr) {
    Println("Failed to decode the response from VYR server :", vyr_server);
    return decoded;
  }

  // Checked before the run so that a missing script gives its own message and a plain ENOENT
  // error.
  if (!doesFileExists(setup.script)) {
    Println("File not found.", setup.script);
    return base::PathError("stat", setup.script, ENOENT);
  }
  const base::CommandResult run = RunnerOf(setup.runner).Run(
      {setup.script, "-type", "config", "-uuid", uuid}, setup.script_deadline);
  if (!run.Succeeded()) {
    Println("Failed to execute ", setup.script);
    return run.ExitError();
  }
  return nullptr;
}

// Returns a client in every case. When the CA file or the key pair cannot be read, it is built
// from the fallback options and the error is handed back beside it.
EsClient initESClient(const std::string& product_dir, const base::HttpClientOptions& fallback) {
  const productfiles::TlsFileChoice files = productfiles::ChooseTlsFiles(product_dir);
  const vlog::LogFields log{vlog::kModElasticsearch, vlog::kOpInit, nullptr};
  const Result<std::string> ca = base::ReadFile(files.ca_file);
  if (!ca.ok()) {
    log.Errorf("Error while reading CA cert file, %v\n", ca.err);
    return {base::HttpClient(fallback), ca.err};
  }
  const std::string roots = base::PemCertificateBundle(ca.value);
  // The pair is loaded here to find a bad one early; the options below receive the file names, not
  // the loaded contents.
  const Result<base::PemKeyPair> pair = base::ReadPemKeyPair(files.cert_file, files.key_file);
  if (!pair.ok()) {
    log.Errorf("Error while loading certificate and key pair, %v\n", pair.err);
    return {base::HttpClient(fallback), pair.err};
  }
  base::HttpClientOptions options;
  options.trust = base::HttpTrust::kProductRoots;
  options.ca_pem = roots;  // empty when the file holds none: nothing is trusted
  options.client_cert_file = files.cert_file;
  options.client_key_file = files.key_file;
  // Of the fallback options only the timeout is carried over; the trust settings and client
  // certificate come from the product's files.
  options.timeout = fallback.timeout;
  return {base::HttpClient(options), nullptr};
}

// Opening the count file empties it, so an older count is gone before the query is sent. A count
// or "-1" is written once a reply has been judged.
error GetDocumentCount(const std::string& host, const std::string& secure,
                       const CountSetup& setup) {
  const EsClient es = initESClient(setup.product_dir, setup.fallback);

  // The count file lives in /tmp, where anyone may plant a link to a file
  // that this (root) process would truncate: never follow one.
  const base::UniqueFd file(::open(setup.count_file.c_str(),
                                  O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    // Saved at once, since printing may change errno before the error is built.
    const int e = errno;
    Printf("Error initializing client.");
    return base::PathError("open", setup.count_file, e);
  }

  // Any text containing "yes" selects https, so "yes\n" does too; the match is case-sensitive and
  // "Yes" gives http.
  const std::string scheme = secure.find("yes") != std::string::npos ? "https://" : "http://";
  const std::string url = scheme + host + ":" + setup.port + "/_all/_count";
  // The address is put together beforehand only so that the message can quote it; nothing has been
  // sent at this point.
  if (!base::IsUrlHost(host)) {
    error err = NewError(base::Sprintf(
        "GET %s: the host is not a DNS name, an IPv4 address or a bracketed IPv6 address",
        base::QuoteJson(url)));
    Println("Error Performing ES Query ", err);
    return err;
  }
  const Result<base::HttpResponse> reply = es.client.Get(url);
  if (!reply.ok()) {
    Println("Error Performing ES Query ", reply.err);
    return reply.err;
  }

  // Only a reply that carries a count gives one; anything else writes
  // "-1" so the scripts never take a failed query for an empty index.
  int64_t count = 0;
  // Separates a true count of 0 from a reply without one, since count is 0 in both cases.
  bool has_count = false;
  error failure;
  // A reply can arrive with a status and still lose its body on the way, so this is tested before
  // the status and the parsing.
  if (reply.value.body_error != nullptr) {
    failure = reply.value.body_error;
  } else if (!Is2xx(reply.value.status)) {
    failure = NewError(
        base::Sprintf("the search engine answered with status %d", reply.value.status));
  } else {
    const Result<base::jsonrecord::Json> value = base::jsonrecord::Parse(reply.value.body);
    if (!value.ok()) {
      failure = value.err;
    } else {
      const base::jsonrecord::Field fields[] = {
          {"count", [&](const base::jsonrecord::Json& v) -> error {
             // A null is treated as if the field were absent: has_count stays false and the reply
             // is refused below.
             if (v.is_null()) return nullptr;
             has_count = true;
             return base::jsonrecord::DecodeInt(v, "countJson.count", count);
           }}};
      failure = base::jsonrecord::DecodeObject(value.value, "countJson", fields);
      if (failure == nullptr && !has_count) failure = NewError("the reply holds no \"count\"");
    }
  }
  if (failure != nullptr) {
    Printf("Unmarshalling error while getting item from ES in cache  %s ", failure);
    // If even "-1" cannot be written, that error is returned; otherwise the caller gets the reason
    // the reply was refused.
    if (error err = WriteAllTo(file.get(), setup.count_file, "-1")) return err;
    return failure;
  }
  return WriteAllTo(file.get(), setup.count_file, std::to_string(count));
}

// Returns 0 for a version that is accepted and 1 for any other, reading the second space-separated
// word. "openjdk 17.0.2 ..." gives the word "17.0.2", then 17, then 0. With "1.8.0" the two
// characters "1." read as 0, so the answer is 1.
int JavaVersionAnswer(std::string_view output) {
  const std::vector<std::string> pieces = base::Split(output, ' ');
  if (pieces.size() < 2) return 1;
  const std::string& word = pieces[1];
  // Also keeps one-digit versions such as "9" out of the two-character reading below.
  if (word.size() < 2) return 1;
  const int major = Atoi(std::string_view(word).substr(0, 2));
  if (major >= 17) return 0;
  if (major == 11) {
    // Version 11 is accepted from update 17 on, read from positions 5 and 6, right after "11.0.".
    // "11.0.17" has seven characters and yields 17, so 0; "11.0.9" has six and is refused here.
    if (word.size() < 7) return 1;
    return Atoi(std::string_view(word).substr(5, 2)) >= 17 ? 0 : 1;
  }
  return 1;
}

// Only the text decides, not the exit status: a program that could not run and printed nothing
// yields fewer than two words and so 1.
int GetJavaVersion(const JavaSetup& setup) {
  const base::CommandResult run =
      RunnerOf(setup.runner).Run({setup.program, "--version"}, setup.deadline);
  // Standard output first: a note the runtime writes on standard error
  // ("Picked up JAVA_TOOL_OPTIONS: ...") cannot come before the version.
  return JavaVersionAnswer(run.stdout_text + run.stderr_text);
}

}  // namespace vyr::vyrmigrate
