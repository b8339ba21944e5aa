/*
 * Makes error values that carry a code, a message and underlying causes, and turns codes into
 * general texts and HTTP statuses. New and the prefixing method both go through newError, which
 * hands out shared pointers to const objects, so a value is replaced by a new one rather than
 * edited. Going the other way, AsError and HasCode recover the code from a general error. The two
 * parallel lists are joined once into a table that is only read afterwards; it is the one piece of
 * shared state, and both the lookup functions and the REST reply draw on it.
 */
#include "shared/vtserr/vtserr.h"

#include <array>
#include <iterator>
#include <unordered_map>

namespace vyr::vtserr {
namespace {

// The message table's two parallel lists: row i pairs kCodes[i] with
// kMessages[i]. Pointing at the code constants keeps the table and the
// constants from drifting apart.
constexpr const ErrorCodeT* kCodes[] = {
    &ErrAccessDenied,
    &ErrAddingAgentFailed,
    &ErrAddingChunkFailed,
    &ErrAgentFailedRequest,
    &ErrAgentModificationNotAllowed,
    &ErrAgentResponseError,
    &ErrAgentResponseInvalidFormat,
    &ErrClAccountInUse,
    &ErrClTierInUse,
    &ErrCollectionCreationFailed,
    &ErrCollectionTierCreationFailed,
    &ErrCollectionTierInUse,
    &ErrConfigNotFound,
    &ErrConfigReadFailed,
    &ErrConfigWriteFailed,
    &ErrContactingAgentFailed,
    &ErrContactingDashAgentFailed,
    &ErrContactingAuthService,
    &ErrContactingPolicyService,
    &ErrConatactingCollectorService,
    &ErrContactingDashboardService,
    &ErrConnectingVYRService,
    &ErrDBAccessFailed,
    &ErrDBCorrupted,
    &ErrDBUpdateFailed,
    &ErrDuplicateAgent,
    &ErrDuplicateClAccount,
    &ErrDuplicateClTier,
    &ErrDuplicateCollection,
    &ErrDuplicatePolicy,
    &ErrESAccessFailed,
    &ErrESInitFailed,
    &ErrESPerformQueryFailed,
    &ErrESUpdateFailed,
    &ErrIncorrectClAccount,
    &ErrInitDBFailed,
    &ErrInputError,
    &ErrInternalError,
    &ErrInvalidAgeRule,
    &ErrInvalidBucketName,
    &ErrCloudServerNotReachable,
    &ErrInvalidCred,
    &ErrReloginRequired,
    &ErrInvalidDN,
    &ErrInvalidFileNameRule,
    &ErrInvalidFileSizeRule,
    &ErrInvalidGroup,
    &ErrInvalidInput,
    &ErrInvalidInputFormat,
    &ErrInvalidPathRule,
    &ErrInvalidPolicyFormat,
    &ErrInvalidRoleType,
    &ErrDuplicateRole,
    &ErrInvalidRuleOperation,
    &ErrInvalidRuleType,
    &ErrInvalidSchedule,
    &ErrInvalidScheduleFrequency,
    &ErrInvalidUser,
    &ErrProxyUserNotConfigured,
    &ErrMarshallingFailed,
    &ErrNoRunningJobs,
    &ErrNoSuchEntry,
    &ErrPolicyInUse,
    &ErrReadingAgentPort,
    &ErrReadingLogLevel,
    &ErrReadingRestResponse,
    &ErrReadingServiceResponse,
    &ErrTokenExpired,
    &ErrUnableToCreateNewRequest,
    &ErrUndefined,
    &ErrUnknown,
    &ErrUnknownAgent,
    &ErrUnknownClAccount,
    &ErrUnknownClTier,
    &ErrUnknownCollection,
    &ErrUnknownPolicy,
    &ErrUnknownRunInfo,
    &ErrUnknownVolume,
    &ErrUnmarshallingFailed,
    &ErrUnsupportedAgentCapability,
    &ErrQevAgentFailedToGetHostName,
    &ErrQevAgentIncorrectJobData,
    &ErrQevAgentIncorrectPolicyData,
    &ErrQevAgentJsonMarshalError,
    &ErrQevAgentPoolNameFindFailed,
    &ErrQevAgentPrimaryVolNotSpecified,
    &ErrQevAgentSecNameAndSuffixNotSpecified,
    &ErrQevAgentSendToCIFSFailed,
    &ErrQevAgentServerNotSpecified,
    &ErrQevAgentTierDeletionFailed,
    &ErrQevAgentTierDoesNotExist,
    &ErrQevAgentVolumeInDST,
    &ErrQevAgentVolumeCreateFailed,
    &ErrVolumeModificationNotAllowed,
    &ErrVolumeNameTooBig,
    &ErrWritingAgentPort,
    &ErrWritingLogLevel,
    &ErrEncryptPolicyNotFound,
    &ErrTelAgentIncorrectJobData,
    &ErrContactingTelemetryAgent,
    &ErrOpeningTelConf,
    &ErrTelConfigWriteFailed,
    &ErrTelAgentGuidNotFound,
    &ErrDashAgentScriptNotFound,
    &ErrDashAgentFailedToFetchHealth,
};

// Order matters here: a new text goes at the same position as its code in kCodes. For example,
// index 2 pairs ErrAddingChunkFailed with "An error occurred while adding the chunk". Texts need
// not be unique, as ErrUndefined and ErrUnknown share one, so a code can't be worked out from its
// text.
constexpr std::string_view kMessages[] = {
    "Access denied",
    "An error occurred while adding the agent",
    "An error occurred while adding the chunk",
    "The agent failed to process the request",
    "Modification of the agent is not allowed",
    "The agent returned an error response",
    "The agent response format is invalid",
    "Cloud account is in use",
    "Cloud tier is in use",
    "An error occurred while creating the collection",
    "An error occurred while creating the collection tier",
    "Collection tier is in use",
    "Unable to find the configuration information in config store",
    "An error occurred while reading the configuration",
    "An error occured while writing the configuration into config store",
    "An error occurred while contacting the agent",
    "An error occurred while contacting the dashboard agent",
    "An error occurred while contacting the authentication service",
    "An error occurred while contacting the policy service",
    "An error occured while contacting the collector service",
    "An error occurred while contacting the dashboard service",
    "Unable to connect to VYR server",
    "An unknown error occurred while accessing the database",
    "The database is corrupted",
    "An error occurred while updating the database",
    "Agent already exists",
    "Cloud account already exists",
    "Cloud tier already exists",
    "Collection already exists",
    "Policy already exists",
    "An error occurred while accessing elasticsearch",
    "An error occurred during initialization of elasticsearch",
    "An error occurred while performing the elasticsearch query",
    "An error occurred while updating elasticsearch",
    "Cloud account details are incorrect",
    "An error occurred during initialization of database",
    "An error occurred while reading the input request",
    "An internal error occurred",
    "Age rule is invalid",
    "Bucket name is invalid",
    "Cloud server is not reachable",
    "Credentials are invalid",
    "Session is no longer valid, please log in again",
    "Invalid DN",
    "File name rule is invalid",
    "File size rule is invalid",
    "Invalid group",
    "Input data is invalid",
    "Input data format is invalid",
    "Path rule is invalid",
    "Policy format is invalid",
    "Role type is invalid",
    "Role already exists",
    "Rule operation is invalid",
    "Rule type is invalid",
    "Schedule is invalid",
    "Cloud tier scheduled frequency is invalid",
    "Invalid user",
    "Proxy user is not configured",
    "An error occured while marshalling the data",
    "There are no running jobs",
    "No such entry exists",
    "Policy is in use",
    "An error occurred while reading the agent port",
    "An error occured while reading the log level from the ZooKeeper",
    "An error occurred while reading the REST response",
    "An error occurred while reading the service response",
    "Token is invalid or expired",
    "Unable to create a new request",
    "An unknown error occurred",
    "An unknown error occurred",
    "Agent is unknown",
    "Cloud account is unknown",
    "Cloud tier is unknown",
    "Collection is unknown",
    "Policy is unknown",
    "Run information is unknown",
    "Volume is unknown",
    "An error occurred while unmarshalling the data",
    "Failed",
    "Unable to obtain the VAQ server name",
    "Job data sent to the agent is incorrect",
    "Policy data sent to the agent is incorrect",
    "The agent failed to marshal the JSON data",
    "Unable to find the pool name",
    "Primary volume is not specified",
    "Secondary name and suffix are not specified",
    "Unable to send the request to the CIFS server",
    "Server is not specified",
    "An error occurred while deleting the tier",
    "Tier does not exist",
    "Volume is already under dynamic storage tiering",
    "An error occurred while creating the volume",
    "Modification of the volume is not allowed",
    "Volume name is too long",
    "An error occurred while writing the agent port",
    "An error occured while writing the log level to the ZooKeeper",
    "Encryption policy is not found",
    "Job data sent to the telemetry agent is incorrect",
    "An error occurred while contacting the telemetry agent",
    "An error occurred while opening the telemetry configuration",
    "An error occurred while writing the telemetry configuration",
    "Telemetry agent GUID is not found",
    "Dashboard agent script is not found",
    "Dashboard agent failed to fetch the health information",
};

static_assert(std::size(kCodes) == 105, "the message table has 105 codes");
// This compares lengths only. It stops a row added to one list alone, but two rows swapped within
// one list still compile, so check the order by eye.
static_assert(std::size(kMessages) == std::size(kCodes), "codes and messages pair up");

// The rows keep the order of kCodes, and the index maps a code to its position in them. The
// positions hold because nothing adds or removes rows once the table is built.
struct Table {
  std::vector<MessageRow> rows;
  std::unordered_map<ErrorCodeT, std::size_t> index;
};

// Built on first use, which the initializer below makes happen while the
// process starts; a function-local static keeps a use from another file's
// start-up code safe whatever order the files are initialised in.
const Table& TheTable() {
  // The language runs this initializer once even when several threads arrive together; the others
  // wait until the table is complete. That is why later reads need no lock.
  static const Table* const table = [] {
    // Never deleted, so destructors and exit handlers that run late in the process can still look
    // up a message.
    auto* t = new Table;
    t->rows.reserve(std::size(kCodes));
    for (std::size_t i = 0; i < std::size(kCodes); ++i) {
      t->rows.push_back(MessageRow{*kCodes[i], std::string(kMessages[i])});
      // The row was pushed just before, so i is its position in the rows. If a code were listed
      // twice, emplace would keep the first position and the later row would show up only in
      // MessageTable.
      t->index.emplace(*kCodes[i], i);
    }
    return t;
  }();
  return *table;
}

// The comma expression calls TheTable for its effect and yields true. Nothing reads the variable,
// hence the attribute.
[[maybe_unused]] const bool kTableBuiltAtStart = (TheTable(), true);

// The one implementation of Error. Never changes after it is made.
class ErrorT final : public Error {
 public:
  ErrorT(ErrorCodeT code, std::string message, std::vector<vyr::error> origErrs)
      : code_(std::move(code)), message_(std::move(message)), origErrs_(std::move(origErrs)) {}

