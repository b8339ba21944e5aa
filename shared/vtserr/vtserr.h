// Error vocabulary of the common library: error codes, the library error
// (`Error`, made by `New`), the mapping of a code to an HTTP status, the REST
// error record and the table of user-facing messages.
//
// A library error is a `vyr::ErrorValue`, so it can be returned wherever a
// `vyr::error` is expected. Its text form is
//   "<code>: <message>"                  without an underlying error,
//   "<code>: <message>, <causes>"        with one (the causes' texts joined
//                                        with nothing between them);
// an underlying error whose text is empty counts as none.
//
// The text form is reachable two ways: `String()`, and `Error()` through a
// `vyr::error` (or `const vyr::ErrorValue*`). A class named `Error` cannot
// declare a member `Error()` (the name means its constructor), so through a
// `vtserr::Error` pointer use `String()`; both give the same text.
//
// Thread-safety: errors never change after they are made and may be shared
// between threads; the message table is built once when the process starts
// and is only read afterwards, without locks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "shared/base/error.h"

namespace vyr::vtserr {

// An error code: a short text such as "ErrConfigReadFailed". Its text form
// is the text itself.
class ErrorCodeT {
 public:
  ErrorCodeT() = default;
  explicit ErrorCodeT(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }

  friend bool operator==(const ErrorCodeT&, const ErrorCodeT&) = default;
  friend auto operator<=>(const ErrorCodeT&, const ErrorCodeT&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ErrorCodeT& code) {
    return os << code.text_;
  }

 private:
  std::string text_;
};

// The error record of the product services' REST replies. JSON keys
// "code", "message", "detail", written in that order by an ordered JSON.
struct RestErrorT {
  std::string Code;
  std::string Message;
  std::string Detail;

  friend bool operator==(const RestErrorT&, const RestErrorT&) = default;
};

template <class BasicJson>
void to_json(BasicJson& j, const RestErrorT& rest) {
  j = BasicJson::object();
  j["code"] = rest.Code;
  j["message"] = rest.Message;
  j["detail"] = rest.Detail;
}

// A missing key or null leaves the field empty; a value of another type
// throws nlohmann::json::type_error.
template <class BasicJson>
void from_json(const BasicJson& j, RestErrorT& rest) {
  auto field = [&j](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) it->get_to(out);
  };
  field("code", rest.Code);
  field("message", rest.Message);
  field("detail", rest.Detail);
}

class Error;
// How library errors are handed around; converts to `vyr::error`.
using ErrorPtr = std::shared_ptr<const Error>;

namespace internal {

// The operand a printf-kind verb sees for `v`: errors and codes by their
// text, everything else as it is.
template <class T>
decltype(auto) PrintfOperand(const T& v) {
  if constexpr (std::is_convertible_v<const T&, vyr::error>) {
    return vyr::ErrorText(vyr::error(v));
  } else if constexpr (std::is_same_v<T, ErrorCodeT>) {
    return v.String();
  } else {
    return v;
  }
}

// Rewrites the verbs "%v" and "%+v" as "%s", which prints the same default
// text form for the operands errors carry.
std::string NormalizeVerbs(std::string_view format);

// Fills a printf-kind `format` with `args`. The only place that formats
// messages; a malformed format or a missing operand gives the format text
// unchanged, so building an error never throws for its wording.
template <class... Args>
std::string FormatMessage(std::string_view format, const Args&... args) {
  try {
    return fmt::sprintf(NormalizeVerbs(format), PrintfOperand(args)...);
  } catch (const fmt::format_error&) {
    return std::string(format);
  }
}

}  // namespace internal

// The interface every library error is seen through. The one implementation
// (ErrorT: a code, a message and a list of underlying errors, none of them
// visible outside this package) is made only by `New`.
class Error : public vyr::ErrorValue {
 public:
  // A new error with the same code and underlying errors whose message is
  // "<new text> <-> <old message>", the new text being `format` filled with
  // `args` (printf kind). This error is unchanged.
  template <class... Args>
  ErrorPtr AppendMessage(std::string_view format, const Args&... args) const {
    return WithMessagePrefix(internal::FormatMessage(format, args...));
  }

  virtual ErrorCodeT Code() const = 0;

  // Error() (inherited from vyr::ErrorValue): the text form, as String().

  // The message alone, without code or underlying errors.
  virtual std::string Message() const = 0;

