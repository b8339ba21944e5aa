// Reads arbitrary bytes the way the status dashboard reads what comes from
// outside: the configuration status file and the configuration file (both
// through a run, from a file), the search engine's settings replies and the
// infrastructure nodes replies (through a run's requests), the outputs of
// the up-time programs and the certificate subject (through a run's host
// programs). A run may refuse what it reads, never crash; what it keeps must
// agree with the pure readers. Last, a tree of records built from the bytes
// must encode into JSON that decodes back into the same tree.
//
// The first byte picks the reader ('0' to '6'; any byte counts, by its
// distance from '0' modulo 7); the rest is its input. Readers of more
// than one piece take them with FuzzedDataProvider: texts from the front
// (each ends at a backslash followed by another character; "\\" is one
// backslash), numbers from the back (none left: 0), so a seed can be
// written as texts alone.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/chan.h"
#include "shared/base/clock.h"
#include "shared/base/command_fake.h"
#include "shared/base/json_writer.h"
#include "shared/base/strings.h"
#include "shared/productfiles/config.h"
#include "tools/common/probes/endpoints.h"
#include "tools/common/probes/essettings.h"
#include "tools/common/probes/hostcmd.h"
#include "tools/common/probes/probes_fake.h"
#include "tools/vyrdashboard/dashboard.h"
#include "tools/vyrdashboard/infra.h"

namespace {

using vyr::vyrdashboard::DashboardRun;
using vyr::vyrdashboard::ServiceHealth;
using nlohmann::json;

constexpr int64_t kNow = 1700000000;  // the clock of every run
constexpr char kServerHost[] = "vyr.test";

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// A file in memory that the run opens by path, so nothing lands on disk.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("vyrdashboard_fuzz", MFD_CLOEXEC)) { Check(fd_ >= 0); }
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  void Put(std::string_view content) const {
    Check(::ftruncate(fd_, 0) == 0);
    Check(::pwrite(fd_, content.data(), content.size(), 0) ==
          static_cast<ssize_t>(content.size()));
  }

 private:
  int fd_;
};

// One run with fakes around it; the seams are the test doubles.
struct Run {
  Run() {
    paths.config = config_file().Path();
    paths.config_status = status_file().Path();
    paths.server_cert = cert_file().Path();
    run = std::make_unique<DashboardRun>(paths, runner, http, backends, std::chrono::seconds(7));
  }
  static const MemFile& config_file() {
    static const MemFile file;
    return file;
  }
  static const MemFile& status_file() {
    static const MemFile file;
    return file;
  }
  // Opened and handed to the fake openssl, which answers with the input.
  static const MemFile& cert_file() {
    static const MemFile file;
    return file;
  }

  vyr::vyrdashboard::Paths paths;
  vyr::base::FakeCommandRunner runner;
  vyr::probes::FakeRequester http;
  vyr::probes::FakeBackends backends;
  std::unique_ptr<DashboardRun> run;
};

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const size_t n = vyr::base::Utf8SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// ---- The configuration status file ----

// The text form the dashboard keeps of one value of the file.
void CheckTextForm(const json& status, const char* key, const std::string& text) {
  const auto it = status.find(key);
  if (it == status.end() || it->is_null()) {
    Check(text == "<nil>");
  } else if (it->is_string()) {
    Check(text == it->get<std::string>());
  } else if (it->is_boolean()) {
    Check(text == (it->get<bool>() ? "true" : "false"));
  } else if (it->is_number_integer() && !it->is_number_unsigned()) {
    Check(text == std::to_string(it->get<int64_t>()));
  } else if (it->is_number_unsigned()) {
    Check(text == std::to_string(it->get<uint64_t>()));
  } else if (it->is_number_float()) {
    // The shortest form reads back as the same number.
    const double value = it->get<double>();
    Check(!text.empty() && std::strtod(text.c_str(), nullptr) == value);
  } else if (it->is_array()) {
    Check(text.size() >= 2 && text.front() == '[' && text.back() == ']');
  } else {
    Check(text.rfind("map[", 0) == 0 && text.back() == ']');
  }
}

void StatusFile(std::string_view input) {
  Run r;
  r.status_file().Put(input);
  r.run->InitFromConfiguration();
  const auto status = vyr::productfiles::ParseConfigStatus(input);
  // JSON that is no object is undecodable.
  const auto any = vyr::base::ParseJson(input);
  if (any.ok() && !any.value.is_object()) Check(!status.ok());
  const ServiceHealth& root = r.run->root();
  if (!status.ok()) {
    Check(root.Status == vyr::vyrdashboard::kUnhealthy);
    Check(root.AdditionalInfo == std::vector<std::string>{"VYR_ErrReadConfig"});
    Check(r.run->role().empty() && r.run->services().empty());
    return;
  }
  Check(root.Status == vyr::vyrdashboard::kHealthy && root.AdditionalInfo.empty());
  CheckTextForm(status.value, "configType", r.run->role());
  CheckTextForm(status.value, "services", r.run->services());
}