  std::string Error() const override { return String(); }

  ErrorCodeT Code() const override { return code_; }

  std::string Message() const override { return message_; }

  // Message gets the general text for the code, while Detail gets this error's own message and its
  // causes. With code ErrAccessDenied, message "no right on vol1" and a cause reading "disk gone",
  // Message is "Access denied" and Detail is "no right on vol1, disk gone". A null target is
  // ignored, and fields other than these three are left as they were.
  void PopulateRestError(RestErrorT* rest) const override {
    if (rest == nullptr) return;
    rest->Code = code_.String();
    // A code without a row in the table still gets a text, the fixed fallback, so the reply
    // doesn't depend on each code being listed.
    rest->Message = TableMessage(code_).value_or(std::string(kUnknownInternalErrorMessage));
    const std::string causes = JoinedCauses();
    rest->Detail = causes.empty() ? message_ : message_ + ", " + causes;
  }

  // The form is code, ": ", message, then ", " and the causes if they have any text. A cause that
  // is itself an ErrorT adds its own full string, so a nested chain comes out as one flat line
  // with the outermost error first.
  std::string String() const override {
    const std::string causes = JoinedCauses();
    std::string text = code_.String() + ": " + message_;
    if (!causes.empty()) text += ", " + causes;
    return text;
  }

