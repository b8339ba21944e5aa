// The product's fixed paths on a server, for every target (header only:
// it needs nothing but the standard library).
//
// Names say which form a path has: kRel... paths are relative (the store
// connection looks for its TLS files under the working directory first,
// then under kProductDir); every other path is absolute. A folder's name
// says whether it ends in "/", since callers join file names to it by plain
// concatenation and the exact text shows in messages.
#pragma once

#include <string_view>

namespace vyr::productfiles {

// The product's folder, with its final "/".
inline constexpr char kProductDir[] = "/etc/opt/ardane/vyr/";

// The certificate folder: the server's TLS files and the product's RSA key
// pair. With its final "/" (as the tools hand it to the key set-up) and
// without (the key set-up's own default, to which it joins "/" and a file
// name).
inline constexpr char kCertDir[] = "/etc/opt/ardane/vyr/certs/";
inline constexpr char kCertDirNoSlash[] = "/etc/opt/ardane/vyr/certs";

// The configuration file, the configuration status file, the health
// check's result file and the status dashboard's file.
inline constexpr char kConfigFile[] = "/etc/opt/ardane/vyr/config";
inline constexpr char kConfigStatusFile[] = "/etc/opt/ardane/vyr/configurationStatus.json";
inline constexpr char kHealthFile[] = "/etc/opt/ardane/vyr/health.json";
inline constexpr char kDashboardFile[] = "/etc/opt/ardane/vyr/vyrserver_health.json";

// The lock of the key material: vyrmigrate holds it while it changes the
// RSA key pair, the wrapped product key or the store's "rsa" (made on first
// use, mode 0600, and kept).
inline constexpr char kKeysLockFile[] = "/etc/opt/ardane/vyr/keys.lock";

// The server's TLS files relative to the working directory or to
// kProductDir: the trusted roots, the server certificate and its key.
inline constexpr char kRelCaBundleFile[] = "certs/rootCAs/SSCert.pem";
inline constexpr char kRelServerCertFile[] = "certs/servercert.pem";
inline constexpr char kRelServerKeyFile[] = "certs/serverkey.pem";

// The same files under kProductDir.
inline constexpr char kCaBundleFile[] = "/etc/opt/ardane/vyr/certs/rootCAs/SSCert.pem";
inline constexpr char kServerCertFile[] = "/etc/opt/ardane/vyr/certs/servercert.pem";
inline constexpr char kServerKeyFile[] = "/etc/opt/ardane/vyr/certs/serverkey.pem";

namespace paths_internal {
// Whether `whole` is `dir` followed by `rest`.
constexpr bool Joins(std::string_view whole, std::string_view dir, std::string_view rest) {
  return whole.size() == dir.size() + rest.size() && whole.substr(0, dir.size()) == dir &&
         whole.substr(dir.size()) == rest;
}
}  // namespace paths_internal

// Every absolute form is its folder and its relative form.
static_assert(paths_internal::Joins(kCertDir, kProductDir, "certs/"));
static_assert(paths_internal::Joins(kCertDir, kCertDirNoSlash, "/"));
static_assert(paths_internal::Joins(kConfigFile, kProductDir, "config"));
static_assert(paths_internal::Joins(kConfigStatusFile, kProductDir, "configurationStatus.json"));
static_assert(paths_internal::Joins(kHealthFile, kProductDir, "health.json"));
static_assert(paths_internal::Joins(kDashboardFile, kProductDir, "vyrserver_health.json"));
static_assert(paths_internal::Joins(kKeysLockFile, kProductDir, "keys.lock"));
static_assert(paths_internal::Joins(kCaBundleFile, kProductDir, kRelCaBundleFile));
static_assert(paths_internal::Joins(kServerCertFile, kProductDir, kRelServerCertFile));
static_assert(paths_internal::Joins(kServerKeyFile, kProductDir, kRelServerKeyFile));

}  // namespace vyr::productfiles
