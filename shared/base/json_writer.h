// The one JSON writer for files the tools write, and the JSON reader that
// goes with it.
//
// MarshalJson(v) encodes compactly: no blanks, no line end at the end.
// MarshalJsonIndent(v, prefix, indent) puts every array element and object
// member on its own line, starting with `prefix` and one `indent` per level
// of nesting, ": " after a key; empty arrays and objects stay "[]" and "{}";
// the first line has no prefix and there is no line end at the end.
//   - Object members: nlohmann::json keeps its keys in byte order, so they
//     are written in byte order; nlohmann::ordered_json keeps its order of
//     insertion (for records whose field order is fixed).
//   - Texts: \" and \\; \n, \r and \t; every other byte below 0x20 as
//     \u00XX (lowercase hex); <, > and & as \u003c, \u003e and \u0026;
//     U+2028 and U+2029 as \u2028 and \u2029; every byte that does not
//     start a valid UTF-8 sequence as \ufffd; everything else as it stands
//     (valid non-ASCII UTF-8 and DEL are not escaped).
//   - Numbers: integers exactly as stored (64-bit signed or unsigned);
//     floating numbers in the shortest form that reads back as the same
//     value, in plain notation for 1e-6 <= |x| < 1e21 ("0.000001",
//     "100000000000000000000") and with an exponent otherwise ("1e+21",
//     "1e-7", "1.5e-10": no leading zero in a negative exponent). 1.0 is
//     written "1". NaN and infinities cannot be encoded: error
//     "json: unsupported value: NaN" (or "+Inf", "-Inf").
//   - Booleans true/false, null null. Binary values are refused.
//   - Nesting deeper than kMaxJsonDepth levels is refused (error).
// QuoteJson(s) gives one text as the writer writes it, quotes included.
//
// ParseJson(text) reads one JSON value; it never throws. As a lenient
// decoder of files written by other programs, it reads each byte that does
// not start a valid UTF-8 sequence inside a text as U+FFFD (the reader of
// nlohmann-json alone would refuse the whole file), refuses nesting deeper
// than kMaxJsonDepth, and keeps the last of duplicate keys. Failures are
// plain errors carrying the parser's description ("parse error at line 1,
// column 1: ...").
//
// All functions are pure and thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace vyr::base {

// Deep enough for any file the tools read or write, shallow enough that the
// recursive walks over a value stay well inside a thread's stack, even
// under the sanitizers.
inline constexpr int kMaxJsonDepth = 1000;

Result<std::string> MarshalJson(const nlohmann::json& value);
Result<std::string> MarshalJson(const nlohmann::ordered_json& value);
Result<std::string> MarshalJsonIndent(const nlohmann::json& value, std::string_view prefix,
                                      std::string_view indent);
Result<std::string> MarshalJsonIndent(const nlohmann::ordered_json& value, std::string_view prefix,
                                      std::string_view indent);

std::string QuoteJson(std::string_view text);

Result<nlohmann::json> ParseJson(std::string_view text);
Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

// The kind of a JSON value as decoding messages name it: "object", "array",
// "string", "bool", "null", "number" for every kind of number, and "value"
// for anything else (binary, discarded). Takes v.type() of an
// nlohmann::json or an nlohmann::ordered_json alike.
const char* JsonKindName(nlohmann::json::value_t type);

// The length of the valid UTF-8 sequence that starts `text` (1 to 4), or 0
// when the first byte does not start one (also for surrogates, overlong
// forms and values above U+10FFFF). 0 for an empty text.
size_t Utf8SequenceLength(std::string_view text);

// The code point of the valid sequence of `len` bytes (Utf8SequenceLength)
// that starts `text`.
char32_t Utf8CodePoint(std::string_view text, size_t len);

}  // namespace vyr::base
