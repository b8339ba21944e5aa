/*
 * Turns the configuration file's store line into three address strings and reads the status file
 * as a JSON object. ParseConfig takes content already in memory and ReadConfigFile takes a path,
 * but both pass their lines through ConfigScanner::Line, so they judge a store line alike. The
 * scanner keeps just the latest value, and the addresses are derived from it once reading has
 * ended without an error. StatusText then looks up single keys in the object that
 * ParseConfigStatus returned.
 */
#include "shared/productfiles/config.h"

#include <vector>

#include "shared/base/files.h"
#include "shared/base/format.h"
#include "shared/base/json_writer.h"
#include "shared/base/strings.h"

namespace vyr::productfiles {
namespace {

error StoreLineWithoutValue() { return NewError("config store line without \"=\""); }

// The port brings its own ":", so hosts "a" and "b" with ":9094" give "a:9094,b:9094".
std::string HostsWithPort(const std::vector<std::string>& hosts, std::string_view port) {
  std::string out;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) out += ',';
    out += hosts[i];
    out += port;
  }
  return out;
}

}  // namespace

std::optional<std::string> StoreLineValue(std::string_view line) {
  if (line.find("ZK_URI") == std::string_view::npos) return std::nullopt;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(eq + 1);
  // Without a second "=" find gives npos and substr keeps the whole rest. "ZK_URI ==x" leaves an
  // empty value, which still counts as a value, unlike nullopt.
  value = value.substr(0, value.find('='));
  return base::TrimSpace(value);
}

InfraAddrs DeriveInfraAddrs(std::string_view value) {
  InfraAddrs addrs;
  addrs.zk = std::string(value);
  std::vector<std::string> hosts = base::Split(value, ',');
  for (std::string& host : hosts) host = host.substr(0, host.find(':'));
  if (value.find(',') == std::string_view::npos) {
    addrs.kafka = hosts.front() + ":9092";
  } else {
    addrs.kafka = HostsWithPort(hosts, ":9094");
  }
  addrs.es = HostsWithPort(hosts, ":9400");
  return addrs;
}

error ConfigScanner::Line(std::string_view line) {
  if (auto value = StoreLineValue(line)) {
    value_ = std::move(value);
  } else if (rule_ == StoreLineRule::kValueRequired &&
             line.find("ZK_URI") != std::string_view::npos) {
    return StoreLineWithoutValue();
  }
  return nullptr;
}

error ConfigScanner::Feed(std::string_view piece) {
  return lines_.Feed(piece, [this](std::string_view line) { return Line(line); });
}

error ConfigScanner::Finish() {
  return lines_.Finish([this](std::string_view line) { return Line(line); });
}

Result<InfraAddrs> ParseConfig(std::string_view content, StoreLineRule rule) {
  ConfigScanner scanner(rule);
  if (error err = scanner.Feed(content)) return err;
  // Finish hands over a last line that has no "\n"; without it a store line ending the content
  // would be lost.
  if (error err = scanner.Finish()) return err;
  return scanner.Addrs();
}

ConfigRead ReadConfigFile(const std::string& path, StoreLineRule rule) {
  ConfigRead read;
  ConfigScanner scanner(rule);
  // ReadLines splits the file itself, so whole lines go straight to Line and the scanner's own
  // splitter stays idle.
  const base::LinesRead lines =
      base::ReadLines(path, [&scanner](std::string_view line) { return scanner.Line(line); },
                      kLineTooLong);
  if (lines.open_err) {
    read.failure = ConfigRead::Failure::kOpen;
    read.err = lines.open_err;
    return read;
  }
  if (lines.err) {
    // The addresses stay empty here, even if a store line was taken before the error.
    read.failure = ConfigRead::Failure::kScan;
    read.err = lines.err;
    return read;
  }
  read.addrs = scanner.Addrs();
  return read;
}

Result<nlohmann::json> ParseConfigStatus(std::string_view content) {
  // The JSON reader takes a NUL byte for the end of its input, so an object
  // followed by a NUL and anything at all would pass. No valid JSON text
  // holds a NUL byte: the whole content is refused at the first one.
  if (const auto nul = content.find('\0'); nul != std::string_view::npos) {
    return NewError(base::Sprintf("configuration status holds a NUL byte at offset %d", nul));
  }
  auto parsed = base::ParseJson(content);
  if (!parsed.ok()) return parsed.err;
  if (!parsed.value.is_object()) return NewError("configuration status is not a JSON object");
  return std::move(parsed.value);
}

std::string StatusText(const nlohmann::json& status, std::string_view key) {
  if (!status.is_object()) return "<nil>";
  const auto it = status.find(std::string(key));
  if (it == status.end()) return "<nil>";
  return base::Sprintf("%v", *it);
}

}  // namespace vyr::productfiles
