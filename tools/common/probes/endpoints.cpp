/*
 * Builds the addresses and the JSON body sent to the product's services, and turns the nodes reply
 * into a record and a verdict. DecodeInfraNodesStatus parses the reply, reads both counts through
 * ReadCount and walks the list itself; the first member of a wrong type ends it, so a caller gets
 * a full record or an error. InfraNodesHealthy then judges that record. No state is kept between
 * calls.
 */
#include "tools/common/probes/endpoints.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "shared/base/json_writer.h"

namespace vyr::probes {
namespace {

using nlohmann::json;

// A number is quoted with its value, because its kind alone would not show why 3.5 or a too large
// count was refused; other kinds are only named.
error TypeError(const json& v, std::string_view key, std::string_view want) {
  const std::string what = v.is_number() ? "number " + v.dump() : base::JsonKindName(v.type());
  return NewError(base::Sprintf("json: cannot decode %s into \"%s\" (%s)", what, key, want));
}

// A whole number within 64 bits; null leaves the field as it is.
error ReadCount(const json& object, const char* key, int64_t& field) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // The parser stores a literal without a minus sign as unsigned, and is_number_integer() is true
  // for those as well, so this branch is left with the negative numbers.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    field = it->get<int64_t>();
    return nullptr;
  }
  // The range is checked before the cast: 9223372036854775808 fits uint64_t but would turn
  // negative as int64_t.
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    field = static_cast<int64_t>(it->get<uint64_t>());
    return nullptr;
  }
  // 3.0 ends here too, since the parser keeps it as a floating-point number.
  return TypeError(*it, key, "a whole number");
}

}  // namespace

Result<std::string> EncodeServiceName(const ServiceName& name) {
  // The ordered type keeps insertion order; the plain json type sorts its keys and would put
  // "action" first.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["service"] = name.Service;
  body["action"] = name.Action;
  return base::MarshalJson(body);
}

Result<InfraNodesStatus> DecodeInfraNodesStatus(std::string_view body) {
  auto parsed = base::ParseJson(body);
  if (!parsed.ok()) return parsed.err;
  const json& v = parsed.value;
  if (!v.is_object()) {
    // A bare null too: it says nothing about the nodes, so it is not read
    // as "no node ready".
    return NewError(base::Sprintf("json: cannot decode %s into the nodes status",
                                  base::JsonKindName(v.type())));
  }
  InfraNodesStatus status;
  if (error err = ReadCount(v, "nodescount", status.NodesCount)) return err;
  if (error err = ReadCount(v, "nodesready", status.NodesReady)) return err;
  const auto down = v.find("nodesdown");
  if (down != v.end() && !down->is_null()) {
    if (!down->is_array()) return TypeError(*down, "nodesdown", "a list of texts");
    // Set before the loop, so that [] gives an empty list and not none.
    status.NodesDown.emplace();
    for (const json& name : *down) {
      if (name.is_null()) {
        status.NodesDown->emplace_back();
      } else if (name.is_string()) {
        status.NodesDown->push_back(name.get<std::string>());
      } else {
        return TypeError(name, "nodesdown", "a list of texts");
      }
    }
  }
  return status;
}

bool InfraNodesHealthy(const InfraNodesStatus& status) {
  const int64_t count = status.NodesCount;
  // (count + 1) / 2 without overflowing at the top of the range.
  const int64_t half = count == std::numeric_limits<int64_t>::max() ? count / 2 + 1
                                                                      : (count + 1) / 2;
  // Equality is not enough: 4 nodes give half = 2, so 3 must be ready. A reply without counts has
  // 0 > 0 and is not healthy.
  return status.NodesReady > half;
}

std::string ServiceStatusAddress(std::string_view server_host) {
  return std::string(server_host) + ":8105/api/v1/config/checkservicestatus";
}

std::string InfraNodesAddress(std::string_view store_entry) {
  // Without a ":" find gives npos and substr keeps the whole entry.
  return std::string(store_entry.substr(0, store_entry.find(':'))) +
         ":8105/api/v1/config/checkinfranodes";
}

LivenessTarget LivenessProbe(std::string_view server_host, std::string_view service,
                             std::string_view path) {
  // The three loopback services ignore server_host and match by exact name; any other name falls
  // through to HTTPS.
  if (service == "repaggregator") return {"127.0.0.1:18089" + std::string(path), false};
  if (service == "repcollector") return {"127.0.0.1:18088" + std::string(path), false};
  if (service == "aggregator") return {"127.0.0.1:18087" + std::string(path), false};
  return {std::string(server_host) + ":8343" + std::string(path), true};
}

std::string GatewayNodeHealthAddress(std::string_view server_host, std::string_view service) {
  return std::string(server_host) + ":8343/v1/health/node/vyr-" + std::string(service);
}

}  // namespace vyr::probes