  // Fills the caller's record: Code = the code text; Message = the table's
  // message for the code ("Unknown internal error occurred" for a code
  // without a row); Detail = the message, followed by ", " and the joined
  // underlying errors when there are any. A null `rest` is ignored.
  virtual void PopulateRestError(RestErrorT* rest) const = 0;

  // The text form.
  virtual std::string String() const = 0;

 protected:
  // The error AppendMessage returns, given the already formatted new text.
  virtual ErrorPtr WithMessagePrefix(std::string text) const = 0;
};

// A new error {code, message, [cause]}. A null cause leaves the list of
// underlying errors empty.
ErrorPtr New(ErrorCodeT code, std::string message, vyr::error cause = nullptr);

// `err` as a library error, or null when it is null or another kind.
ErrorPtr AsError(const vyr::error& err);

// Whether `err` is a library error with `code`.
bool HasCode(const vyr::error& err, const ErrorCodeT& code);

// The HTTP status for `code` (exact, case-sensitive comparison of the whole
// text): 400, 401, 403, 429 or 503 for the listed codes, 500 for all others.
int GetHTTPError(const ErrorCodeT& code);

// The REST message for codes without a row in the table.
inline constexpr std::string_view kUnknownInternalErrorMessage = "Unknown internal error occurred";

// One row of the message table.
struct MessageRow {
  ErrorCodeT code;
  std::string message;
};

// The 105 rows of the message table, in table order.
const std::vector<MessageRow>& MessageTable();

// The table's message for `code`, or nothing when it has no row.
std::optional<std::string> TableMessage(const ErrorCodeT& code);

