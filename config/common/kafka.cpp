// The Kafka check (librdkafka).
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "config/common/common.h"
#include "config/common/tls.h"
#include "shared/base/strings.h"
#include "shared/mq/kafka_client.h"
#include "shared/vlog/vlog.h"

namespace vyr::configcommon {

using mq::KafkaConfFree;
using mq::KafkaFree;
using mq::KafkaReports;

error ValidateKafkaURI(const std::string& brokers, const std::string& secure,
                       const std::string& ca_file, const std::string& cert_file,
                       const std::string& key_file) {
  return ValidateKafkaURI(brokers, secure, ca_file, cert_file, key_file, kKafkaTimeout);
}

error ValidateKafkaURI(const std::string& brokers, const std::string& secure,
                       const std::string& ca_file, const std::string& cert_file,
                       const std::string& key_file, std::chrono::milliseconds timeout) {
  std::unique_ptr<rd_kafka_conf_t, KafkaConfFree> conf(rd_kafka_conf_new());
  char errstr[512] = {0};
  auto set = [&](const char* name, const std::string& value) -> error {
    if (rd_kafka_conf_set(conf.get(), name, value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      return NewError(fmt::format("kafka: {}", errstr));
    }
    return nullptr;
  };

  const bool tls_on = internal::SecureFlagAnyCase(secure);
  const std::string protocol = tls_on ? "ssl" : "plaintext";
  if (error err = set("security.protocol", protocol)) return err;
  if (tls_on) {
    Result<TLSConfig> tls = initTLS(ca_file, cert_file, key_file);
    if (!tls.ok()) return tls.err;
    for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
             {"ssl.ca.location", tls.value.ca_file},
             {"ssl.certificate.location", tls.value.cert_file},
             {"ssl.key.location", tls.value.key_file},
             {"enable.ssl.certificate.verification", "true"},
             {"ssl.endpoint.identification.algorithm", "https"},
         }) {
      if (error err = set(name, value)) return err;
    }
  }

  // The list is split at ","; librdkafka gets only the entries that are
  // addresses with a port (mq::BrokerEntry: blanks around them dropped, a
  // matching "proto://" taken off). Any other entry is left out rather
  // than repaired.
  std::string usable;
  for (const std::string& entry : base::Split(brokers, ',')) {
    Result<std::string> broker = mq::BrokerEntry(entry, protocol);
    if (!broker.ok()) {
      vlog::Debugf("kafka: broker address \"%s\" cannot be dialled: %v", entry, broker.err);
      continue;
    }
    if (broker.value.empty()) continue;
    usable += (usable.empty() ? "" : ",") + broker.value;
  }
  if (usable.empty()) {
    return NewError(fmt::format("kafka: no usable broker address in \"{}\"", brokers));
  }

  KafkaReports reports;
  // librdkafka's ranges: socket time-out 10 ms .. 300 s, connection set-up
  // at least 1 s.
  const int timeout_ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 10, 300000));
  for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
           {"bootstrap.servers", usable},
           {"client.id", "vyr-config-check"},
           {"socket.timeout.ms", std::to_string(timeout_ms)},
           {"socket.connection.setup.timeout.ms", std::to_string(std::max(timeout_ms, 1000))},
           {"log.connection.close", "false"},
       }) {
    if (error err = set(name, value)) return err;
  }
  rd_kafka_conf_set_opaque(conf.get(), &reports);
  rd_kafka_conf_set_log_cb(conf.get(), &mq::OnKafkaLog);

  std::unique_ptr<rd_kafka_t, KafkaFree> client(
      rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr));
  if (!client) return NewError(fmt::format("kafka: {}", errstr));
  conf.release();  // owned by the client from here on

  // Creating the client contacts no one: one Metadata request (brokers
  // only, so no topic is made) proves a broker answers.
  const rd_kafka_metadata_t* metadata = nullptr;
  const rd_kafka_resp_err_t err =
      rd_kafka_metadata(client.get(), 0, nullptr, &metadata, timeout_ms);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    const std::string cause = reports.First();
    client.reset();  // waits for librdkafka's threads
    return NewError(fmt::format("kafka: metadata request to {} failed: {}{}", usable,
                                rd_kafka_err2str(err), cause.empty() ? "" : " (" + cause + ")"));
  }
  rd_kafka_metadata_destroy(metadata);
  return nullptr;
}

}  // namespace vyr::configcommon
