// The message-topic set-up on librdkafka's administration interface.
#include "shared/mq/mq.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "shared/base/clock.h"
#include "shared/base/files.h"
#include "shared/base/pem.h"
#include "shared/base/strings.h"
#include "shared/mq/kafka_client.h"
#include "shared/vlog/vlog.h"
#include "shared/vtserr/vtserr.h"
#include "shared/vzk/vzk.h"

namespace vyr::mq {
namespace {

const vlog::LogFields& Log() {
  static const vlog::LogFields fields{vlog::kModMessageQueue, vlog::kOpInit, nullptr};
  return fields;
}

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Gives a suffix to append straight to an error text: " (reason)" when a warning was logged,
// nothing at all otherwise, so callers need no test of their own.
std::string FirstError(KafkaReports& reports) {
  const std::string first = reports.First();
  return first.empty() ? "" : " (" + first + ")";
}

// These deleters tie librdkafka's handles to scopes. unique_ptr calls a deleter only for a
// non-null pointer, so a handle whose creation failed needs no special care on the early returns.
struct TopicFree {
  void operator()(rd_kafka_topic_t* t) const { rd_kafka_topic_destroy(t); }
};
struct MetadataFree {
  void operator()(const rd_kafka_metadata_t* m) const { rd_kafka_metadata_destroy(m); }
};
struct NewTopicFree {
  void operator()(rd_kafka_NewTopic_t* t) const { rd_kafka_NewTopic_destroy(t); }
};
struct OptionsFree {
  void operator()(rd_kafka_AdminOptions_t* o) const { rd_kafka_AdminOptions_destroy(o); }
};
struct QueueFree {
  void operator()(rd_kafka_queue_t* q) const { rd_kafka_queue_destroy(q); }
};
struct EventFree {
  void operator()(rd_kafka_event_t* e) const { rd_kafka_event_destroy(e); }
};

using Settings = std::vector<std::pair<std::string, std::string>>;

// Zero and negative durations become 1 ms and anything above an hour becomes 3600000, so the cast
// to int cannot overflow and a negative time-out, which librdkafka's polls take as "wait forever",
// is never passed.
int Millis(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<int64_t>(d.count(), 1, 3600000));
}

// An open administration client. `reports` outlives the client (it is its
// opaque), so it is declared first and destroyed last.
struct Admin {
  std::unique_ptr<KafkaReports> reports = std::make_unique<KafkaReports>();
  std::unique_ptr<rd_kafka_t, KafkaFree> client;
};

// One opening: the client, then a broker of the list naming the cluster's
// controller within the time-out (librdkafka itself contacts no one when
// the client is made).
Result<std::unique_ptr<Admin>> Open(const Settings& settings, const std::string& uri,
                                    std::chrono::milliseconds timeout) {
  std::unique_ptr<rd_kafka_conf_t, KafkaConfFree> conf(rd_kafka_conf_new());
  char errstr[512] = {0};
  for (const auto& [name, value] : settings) {
    // Settings are applied in list order, and the first name or value librdkafka refuses ends the
    // opening, with its reason in errstr. The unique_ptr then frees the half-filled configuration.
    if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      return NewError(fmt::format("kafka: {}", errstr));
    }
  }
  auto admin = std::make_unique<Admin>();
  // Opaque and callback have to be in the configuration before rd_kafka_new: the client's threads
  // may log as soon as they start, and OnKafkaLog finds the reports only through the opaque.
  rd_kafka_conf_set_opaque(conf.get(), admin->reports.get());
  rd_kafka_conf_set_log_cb(conf.get(), &OnKafkaLog);
  admin->client.reset(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr));
  if (!admin->client) return NewError(fmt::format("kafka: {}", errstr));
  // rd_kafka_new takes the configuration over only when it succeeds. Releasing it before the null
  // check would leak it on failure; not releasing it here would free it twice.
  conf.release();  // owned by the client from here on

  if (rd_kafka_controllerid(admin->client.get(), Millis(timeout)) == -1) {
    // Taken before the client is closed, so that a line logged during the shutdown cannot be given
    // as the cause.
    std::string cause = FirstError(*admin->reports);
    admin->client.reset();  // waits for librdkafka's threads
    return NewError(fmt::format("kafka: no broker of \"{}\" named the cluster's controller{}", uri,
                                cause));
  }
  return admin;
}