// Codes of the message table, in table order.
inline const ErrorCodeT ErrAccessDenied{"ErrAccessDenied"};
inline const ErrorCodeT ErrAddingAgentFailed{"ErrAddingAgentFailed"};
inline const ErrorCodeT ErrAddingChunkFailed{"ErrAddingChunkFailed"};
inline const ErrorCodeT ErrAgentFailedRequest{"ErrAgentFailedRequest"};
inline const ErrorCodeT ErrAgentModificationNotAllowed{"ErrAgentModificationNotAllowed"};
inline const ErrorCodeT ErrAgentResponseError{"ErrAgentResponseError"};
inline const ErrorCodeT ErrAgentResponseInvalidFormat{"ErrAgentResponseInvalidFormat"};
inline const ErrorCodeT ErrClAccountInUse{"ErrClAccountInUse"};
inline const ErrorCodeT ErrClTierInUse{"ErrClTierInUse"};
inline const ErrorCodeT ErrCollectionCreationFailed{"ErrCollectionCreationFailed"};
inline const ErrorCodeT ErrCollectionTierCreationFailed{"ErrCollectionTierCreationFailed"};
inline const ErrorCodeT ErrCollectionTierInUse{"ErrCollectionTierInUse"};
inline const ErrorCodeT ErrConfigNotFound{"ErrConfigNotFound"};
inline const ErrorCodeT ErrConfigReadFailed{"ErrConfigReadFailed"};
inline const ErrorCodeT ErrConfigWriteFailed{"ErrConfigWriteFailed"};
inline const ErrorCodeT ErrContactingAgentFailed{"ErrContactingAgentFailed"};
inline const ErrorCodeT ErrContactingDashAgentFailed{"ErrContactingDashAgentFailed"};
inline const ErrorCodeT ErrContactingAuthService{"ErrContactingAuthService"};
inline const ErrorCodeT ErrContactingPolicyService{"ErrContactingPolicyService"};
inline const ErrorCodeT ErrConatactingCollectorService{"ErrConatactingCollectorService"};
inline const ErrorCodeT ErrContactingDashboardService{"ErrContactingDashboardService"};
inline const ErrorCodeT ErrConnectingVYRService{"ErrConnectingVYRService"};
inline const ErrorCodeT ErrDBAccessFailed{"ErrDBAccessFailed"};
inline const ErrorCodeT ErrDBCorrupted{"ErrDBCorrupted"};
inline const ErrorCodeT ErrDBUpdateFailed{"ErrDBUpdateFailed"};
inline const ErrorCodeT ErrDuplicateAgent{"ErrDuplicateAgent"};
inline const ErrorCodeT ErrDuplicateClAccount{"ErrDuplicateClAccount"};
inline const ErrorCodeT ErrDuplicateClTier{"ErrDuplicateClTier"};
inline const ErrorCodeT ErrDuplicateCollection{"ErrDuplicateCollection"};
inline const ErrorCodeT ErrDuplicatePolicy{"ErrDuplicatePolicy"};
inline const ErrorCodeT ErrESAccessFailed{"ErrESAccessFailed"};
inline const ErrorCodeT ErrESInitFailed{"ErrESInitFailed"};
inline const ErrorCodeT ErrESPerformQueryFailed{"ErrESPerformQueryFailed"};
inline const ErrorCodeT ErrESUpdateFailed{"ErrESUpdateFailed"};
inline const ErrorCodeT ErrIncorrectClAccount{"ErrIncorrectClAccount"};
inline const ErrorCodeT ErrInitDBFailed{"ErrInitDBFailed"};
inline const ErrorCodeT ErrInputError{"ErrInputError"};
inline const ErrorCodeT ErrInternalError{"ErrInternalError"};
inline const ErrorCodeT ErrInvalidAgeRule{"ErrInvalidAgeRule"};
inline const ErrorCodeT ErrInvalidBucketName{"ErrInvalidBucketName"};
inline const ErrorCodeT ErrCloudServerNotReachable{"ErrCloudServerNotReachable"};
inline const ErrorCodeT ErrInvalidCred{"ErrInvalidCred"};
inline const ErrorCodeT ErrReloginRequired{"ErrReloginRequired"};
inline const ErrorCodeT ErrInvalidDN{"ErrInvalidDN"};
inline const ErrorCodeT ErrInvalidFileNameRule{"ErrInvalidFileNameRule"};
inline const ErrorCodeT ErrInvalidFileSizeRule{"ErrInvalidFileSizeRule"};
inline const ErrorCodeT ErrInvalidGroup{"ErrInvalidGroup"};
inline const ErrorCodeT ErrInvalidInput{"ErrInvalidInput"};
inline const ErrorCodeT ErrInvalidInputFormat{"ErrInvalidInputFormat"};
inline const ErrorCodeT ErrInvalidPathRule{"ErrInvalidPathRule"};
inline const ErrorCodeT ErrInvalidPolicyFormat{"ErrInvalidPolicyFormat"};
inline const ErrorCodeT ErrInvalidRoleType{"ErrInvalidRoleType"};
inline const ErrorCodeT ErrDuplicateRole{"ErrDuplicateRole"};
inline const ErrorCodeT ErrInvalidRuleOperation{"ErrInvalidRuleOperation"};
inline const ErrorCodeT ErrInvalidRuleType{"ErrInvalidRuleType"};
inline const ErrorCodeT ErrInvalidSchedule{"ErrInvalidSchedule"};
inline const ErrorCodeT ErrInvalidScheduleFrequency{"ErrInvalidScheduleFrequency"};
inline const ErrorCodeT ErrInvalidUser{"ErrInvalidUser"};
inline const ErrorCodeT ErrProxyUserNotConfigured{"ErrProxyUserNotConfigured"};
inline const ErrorCodeT ErrMarshallingFailed{"ErrMarshallingFailed"};
inline const ErrorCodeT ErrNoRunningJobs{"ErrNoRunningJobs"};
inline const ErrorCodeT ErrNoSuchEntry{"ErrNoSuchEntry"};
inline const ErrorCodeT ErrPolicyInUse{"ErrPolicyInUse"};
inline const ErrorCodeT ErrReadingAgentPort{"ErrReadingAgentPort"};
inline const ErrorCodeT ErrReadingLogLevel{"ErrReadingLogLevel"};
inline const ErrorCodeT ErrReadingRestResponse{"ErrReadingRestResponse"};
inline const ErrorCodeT ErrReadingServiceResponse{"ErrReadingServiceResponse"};
inline const ErrorCodeT ErrTokenExpired{"ErrTokenExpired"};
inline const ErrorCodeT ErrUnableToCreateNewRequest{"ErrUnableToCreateNewRequest"};
inline const ErrorCodeT ErrUndefined{"ErrUndefined"};
inline const ErrorCodeT ErrUnknown{"ErrUnknown"};
inline const ErrorCodeT ErrUnknownAgent{"ErrUnknownAgent"};
inline const ErrorCodeT ErrUnknownClAccount{"ErrUnknownClAccount"};
inline const ErrorCodeT ErrUnknownClTier{"ErrUnknownClTier"};
inline const ErrorCodeT ErrUnknownCollection{"ErrUnknownCollection"};
inline const ErrorCodeT ErrUnknownPolicy{"ErrUnknownPolicy"};
inline const ErrorCodeT ErrUnknownRunInfo{"ErrUnknownRunInfo"};
inline const ErrorCodeT ErrUnknownVolume{"ErrUnknownVolume"};
inline const ErrorCodeT ErrUnmarshallingFailed{"ErrUnmarshallingFailed"};
inline const ErrorCodeT ErrUnsupportedAgentCapability{"ErrUnsupportedAgentCapability"};
inline const ErrorCodeT ErrQevAgentFailedToGetHostName{"ErrQevAgentFailedToGetHostName"};
inline const ErrorCodeT ErrQevAgentIncorrectJobData{"ErrQevAgentIncorrectJobData"};
inline const ErrorCodeT ErrQevAgentIncorrectPolicyData{"ErrQevAgentIncorrectPolicyData"};
inline const ErrorCodeT ErrQevAgentJsonMarshalError{"ErrQevAgentJsonMarshalError"};
inline const ErrorCodeT ErrQevAgentPoolNameFindFailed{"ErrQevAgentPoolNameFindFailed"};
inline const ErrorCodeT ErrQevAgentPrimaryVolNotSpecified{"ErrQevAgentPrimaryVolNotSpecified"};
inline const ErrorCodeT ErrQevAgentSecNameAndSuffixNotSpecified{
    "ErrQevAgentSecNameAndSuffixNotSpecified"};
