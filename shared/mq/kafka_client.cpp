#include "shared/mq/kafka_client.h"

#include "shared/vlog/vlog.h"

namespace vyr::mq {

std::string KafkaReports::First() {
  std::lock_guard lock(mu);
  return first_error;
}

void OnKafkaLog(const rd_kafka_t* rk, int level, const char* fac, const char* buf) {
  vlog::Debugf("kafka %s: %s", fac, buf);
  if (level > 4) return;  // below warning
  auto* reports = static_cast<KafkaReports*>(rd_kafka_opaque(rk));
  if (reports == nullptr) return;
  std::lock_guard lock(reports->mu);
  if (reports->first_error.empty()) reports->first_error = buf;
}

}  // namespace vyr::mq
