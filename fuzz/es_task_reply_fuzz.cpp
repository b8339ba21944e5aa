// Feeds arbitrary bytes to the search-engine client's reply decoders: the
// copy start's task reply, the task poll's reply (twice into one record, as
// the poller keeps it across polls), the completed-copy check and the
// generic reply of Send. Every input must be refused or decoded without a
// crash; a task id that passes the check must be one path segment.
#include <cstddef>
#include <cstdint>
#include <string>

#include "microservices/common/es/es.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vyr::es;
  const std::string body(reinterpret_cast<const char*>(data), size);

  auto task = DecodeTask(body);
  if (task.ok() && ValidTaskID(task.value.ID)) {
    if (JoinClean({"_tasks", task.value.ID}) != "_tasks/" + task.value.ID) __builtin_trap();
  }
  TaskResponse record;
  if (DecodeTaskResponse(body, record) == nullptr) {
    TaskResponse again = record;
    // A second decode of the same reply changes nothing.
    if (DecodeTaskResponse(body, again) != nullptr) __builtin_trap();
    if (!(again.Response == record.Response) || again.Completed != record.Completed) {
      __builtin_trap();
    }
  }
  (void)CopyFailure(body);
  (void)DecodeMaybeInternalResponse(body);
  return 0;
}
