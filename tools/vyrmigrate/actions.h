// The actions of vyrmigrate other than the update: the standalone key
// migration, the verification and generation of the key pair, the
// registration of a scale-out server with the main server, the search
// document count and the Java runtime check.
//
// Every message an action prints goes to standard output; log lines go
// through vlog. The fixed product paths are the defaults of the settings
// structs below, which tests replace with temporary ones.
//
// Bounded waits: the HTTP requests of the registration and of the count
// end after 300 s (the client's whole-request time-out); the configuration
// script and "java" are killed after 300 s.
//
// None of these functions is thread-safe: each is one run of the program.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "shared/base/command.h"
#include "shared/base/error.h"
#include "shared/base/http.h"
#include "shared/productfiles/paths.h"

namespace vyr::vyrmigrate {

// Where the key material lives.
struct KeyPaths {
  // The certificate directory, with its final "/": the RSA key pair
  // ("eprivatekey.pem", "epublickey.pem") is in it.
  std::string cert_dir = productfiles::kCertDir;
  // The backup server certificate's directory, with its final "/":
  // "servercert.pem" and "serverkey.pem".
  std::string backup_cert_dir = "/etc/opt/ardane/vyr/backup/certs/";
  // The directory of the wrapped product key's file.
  std::string key_dir = productfiles::kProductDir;
  // The lock that the runs which change the key material hold
  // (key_lock.h).
  std::string lock_file = productfiles::kKeysLockFile;

  std::string PrivateKeyFile() const { return cert_dir + "eprivatekey.pem"; }
  std::string PublicKeyFile() const { return cert_dir + "epublickey.pem"; }
  std::string BackupCertFile() const { return backup_cert_dir + "servercert.pem"; }
  std::string BackupKeyFile() const { return backup_cert_dir + "serverkey.pem"; }
};

// How long the configuration script and "java" may run.
inline constexpr std::chrono::milliseconds kProgramDeadline = std::chrono::seconds(300);

// "--standalone": sets ZK_URI, loads the product key with the backup server
// certificate's key, generates the RSA key pair when its private key file
// is missing (unless the store's "rsa" node says it was generated already:
// then value true, nothing changed) and re-wraps the product key with the
// pair (a failure, nothing changed, when the pair's private key cannot
// open the new wrap). The configuration path is not used. The whole run
// holds the key lock (key_lock.h): a run that cannot take it prints
// "Failed to update VYR encryption keys." and changes nothing.
Result<bool> migrateCoreServices(const std::string& zk_uri, const std::string& prefix_path,
                                 const KeyPaths& paths = {});

// "--verify": sets ZK_URI and loads the product key with the RSA key pair
// (key pair type "rsa", blanks around it ignored) or with the backup server
// certificate (any other type).
error verifyCoreServices(const std::string& zk_uri, const std::string& key_pair,
                         const KeyPaths& paths = {});

// "--generate": a new RSA key pair unless its private key file exists. The
// pair is made under the key lock, after a second look at the private key
// file (a run that waited finds the pair the first one made); a run that
// cannot take the lock prints "Failed to generate RSA Public/Private keys."
error generateRsaKey(const KeyPaths& paths = {});

// What the registration of a scale-out server uses.
struct ScaleSetup {
  KeyPaths paths;
  std::string script = "/opt/ardane/vyr/bin/scale_config.sh";
  // The main server's registration port.
  std::string port = "8105";
  // The platform's default transport: its trust store, no client
  // certificate, the environment's proxy settings, 300 s.
  base::HttpClientOptions http = base::DefaultTransportOptions();
  base::CommandRunner* runner = nullptr;  // null: the system's runner
  std::chrono::milliseconds script_deadline = kProgramDeadline;
};

// "--scale": makes the key pair when it is missing (as "--generate"),
// sends the public key and the store address to the main server
// "vyr_server", and runs the configuration script with the identity
// ("uuid") the main server gave.
// A reply outside 2xx, or without a non-empty "uuid", is a refused
// registration: the script does not run.
error migrateScaleServices(const std::string& zk_uri, const std::string& vyr_server,
                           const ScaleSetup& setup = {});

// The client of the count query and why its product TLS set-up failed
// (null when it did not: the client then trusts only the product's roots
// and presents the server certificate).
struct EsClient {
  base::HttpClient client;
  error err;
};

// The count query's client. The TLS files are chosen under the working
// directory's "certs/" first, then under `product_dir`. When the roots or
// the certificate pair cannot be loaded the failure is logged and the
// client is built from `fallback` (the platform's default transport: its
// trust store, no client certificate, the environment's proxy settings).
// The product TLS client uses no proxy.
EsClient initESClient(const std::string& product_dir = productfiles::kProductDir,
                      const base::HttpClientOptions& fallback = base::DefaultTransportOptions());

// What the count query uses.
struct CountSetup {
  std::string count_file = "/tmp/vyrelasticcount";
  std::string port = "9500";
  std::string product_dir = productfiles::kProductDir;
  base::HttpClientOptions fallback = base::DefaultTransportOptions();
};

// "--count": writes the search engine's document count into the count
// file, "-1" after a reply that gives none (a status outside 2xx, a body
// that is not JSON or lacks "count"), nothing after a failed request. The
// count file is never followed through a symbolic link; a new one gets mode
// 0644 less the umask.
error GetDocumentCount(const std::string& host, const std::string& secure,
                       const CountSetup& setup = {});

// What the Java runtime check uses.
struct JavaSetup {
  std::string program = "java";  // looked up on PATH
  base::CommandRunner* runner = nullptr;  // null: the system's runner
  std::chrono::milliseconds deadline = kProgramDeadline;
};

// "--javaversion": 0 when "java --version" shows major version 17 or later,
// or 11 from update 17 on; 1 otherwise.
int GetJavaVersion(const JavaSetup& setup = {});

// The rule of GetJavaVersion on the runtime's output (standard output
// followed by standard error).
int JavaVersionAnswer(std::string_view output);

// Whether the file's status says it does not exist; any other outcome
// counts as existing.
bool doesFileExists(const std::string& path);

}  // namespace vyr::vyrmigrate
