/*
 * Asks the storage server for its pool resources and volumes, and reads mount points and the
 * server name from plain files. A listing sends an XML request, checks the root element of the
 * reply, copies its elements into structs and keeps only the pools. Registration chains these
 * steps: it takes the cluster manager's list, drops what runs on another server and looks up each
 * remaining name in the cluster configuration. Calls share nothing but the constant log fields.
 */
#include "shared/vfs/vfs.h"

#include <string>

#include "shared/base/files.h"
#include "shared/base/lines.h"
#include "shared/base/strings.h"
#include "shared/base/xml_lenient.h"

namespace vyr::vfs {
namespace {

const vlog::LogFields kLog{vlog::kModQevAgent, vlog::kOpListVol, nullptr};

using base::XmlDocument;
using base::XmlNode;

// The document's first element, which must be named `element`.
Result<XmlDocument> Document(std::string_view xml, std::string_view element) {
  // The root is compared by local name, so a namespace prefix on it does not matter. Without this
  // check a reply of another kind would pass as an empty list, since missing elements are no
  // error.
  auto doc = XmlDocument::Parse(xml);
  if (!doc.ok()) return doc.err;
  if (base::XmlLocalName(doc.value.Root().name) != element) {
    return NewError("expected element <" + std::string(element) + "> but have <" +
                    doc.value.Root().name + ">");
  }
  return doc;
}

// The result element sits inside the list element; when `list` is null both fields stay empty. The
// parsers store the result and succeed whatever it says.
ResultT ReadResult(const XmlDocument& doc, const XmlNode* list) {
  ResultT result;
  const XmlNode* node = list ? doc.Child(*list, "result") : nullptr;
  if (!node) return result;
  for (const auto& [name, value] : node->attrs) {
    if (base::XmlLocalName(name) == "value") result.Type = value;
  }
  result.Description = doc.ChildText(*node, "description");
  return result;
}

// Takes the raw markup instead of the decoded text, so IsPool also sees nested tags, and
// "&#112;ool" stays undecoded and does not count as a pool.
ResType ReadResType(const XmlDocument& doc, const XmlNode& info) {
  const XmlNode* node = doc.Child(info, "resourceType");
  return ResType{node ? std::string(doc.Inner(*node)) : std::string()};
}

Result<std::string> ListClusterResources(const std::string& path, std::string_view request) {
  auto inner = manage::DoQUVRequest(path, vlog::kOpListVol, request);
  if (!inner.ok()) {
    kLog.Errorf("Error in get resource list, error processing quv request: %s", inner.err);
  }
  return inner;
}

// Folds just the ASCII letters, 'V' (86) to 'v' (118), whatever the locale; other bytes must be
// equal, so accented letters that differ in case do not match.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<ConfigData> ParseConfigData(std::string_view xml) {
  auto doc = Document(xml, "clusterConfig");
  if (!doc.ok()) return doc.err;
  const XmlDocument& d = doc.value;
  ConfigData data;
  const XmlNode* list = d.Child(d.Root(), "listClusterResources");
  if (list) {
    for (const XmlNode* info : d.Children(*list, "resourceInfo")) {
      // The braces fill ConfigResourceInfo by position: a field moved in the struct must move here
      // too, as swapped strings would still compile.
      data.ListResources.push_back({d.ChildText(*info, "name"), ReadResType(d, *info),
                                    d.ChildText(*info, "ipAddress"),
                                    d.ChildText(*info, "distinguishedName"),
                                    d.ChildText(*info, "poolName")});
    }
  }
  data.Result = ReadResult(d, list);
  return data;
}

Result<ManageData> ParseManageData(std::string_view xml) {
  auto doc = Document(xml, "clusterManage");
  if (!doc.ok()) return doc.err;
  const XmlDocument& d = doc.value;
  ManageData data;
  const XmlNode* list = d.Child(d.Root(), "listClusterResources");
  if (list) {
    for (const XmlNode* info : d.Children(*list, "resourceInfo")) {
      data.ListResources.push_back(
          {d.ChildText(*info, "name"), ReadResType(d, *info), d.ChildText(*info, "state"),
           d.ChildText(*info, "location"), d.ChildText(*info, "incarnation"),
           d.ChildText(*info, "revision"), d.ChildText(*info, "upSince")});
    }
  }
  data.Result = ReadResult(d, list);
  return data;
}

Result<PoolData> ParsePoolData(std::string_view xml) {
  auto doc = Document(xml, "pool");
  if (!doc.ok()) return doc.err;
  const XmlDocument& d = doc.value;
  PoolData data;
  const XmlNode* info = d.Child(d.Root(), "getPoolInfo");
  // Each step down is guarded, so a pool reply without either element yields no names and no
  // error.
  const XmlNode* volumes = info ? d.Child(*info, "volumeInfo") : nullptr;
  if (volumes) {
    for (const XmlNode* name : d.Children(*volumes, "volumeName")) {
      data.VolumeNames.push_back(name->text);
    }
  }
  return data;
}

bool IsPool(const ResType& type) { return type.Value.find("pool") != std::string::npos; }

Result<std::vector<ResourceEntry>> GetResourceList(const Files& files) {
  auto inner = ListClusterResources(files.cluster_config,
                                    "<clusterConfig><listClusterResources/></clusterConfig>");
  if (!inner.ok()) return inner.err;
  auto data = ParseConfigData(inner.value);
  if (!data.ok()) {
    kLog.Errorf("Error in get resource list, error decoding xml response: %s", data.err);
    return data.err;
  }
  std::vector<ResourceEntry> list;
  for (const ConfigResourceInfo& info : data.value.ListResources) {
    // Kept in reply order, which decides when two entries share a name: the lookups below take the
    // first.
    if (IsPool(info.Type)) list.push_back({info.Name, info.DistinguishedName, info.PoolName});
  }
  return list;
}

std::string GetPoolNameFromResourceName(std::string_view name, const Files& files) {
  auto list = GetResourceList(files);
  // Nothing is logged here because GetResourceList has already logged the cause.
  if (!list.ok()) return "";
  for (const ResourceEntry& entry : list.value) {
    kLog.Debugf("Resource is %s and the list has %+v", name, entry);
    const std::string cn = GetCnFromDn(entry.DistinguishedName);
    kLog.Debugf("Comparing cn %s and resource %s", cn, name);
    // Matches the common name cut from the distinguished name, not entry.Name, which
    // GetUniqueNameFromResourceName compares.
    if (cn == name) return entry.PoolName;
  }
  return "";
}

std::vector<std::string> GetVolumeList(std::string_view pool, const Files& files) {
  // The name goes into the request as character data: "&", "<" and ">"
  // would break the request's markup otherwise.
  const std::string request = "<pool><getPoolInfo><poolName>" + base::XmlEscapeText(pool) +
                              "</poolName><volumes/></getPoolInfo></pool>";
  auto inner = manage::DoQAKRequest(vlog::kOpListVol, request, files.qak);
  if (!inner.ok()) {
    kLog.Errorf("Failed to get volume list, error = %s", inner.err);
    return {};
  }
  auto data = ParsePoolData(inner.value);
  if (!data.ok()) {
    kLog.Errorf("Failed to get volume list, decoding error: %v", data.err);
    return {};
  }
  std::vector<std::string> volumes;
  for (const std::string& name : data.value.VolumeNames) {
    // One empty name does not spoil the listing: the whole reply is logged and the other volumes
    // are still returned.
    if (name.empty()) {
      kLog.Error("No volume name found, xml resp: ", inner.value);
      continue;
    }
    volumes.push_back(name);
  }
  kLog.Debugf("The Volume list is %v", volumes);
  return volumes;
}

Result<UniqueName> GetUniqueNameFromResourceName(std::string_view name, const Files& files) {
  auto list = GetResourceList(files);
  if (!list.ok()) {
    kLog.Errorf("Failed to get resource list, error = %s", list.err);
    return list.err;
  }
  for (const ResourceEntry& entry : list.value) {
    if (entry.Name == name) return GetUniqueNameFromResourceDistinguishedName(entry.DistinguishedName);
  }
  return NewError("Could not find resource in cluster");
}

UniqueName GetUniqueNameFromResourceDistinguishedName(std::string_view dn) {
  return {GetCnFromDn(dn), std::string(dn)};
}

std::string GetCnFromDn(std::string_view dn) {
  // With no comma, find gives npos and substr takes the whole text; a missing second "=" works the
  // same way. For "cn=a=b,o=x" the first component is "cn=a=b", the rest "a=b" and the result "a".
  // Blanks are not trimmed.
  const std::string_view first = dn.substr(0, dn.find(','));
  const std::size_t eq = first.find('=');
  if (eq == std::string_view::npos) return "";
  const std::string_view rest = first.substr(eq + 1);
  return std::string(rest.substr(0, rest.find('=')));
}

std::string GetServerName(const Files& files) {
  std::string name;
  // Not a failure but a signal: returned from the callback, it ends the reading at the first
  // usable line and comes back in read.err, where it is told apart from real errors.
  const error found = NewError("found");
  const base::LinesRead read = base::ReadLines(files.qit_conf, [&](std::string_view line) {
    // The key may stand anywhere in the line, so "n4u.nds.server-name=X" matches, and so does a
    // commented line.
    if (line.find("server-name") == std::string_view::npos) return error();
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return error();
    const std::string_view rest = line.substr(eq + 1);
    name = std::string(rest.substr(0, rest.find('=')));
    return found;
  });
  const error err = read.open_err ? read.open_err : read.err;
  if (err == found) return name;
  if (err) kLog.Errorf("Failed to get server name, error = %s", err);
  return "";
}

std::string DecodeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three more characters must follow the backslash: in "\040" i is 0 and 3 < 4 holds, while
    // "\04" fails with 3 < 3 and is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view code = field.substr(i + 1, 3);
      char c = 0;
      if (code == "040") c = ' ';
      else if (code == "011") c = '\t';
      else if (code == "012") c = '\n';
      else if (code == "134") c = '\\';
      if (c != 0) {
        out += c;
        // Together with ++i this steps over all four characters, so decoded output is not read
        // again: "\134040" becomes "\040", not a blank.
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

Result<std::string> GetMountPathFromVolumeName(std::string_view volume, const Files& files) {
  // Reduces a path to its last component: " /media/dir/Vol1/// " becomes "Vol1". Blanks go first,
  // or they would hide the trailing slashes.
  std::string name = base::TrimSpace(volume);
  while (!name.empty() && name.back() == '/') name.pop_back();
  const std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);

  std::string mount;
  const error found = NewError("found");
  const base::LinesRead read = base::ReadLines(files.mtab, [&](std::string_view line) {
    // Splits before decoding: a decoded blank in a volume name would otherwise cut the field in
    // two.
    const std::vector<std::string> fields = base::SplitFields(line);
    if (fields.size() < 4) return error();
    if (DecodeMountField(fields[2]) != "qakvol") return error();
    if (!AsciiEqualFold(DecodeMountField(fields[0]), name)) return error();
    mount = DecodeMountField(fields[1]);
    return found;
  });
  if (read.open_err) {
    return NewError("Failed to open /etc/mtab file with error " + ErrorText(read.open_err));
  }
  // A read that breaks off after opening, as on an overlong line, ends in the same error as an
  // unknown volume; the text shows the reduced name.
  if (read.err == found) return mount;
  return NewError("\"" + name + "\" is not a valid QAK volume");
}

Result<std::vector<ResourceToManageEntry>> GetResourcesToManageList(bool running_only,
                                                                    const Files& files) {
  // A missing file means a server without a cluster: an empty list and no error, so registration
  // succeeds with nothing to do.
  if (!base::FileExists(files.cluster_manage)) {
    kLog.Debugf("%s not found, server doesn't appear to be a cluster environment",
                files.cluster_manage);
    return std::vector<ResourceToManageEntry>{};
  }
  auto inner = ListClusterResources(files.cluster_manage,
                                    "<clusterManage><listClusterResources/></clusterManage>");
  if (!inner.ok()) return inner.err;
  auto data = ParseManageData(inner.value);
  if (!data.ok()) {
    kLog.Errorf("Error in get resource list, error decoding xml response: %s", data.err);
    return data.err;
  }
  std::vector<ResourceToManageEntry> list;
  for (const ManageResourceInfo& info : data.value.ListResources) {
    if (!IsPool(info.Type)) continue;
    if (running_only && info.State != "Running") continue;
    list.push_back({info.Name, info.State, info.Location, info.Incarnation, info.UpSince});
  }
  return list;
}

int GetResourcesToRegister(std::vector<ResourceData>& list, bool running_only,
                           const Files& files) {
  auto entries = GetResourcesToManageList(running_only, files);
  if (!entries.ok()) {
    kLog.Errorf("Failed to get resource list, error = %s", entries.err);
    return -1;
  }
  const std::string server = GetServerName(files);
  kLog.Infof("Resources to manage = %+v and server is %s", entries.value, server);
  for (const ResourceToManageEntry& entry : entries.value) {
    // Only a running pool is tied to a server: on S1, one running at S2 is skipped, while one that
    // is not running is registered wherever it is located. A server name that could not be read is
    // empty and matches only an empty Location.
    if (entry.State == "Running" && entry.Location != server) continue;
    // Requests the cluster configuration again for each entry; a pool the manager reports but the
    // configuration lacks fails the whole call.
    auto unique = GetUniqueNameFromResourceName(entry.Name, files);
    if (!unique.ok()) {
      kLog.Errorf("Failed to get resource list, error = %s", unique.err);
      return -1;
    }
    list.push_back({unique.value.Cn, unique.value.Dn, entry.Name});
  }
  kLog.Infof("Resources to register = %+v", list);
  return 0;
}

}  // namespace vyr::vfs
