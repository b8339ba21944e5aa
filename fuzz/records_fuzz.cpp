// Reads arbitrary bytes with every decoder of the store's records: the
// scanner settings, the schedule and its frequency, a data server, a
// gateway record and a gateway node's array. A decoder may refuse, never
// crash; whatever decodes cleanly must be written and read back as an
// equal record (a schedule without a frequency is written with the empty
// one, which does not read back, so such records are only written).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/schedule/schedule.h"
#include "shared/vzk/records.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class T>
void RoundTrip(std::string_view input, bool (*reads_back)(const T&)) {
  T record;
  if (vyr::vzk::Unmarshal(input, record) != nullptr) return;
  auto json = vyr::vzk::Marshal(record);
  Check(json.ok());
  if (!reads_back(record)) return;
  T back;
  Check(vyr::vzk::Unmarshal(json.value, back) == nullptr);
  Check(back == record);
}

bool Always(const vyr::vzk::DataserverInfo&) { return true; }
bool AlwaysGateway(const vyr::vzk::DatascalegatewayInfo&) { return true; }
bool HasFrequency(const vyr::vzk::AgtScanInfo& info) {
  return !info.Schedule.Type.String().empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  RoundTrip<vyr::vzk::AgtScanInfo>(input, HasFrequency);
  RoundTrip<vyr::vzk::DataserverInfo>(input, Always);
  RoundTrip<vyr::vzk::DatascalegatewayInfo>(input, AlwaysGateway);

  vyr::schedule::ScheduleT schedule;
  if (vyr::schedule::Unmarshal(input, schedule) == nullptr) {
    auto json = vyr::schedule::Marshal(schedule);
    Check(json.ok());
    if (!schedule.Type.String().empty()) {
      vyr::schedule::ScheduleT back;
      Check(vyr::schedule::Unmarshal(json.value, back) == nullptr);
      Check(back == schedule);
    }
  }

  vyr::schedule::ScheduleFrequencyT frequency;
  if (frequency.UnmarshalJSON(input) == nullptr) {
    auto json = frequency.MarshalJSON();
    Check(json.ok());
    vyr::schedule::ScheduleFrequencyT back;
    Check(back.UnmarshalJSON(json.value) == nullptr && back == frequency);
  } else {
    Check(frequency.String().empty());  // a failure leaves the value as it was
  }

  std::vector<std::string> servers;
  (void)vyr::vzk::UnmarshalGatewayServers(input, servers);
  return 0;
}
