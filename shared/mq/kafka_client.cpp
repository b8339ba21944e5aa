/*
 * Keeps the first serious line that librdkafka logs for a client and turns broker-list entries
 * into checked addresses; the callback writes first_error under the mutex First() reads it under,
 * because the two run on different threads.
 */
#include "shared/mq/kafka_client.h"

#include <fmt/core.h>

#include "shared/base/address.h"
#include "shared/base/strings.h"
#include "shared/vlog/vlog.h"

namespace vyr::mq {

std::string KafkaReports::First() {
  std::lock_guard lock(mu);
  return first_error;
}

void OnKafkaLog(const rd_kafka_t* rk, int level, const char* fac, const char* buf) {
  vlog::Debugf("kafka %s: %s", fac, buf);
  // Syslog levels fall as severity grows, so 4 (warning) and 0 to 3 go on to be kept.
  if (level > 4) return;  // below warning
  auto* reports = static_cast<KafkaReports*>(rd_kafka_opaque(rk));
  if (reports == nullptr) return;
  std::lock_guard lock(reports->mu);
  if (reports->first_error.empty()) reports->first_error = buf;
}

Result<std::string> BrokerEntry(std::string_view entry, std::string_view protocol) {
  std::string address = base::TrimBlanks(entry);
  if (const size_t scheme = address.find("://"); scheme != std::string::npos) {
    if (base::ToLower(address.substr(0, scheme)) != base::ToLower(protocol)) {
      return NewError(
          fmt::format("names a protocol other than security.protocol \"{}\"", protocol));
    }
    address.erase(0, scheme + 3);
  } else if (address.empty()) {
    return address;
  }
  Result<base::HostPort> parsed = base::ParseHostPort(address);
  if (parsed.ok() && parsed.value.port) return address;
  if (parsed.ok() || parsed.err->Error() == base::kNoPortInRange) {
    return NewError("has no port from 1 to 65535");
  }
  return NewError("has no host name, IPv4 address or bracketed IPv6 address");
}

}  // namespace vyr::mq
