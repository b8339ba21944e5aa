// Reads arbitrary bytes with every parser of the health check's outside
// input: the configuration file (whole and in pieces, which must agree),
// the configuration status file and its text forms, the search engine's
// settings reply, the certificate subject line and the infrastructure
// nodes reply. A parser may refuse, never crash; derived addresses follow
// their own rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/productfiles/config.h"
#include "tools/common/probes/endpoints.h"
#include "tools/common/probes/essettings.h"
#include "tools/common/probes/hostcmd.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void Config(std::string_view input) {
  auto whole = vyr::productfiles::ParseConfig(input);
  // The same content in pieces of varying size gives the same answer.
  vyr::productfiles::ConfigScanner scanner;
  vyr::error err;
  size_t step = 1;
  for (size_t i = 0; i < input.size() && !err; i += step, step = step * 3 % 17 + 1) {
    err = scanner.Feed(input.substr(i, step));
  }
  if (!err) err = scanner.Finish();
  Check(whole.ok() == (err == nullptr));
  if (!whole.ok()) return;
  Check(whole.value == scanner.Addrs());
  const auto& a = whole.value;
  // Kafka and the search engine are derived from the store value alone;
  // without a store line all three are empty.
  Check(a.es.empty() == a.kafka.empty());
  if (a.es.empty()) {
    Check(a.zk.empty());
  } else {
    Check(vyr::productfiles::DeriveInfraAddrs(a.zk) == a);
  }
}

void Status(std::string_view input) {
  auto status = vyr::productfiles::ParseConfigStatus(input);
  if (!status.ok()) return;
  Check(status.value.is_object());
  for (const auto& [key, value] : status.value.items()) {
    (void)value;
    (void)vyr::productfiles::StatusText(status.value, key);
  }
  Check(vyr::productfiles::StatusText(status.value, "\x01missing") == "<nil>");
}

void Settings(std::string_view input) {
  auto settings = vyr::probes::DecodeEsSettings(input, vyr::probes::kInsightsIndex);
  if (settings.ok()) (void)settings.value.ReadOnly();
}

void Subject(std::string_view input) {
  const auto subject = vyr::probes::HostFromSubject(input);
  Check(subject.found || subject.host.empty());
  Check(subject.host.size() <= input.size());
}

void Nodes(std::string_view input) {
  auto status = vyr::probes::DecodeInfraNodesStatus(input);
  if (status.ok()) (void)vyr::probes::InfraNodesHealthy(status.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: Config(input); break;
    case 1: Status(input); break;
    case 2: Settings(input); break;
    case 3: Subject(input); break;
    default: Nodes(input); break;
  }
  return 0;
}