 protected:
  ErrorPtr WithMessagePrefix(std::string text) const override;

 private:
  // The texts of the underlying errors, in order, with nothing between.
  std::string JoinedCauses() const {
    std::string joined;
    for (const vyr::error& cause : origErrs_) {
      // A null entry has no text to give, and calling Error through it would be undefined
      // behaviour. New stores at most one cause and prefixing copies the list, so the missing
      // separator doesn't run two texts together.
      if (cause) joined += cause->Error();
    }
    return joined;
  }

  // The const members back the promise that a value never changes: holders of the same pointer, in
  // different threads too, can read it without a lock.
  const ErrorCodeT code_;
  const std::string message_;
  const std::vector<vyr::error> origErrs_;
};

// The only maker of ErrorT values.
ErrorPtr newError(ErrorCodeT code, std::string message, std::vector<vyr::error> origErrs) {
  return std::make_shared<const ErrorT>(std::move(code), std::move(message), std::move(origErrs));
}

// Defined after newError because it calls it. The code and causes are carried over, and the newest
// prefix comes first: adding "a" and then "b" to "msg" gives "b <-> a <-> msg". The original stays
// as it was for others who hold it.
ErrorPtr ErrorT::WithMessagePrefix(std::string text) const {
  return newError(code_, text + " <-> " + message_, origErrs_);
}

}  // namespace

namespace internal {

// Rewrites %v and %+v as %s and copies the rest: "%d: %+v, 100%%" becomes "%d: %s, 100%%".
std::string NormalizeVerbs(std::string_view format) {
  std::string out;
  // The input size is enough room, since no replacement is longer than what it replaces.
  out.reserve(format.size());
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // compare stops at the end of the text, so a lone % in last place matches none of the pairs
    // and is copied by the last branch.
    if (format.compare(i, 2, "%v") == 0) {
      out += "%s";
      i += 1;
    } else if (format.compare(i, 3, "%+v") == 0) {
      out += "%s";
      i += 2;
    } else if (format.compare(i, 2, "%%") == 0) {
      // The pair has to be consumed together. Otherwise the second % of "%%v" would be taken for
      // the start of a verb, and the literal text would turn into "%%s".
      out += "%%";
      i += 1;
    } else {
      // Only the % is copied here; the next rounds copy the rest of the verb as plain characters,
      // so "%d" or "%.2f" passes through unchanged.
      out += '%';
    }
  }
  return out;
}

}  // namespace internal

