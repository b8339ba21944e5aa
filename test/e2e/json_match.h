// Compares a JSON document a tool wrote with the one a scenario expects,
// written by hand (e2e_json, expect_json in e2e_lib.sh).
//
// The documents match when they hold the same value: objects with the same
// keys in the same order, arrays with the same elements in the same order,
// the same texts, booleans and nulls, and numbers of the same kind (an
// integer never matches a number with a fraction or an exponent) and
// value. Two strings of the expected document are placeholders:
//   "<time>"  any string that is an RFC 3339 date-time
//             ("2024-02-29T13:05:09Z", "2024-02-29T13:05:09.123+01:00")
//   "<any>"   any value, its key must still be there
// Layout does not count (blanks, line ends, escapes in texts, how a number
// is spelled); compare the bytes where those matter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyr::teste2e {

// The differences between WRITTEN and EXPECTED (both JSON texts), one
// line each, naming the place: "$.children[2].status: expected \"Up\",
// got \"Down\"". Empty when they match. A text that is no JSON, or an
// object that holds a key twice, is a difference too.
std::vector<std::string> JsonDifferences(std::string_view written, std::string_view expected);

// Whether TEXT is an RFC 3339 date-time (section 5.6): full date, "T",
// time with an optional fraction, "Z" or an offset, each field in range.
bool IsRfc3339Time(std::string_view text);

}  // namespace vyr::teste2e
