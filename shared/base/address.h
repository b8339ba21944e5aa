// The parts of a peer's address as settings give them: host names, IP
// addresses and ports. Every place where a setting becomes an address for
// a library or a URL checks it with these, so that a setting never brings
// in more than an address (a driver's options, a path, credentials).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace vyr::base {

// A DNS host name: dot-separated labels of letters, digits, "-" and "_",
// 1 to 63 each and not starting or ending with "-", 253 at most, with an
// optional final dot. A name whose last label is all digits is none: it
// would be read as an address in a short form ("127.1").
bool IsHostName(std::string_view name);

// An IPv4 address in dotted form.
bool IsIPv4(std::string_view text);

// An IPv6 address, without brackets and without a zone.
bool IsIPv6(std::string_view text);

// A port: 1 to 5 decimal digits, from 1 to 65535.
std::optional<int> ParsePort(std::string_view text);

// An address as a setting gives it: a host, then optionally ":" and a port.
// The host is a host name (IsHostName), an IPv4 address or an IPv6 address
// in brackets (IsIPv6 inside them); the port passes ParsePort.
struct HostPort {
  std::string host;         // an IPv6 address without its brackets
  std::optional<int> port;  // none when the address names none
};
// The error says which part fails and never repeats the address:
// "missing ']'", "unexpected text after ']'", kNotAHost, or kNoPortInRange
// (a ":" followed by anything but such a port).
Result<HostPort> ParseHostPort(std::string_view address);
inline constexpr char kNotAHost[] =
    "not a host name, an IPv4 address or a bracketed IPv6 address";
inline constexpr char kNoPortInRange[] = "no port from 1 to 65535";

}  // namespace vyr::base
