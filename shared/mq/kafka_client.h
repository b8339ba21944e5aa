// What every librdkafka client of the tools shares: owners of librdkafka's
// handles, and the log callback that keeps the first warning its threads
// report. The error callback only runs from a poll; the log callback runs
// on librdkafka's own threads, and its first warning-level line ("Connect
// to ... failed: Connection refused", "SSL handshake failed: ...") names why
// no broker answered.
//
//   KafkaReports reports;
//   rd_kafka_conf_set_opaque(conf, &reports);
//   rd_kafka_conf_set_log_cb(conf, &OnKafkaLog);
//   ... on a failure: reports.First() ...
//
// The reports must outlive the client (destroying the client joins its
// threads).
#pragma once

#include <librdkafka/rdkafka.h>

#include <mutex>
#include <string>

namespace vyr::mq {

struct KafkaReports {
  // The first warning or error logged; empty when none was.
  std::string First();

  std::mutex mu;
  std::string first_error;
};

// librdkafka's log callback: every line goes to the debug log; the first
// one of warning level or worse is kept in the client's KafkaReports (its
// opaque), if it has one.
void OnKafkaLog(const rd_kafka_t* rk, int level, const char* fac, const char* buf);

struct KafkaConfFree {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
struct KafkaFree {
  void operator()(rd_kafka_t* k) const { rd_kafka_destroy(k); }
};

}  // namespace vyr::mq
