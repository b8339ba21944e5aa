// gatereg: writes the gateway proxy's whole configuration (front-envoy-scale.json)
// from the data servers the store registers for this gateway, each resolved
// to an IPv4 address with nslookup; with none resolved, the one endpoint is
// the local gateway itself.
//
// Rules of the look-ups:
//   - host: the text of an address before its first ":"; an address without
//     ":" gives the empty host (nslookup still runs, with "");
//   - nslookup runs with the host as its one argument, through the command
//     runner, bounded by kLookupDeadline; a host beginning with "-" is never
//     handed to it (it would be read as an option) and counts as a failed
//     look-up;
//   - the address of a look-up is the last "Address:" value of the output
//     that is a valid dotted IPv4 address (the resolver's own line carries
//     "#53" and never is one); an output without one counts as failed.
//
// The document holds one "lb_endpoints" array with every resolved address
// in order (the local gateway's alone when none resolved), ports as numbers
// except the endpoint's "8347", indented by four blanks, no final line end.
// The output file is replaced atomically: a failed write leaves the old file
// whole.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/command.h"
#include "shared/base/error.h"

namespace vyr::gatereg {

inline constexpr char kOutputFile[] = "/etc/opt/ardane/vyr-scale/gateway/conf/front-envoy-scale.json";
inline constexpr auto kLookupDeadline = std::chrono::seconds(30);

// The host part of a data-server or gateway address.
std::string HostOf(std::string_view address);

// The output with every line break made a blank, trimmed.
std::string FlattenOutput(std::string_view output);

// The last "Address:" value that is a valid IPv4 address; nullopt when none.
std::optional<std::string> AddressFromOutput(std::string_view output);

// Whether `text` is a dotted IPv4 address (four decimal parts 0-255, no
// leading zeros, nothing else).
bool IsIPv4(std::string_view text);

// The re-indented document for `addresses`; with none, the one member has
// `local_address` (which may be empty).
Result<std::string> BuildDocument(const std::vector<std::string>& addresses,
                                  const std::string& local_address);

struct Options {
  std::string status_file;
  std::string output_file = kOutputFile;
};

// One whole run; the exit status.
int Run(const Options& options, base::CommandRunner& runner);

}  // namespace vyr::gatereg