// ---- The configuration file ----

// Some line holds the store's name but no "=" ("\r" before a line end
// dropped, as the readers do).
bool StoreLineWithoutValue(std::string_view content) {
  for (std::string_view line : vyr::base::Split(content, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("ZK_URI") != std::string_view::npos && line.find('=') == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

void ConfigFile(std::string_view input) {
  using vyr::productfiles::StoreLineRule;
  const auto required = vyr::productfiles::ParseConfig(input, StoreLineRule::kValueRequired);
  // The same content in pieces of varying size gives the same answer.
  vyr::productfiles::ConfigScanner scanner(StoreLineRule::kValueRequired);
  vyr::error err;
  size_t step = 1;
  for (size_t i = 0; i < input.size() && !err; i += step, step = step * 5 % 23 + 1) {
    err = scanner.Feed(input.substr(i, step));
  }
  if (!err) err = scanner.Finish();
  Check(required.ok() == (err == nullptr));
  if (required.ok()) Check(required.value == scanner.Addrs());

  // The rule refuses exactly the store lines the other readers pass over.
  const auto passing = vyr::productfiles::ParseConfig(input);
  if (required.ok()) {
    Check(passing.ok() && passing.value == required.value);
  } else if (passing.ok()) {
    Check(StoreLineWithoutValue(input));
  }
  if (passing.ok()) Check(required.ok() == !StoreLineWithoutValue(input));

  // A run of a standalone server reads the file with that rule.
  Run r;
  r.config_file().Put(input);
  r.run->SetRunStateForTesting("standalone", "", kServerHost);
  const vyr::error read = r.run->InitInfraAddresses();
  Check((read == nullptr) == required.ok());
  if (required.ok()) Check(r.run->infraAddrs() == required.value);
}

// ---- The search engine's settings replies ----

// The reply of each address: a status and a body.
struct Reply {
  int status;
  std::string body;
};

std::vector<Reply> Replies(FuzzedDataProvider& in) {
  std::vector<std::string> bodies;
  do {
    bodies.push_back(in.ConsumeRandomLengthString());
  } while (bodies.size() < 3 && in.remaining_bytes() > 0);
  std::vector<Reply> replies;
  for (std::string& body : bodies) {
    replies.push_back({in.ConsumeBool() ? 503 : 200, std::move(body)});
  }
  return replies;
}

void SettingsReplies(FuzzedDataProvider& in) {
  const std::vector<Reply> replies = Replies(in);
  std::string es;
  Run r;
  int refused = 0;
  for (size_t i = 0; i < replies.size(); ++i) {
    const std::string address = "es" + std::to_string(i) + ":9400";
    es += (i > 0 ? "," : "") + address;
    r.http.Set(address + vyr::probes::kAllSettingsPath, replies[i].status, replies[i].body);

    const auto settings = vyr::probes::DecodeEsSettings(replies[i].body,
                                                        vyr::probes::kMazeRunnerIndex);
    if (replies[i].status != 200 || !settings.ok()) ++refused;
    if (!settings.ok()) continue;
    Check(settings.value.HasIndexSettings || !settings.value.ReadOnly());
    // Only the index's own member counts.
    const auto whole = vyr::base::ParseJson(replies[i].body);
    Check(whole.ok());
    if (!whole.value.is_object()) continue;
    const auto member = whole.value.find(vyr::probes::kMazeRunnerIndex);
    if (member == whole.value.end()) {
      Check(!settings.value.HasIndexSettings);
      continue;
    }
    json alone = json::object();
    alone[vyr::probes::kMazeRunnerIndex] = *member;
    const auto dumped = vyr::base::MarshalJson(alone);
    Check(dumped.ok());
    const auto again = vyr::probes::DecodeEsSettings(dumped.value, vyr::probes::kMazeRunnerIndex);
    Check(again.ok() && again.value.HasIndexSettings == settings.value.HasIndexSettings &&
          again.value.ReadOnly() == settings.value.ReadOnly());
  }

  // The second infrastructure task of a standalone server over those
  // addresses: three reports, and a search-engine child whose codes tell
  // each refused reply.
  r.run->SetRunStateForTesting("standalone", "", kServerHost);
  r.run->SetInfraStateForTesting({"zk0:2282", "kafka0:9092", es}, "db.test:3306");
  vyr::base::Chan<vyr::vyrdashboard::InfraReport> queue(8);
  vyr::base::Reporter<vyr::vyrdashboard::InfraReport> out(queue);
  r.run->AddEsKafkaDbHealth(out);
  std::vector<vyr::vyrdashboard::InfraReport> reports;
  while (auto report = queue.TryRecv()) reports.push_back(*report);
  Check(reports.size() == vyr::vyrdashboard::kEsKafkaDbReports);
  const auto& child = reports[1].child;
  Check(child != nullptr && child->ServiceName == vyr::vyrdashboard::kElasticService);
  Check(reports[1].status == child->Status);
  int no_conn = 0;
  for (const std::string& code : child->AdditionalInfo) {
    Check(code == "VYR_NoConn" || code == "Elastic" || code == "VYR_ESReadOnly");
    no_conn += code == "VYR_NoConn";
  }
  Check(no_conn == refused);
  if (child->Status == vyr::vyrdashboard::kPartiallyHealthy) {
    Check(child->AdditionalInfo.back() == "VYR_ESReadOnly");
  } else {
    Check(child->Status == (refused > 0 ? vyr::vyrdashboard::kUnhealthy
                                        : vyr::vyrdashboard::kHealthy));
  }
  // The dashboard writes no settings.
  Check(r.http.Addresses("put").empty());
}

// ---- The infrastructure nodes replies ----

void NodesReplies(FuzzedDataProvider& in) {
  const std::vector<Reply> replies = Replies(in);
  Run r;
  std::string zk;
  std::optional<bool> expected;
  size_t asked = replies.size();
  for (size_t i = 0; i < replies.size(); ++i) {
    const std::string entry = "n" + std::to_string(i) + ":2282";
    zk += (i > 0 ? "," : "") + entry;
    r.http.Set(vyr::probes::InfraNodesAddress(entry), replies[i].status, replies[i].body);

    const auto status = vyr::probes::DecodeInfraNodesStatus(replies[i].body);
    const auto any = vyr::base::ParseJson(replies[i].body);
    if (any.ok() && !any.value.is_object()) Check(!status.ok());
    if (status.ok()) (void)vyr::probes::InfraNodesHealthy(status.value);
    if (expected || replies[i].status != 200) continue;
    // The first address that answers 200 decides.
    expected = status.ok() && vyr::probes::InfraNodesHealthy(status.value);
    asked = i + 1;
  }
  Check(r.run->checkInfraNodesHealth(zk) == expected.value_or(true));
  Check(r.http.Addresses("data").size() == asked);
}

// ---- The up-time programs ----

void UpTime(FuzzedDataProvider& in) {
  const std::string main_pid = in.ConsumeRandomLengthString();
  const std::string elapsed = in.ConsumeRandomLengthString();
  const int main_pid_exit = in.ConsumeBool() ? 1 : 0;
  const int elapsed_exit = in.ConsumeBool() ? 1 : 0;
  constexpr char kUnit[] = "vaq-vyr-zk";

  Run r;
  r.runner.Set(vyr::probes::UnitMainPidArgs(kUnit), vyr::base::FakeExit(main_pid_exit, main_pid));
  const std::string pid = vyr::probes::MainPidFromOutput(main_pid);
  r.runner.Set(vyr::probes::ProcessElapsedArgs(pid), vyr::base::FakeExit(elapsed_exit, elapsed));
  const int64_t since = r.run->GetUpTime(kUnit);

  // ps runs only for a process number, and only after systemctl succeeded.
  const bool number = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
  Check(r.runner.Calls().size() == (main_pid_exit == 0 && number ? 2u : 1u));
  std::optional<int64_t> seconds = vyr::probes::ElapsedFromOutput(elapsed);
  if (main_pid_exit != 0 || !number || elapsed_exit != 0) seconds.reset();
  int64_t start = 0;
  // A start before or after what 64 bits hold cannot be told either.
  if (seconds && __builtin_sub_overflow(kNow, *seconds, &start)) start = 0;
  Check(since == start);
}

// ---- The certificate subject ----

void Subject(std::string_view input) {
  Run r;
  r.runner.Set(vyr::probes::CertSubjectArgs(), vyr::base::FakeExit(0, std::string(input)));
  r.run->getCurrentServerIp();
  const auto subject = vyr::probes::HostFromSubject(input);
  const ServiceHealth& root = r.run->root();
  if (!subject.found) {
    Check(root.Status == vyr::vyrdashboard::kUnhealthy);
    Check(root.AdditionalInfo ==
          std::vector<std::string>{"VYR_ErrReadCert", Run::cert_file().Path()});
    Check(r.run->serverHost().empty());
    return;
  }
  Check(input.find("CN = ") != std::string_view::npos);
  Check(root.Status == vyr::vyrdashboard::kHealthy && root.AdditionalInfo.empty());
  const std::string& host = r.run->serverHost();
  Check(host == subject.host && host.size() <= input.size());
  Check(vyr::base::TrimSpace(host) == host);
}

// ---- The tree and its encoder ----

// A tree of at most `budget` more records below `node`; `valid` turns
// false when a text is no valid UTF-8.
void BuildTree(FuzzedDataProvider& in, ServiceHealth& node, int depth, int& budget, bool& valid) {
  auto text = [&](size_t most) {
    std::string s = in.ConsumeRandomLengthString(most);
    valid = valid && ValidUtf8(s);
    return s;
  };
  node.ServiceName = text(40);
  node.Status = text(20);
  const int infos = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < infos; ++i) node.AddInfo(text(20));
  const int children = depth < 5 ? in.ConsumeIntegralInRange(0, 4) : 0;
  for (int i = 0; i < children && budget > 0; ++i) {
    --budget;
    BuildTree(in, node.AddChild({}), depth + 1, budget, valid);
  }
  node.Uptime = in.ConsumeIntegral<int64_t>();
}

void CheckText(const nlohmann::ordered_json& j, const std::string& text) {
  Check(j.is_string());
  if (ValidUtf8(text)) Check(j.get<std::string>() == text);
}

// The decoded record against the tree: five keys in this order, null for
// an empty list.
void CheckRecord(const nlohmann::ordered_json& j, const ServiceHealth& node) {
  Check(j.is_object() && j.size() == 5);
  auto it = j.begin();
  Check(it.key() == "serviceName");
  CheckText(it.value(), node.ServiceName);
  Check((++it).key() == "status");
  CheckText(it.value(), node.Status);
  Check((++it).key() == "runningSince");
  Check(it.value().is_number_integer() && it.value().get<int64_t>() == node.Uptime);
  Check((++it).key() == "additionalInfo");
  if (node.AdditionalInfo.empty()) {
    Check(it.value().is_null());
  } else {
    Check(it.value().is_array() && it.value().size() == node.AdditionalInfo.size());
    for (size_t i = 0; i < node.AdditionalInfo.size(); ++i) {
      CheckText(it.value()[i], node.AdditionalInfo[i]);
    }
  }
  Check((++it).key() == "children");
  if (node.Children.empty()) {
    Check(it.value().is_null());
  } else {
    Check(it.value().is_array() && it.value().size() == node.Children.size());
    for (size_t i = 0; i < node.Children.size(); ++i) CheckRecord(it.value()[i], *node.Children[i]);
  }
}

// The tree as it reads back from its JSON.
ServiceHealth FromJson(const nlohmann::ordered_json& j) {
  ServiceHealth node(j["serviceName"].get<std::string>(), j["status"].get<std::string>(),
                     j["runningSince"].get<int64_t>());
  if (!j["additionalInfo"].is_null()) {
    for (const auto& info : j["additionalInfo"]) node.AddInfo(info.get<std::string>());
  }
  if (!j["children"].is_null()) {
    for (const auto& child : j["children"]) node.AddChild(FromJson(child));
  }
  return node;
}

void Tree(FuzzedDataProvider& in) {
  ServiceHealth root;
  int budget = 64;
  bool valid = true;
  BuildTree(in, root, 0, budget, valid);
  const auto bytes = vyr::vyrdashboard::EncodeStatusTree(root);
  Check(bytes.ok());
  const std::string& text = bytes.value;
  // Nothing after the closing brace; no line holds a raw control byte.
  Check(!text.empty() && text.back() == '}');
  for (const char c : text) Check(c == '\n' || static_cast<unsigned char>(c) >= 0x20);
  const auto decoded = vyr::base::ParseOrderedJson(text);
  Check(decoded.ok());
  CheckRecord(decoded.value, root);
  // Encoding what was read gives the same bytes; a byte that is no UTF-8
  // reads back as U+FFFD, which the encoder writes as it stands, so those
  // bytes come back after one more round.
  const auto again = vyr::vyrdashboard::EncodeStatusTree(FromJson(decoded.value));
  Check(again.ok());
  if (valid) {
    Check(again.value == text);
  } else {
    const auto read_again = vyr::base::ParseOrderedJson(again.value);
    Check(read_again.ok());
    const auto third = vyr::vyrdashboard::EncodeStatusTree(FromJson(read_again.value));
    Check(third.ok() && third.value == again.value);
  }
}

// Once per process: the clock every run reads.
const vyr::base::ScopedFakeClock& Clock() {
  static const auto* clock = new vyr::base::ScopedFakeClock(
      std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  return *clock;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  (void)Clock();
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  FuzzedDataProvider in(data + 1, size - 1);
  switch (static_cast<uint8_t>(data[0] - '0') % 7) {
    case 0: StatusFile(input); break;
    case 1: ConfigFile(input); break;
    case 2: SettingsReplies(in); break;
    case 3: NodesReplies(in); break;
    case 4: UpTime(in); break;
    case 5: Subject(input); break;
    default: Tree(in); break;
  }
  return 0;
}
