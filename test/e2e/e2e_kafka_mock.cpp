// e2e_kafka_mock: a one-broker Kafka cluster for the sandbox (librdkafka's
// mock cluster, plaintext on an ephemeral loopback port), alive until the
// process gets SIGTERM or SIGINT.
//
//   e2e_kafka_mock FILE
//
// Writes the cluster's bootstrap address ("127.0.0.1:PORT") and a line end
// to FILE once the cluster listens. Exit 1 when the cluster cannot be made.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: e2e_kafka_mock FILE\n", stderr);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before librdkafka starts its threads, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "3", errstr, sizeof errstr);
  rd_kafka_t* handle = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (handle == nullptr) {
    std::fprintf(stderr, "e2e_kafka_mock: %s\n", errstr);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(handle, 1);
  if (cluster == nullptr) {
    std::fputs("e2e_kafka_mock: no mock cluster\n", stderr);
    return 1;
  }
  // Renamed into place: whoever waits for FILE never reads half of it.
  const std::string file = argv[1], temporary = file + ".tmp";
  {
    std::ofstream out(temporary);
    out << rd_kafka_mock_cluster_bootstraps(cluster) << "\n";
  }
  if (std::rename(temporary.c_str(), file.c_str()) != 0) {
    std::perror("e2e_kafka_mock");
    return 1;
  }
  int signal = 0;
  sigwait(&stop, &signal);
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(handle);
  return 0;
}
