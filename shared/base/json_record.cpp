/*
 * Turns parsed JSON values into C++ fields while tolerating values of the wrong kind. Parse yields
 * an ordered document, DecodeObject hands each member to the first field whose key matches, and
 * that field's callback can use the Decode functions here for the value. The dynamic type of an
 * error steers the flow: a KindError is remembered and decoding goes on, any other error ends it.
 */
#include "shared/base/json_record.h"

#include <limits>

#include "shared/base/json_writer.h"

namespace vyr::base::jsonrecord {

bool IsKindError(const error& err) { return dynamic_cast<const KindError*>(err.get()) != nullptr; }

error MismatchError(const Json& value, std::string_view where, std::string_view type) {
  std::string kind = base::JsonKindName(value.type());
  if (value.is_number()) kind += " " + value.dump();
  return std::make_shared<KindError>("json: cannot decode " + kind + " into " + std::string(where) +
                                     " of type " + std::string(type));
}

Result<Json> Parse(std::string_view data) { return base::ParseOrderedJson(data); }

// Folds only `key`, so `field` must already be lower case: "ID" matches "id", but no key matches a
// field spelled "Id".
bool KeyMatches(std::string_view key, std::string_view field) {
  size_t i = 0, f = 0;
  while (i < key.size() && f < field.size()) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      ++i;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {  // KELVIN SIGN
      c = 'k';
      i += 3;
    } else if (key.compare(i, 2, "\xC5\xBF") == 0) {  // LATIN SMALL LETTER LONG S
      c = 's';
      i += 2;
    } else {
      ++i;
    }
    if (c != field[f++]) return false;
  }
  // Both sides must be used up, or the key "id" would match a field "idx".
  return i == key.size() && f == field.size();
}

error DecodeObject(const Json& value, std::string_view type, std::span<const Field> fields) {
  if (value.is_null()) return nullptr;
  if (!value.is_object()) return MismatchError(value, "value", type);
  error first_kind_error;
  for (const auto& [key, member] : value.items()) {
    for (const Field& field : fields) {
      if (!KeyMatches(key, field.key)) continue;
      if (error e = field.decode(member)) {
        if (!IsKindError(e)) return e;
        if (!first_kind_error) first_kind_error = e;
      }
      break;
    }
  }
  return first_kind_error;
}

error DecodeText(const Json& value, std::string_view where, std::string& out) {
  if (value.is_null()) return nullptr;
  if (!value.is_string()) return MismatchError(value, where, "string");
  out = value.get<std::string>();
  return nullptr;
}

error DecodeInt(const Json& value, std::string_view where, int64_t& out) {
  if (value.is_null()) return nullptr;
  // is_number_integer() is also true for unsigned values, which need the range check below. The
  // parser stores 5 as unsigned and -5 as signed; 9223372036854775808 and 1.0 both end as
  // mismatches.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<int64_t>();
    return nullptr;
  }
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return nullptr;
    }
  }
  return MismatchError(value, where, "int64");
}

error DecodeTexts(const Json& value, std::string_view where, std::vector<std::string>& out) {
  if (value.is_null()) {
    out.clear();
    return nullptr;
  }
  if (!value.is_array()) return MismatchError(value, where, "[]string");
  out.clear();
  out.reserve(value.size());
  error first;
  for (const Json& element : value) {
    // The slot is added before decoding, so a bad or null element still holds its place:
    // ["a",1,"b"] gives "a", "", "b" and one error.
    out.emplace_back();
    error e = DecodeText(element, where, out.back());
    if (e && !first) first = e;
  }
  return first;
}

}  // namespace vyr::base::jsonrecord
