// The storage server's management files: a client opens such a file,
// writes an XML command into it and reads the XML reply back from the same
// open file. This package holds the exchange and its two request kinds, one
// for the storage-volume service (qak) and one for the cluster service
// (quv).
//
// Every log line goes out under the module "QEV-AGENT" and the operation
// the caller names. Nothing is kept between calls; each exchange opens its
// file anew.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/vlog/vlog.h"

namespace vyr::manage {

// What every request begins with, directly followed by its envelope.
inline constexpr std::string_view kRequestHeader =
    "<virtualIO><datastream name=\"command\"/></virtualIO>";

// The storage-volume service's management file.
inline const std::string kQakFile = "/_admin/Manage_QAK/manage.cmd";
// The cluster service's files: configuration and manager.
inline const std::string kClusterConfigFile = "/admin/Ardane/Cluster/ClusterConfig.cmd";
inline const std::string kClusterManageFile = "/admin/Ardane/Cluster/ClusterManage.cmd";

// The envelopes: `Data` is written between the element's tags as it is
// (no escaping, no indentation, no line breaks); a reply's `Data` is the
// reply element's inner XML byte for byte.
struct qakRequestT {
  std::string Data;
  std::string Marshal() const { return "<qakRequest>" + Data + "</qakRequest>"; }
};
struct qakReplyT {
  std::string Data;
};
struct quvRequestT {
  std::string Data;
  std::string Marshal() const { return "<quvRequest>" + Data + "</quvRequest>"; }
};
struct quvReplyT {
  std::string Data;
};

// One exchange on the management file at `path`: opened for reading and
// writing (never created or truncated), header and envelope written in one
// write call, the position moved back to the start, then read in chunks of
// at most 4096 bytes to the end of the file. A short write is
// ErrInternalError "Error writing request to file" and nothing is read.
// No retry. The whole exchange must end within 300 s: past that it fails
// as a read that timed out ("read file %s failed, error = %s" logged).
Result<std::string> doCmdRequest(const std::string& path, const vlog::Vlogop& op,
                                 std::string_view envelope, std::string_view header);

// Tests shorten the exchange's 300 s limit.
void SetExchangeLimitForTesting(std::chrono::milliseconds limit);

// The inner XML of the reply's first element, which must be named
// `element`; anything before it that is no element is skipped, anything
// after it ignored. The text is read leniently (base/xml_lenient.h).
Result<std::string> DecodeReply(std::string_view reply, std::string_view element);

// A storage-volume service request: `request` inside "qakRequest"; the
// reply's "qakReply" inner XML.
Result<std::string> DoQAKRequest(const vlog::Vlogop& op, std::string_view request,
                                 const std::string& path = kQakFile);

// A cluster service request on the file at `path`: `request` inside
// "quvRequest"; the reply's "quvReply" inner XML.
Result<std::string> DoQUVRequest(const std::string& path, const vlog::Vlogop& op,
                                 std::string_view request);

}  // namespace vyr::manage
