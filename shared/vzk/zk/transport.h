// Transports for the ZooKeeper client: plain TCP and TLS over TCP.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "shared/base/error.h"
#include "shared/vzk/zk/zk.h"

namespace vyr::zk {

// Splits "host:port" ("[v6]:port" too); `default_port` when there is none.
// The host is a host name, an IPv4 address or a bracketed IPv6 address
// (base::ParseHostPort); anything else is an error.
Result<std::pair<std::string, int>> SplitHostPort(const std::string& address, int default_port);

// A TCP connection to "host:port", made within `timeout` (every resolved
// address tried in turn).
Result<std::unique_ptr<Transport>> DialTcp(const std::string& address,
                                           std::chrono::milliseconds timeout);

// TLS material, read from the files afresh on every dial.
struct TlsFiles {
  std::string ca_file;    // PEM bundle: the only trusted roots
  std::string cert_file;  // PEM client certificate (chain)
  std::string key_file;   // PEM private key of the certificate
};

// A TLS connection (TLS 1.2 to 1.3) over DialTcp: the peer's chain verified
// against `files.ca_file` alone, its name against the host part of
// `address` (an IP SAN for an address, a DNS SAN otherwise), the client
// certificate presented. The TCP connect and the handshake each get
// `timeout` of their own. Failures to read or load a file are returned
// unchanged; an encrypted key is refused (it is never asked for on the
// terminal); a refused handshake gives an error naming the reason.
Result<std::unique_ptr<Transport>> DialTls(const std::string& address,
                                           std::chrono::milliseconds timeout,
                                           const TlsFiles& files);

}  // namespace vyr::zk
