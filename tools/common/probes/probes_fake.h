// Test doubles of the probes' seams, for the tests of the programs built on
// them: a Requester that answers from a table and records every call, and
// Backends whose store reads and checks answer from public fields.
//
//   FakeRequester http;
//   http.Set("vyr.test:8343/v1/health/node/vyr-auth", 200);
//   http.ThrowFor("vyr.test:8105/api/v1/config/checkservicestatus");
//   ... code under test calls http.Secure(...) ...
//   EXPECT_EQ(http.Addresses("secure").size(), 1u);
//
//   FakeBackends backends;
//   backends.kafka = NewError("no brokers");  // the Kafka check fails
//
// FakeRequester is thread-safe, so concurrent tasks may share one.
// FakeBackends is not locked: set its fields before the tasks start, and
// read what SetStoreAddress, PrepareDatabaseTrust and ValidateDBCred recorded
// after they end.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/error.h"
#include "tools/common/probes/backends.h"
#include "tools/common/probes/essettings.h"
#include "tools/common/probes/request.h"

namespace vyr::probes {

// Answers requests from a table keyed by address (500, as for no reply,
// when the address is not in it); can throw for chosen addresses.
class FakeRequester final : public Requester {
 public:
  struct Call {
    std::string kind, address, method, body;
  };

  void Set(const std::string& address, int status, std::string body = "") {
    std::lock_guard lock(mu_);
    replies_[address] = {status, std::move(body)};
  }
  void ThrowFor(const std::string& address) {
    std::lock_guard lock(mu_);
    throws_.insert(address);
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Addresses(const std::string& kind) const {
    std::vector<std::string> out;
    for (const Call& c : Calls()) {
      if (c.kind == kind) out.push_back(c.address);
    }
    return out;
  }

  Reply Secure(const std::string& address, const std::string& method) override {
    return Answer({"secure", address, method, ""});
  }
  Reply NonSecure(const std::string& address, const std::string& method) override {
    return Answer({"plain", address, method, ""});
  }
  Reply SecureWithData(const std::string& address, const std::string& method,
                       const std::string& body) override {
    return Answer({"data", address, method, body});
  }
  Reply PutToES(const std::string& address, const std::string& method,
                const PutSettings& settings) override {
    Answer({"put", address, method, EncodePutSettings(settings).value});
    return {put_status, ""};
  }

  int put_status = 500;  // what every settings write answers

 private:
  Reply Answer(Call call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (throws_.count(call.address) != 0) throw std::runtime_error("test failure");
    const auto it = replies_.find(call.address);
    return it != replies_.end() ? it->second : Reply{};
  }

  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::set<std::string> throws_;
  std::vector<Call> calls_;
};

// Store reads from `params` (a name in `failing_params` fails, "DB_CRED"
// too) and a stored credential that decrypts to "secret" (unless `decrypt`
// holds an error); each check returns its field.
class FakeBackends final : public Backends {
 public:
  std::map<std::string, std::string> params = {
      {"dbsecure", "no"}, {"dbclientca", ""},      {"dbclientcert", ""},
      {"dbclientkey", ""}, {"dbuser", "vyr"},      {"dburi", "db.test:3306"},
  };
  std::set<std::string> failing_params;
  std::string stored_cred = "sealed";
  error kafka, es, db;
  error decrypt;
  std::string store_address;
  std::vector<DbSettings> trust_prepared;  // every PrepareDatabaseTrust call
  int db_checks = 0;
  std::string db_address, db_user, db_password;
  std::chrono::milliseconds db_timeout{0};

  void SetStoreAddress(const std::string& zk) override { store_address = zk; }
  Result<std::string> GetConfigParam(const std::string& name) override {
    if (failing_params.count(name) != 0) return NewError("store down");
    return params.at(name);
  }
  Result<std::string> GetEncryptedFromZK(const std::string& name) override {
    if (failing_params.count(name) != 0) return NewError("store down");
    return stored_cred;
  }
  Result<std::string> DecryptWithVYREncKeyStr(const std::string& text) override {
    if (decrypt) return decrypt;
    return text == "sealed" ? std::string("secret") : text;
  }
  void PrepareDatabaseTrust(const DbSettings& db) override { trust_prepared.push_back(db); }
  error ValidateKafkaURI(const std::string&, const std::string&, const std::string&,
                         const std::string&, const std::string&) override {
    return kafka;
  }
  error ValidateESURI(const std::string&, const std::string&, const std::string&,
                      const std::string&, const std::string&) override {
    return es;
  }
  error ValidateDBCred(const std::string& address, const std::string& user,
                       const std::string& password, const std::string&, const std::string&,
                       const std::string&, const std::string&,
                       std::chrono::milliseconds timeout) override {
    ++db_checks;
    db_address = address;
    db_user = user;
    db_password = password;
    db_timeout = timeout;
    return db;
  }
};

}  // namespace vyr::probes