// The topic's entry in a metadata request naming only it: (found and not
// unknown, error).
Result<bool> Describe(Admin& admin, const std::string& topic, std::chrono::milliseconds timeout) {
  // The topic handle belongs to the client and must be gone before it; as a local it is destroyed
  // on return, while the caller still holds the Admin.
  std::unique_ptr<rd_kafka_topic_t, TopicFree> handle(
      rd_kafka_topic_new(admin.client.get(), topic.c_str(), nullptr));
  if (!handle) {
    return NewError(fmt::format("kafka: {}", rd_kafka_err2str(rd_kafka_last_error())));
  }
  const rd_kafka_metadata_t* raw = nullptr;
  const rd_kafka_resp_err_t err =
      rd_kafka_metadata(admin.client.get(), 0, handle.get(), &raw, Millis(timeout));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return NewError(fmt::format("kafka: metadata request failed: {}{}", rd_kafka_err2str(err),
                                FirstError(*admin.reports)));
  }
  // Owned only from here on, since `raw` is filled in only when the request succeeds.
  std::unique_ptr<const rd_kafka_metadata_t, MetadataFree> metadata(raw);
  if (metadata->topic_cnt < 1) return false;
  const rd_kafka_metadata_topic_t& first = metadata->topics[0];
  // An entry under another name counts as not found. A topic with, say, "leader not available"
  // counts as found, so CreateTopic leaves it alone.
  return first.topic != nullptr && topic == first.topic &&
         first.err != RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
}

// Sends a creation request for one topic and turns librdkafka's asynchronous answer into a plain
// return: the reply lands on a queue made for this call, which is polled once. Failure can show at
// two levels, the whole request (the event's error) and the single topic (its entry in the
// result), and both must be clean before nullptr is returned.
error Create(Admin& admin, const std::string& topic, int16_t replication_factor,
             std::chrono::milliseconds wait) {
  char errstr[512] = {0};
  std::unique_ptr<rd_kafka_NewTopic_t, NewTopicFree> detail(
      rd_kafka_NewTopic_new(topic.c_str(), 1, replication_factor, errstr, sizeof errstr));
  if (!detail) return NewError(fmt::format("kafka: {}", errstr));
  std::unique_ptr<rd_kafka_AdminOptions_t, OptionsFree> options(
      rd_kafka_AdminOptions_new(admin.client.get(), RD_KAFKA_ADMIN_OP_CREATETOPICS));
  // The request time-out limits how long librdkafka waits for the answer; the operation time-out
  // is sent to the broker as the time it may spend creating the topic, 3000 ms here.
  if (rd_kafka_AdminOptions_set_request_timeout(options.get(), Millis(kAdminTimeout), errstr,
                                                sizeof errstr) != RD_KAFKA_RESP_ERR_NO_ERROR ||
      rd_kafka_AdminOptions_set_operation_timeout(options.get(), Millis(kAdminTimeout), errstr,
                                                  sizeof errstr) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return NewError(fmt::format("kafka: {}", errstr));
  }
  std::unique_ptr<rd_kafka_queue_t, QueueFree> queue(rd_kafka_queue_new(admin.client.get()));
  rd_kafka_NewTopic_t* topics[] = {detail.get()};
  rd_kafka_CreateTopics(admin.client.get(), topics, 1, options.get(), queue.get());

  // The request time-out bounds the answer; `wait` is a second bound in
  // case librdkafka never reports back.
  std::unique_ptr<rd_kafka_event_t, EventFree> event(
      rd_kafka_queue_poll(queue.get(), Millis(kAdminTimeout + wait)));
  if (!event) return NewError("kafka: no answer to the topic creation");
  if (rd_kafka_event_error(event.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return NewError(fmt::format("kafka: {}{}", rd_kafka_event_error_string(event.get()),
                                FirstError(*admin.reports)));
  }
  // The result and its topic entries belong to `event` and are valid only while it lives; the
  // error text is therefore formatted into a string of its own before returning.
  const rd_kafka_CreateTopics_result_t* result = rd_kafka_event_CreateTopics_result(event.get());
  if (result == nullptr) return NewError("kafka: the topic creation gave no result");
  size_t count = 0;
  const rd_kafka_topic_result_t** results = rd_kafka_CreateTopics_result_topics(result, &count);
  for (size_t i = 0; i < count; ++i) {
    const rd_kafka_resp_err_t err = rd_kafka_topic_result_error(results[i]);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    const char* message = rd_kafka_topic_result_error_string(results[i]);
    return NewError(fmt::format("kafka: {}: {}", rd_kafka_err2str(err),
                                message != nullptr ? message : ""));
  }
  return nullptr;
}

}  // namespace

