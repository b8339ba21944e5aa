// Decoding of the records the coordination store holds as JSON objects,
// with the rules every record reader of the common library shares:
//   - a member sets the field whose key it equals ignoring letter case
//     (ASCII letters, and the Kelvin sign and long s that fold to "k" and
//     "s"); members are applied in the order of the document, so of two
//     members naming one field the later wins; unknown members are ignored;
//   - a missing member leaves its field as it was (zero for a fresh
//     record); null leaves a text, number or record field as it was and
//     empties a list;
//   - a value of the wrong JSON kind is a decoding failure: the field keeps
//     its value, the other members are still applied, and the first such
//     failure is reported (so a record comes back "as far as decoded");
//   - a field decoder may fail in its own way (a schedule frequency that is
//     not one of the five): that failure ends the decoding at once.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/base/error.h"

namespace vyr::base::jsonrecord {

// Parsed records keep the order of their members.
using Json = nlohmann::ordered_json;

// The failure of a value of the wrong JSON kind. Decoding goes on past it.
class KindError final : public ErrorValue {
 public:
  explicit KindError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

// Whether `err` is a KindError.
bool IsKindError(const error& err);

// "json: cannot decode <kind> into <where> of type <type>", the kind as
// base::JsonKindName names it, followed by the number itself for a number.
error MismatchError(const Json& value, std::string_view where, std::string_view type);

// Parses `data` as one JSON value (lenient about invalid UTF-8 in texts,
// depth-limited). An empty input is a failure.
Result<Json> Parse(std::string_view data);

// Whether the member key `key` names the field `field` (lower case ASCII).
bool KeyMatches(std::string_view key, std::string_view field);

// One field of a record.
struct Field {
  std::string_view key;  // the JSON key, lower case
  // Decodes the member's value (null included) into the field.
  std::function<error(const Json&)> decode;
};

// Decodes an object (or null, which changes nothing) into `fields`; any
// other kind is a KindError naming `type`.
error DecodeObject(const Json& value, std::string_view type, std::span<const Field> fields);

// Field decoders; `where` names the field in messages ("AgtScanInfo.fdn").
error DecodeText(const Json& value, std::string_view where, std::string& out);
error DecodeInt(const Json& value, std::string_view where, int64_t& out);
error DecodeTexts(const Json& value, std::string_view where, std::vector<std::string>& out);

}  // namespace vyr::base::jsonrecord