ErrorPtr New(ErrorCodeT code, std::string message, vyr::error cause) {
  std::vector<vyr::error> origErrs;
  // A null cause leaves the list empty, so the text ends after the message with no trailing ", ".
  if (cause) origErrs.push_back(std::move(cause));
  return newError(std::move(code), std::move(message), std::move(origErrs));
}

// Gives null both for a null error and for one of another type. Otherwise the result shares
// ownership with err, so it stays valid after err is released.
ErrorPtr AsError(const vyr::error& err) { return std::dynamic_pointer_cast<const Error>(err); }

// Looks at the outermost error only: a code carried by one of its causes doesn't match. A null or
// foreign error gives false.
bool HasCode(const vyr::error& err, const ErrorCodeT& code) {
  ErrorPtr e = AsError(err);
  return e != nullptr && e->Code() == code;
}

int GetHTTPError(const ErrorCodeT& code) {
  if (code == ErrInputError || code == ErrInvalidInput || code == ErrInvalidRoleType ||
      code == ErrMarshallingFailed || code == ErrInvalidInputFormat ||
      code == ErrUnmarshallingFailed) {
    return 400;
  }
  if (code == ErrAccessDenied || code == ErrTokenInvalidOrExpired) return 401;
  if (code == ErrInvalidDN || code == ErrInvalidUser) return 403;
  // 429 rather than 500 or 503 on purpose: clients treat these as transient
  // and retry later.
  if (code == ErrDBAccessFailed || code == ErrDBUpdateFailed || code == ErrS3ConnectionFailed) {
    return 429;
  }
  if (code == ErrObjectCorrupted) return 503;
  // Codes not named above end here, so a newly added code answers 500 until it is given a group.
  return 500;
}

// The reference stays good until the process ends, because the table is neither freed nor changed.
const std::vector<MessageRow>& MessageTable() { return TheTable().rows; }

// Returns a copy of the text. An empty optional means the code has no row, which leaves the choice
// of a fallback to the caller, as PopulateRestError does.
std::optional<std::string> TableMessage(const ErrorCodeT& code) {
  const Table& table = TheTable();
  auto it = table.index.find(code);
  if (it == table.index.end()) return std::nullopt;
  return table.rows[it->second].message;
}

}  // namespace vyr::vtserr
