// The message-topic set-up: makes sure a topic exists on the product's
// Kafka brokers, creating it when the brokers do not know it yet.
//
// Settings come from the store's "kafkauri" and "kafkasecuremode", or from
// KAFKA_URI and KAFKA_SECURE_MODE when the store holds no address. A failed
// "kafkauri" read fails the set-up even when the environment has both.
//
// Each CreateTopic reads the settings afresh and opens its own
// administration client for that one call; nothing is shared between calls
// or threads. Log lines carry the module "MESSAGE QUEUE" and the operation
// "INIT".
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "shared/base/error.h"
#include "shared/productfiles/paths.h"

namespace vyr::mq {

// What the set-up reads from outside; tests put their own in.
struct Sources {
  // One store parameter read (no retry).
  std::function<Result<std::string>(const std::string&)> param;
  // One environment variable; unset reads as empty.
  std::function<std::string(const std::string&)> env;
  // The product folder the TLS files fall back to.
  std::string product_dir = productfiles::kProductDir;
  // How long opening the administration client waits for a broker to name
  // the cluster's controller, and how long a topic's metadata may take.
  std::chrono::milliseconds open_timeout = std::chrono::seconds(10);
};

// The store (vzk::GetConfigParam), the process environment, the product
// folder.
Sources DefaultSources();

// The broker list (as read, not trimmed), the secure switch, and the
// failure carried on. On "Invalid Kafka details" the list is empty and
// secure is on.
struct KafkaDetails {
  std::string uri;
  bool secure = true;
  error err;
};
KafkaDetails getConfig(const Sources& sources = DefaultSources());

// The TLS material of the brokers' connections.
struct TLSConfig {
  std::string ca_pem;     // every certificate the CA bundle holds, as PEM
                          // (empty: an empty pool, which trusts no broker)
  std::string cert_file;  // the client certificate (chain), checked to load
  std::string key_file;   // its key, checked to belong to the certificate
};
Result<TLSConfig> initTLS(const std::string& product_dir = productfiles::kProductDir);

// The time an administrative request may take; it also travels with the
// topic creation as the time the brokers may take.
inline constexpr std::chrono::milliseconds kAdminTimeout = std::chrono::seconds(3);
// The pause after each failed opening of the administration client.
inline constexpr std::chrono::seconds kOpenRetryDelay{3};
inline constexpr int kOpenAttempts = 3;

// Makes sure `topic` exists: nothing is created when the brokers' metadata
// names it (with any error code but "unknown topic or partition"); else it
// is created with 1 partition and a replication factor of the number of
// entries of the broker list. Every entry but an empty one must be an
// address with a port, with blanks around it and a "proto://" prefix that
// names the client's security.protocol allowed (BrokerEntry); otherwise
// nothing is dialled and the error names the entry. librdkafka is handed
// only the checked entries. The sleeps go through base::Sleep.
error CreateTopic(const std::string& topic, const Sources& sources = DefaultSources());

// False only when the file system reports that `path` does not exist.
bool doesFileExists(const std::string& path);

}  // namespace vyr::mq
