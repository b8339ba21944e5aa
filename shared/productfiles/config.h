// The two files the tools read from the product's set-up: the
// configuration file (the store line, and the Kafka and search-engine
// addresses derived from it) and the configuration status file.
//
// Configuration file, as the health check and the dashboard read it:
//   - lines end in "\n" (a "\r" before it is dropped); a line of 65536
//     bytes or more before its line end is a read error (so a line with its
//     "\n" fits in 64 KiB);
//   - the store line is any line containing "ZK_URI", a commented-out one
//     too; its value is the text after the first "=" up to a second "=" if
//     any, trimmed of white space; the last store line wins; a store line
//     without "=" carries no value: the health check passes it over, the
//     dashboard and nodeswap take it as a read error (StoreLineRule);
//   - from the value: zk is the value itself; the hosts are its
//     comma-separated entries, each cut at its first ":"; kafka is the one
//     host with ":9092" when the value holds no ",", else every host with
//     ":9094" joined by ","; es is every host with ":9400" joined by ",".
//     An empty value is one empty host: zk "", kafka ":9092", es ":9400".
//     Only a file without a store line leaves all three empty.
//
// Configuration status file: one JSON object; every value is used in its
// text form (a text as it stands, true/false, numbers in their shortest
// form with an exponent from 1e+06 up and below 0.0001, lists "[a b]",
// objects "map[k:v]"), and a missing key or null reads as "<nil>".
//
// The pure functions and ConfigScanner are thread-compatible; ReadConfigFile
// is thread-safe.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/lines.h"
#include "shared/productfiles/paths.h"

namespace vyr::productfiles {

// The longest line the configuration readers take, line end included.
inline constexpr std::size_t kMaxConfigLine = base::kMaxLine;
// The read error of a longer line.
inline constexpr const char* kLineTooLong = "config line too long";

// The infrastructure addresses of the configuration file.
struct InfraAddrs {
  std::string zk;     // zkAddrs: the store line's value
  std::string kafka;  // kafkaAddrs
  std::string es;     // esAddrs

  friend bool operator==(const InfraAddrs&, const InfraAddrs&) = default;
};

// What a reader does with a store line that has no "=".
enum class StoreLineRule {
  kPassOverWithoutValue,  // the line is skipped (the health check)
  kValueRequired,         // the read fails (the dashboard, nodeswap)
};

// The value of one line when it is a store line with a "=", else nullopt.
// Every reader of the store line goes through this one, nodeswap too (which
// reads the file whole, without the line limit).
std::optional<std::string> StoreLineValue(std::string_view line);

// The addresses derived from a store line's value.
InfraAddrs DeriveInfraAddrs(std::string_view value);

// Reads a configuration file's content piece by piece, line by line,
// holding no more than one line.
class ConfigScanner {
 public:
  explicit ConfigScanner(StoreLineRule rule = StoreLineRule::kPassOverWithoutValue)
      : rule_(rule), lines_(kLineTooLong) {}

  // The next piece of content. After an error, later calls do nothing and
  // return it again.
  error Feed(std::string_view piece);
  // The end of the content (a last line without line end counts).
  error Finish();
  // One whole line, its line end taken off (for readers that split lines
  // themselves).
  error Line(std::string_view line);
  // The addresses of the last store line seen (all empty when none).
  InfraAddrs Addrs() const { return value_ ? DeriveInfraAddrs(*value_) : InfraAddrs{}; }

 private:

  const StoreLineRule rule_;
  base::LineScanner lines_;
  std::optional<std::string> value_;
};

// ParseConfig: the whole content at once.
Result<InfraAddrs> ParseConfig(std::string_view content,
                               StoreLineRule rule = StoreLineRule::kPassOverWithoutValue);

// The configuration file at `path`.
struct ConfigRead {
  enum class Failure { kNone, kOpen, kScan };  // kScan: a read error, or a line refused
  Failure failure = Failure::kNone;
  error err;  // why, when failure is not kNone
  InfraAddrs addrs;
};
ConfigRead ReadConfigFile(const std::string& path = kConfigFile,
                          StoreLineRule rule = StoreLineRule::kPassOverWithoutValue);

// The status file's whole content as one JSON object, with nothing after it
// but white space (error otherwise).
Result<nlohmann::json> ParseConfigStatus(std::string_view content);

// The text form of `key` in a decoded status object ("<nil>" when missing
// or null).
std::string StatusText(const nlohmann::json& status, std::string_view key);

}  // namespace vyr::productfiles
