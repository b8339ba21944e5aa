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
//
// Broker lists from settings reach librdkafka only entry by entry through
// BrokerEntry.
#pragma once

#include <librdkafka/rdkafka.h>

#include <mutex>
#include <string>
#include <string_view>

#include "shared/base/error.h"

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

// The form of one broker-list entry that librdkafka is handed, or why the
// entry is none. Blanks around it are dropped; an empty entry gives "".
// A "proto://" prefix is taken only when it names `protocol` (the
// client's security.protocol, in any letter case, as librdkafka compares
// it) and is then dropped. What is left must be a host name, an IPv4
// address or a bracketed IPv6 address, ":" and a port from 1 to 65535
// (base::ParseHostPort): librdkafka would read anything else as something
// the list does not name (the low 16 bits of a port, port 9092 when it
// finds none, an unresolvable or another host). The error is the reason
// alone, to follow the entry: "has no port from 1 to 65535", "has no host
// name, IPv4 address or bracketed IPv6 address", "names a protocol other
// than security.protocol "ssl"".
Result<std::string> BrokerEntry(std::string_view entry, std::string_view protocol);

struct KafkaConfFree {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
struct KafkaFree {
  void operator()(rd_kafka_t* k) const { rd_kafka_destroy(k); }
};

}  // namespace vyr::mq