Sources DefaultSources() {
  Sources sources;
  sources.param = [](const std::string& name) { return vzk::GetConfigParam(name); };
  // getenv gives null for an unset variable, and building a std::string from null is undefined,
  // hence the test. The product folder and the time-out keep the defaults set in Sources.
  sources.env = [](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return std::string(value != nullptr ? value : "");
  };
  return sources;
}

bool doesFileExists(const std::string& path) { return base::FileExists(path); }

// Address and mode come from the same place and are not mixed: once the store gives a non-empty
// address, the environment is not asked, even if the store's mode cannot be read. Callers have to
// check err before using uri, because a usable address can come back together with an error.
KafkaDetails getConfig(const Sources& sources) {
  std::string uri;
  std::string mode;
  error carried;
  Result<std::string> stored = sources.param("kafkauri");
  if (stored.ok() && !stored.value.empty()) {
    uri = stored.value;
    Result<std::string> stored_mode = sources.param("kafkasecuremode");
    if (stored_mode.ok()) {
      mode = stored_mode.value;
    } else {
      // The mode stays empty, so the check below fails and this error becomes the cause inside
      // "Invalid Kafka details".
      carried = stored_mode.err;
    }
  } else {
    uri = sources.env("KAFKA_URI");
    mode = sources.env("KAFKA_SECURE_MODE");
    // Null when the store was read but held an empty address; then the environment's values count
    // without an error.
    carried = stored.err;
  }
  Log().Debugf("Configured Kafka URI: %v, Secure mode: %v\n", uri, mode);
  // Only "no" in any letter case turns TLS off: "No" gives false, while "no " with a blank,
  // "false" or any other text gives true.
  if (!uri.empty() && !mode.empty()) return {uri, Lower(mode) != "no", carried};
  Log().Errorf("Invalid Kafka details: %v\n", carried);
  return {"", true, vtserr::New(vtserr::ErrInvalidInput, "Invalid Kafka details", carried)};
}

Result<TLSConfig> initTLS(const std::string& product_dir) {
  // The same choice of files as the store connection's.
  Result<zk::TlsFiles> files = vzk::initTLS(product_dir);
  if (!files.ok()) return files.err;
  Result<std::string> bundle = base::ReadFile(files.value.ca_file);
  if (!bundle.ok()) {
    Log().Errorf("Error while reading CA cert file, %v\n", bundle.err);
    return bundle.err;
  }
  TLSConfig tls;
  // A bundle without certificates is no error here; it leaves ca_pem empty, and CreateTopic has to
  // deal with that before librdkafka sees it.
  tls.ca_pem = base::PemCertificateBundle(bundle.value);
  // The pair is loaded only to find a bad file early with a clear error. Its contents are dropped,
  // and librdkafka gets the two paths and reads the files itself.
  Result<base::PemKeyPair> pair = base::ReadPemKeyPair(files.value.cert_file, files.value.key_file);
  if (!pair.ok()) {
    Log().Errorf("Error while loading certificate and key pair, %v\n", pair.err);
    return pair.err;
  }
  tls.cert_file = files.value.cert_file;
  tls.key_file = files.value.key_file;
  return tls;
}

