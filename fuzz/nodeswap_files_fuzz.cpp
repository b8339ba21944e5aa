// Feeds arbitrary bytes to nodeswap's readers of the configuration file and
// the configuration status file, and checks the rules that must hold for
// any content.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/nodeswap/nodeswap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  using namespace vyr::nodeswap;

  const std::string hosts = ParseInfraNodes(input).value;
  const std::string rewritten = RewriteConfig(input, "a:2282,b:2282");
  // Rewriting keeps the number of lines, and a rewritten store line reads back.
  if (std::count(rewritten.begin(), rewritten.end(), '\n') !=
      std::count(input.begin(), input.end(), '\n')) {
    std::abort();
  }
  if (input.find("ZK_URI") != std::string::npos) {
    const auto reread = ParseInfraNodes(rewritten);
    if (!reread.ok() || reread.value != "a,b") std::abort();
  }
  (void)getInfraURI(hosts, 9400);
  (void)ValidateNodeList("infra", input);

  auto status = RewriteConfigStatus(input, "a:2282", "a:9094", "a:9400");
  if (status.ok()) {
    // The rewritten file is itself a valid status file.
    if (!RewriteConfigStatus(status.value, "a:2282", "a:9094", "a:9400").ok()) std::abort();
  }
  return 0;
}
