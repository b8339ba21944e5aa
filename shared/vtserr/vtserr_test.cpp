/*
 * Exercises the error library from a caller's side: text form, recognition through the general
 * error type, message prefixes, the message table, HTTP statuses and REST records with their JSON.
 * Errors are built by New, directly or through a helper that returns them as vyr::error, and the
 * results are compared with literal texts, so a change of wording in the library shows up here.
 * Table-driven tests walk a list of cases and put the case's name or code in the trace, which
 * tells a failing row from its neighbours. The tests share only the constant codes and the
 * read-only message table, so they can run in any order.
 */
#include "shared/vtserr/vtserr.h"

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vyr::vtserr {
namespace {

// A function of another package: library errors travel as vyr::error.
vyr::error FailWith(const ErrorCodeT& code, const std::string& message, vyr::error cause) {
  // The ErrorPtr from New converts to vyr::error here, so callers lose the library interface and
  // must go through AsError to get it back.
  return New(code, message, std::move(cause));
}

TEST(ErrorTextTest, CodeMessageAndCauses) {
  struct Case {
    const char* name;
    vyr::error cause;
    std::string want;
  };
  // The third row shows the separator: code, ": ", message, then ", " and the cause's text. The
  // last row nests a library error, whose own text "ErrInternalError: inner, root" is appended
  // whole, so a chain reads as one flat line. A null cause and a cause with empty text must give
  // the same result, without a trailing ", ".
  const std::vector<Case> cases = {
      {"no cause", nullptr, "ErrConfigReadFailed: Invalid ZK details"},
      {"cause with empty text", vyr::NewError(""), "ErrConfigReadFailed: Invalid ZK details"},
      {"plain cause", vyr::NewError("zk: connection closed"),
       "ErrConfigReadFailed: Invalid ZK details, zk: connection closed"},
      {"library cause", New(ErrInternalError, "inner", vyr::NewError("root")),
       "ErrConfigReadFailed: Invalid ZK details, ErrInternalError: inner, root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vyr::error err = FailWith(ErrConfigReadFailed, "Invalid ZK details", c.cause);
    // ASSERT rather than EXPECT, because the next lines dereference the pointer; a failure leaves
    // the whole test, including the remaining cases.
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), c.want);
    EXPECT_EQ(vyr::ErrorText(err), c.want);
    ErrorPtr e = AsError(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->String(), c.want);
    // The message stays free of the code and the cause, even in the rows where the full text
    // contains both.
    EXPECT_EQ(e->Message(), "Invalid ZK details");
    EXPECT_EQ(e->Code(), ErrConfigReadFailed);
    EXPECT_EQ(e->Code().String(), "ErrConfigReadFailed");
  }
}

TEST(ErrorTextTest, CodeKeepsAnyTextUnchanged) {
  ErrorPtr e = New(ErrorCodeT{" Odd code "}, "");
  EXPECT_EQ(e->Code().String(), " Odd code ");
  // The code's trailing blank is followed by the ": " separator, which is written even though the
  // message is empty.
  EXPECT_EQ(e->String(), " Odd code : ");
}

TEST(ErrorCodeTest, PrintsAsItsText) {
  std::ostringstream os;
  os << ErrCreateFailed;
  EXPECT_EQ(os.str(), "ErrCreateFailed");
  // This goes through the fmt::formatter specialization, a separate path from the stream operator
  // above, so both need a check.
  EXPECT_EQ(fmt::format("[{}]", ErrCreateFailed), "[ErrCreateFailed]");
  // These two codes carry the same user-facing message in the table, yet remain different codes,
  // because equality looks at the code text alone.
  EXPECT_NE(ErrorCodeT{"ErrUnknown"}, ErrUndefined);
  EXPECT_EQ(ErrorCodeT{"ErrUnknown"}, ErrUnknown);
}

TEST(AsErrorTest, RecognisesOnlyLibraryErrors) {
  EXPECT_EQ(AsError(nullptr), nullptr);
  EXPECT_EQ(AsError(vyr::NewError("plain")), nullptr);
  ErrorPtr e = New(ErrCreateFailed, "x");
  // Comparing the pointers checks identity: AsError must hand back the very object that was
  // wrapped, not an equal copy.
  EXPECT_EQ(AsError(vyr::error(e)), e);
  EXPECT_TRUE(HasCode(e, ErrCreateFailed));
  EXPECT_FALSE(HasCode(e, ErrInternalError));
  // The plain error's text is exactly what a library error with this code and message would print.
  // It still must not match, since the kind of the error decides and its text is never parsed.
  EXPECT_FALSE(HasCode(vyr::NewError("ErrCreateFailed: x"), ErrCreateFailed));
  EXPECT_FALSE(HasCode(nullptr, ErrCreateFailed));
}

TEST(AppendMessageTest, PrefixesFilledFormatAndKeepsCodeAndCauses) {
  const ErrorPtr orig = New(ErrConfigWriteFailed, "old message", vyr::NewError("cause"));
  // Taken before the append, so that the later comparison can show that the original was left
  // unchanged.
  const std::string orig_text = orig->String();

  ErrorPtr got = orig->AppendMessage("while writing %s", std::string("/vyr/dburi"));
  EXPECT_EQ(got->Message(), "while writing /vyr/dburi <-> old message");
  EXPECT_EQ(got->Code(), ErrConfigWriteFailed);
  EXPECT_EQ(got->String(), "ErrConfigWriteFailed: while writing /vyr/dburi <-> old message, cause");
  // Compares addresses: the append yields a new object, which is what lets other holders of the
  // original keep using it.
  EXPECT_NE(got, orig);
  EXPECT_EQ(orig->String(), orig_text);
  EXPECT_EQ(orig->Message(), "old message");

  // Appending again prefixes the already combined message.
  ErrorPtr twice = got->AppendMessage("retry %d of %d", 2, 3);
  // The newest text goes to the front, and the whole earlier message, with its own " <-> ", counts
  // as the old message.
  EXPECT_EQ(twice->Message(), "retry 2 of 3 <-> while writing /vyr/dburi <-> old message");
}

TEST(AppendMessageTest, FillsOperandsByTheirText) {
  const ErrorPtr base = New(ErrInternalError, "m");
  struct Case {
    const char* name;
    // Holds the finished message, so the formatting happens while the list of cases is built. An
    // exception there would end the test before the loop and without a case name in the trace.
    std::string got;
    std::string want;
  };
  const vyr::error plain = vyr::NewError("disk full");
  // Default-constructed and therefore null; as an operand it must print as "<nil>" instead of
  // being dereferenced.
  const vyr::error nil;
  // Every row appends to the same base, which works because an append leaves it at "m". The first
  // row has no operands but is still formatted, so "%%" shrinks to "%". In the last two rows
  // formatting fails and the raw format text becomes the prefix, as in "need %s <-> m".
  const std::vector<Case> cases = {
      {"no arguments", base->AppendMessage("100%% done")->Message(), "100% done <-> m"},
      {"plain error %s", base->AppendMessage("got %s", plain)->Message(), "got disk full <-> m"},
      {"error %v", base->AppendMessage("got %v", plain)->Message(), "got disk full <-> m"},
      {"nil error %v", base->AppendMessage("got %v", nil)->Message(), "got <nil> <-> m"},
      {"library error %+v", base->AppendMessage("got %+v", New(ErrUnknown, "u"))->Message(),
       "got ErrUnknown: u <-> m"},
      {"code %s", base->AppendMessage("code %s", ErrNoSuchEntry)->Message(),
       "code ErrNoSuchEntry <-> m"},
      {"C string and int", base->AppendMessage("%s=%d", "port", 2282)->Message(),
       "port=2282 <-> m"},
      {"two decimals", base->AppendMessage("%.2f%%", 12.345)->Message(), "12.35% <-> m"},
      // A format its operands do not fill never throws: the text is kept.
      {"missing operand", base->AppendMessage("need %s")->Message(), "need %s <-> m"},
      {"mismatched verb", base->AppendMessage("n=%d", std::string("x"))->Message(),
       "n=%d <-> m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(MessageTableTest, HasAllRowsInOrderWithoutDuplicates) {
  const auto& rows = MessageTable();
  // Must stop the test on failure: the fixed indexes below, up to rows[80], and the count back
  // from the end rely on this size.
  ASSERT_EQ(rows.size(), 105u);

  const std::vector<std::string> first = {"ErrAccessDenied", "ErrAddingAgentFailed",
                                          "ErrAddingChunkFailed", "ErrAgentFailedRequest",
                                          "ErrAgentModificationNotAllowed"};
  const std::vector<std::string> last = {"ErrTelConfigWriteFailed", "ErrTelAgentGuidNotFound",
                                         "ErrDashAgentScriptNotFound",
                                         "ErrDashAgentFailedToFetchHealth"};
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(rows[i].code.String(), first[i]);
  for (std::size_t i = 0; i < last.size(); ++i) {
    // Aligns the list with the end of the table: with 105 rows and 4 names, i = 0 reads rows[101]
    // and i = 3 reads rows[104].
    EXPECT_EQ(rows[rows.size() - last.size() + i].code.String(), last[i]);
  }
  // Rows out of alphabetical order stay where the list puts them.
  EXPECT_EQ(rows[19].code, ErrConatactingCollectorService);
  EXPECT_EQ(rows[40].code, ErrCloudServerNotReachable);
  EXPECT_EQ(rows[52].code, ErrDuplicateRole);
  EXPECT_EQ(rows[80].code, ErrQevAgentFailedToGetHostName);

  std::set<std::string> codes;
  for (const MessageRow& row : rows) {
    SCOPED_TRACE(row.code.String());
    // insert reports false in second when the text is already in the set, so a repeated code fails
    // at its second row.
    EXPECT_TRUE(codes.insert(row.code.String()).second) << "duplicate code";
    EXPECT_THAT(row.code.String(), ::testing::StartsWith("Err"));
    EXPECT_FALSE(row.message.empty());
    // Looks the row up again by its code, tying the lookup to the list. An empty optional never
    // equals a string, so a code that isn't found fails here too.
    EXPECT_EQ(TableMessage(row.code), row.message);
  }
}

TEST(MessageTableTest, QuotedMessagesVerbatim) {
  // The comparison is exact to the letter, so rewording one of these rows in the table needs the
  // same edit here. Rows not listed are only checked for a non-empty message by the test above.
  const std::vector<std::pair<ErrorCodeT, std::string>> want = {
      {ErrConfigNotFound, "Unable to find the configuration information in config store"},
      {ErrConfigReadFailed, "An error occurred while reading the configuration"},
      {ErrConfigWriteFailed, "An error occured while writing the configuration into config store"},
      {ErrInternalError, "An internal error occurred"},
      {ErrInitDBFailed, "An error occurred during initialization of database"},
      {ErrInputError, "An error occurred while reading the input request"},
      {ErrESInitFailed, "An error occurred during initialization of elasticsearch"},
      {ErrInvalidInput, "Input data is invalid"},
      {ErrInvalidScheduleFrequency, "Cloud tier scheduled frequency is invalid"},
      {ErrAccessDenied, "Access denied"},
      {ErrDBAccessFailed, "An unknown error occurred while accessing the database"},
      {ErrDBUpdateFailed, "An error occurred while updating the database"},
      {ErrInvalidDN, "Invalid DN"},
      {ErrInvalidUser, "Invalid user"},
      {ErrInvalidInputFormat, "Input data format is invalid"},
      {ErrInvalidRoleType, "Role type is invalid"},
      {ErrMarshallingFailed, "An error occured while marshalling the data"},
      {ErrUnmarshallingFailed, "An error occurred while unmarshalling the data"},
      {ErrTokenExpired, "Token is invalid or expired"},
      {ErrUndefined, "An unknown error occurred"},
      {ErrUnknown, "An unknown error occurred"},
      {ErrReadingLogLevel, "An error occured while reading the log level from the ZooKeeper"},
      {ErrWritingLogLevel, "An error occured while writing the log level to the ZooKeeper"},
      {ErrUnsupportedAgentCapability, "Failed"},
      {ErrConnectingVYRService, "Unable to connect to VYR server"},
      {ErrConatactingCollectorService, "An error occured while contacting the collector service"},
      {ErrQevAgentFailedToGetHostName, "Unable to obtain the VAQ server name"},
  };
  for (const auto& [code, message] : want) {
    SCOPED_TRACE(code.String());
    EXPECT_EQ(TableMessage(code), message);
  }
}

TEST(MessageTableTest, CodesWithoutRow) {
  // The first four are declared codes that have no row. The other three are near misses of
  // "ErrAccessDenied", by letter case and by a trailing blank, and the empty code.
  for (const ErrorCodeT& code : {ErrCreateFailed, ErrTokenInvalidOrExpired, ErrS3ConnectionFailed,
                                 ErrObjectCorrupted, ErrorCodeT{"errAccessDenied"},
                                 ErrorCodeT{"ErrAccessDenied "}, ErrorCodeT{}}) {
    SCOPED_TRACE(code.String());
    // The lookup itself reports nothing; the substitute "Unknown internal error occurred" appears
    // only when a REST record is filled.
    EXPECT_EQ(TableMessage(code), std::nullopt);
  }
}

TEST(GetHTTPErrorTest, MapsCodesExactly) {
  struct Case {
    ErrorCodeT code;
    int want;
  };
  // The status doesn't depend on the message table: ErrS3ConnectionFailed has no row there but
  // maps to 429, while ErrDBCorrupted has a row and falls to the default 500. Similar names don't
  // share a status either: ErrTokenInvalidOrExpired gives 401, ErrTokenExpired 500.
  const std::vector<Case> cases = {
      {ErrInputError, 400},
      {ErrInvalidInput, 400},
      {ErrInvalidRoleType, 400},
      {ErrMarshallingFailed, 400},
      {ErrInvalidInputFormat, 400},
      {ErrUnmarshallingFailed, 400},
      {ErrAccessDenied, 401},
      {ErrTokenInvalidOrExpired, 401},
      {ErrInvalidDN, 403},
      {ErrInvalidUser, 403},
      {ErrDBAccessFailed, 429},
      {ErrDBUpdateFailed, 429},
      {ErrS3ConnectionFailed, 429},
      {ErrObjectCorrupted, 503},
      {ErrInternalError, 500},
      {ErrTokenExpired, 500},
      {ErrCreateFailed, 500},
      {ErrDBCorrupted, 500},
      {ErrorCodeT{}, 500},
      {ErrorCodeT{"NotACode"}, 500},
      // Exact comparison: letter case and blanks matter.
      {ErrorCodeT{"errinputerror"}, 500},
      {ErrorCodeT{"ERRACCESSDENIED"}, 500},
      {ErrorCodeT{"ErrInvalidDn"}, 500},
      {ErrorCodeT{"ErrDBAccessFailed "}, 500},
      {ErrorCodeT{" ErrObjectCorrupted"}, 500},
      {ErrorCodeT{"ErrInvalidUser\n"}, 500},
  };
  for (const Case& c : cases) {
    // The brackets make blanks, a newline or an empty code visible in the failure output.
    SCOPED_TRACE("[" + c.code.String() + "]");
    EXPECT_EQ(GetHTTPError(c.code), c.want);
  }
}

TEST(PopulateRestErrorTest, FillsCodeTableMessageAndDetail) {
  struct Case {
    const char* name;
    ErrorPtr err;
    RestErrorT want;
  };
  // The error's own message lands in Detail, never in Message, which comes from the table or its
  // substitute. For "query failed" caused by "timeout", Detail becomes "query failed, timeout";
  // the code is not repeated there.
  const std::vector<Case> cases = {
      {"row, no cause", New(ErrInvalidInput, "bad port"),
       {"ErrInvalidInput", "Input data is invalid", "bad port"}},
      {"row, cause", New(ErrDBAccessFailed, "query failed", vyr::NewError("timeout")),
       {"ErrDBAccessFailed", "An unknown error occurred while accessing the database",
        "query failed, timeout"}},
      {"row, cause with empty text", New(ErrAccessDenied, "no", vyr::NewError("")),
       {"ErrAccessDenied", "Access denied", "no"}},
      {"no row, no cause", New(ErrCreateFailed, "create /vyr/rsa"),
       {"ErrCreateFailed", "Unknown internal error occurred", "create /vyr/rsa"}},
      {"no row, cause", New(ErrCreateFailed, "create /vyr/rsa", vyr::NewError("node exists")),
       {"ErrCreateFailed", "Unknown internal error occurred", "create /vyr/rsa, node exists"}},
      {"appended message", New(ErrConfigReadFailed, "old")->AppendMessage("new"),
       {"ErrConfigReadFailed", "An error occurred while reading the configuration",
        "new <-> old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every field is overwritten, whatever the record held before.
    RestErrorT got{"stale", "stale", "stale"};
    c.err->PopulateRestError(&got);
    EXPECT_EQ(got, c.want);
  }
  New(ErrInternalError, "x")->PopulateRestError(nullptr);  // ignored, no crash
}

TEST(RestErrorJsonTest, UsesLowerCaseKeysInFieldOrder) {
  const RestErrorT rest{"ErrAccessDenied", "Access denied", "no token"};

  // Compared as a parsed value, since nlohmann::json sorts object keys and can't show the order in
  // which they were written.
  nlohmann::json j = rest;
  EXPECT_EQ(j, nlohmann::json::parse(
                   R"({"code":"ErrAccessDenied","message":"Access denied","detail":"no token"})"));
  nlohmann::ordered_json oj = rest;
  // ordered_json keeps insertion order, so the dumped text pins the sequence code, message,
  // detail.
  EXPECT_EQ(oj.dump(), R"({"code":"ErrAccessDenied","message":"Access denied","detail":"no token"})");

  EXPECT_EQ(j.get<RestErrorT>(), rest);
  // Covers three lenient readings at once: "message" is missing, "detail" is null and "extra" is
  // unknown, and none of them throws. The parentheses around the expected record keep its commas
  // from splitting the macro's arguments.
  EXPECT_EQ(nlohmann::json::parse(R"({"code":"C","detail":null,"extra":1})").get<RestErrorT>(),
            (RestErrorT{"C", "", ""}));
  // Leniency ends at a wrong type: a number is not converted to text.
  EXPECT_THROW(nlohmann::json::parse(R"({"code":5})").get<RestErrorT>(),
               nlohmann::json::type_error);
}

}  // namespace
}  // namespace vyr::vtserr