inline const ErrorCodeT ErrQevAgentSendToCIFSFailed{"ErrQevAgentSendToCIFSFailed"};
inline const ErrorCodeT ErrQevAgentServerNotSpecified{"ErrQevAgentServerNotSpecified"};
inline const ErrorCodeT ErrQevAgentTierDeletionFailed{"ErrQevAgentTierDeletionFailed"};
inline const ErrorCodeT ErrQevAgentTierDoesNotExist{"ErrQevAgentTierDoesNotExist"};
inline const ErrorCodeT ErrQevAgentVolumeInDST{"ErrQevAgentVolumeInDST"};
inline const ErrorCodeT ErrQevAgentVolumeCreateFailed{"ErrQevAgentVolumeCreateFailed"};
inline const ErrorCodeT ErrVolumeModificationNotAllowed{"ErrVolumeModificationNotAllowed"};
inline const ErrorCodeT ErrVolumeNameTooBig{"ErrVolumeNameTooBig"};
inline const ErrorCodeT ErrWritingAgentPort{"ErrWritingAgentPort"};
inline const ErrorCodeT ErrWritingLogLevel{"ErrWritingLogLevel"};
inline const ErrorCodeT ErrEncryptPolicyNotFound{"ErrEncryptPolicyNotFound"};
inline const ErrorCodeT ErrTelAgentIncorrectJobData{"ErrTelAgentIncorrectJobData"};
inline const ErrorCodeT ErrContactingTelemetryAgent{"ErrContactingTelemetryAgent"};
inline const ErrorCodeT ErrOpeningTelConf{"ErrOpeningTelConf"};
inline const ErrorCodeT ErrTelConfigWriteFailed{"ErrTelConfigWriteFailed"};
inline const ErrorCodeT ErrTelAgentGuidNotFound{"ErrTelAgentGuidNotFound"};
inline const ErrorCodeT ErrDashAgentScriptNotFound{"ErrDashAgentScriptNotFound"};
inline const ErrorCodeT ErrDashAgentFailedToFetchHealth{"ErrDashAgentFailedToFetchHealth"};

// Codes in use without a row in the table (their REST message is
// kUnknownInternalErrorMessage).
inline const ErrorCodeT ErrCreateFailed{"ErrCreateFailed"};
inline const ErrorCodeT ErrTokenInvalidOrExpired{"ErrTokenInvalidOrExpired"};
inline const ErrorCodeT ErrS3ConnectionFailed{"ErrS3ConnectionFailed"};
inline const ErrorCodeT ErrObjectCorrupted{"ErrObjectCorrupted"};

}  // namespace vyr::vtserr

template <>
struct std::hash<vyr::vtserr::ErrorCodeT> {
  std::size_t operator()(const vyr::vtserr::ErrorCodeT& code) const noexcept {
    return std::hash<std::string>{}(code.String());
  }
};

template <>
struct fmt::formatter<vyr::vtserr::ErrorCodeT> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const vyr::vtserr::ErrorCodeT& code, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(code.String(), ctx);
  }
};
