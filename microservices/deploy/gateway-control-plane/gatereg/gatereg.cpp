/*
 * Turns the status file and the store's gateway list into the proxy's JSON configuration. Run
 * reads the status file, puts its store address into ZK_URI, lists the gateways, resolves the data
 * servers of the matching one with nslookup and hands the addresses to BuildDocument, whose text
 * it then writes out. ZK_URI has to be set before the list is read. A store error or a failed
 * look-up does not stop a run: with no address left, the local gateway's own is used, even if it
 * is empty. Trouble with the status file or with the final write gives status 1.
 */
#include "microservices/deploy/gateway-control-plane/gatereg/gatereg.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "shared/base/files.h"
#include "shared/base/format.h"
#include "shared/base/json_writer.h"
#include "shared/base/strings.h"
#include "shared/productfiles/config.h"
#include "shared/vzk/records.h"

namespace vyr::gatereg {

using base::Printf;
using base::Println;
using Json = nlohmann::ordered_json;

namespace {

constexpr char kTypeUrlPrefix[] = "type.googleapis.com/";
constexpr char kEndpointPort[] = "8347";

Json FileSource(const char* path) { return Json{{"filename", path}}; }

// Builds a file log entry that passes requests whose measure is at least `value`. The runtime key
// is the same number as text: 500 gives default_value 500 and runtime_key "500".
Json AccessLog(const char* filter_kind, int value, const char* path) {
  Json filter = Json::object();
  filter[filter_kind] = Json{
      {"comparison",
       Json{{"op", "GE"},
            {"value", Json{{"default_value", value}, {"runtime_key", std::to_string(value)}}}}}};
  return Json{{"name", "envoy.access_loggers.file"},
              {"filter", filter},
              {"typed_config",
               Json{{"@type", std::string(kTypeUrlPrefix) + "envoy.config.accesslog.v2.FileAccessLog"},
                    {"path", path}}}};
}

Json Listener(const char* name, int port, const char* route_name, const char* host_name,
              const char* server_name) {
  // Both listeners get the same five exact paths and send them to the cluster named vyr_data. That
  // name has to equal the cluster's name in BuildDocument, or the routes point nowhere.
  Json routes = Json::array();
  for (const char* path :
       {"/api/v1/objects/upload_chunk", "/api/v1/objects/download_chunk",
        "/api/v1/objects/delete_chunk", "/api/v1/objects/delete_chunk_immediate",
        "/api/v1/data/isalive"}) {
    routes.push_back(Json{{"match", Json{{"path", path}}}, {"route", Json{{"cluster", "vyr_data"}}}});
  }
  // A braced list of pairs that each start with a string becomes a JSON object, so lists are
  // spelled with Json::array to keep them arrays. Keys come out in the order written here, because
  // Json is the ordered variant.
  Json virtual_host{{"name", host_name},
                    {"domains", Json::array({"*"})},
                    {"routes", routes},
                    {"require_tls", "all"},
                    {"retry_policy", Json{{"retry_on", "5xx"}, {"num_retries", 3}}}};
  Json manager{
      {"@type", std::string(kTypeUrlPrefix) +
                    "envoy.config.filter.network.http_connection_manager.v2.HttpConnectionManager"},
      {"codec_type", "auto"},
      {"stat_prefix", "ingress_http"},
      {"access_log", Json::array({AccessLog("duration_filter", 15000, "/var/log/access.log"),
                                  AccessLog("status_code_filter", 500, "/var/log/access_error.log")})},
      {"route_config", Json{{"name", route_name}, {"virtual_hosts", Json::array({virtual_host})}}},
      {"server_name", server_name},
      {"http_filters", Json::array({Json{{"name", "envoy.filters.http.router"},
                                         {"typed_config", Json::object()}}})}};
  // Clients must show a certificate that chains to the trusted CA and has not expired; TLS 1.2 and
  // 1.3 are the only versions accepted.
  Json tls{
      {"@type", std::string(kTypeUrlPrefix) + "envoy.api.v2.auth.DownstreamTlsContext"},
      {"common_tls_context",
       Json{{"tls_params", Json{{"tls_minimum_protocol_version", "TLSv1_2"},
                                {"tls_maximum_protocol_version", "TLSv1_3"}}},
            {"tls_certificates",
             Json::array({Json{{"certificate_chain", FileSource("/certs/servercert.pem")},
                               {"private_key", FileSource("/certs/serverkey.pem")}}})},
            {"validation_context", Json{{"trusted_ca", FileSource("/certs/rootCAs/SSCert.pem")},
                                        {"allow_expired_certificate", false}}}}},
      {"require_client_certificate", true}};
  Json chain{
      {"filters", Json::array({Json{{"name", "envoy.filters.network.http_connection_manager"},
                                    {"typed_config", manager}}})},
      {"transport_socket", Json{{"name", "tls"}, {"typed_config", tls}}}};
  return Json{{"name", name},
              {"address", Json{{"socket_address", Json{{"address", "0.0.0.0"}, {"port_value", port}}}}},
              {"filter_chains", Json::array({chain})}};
}

Json Endpoint(const std::string& address) {
  return Json{{"endpoint",
               Json{{"address", Json{{"socket_address", Json{{"address", address},
                                                             {"port_value", kEndpointPort}}}}}}}};
}

// One look-up's outcome: `address` set on success; `output` the captured
// standard output when nslookup ran and exited 0.
struct Lookup {
  // Can be set while `address` is empty: nslookup exited 0 but printed no usable IPv4 address.
  // Callers therefore print the output and report the error as two separate steps.
  std::optional<std::string> output;
  std::optional<std::string> address;
  error err;
};

Lookup Resolve(base::CommandRunner& runner, const std::string& host) {
  Lookup r;
  if (!host.empty() && host[0] == '-') {
    r.err = NewError("host name \"" + host + "\" begins with \"-\"");
    return r;
  }
  base::CommandResult result =
      runner.Run({"nslookup", host}, std::chrono::duration_cast<std::chrono::milliseconds>(kLookupDeadline));
  // Covers a non-zero exit as well as a program that could not be started. `output` stays unset
  // here, so whatever nslookup printed before failing is not logged.
  if (!result.Succeeded()) {
    r.err = result.ExitError();
    return r;
  }
  r.output = result.stdout_text;
  r.address = AddressFromOutput(result.stdout_text);
  if (!r.address) r.err = NewError("no IPv4 address in the output");
  return r;
}

// The local gateway's address, or empty.
std::string LocalGatewayAddress(base::CommandRunner& runner, const std::string& local_gateway) {
  // Without a ":" HostOf would give the empty host, so no look-up is made at all. Data servers
  // have no such check: for them nslookup does run with "".
  if (local_gateway.find(':') == std::string::npos) return "";
  const std::string host = HostOf(local_gateway);
  Lookup r = Resolve(runner, host);
  if (r.output) {
    // The raw text goes out first and the one-line form second; for data servers Run prints just
    // the one-line form.
    Println("Output ", base::TrimSpace(*r.output));
    Println("Output ", FlattenOutput(*r.output));
  }
  if (!r.address) {
    Println("Error in nslookup ", r.err, host);
    return "";
  }
  Println("Got ip ", *r.address, host);
  return *r.address;
}

}  // namespace

std::string HostOf(std::string_view address) {
  const size_t colon = address.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(address.substr(0, colon));
}

std::string FlattenOutput(std::string_view output) {
  std::string text(output);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return base::TrimSpace(text);
}

// Reads one decimal part per round and accepts only if the fourth part ends exactly at the end of
// the text. "10.0.0" fails at the missing third dot, and "10.0.0.1.2" fails because text is left
// after the fourth part.
bool IsIPv4(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      // Checked after each digit, so the number never grows past 2559 (255 * 10 + 9) and a long
      // run of digits cannot overflow the int.
      if (value > 255) return false;
      ++i;
    }
    const size_t digits = i - start;
    // Refuses an empty part, as in "10..0.1", and a leading zero: "010" is turned down although
    // its value is 10, while a lone "0" passes.
    if (digits == 0 || digits > 3 || (digits > 1 && text[start] == '0')) return false;
    ++parts;
    if (parts == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

std::optional<std::string> AddressFromOutput(std::string_view output) {
  std::optional<std::string> found;
  size_t line_start = 0;
  // The "<=" lets a last line without a line end be read, and empty output gives one empty line.
  // The loop still ends, since the last round sets line_start to size + 1.
  while (line_start <= output.size()) {
    size_t end = output.find('\n', line_start);
    if (end == std::string_view::npos) end = output.size();
    // Trimming also removes a "\r" before the line end, which IsIPv4 would otherwise refuse.
    const std::string line = base::TrimSpace(output.substr(line_start, end - line_start));
    constexpr std::string_view kKey = "Address:";
    if (line.compare(0, kKey.size(), kKey) == 0) {
      const std::string value = base::TrimSpace(std::string_view(line).substr(kKey.size()));
      if (IsIPv4(value)) found = value;
    }
    line_start = end + 1;
  }
  return found;
}

// `local_address` counts only when `addresses` is empty. The member list thus never is empty,
// though its one address may be "".
Result<std::string> BuildDocument(const std::vector<std::string>& addresses,
                                  const std::string& local_address) {
  Json members = Json::array();
  if (addresses.empty()) {
    members.push_back(Endpoint(local_address));
  } else {
    for (const auto& a : addresses) members.push_back(Endpoint(a));
  }
  Json cluster{{"name", "vyr_data"},
               {"connect_timeout", "0.25s"},
               {"type", "strict_dns"},
               {"lb_policy", "round_robin"},
               {"load_assignment",
                Json{{"cluster_name", "vyr_data"},
                     {"endpoints", Json::array({Json{{"lb_endpoints", members}}})}}}};
  Json doc{
      {"static_resources",
       Json{{"listeners",
             Json::array({Listener("srv_listener", 8345, "vyr_srv_route", "srv_hosts", "Tidewell_Gateway"),
                          Listener("scale_mgmt_listener", 8346, "vyr_mgmt_route", "mgmt_hosts",
                                   "TideWell_Gateway")})},
            {"clusters", Json::array({cluster})}}},
      {"admin", Json{{"access_log_path", "/dev/null"},
                     {"address", Json{{"socket_address",
                                       Json{{"address", "0.0.0.0"}, {"port_value", 18081}}}}}}}};
  return base::MarshalJsonIndent(doc, "", "    ");
}

int Run(const Options& options, base::CommandRunner& runner) {
  // The configuration status file.
  std::string local_gateway;
  {
    auto content = base::ReadFile(options.status_file);
    // Failures to open have their own message; other read errors share the one for bad JSON below.
    // Both return before the store, nslookup or the output file is touched.
    if (base::IsOpenFailure(content.err)) {
      Printf("Cannot open configuration file %v", content.err);
      std::fflush(stdout);
      return 1;
    }
    error err = content.err;
    nlohmann::json status;
    if (!err) {
      auto parsed = productfiles::ParseConfigStatus(content.value);
      err = parsed.err;
      if (!err) status = std::move(parsed.value);
    }
    if (err) {
      Println("Unable to unmarshal configuration file ", err);
      std::fflush(stdout);
      return 1;
    }
    auto it = status.find("vyrConfigSuccess");
    // The type is tested first because get<bool>() throws on anything but a boolean. A missing
    // key, false or the string "true" leaves `local_gateway` empty and ZK_URI as inherited.
    if (it != status.end() && it->is_boolean() && it->get<bool>()) {
      const std::string zk = productfiles::StatusText(status, "zkURI");
      Println("URI ", zk);
      ::setenv("ZK_URI", zk.c_str(), 1);
      local_gateway = productfiles::StatusText(status, "gateway");
    }
  }
  Println("Initialized zk uris");

  std::vector<std::string> addresses;
  vzk::GatewayList list = vzk::GetAllGatewayInfo();
  Printf("Got gateways %v ", list.gateways);
  // Not fatal: `addresses` stays empty and the run goes on with the local gateway.
  if (list.err) {
    Printf("Error while getting datascale configuration");
  } else {
    for (const auto& gateway : list.gateways) {
      Println("Gateway is ", gateway);
      // A substring test, not equality: "gwa" matches "gwa.test:8443". An empty `local_gateway` is
      // found in every address, so an unconfigured run takes each gateway as a match.
      if (gateway.GatewayUri.find(local_gateway) == std::string::npos) continue;
      // Each match starts the list afresh, so the last matching gateway decides and servers of two
      // gateways are never mixed.
      addresses.clear();
      // Servers are resolved one after another, each with its own 30-second limit, so a list of
      // dead hosts adds up. A failed one is skipped and the others keep their order.
      for (const auto& server : gateway.DataserverUri) {
        const std::string host = HostOf(server);
        Lookup r = Resolve(runner, host);
        if (r.output) Println("Output ", FlattenOutput(*r.output));
        if (!r.address) {
          Println("Error in nslookup ", host, r.err);
          continue;
        }
        Println("Got ip ", *r.address, host);
        addresses.push_back(*r.address);
      }
    }
  }

  std::string local_address;
  if (addresses.empty()) {
    local_address = LocalGatewayAddress(runner, local_gateway);
  } else {
    for (const auto& a : addresses) Println("Data server is ", a);
  }
  // Pushes out the progress lines before anything goes to standard error, so the two streams stay
  // in order when they share one destination.
  std::fflush(stdout);

  auto document = BuildDocument(addresses, local_address);
  if (!document.ok()) {
    base::Fprintf(stderr, "error in pretty print %v\n", document.err);
    return 0;
  }
  // 0666 applies, less the umask, to a file that is new; an existing file keeps its mode.
  if (error err = base::WriteFileAtomic(options.output_file, document.value, 0666)) {
    base::PrintDated(err->Error());
    return 1;
  }
  return 0;
}

}  // namespace vyr::gatereg
