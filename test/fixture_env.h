// The <dir>/env file a fixture script (test/zk/zk_fixture.sh,
// test/mariadb/mariadb_fixture.sh) writes for the tests: KEY=VALUE lines.
//
//   auto file = vyr::testfixture::FixtureEnv::Read(dir);
//   if (!file) return std::nullopt;            // no fixture running
//   std::optional<int> port = file->Int("ZK_TLS_PORT");
//
// Header-only; a FixtureEnv is a plain value.
#pragma once

#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace vyr::testfixture {

class FixtureEnv {
 public:
  // Reads <dir>/env; nothing when it cannot be opened. Lines without "="
  // are skipped; of two lines with one key the later wins.
  static std::optional<FixtureEnv> Read(const std::string& dir) {
    std::ifstream in(dir + "/env");
    if (!in) return std::nullopt;
    FixtureEnv env;
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      env.values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }

  // The value of `key`; empty when it is missing.
  std::string Text(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
  }

  // The number the value of `key` starts with; 0 when the key is missing,
  // nothing when the value does not start with a number.
  std::optional<int> Int(const std::string& key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return 0;
    try {
      return std::stoi(it->second);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace vyr::testfixture
