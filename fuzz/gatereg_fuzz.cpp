// Reads arbitrary bytes as nslookup's output and as a data-server address.
// The address taken from an output is always a dotted IPv4 address that
// stands on one of its "Address:" lines; the flattened output has no line
// break left; a host never holds ":" and begins the address; a document
// built with the address always reads back as JSON.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "microservices/deploy/gateway-control-plane/gatereg/gatereg.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto address = vyr::gatereg::AddressFromOutput(input);
  if (address) {
    Check(vyr::gatereg::IsIPv4(*address));
    Check(input.find("Address:") != std::string_view::npos);
    Check(input.find(*address) != std::string_view::npos);
    auto doc = vyr::gatereg::BuildDocument({*address}, "");
    Check(doc.ok());
    Check(!nlohmann::json::parse(doc.value, nullptr, false).is_discarded());
  }
  Check(vyr::gatereg::FlattenOutput(input).find('\n') == std::string::npos);

  const std::string host = vyr::gatereg::HostOf(input);
  Check(host.find(':') == std::string::npos);
  Check(input.substr(0, host.size()) == host);
  return 0;
}
