// Feeds arbitrary bytes to the ZooKeeper reply decoders: the first byte
// picks the operation the reply is read as, the rest is the packet (as it
// arrives after its length prefix). Every input must be refused or decoded
// without reading outside it or allocating beyond its size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/vzk/zk/jute.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyr::zk::jute;
  if (size == 0) return 0;
  static constexpr int32_t kOps[] = {kOpNotify,      kOpCreate, kOpDelete,       kOpExists,
                                     kOpGetData,     kOpSetData, kOpGetChildren, kOpGetChildren2,
                                     kOpPing,        kOpClose,  kOpSetAuth,      kOpSetWatches};
  const int32_t op = kOps[data[0] % (sizeof kOps / sizeof kOps[0])];
  const std::string_view packet(reinterpret_cast<const char*>(data + 1), size - 1);

  Reply reply;
  if (DecodeReply(packet, op, &reply)) {
    // What was decoded came from the packet: it cannot be larger.
    size_t total = reply.data.size() + reply.path.size() + reply.event.path.size();
    for (const auto& child : reply.children) total += child.size();
    if (total > packet.size()) __builtin_trap();
  }
  ConnectResponse connect;
  DecodeConnectResponse(packet, &connect);
  return 0;
}
