// e2e_search_engine: the stateful fake search engine of test/es as a
// program, for end-to-end scenarios of the migration tool.
//
//   e2e_search_engine DIR CERT KEY CLIENT_CA
//
// Serves HTTPS on a free port of 127.0.0.1 with CERT/KEY, demanding a client
// certificate signed by CLIENT_CA, and writes the port to DIR/port. Every
// 20 ms it takes the commands of DIR/control (removed once read, then
// DIR/control.done is written), one per line:
//   index NAME DOCS      an index with DOCS documents (mapping "{}")
//   fail-copies REASON   the next finished copies report a failure
//   ok-copies            they complete again
//   copy-ms MS           a copy started from now on is done MS ms after it
//                        started (0: at its first poll)
//   reset                every index and the request log forgotten
// and writes DIR/state (replaced whole): one line "index NAME MAPPING" per
// index in name order, then one line "request METHOD PATH MS" per request
// received (MS: when it came in, milliseconds since the start, three
// decimals), host probes left out. Runs until killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "test/es/fake_search_engine.h"

namespace {

namespace fs = std::filesystem;

void WriteWhole(const fs::path& path, const std::string& text) {
  const fs::path tmp = path.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
  fs::rename(tmp, path);
}

void Apply(vyr::testes::FakeSearchEngine& engine, const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "index") {
    std::string name;
    int docs = 0;
    in >> name >> docs;
    engine.AddIndex(name, "{}", docs);
  } else if (command == "fail-copies") {
    std::string reason;
    std::getline(in >> std::ws, reason);
    engine.SetResponseExtra(nlohmann::json{
        {"failures", nlohmann::json::array({{{"cause", {{"type", "e2e"}, {"reason", reason}}}}})}});
  } else if (command == "ok-copies") {
    engine.SetResponseExtra(nlohmann::json::object());
  } else if (command == "copy-ms") {
    int ms = 0;
    in >> ms;
    engine.SetCopyTime(std::chrono::milliseconds(ms));
  } else if (command == "reset") {
    engine.ClearIndices();
    engine.ClearLog();
  } else if (!command.empty()) {
    std::cerr << "unknown command: " << line << "\n";
  }
}

std::string State(const vyr::testes::FakeSearchEngine& engine,
                  std::chrono::steady_clock::time_point start) {
  std::string out;
  for (const auto& name : engine.Indices()) out += "index " + name + " " + engine.Mapping(name) + "\n";
  for (const auto& r : engine.Log()) {
    if (r.path == "/") continue;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(r.at - start).count();
    char ms[32];
    std::snprintf(ms, sizeof ms, "%lld.%03lld", static_cast<long long>(us / 1000),
                  static_cast<long long>(us % 1000));
    out += "request " + r.method + " " + r.path + " " + ms + "\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: e2e_search_engine DIR CERT KEY CLIENT_CA\n";
    return 2;
  }
  const fs::path dir = argv[1];
  const auto start = std::chrono::steady_clock::now();
  vyr::testes::FakeSearchEngine engine(argv[2], argv[3], argv[4]);
  const std::string host_port = engine.HostPort();
  WriteWhole(dir / "port", host_port.substr(host_port.rfind(':') + 1) + "\n");
  std::string last;
  for (;;) {
    const fs::path control = dir / "control";
    if (fs::exists(control)) {
      std::ifstream in(control);
      for (std::string line; std::getline(in, line);) Apply(engine, line);
      fs::remove(control);
      WriteWhole(dir / "control.done", "");
    }
    std::string state = State(engine, start);
    if (state != last) {
      WriteWhole(dir / "state", state);
      last = std::move(state);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