// Runs in a fixed order: settings, TLS files, broker entries, opening the client, describing the
// topic, creating it. Everything before the opening is local checking, so a configuration mistake
// is reported at once, without a connection or a pause.
error CreateTopic(const std::string& topic, const Sources& sources) {
  KafkaDetails details = getConfig(sources);
  if (details.err) {
    Log().Errorf("Error while getting configured Kafka details, %v\n", details.err);
    return details.err;
  }

  const std::string protocol = details.secure ? "ssl" : "plaintext";
  Settings settings = {
      {"security.protocol", protocol},
      {"client.id", "vyr-mq"},
      // Kafka 2.5.0's protocol versions when the brokers cannot say theirs.
      {"broker.version.fallback", "2.5.0"},
      // Describing a topic must never create it.
      {"allow.auto.create.topics", "false"},
      {"log.connection.close", "false"},
  };
  // Held back instead of returned at once: the broker entries are still checked first, and the
  // loop below then treats it as a failed opening on every attempt, pauses included.
  error untrusted;
  if (details.secure) {
    Result<TLSConfig> tls = initTLS(sources.product_dir);
    if (!tls.ok()) {
      Log().Errorf("Error while initializing TLS, %v\n", tls.err);
      return tls.err;
    }
    // An empty pool trusts no broker. librdkafka would take the system's
    // roots instead, so no connection is tried at all.
    if (tls.value.ca_pem.empty()) {
      untrusted = NewError("tls: the CA bundle holds no certificate, no broker can be trusted");
    }
    // The lowest protocol version is OpenSSL's default (TLS 1.2 on this
    // platform): librdkafka 2.0.2 has no setting for it, and its certificate
    // callback sees only each certificate, not the session it belongs to.
    settings.insert(settings.end(), {
                                        {"ssl.ca.pem", tls.value.ca_pem},
                                        {"ssl.certificate.location", tls.value.cert_file},
                                        {"ssl.key.location", tls.value.key_file},
                                        {"enable.ssl.certificate.verification", "true"},
                                        {"ssl.endpoint.identification.algorithm", "https"},
                                    });
  }

  // Entries are split at every "," and counted, empty ones too (librdkafka
  // skips those). Every other entry must be an address with a port
  // (BrokerEntry): one that is not is refused before anything is dialled,
  // and librdkafka gets only the checked entries.
  const std::vector<std::string> entries = base::Split(details.uri, ',');
  // Holds fewer items than `entries` when some are blank: "a:9092, ,b:9092" gives three entries
  // but two brokers. The first list sets the replication factor, the second is what gets dialled.
  std::vector<std::string> brokers;
  for (const std::string& entry : entries) {
    Result<std::string> broker = BrokerEntry(entry, protocol);
    if (!broker.ok()) {
      error err = NewError(fmt::format("kafka: broker address \"{}\" {}", entry,
                                       broker.err->Error()));
      Log().Errorf("Error while initializing new Kafka ClusterAdmin, %v\n", err);
      return err;
    }
    if (!broker.value.empty()) brokers.push_back(std::move(broker.value));
  }
  settings.emplace_back("bootstrap.servers", base::Join(brokers, ","));

  std::unique_ptr<Admin> admin;
  error last;
  // A success leaves by the break and skips the pause, while a failure is followed by one even on
  // the last attempt. Three failures thus cost 9 s of pauses on top of the attempts themselves,
  // and only the last error is reported.
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    if (untrusted) {
      last = untrusted;
    } else {
      Result<std::unique_ptr<Admin>> opened = Open(settings, details.uri, sources.open_timeout);
      if (opened.ok()) {
        admin = std::move(opened.value);
        break;
      }
      last = opened.err;
    }
    base::Sleep(kOpenRetryDelay);
  }
  if (!admin) {
    Log().Errorf("Error while initializing new Kafka ClusterAdmin, %v\n", last);
    return last;
  }

  // Duplicates are not merged: the same address listed three times asks for a factor of 3, and
  // "a:9092," asks for 2.
  const auto replication_factor = static_cast<int16_t>(entries.size());
  // From here on nothing is retried; a failed description or creation ends the call.
  Result<bool> exists = Describe(*admin, topic, sources.open_timeout);
  if (!exists.ok()) {
    Log().Errorf("Error while fetching new Kafka topic %s's metadata, %v\n", topic, exists.err);
    return exists.err;
  }
  // An existing topic is accepted as it is; its partitions and replication factor are not compared
  // with what would have been created.
  if (exists.value) {
    Log().Debugf("Topic %s already exists\n", topic);
    return nullptr;
  }
  if (error err = Create(*admin, topic, replication_factor, sources.open_timeout)) {
    Log().Errorf("Error while creating new Kafka topic %s, %v\n", topic, err);
    return err;
  }
  return nullptr;
}

}  // namespace vyr::mq
