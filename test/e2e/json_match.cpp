/*
 * Compares a written JSON document with an expected one and returns the differences as lines of
 * text, each led by the path of the value concerned. JsonDifferences parses both texts, then
 * Compare and CompareObjects call each other down the two trees and append to one shared list, so
 * a mismatch does not end the walk. An empty list means the documents match. Strings in the
 * expected document may be placeholders, one of which relies on IsRfc3339Time. A text that fails
 * to parse gives a single message and nothing is compared.
 */
#include "test/e2e/json_match.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace vyr::teste2e {
namespace {

// Keys keep the order they have in the document.
using Json = nlohmann::ordered_json;

constexpr std::string_view kTime = "<time>";
constexpr std::string_view kAny = "<any>";

// A value as compact JSON for a message, cut short when long.
std::string Show(const Json& value) {
  constexpr size_t kMax = 120;
  // The replace handler writes U+FFFD for bytes that are not UTF-8, where the default one would
  // throw.
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > kMax) text = text.substr(0, kMax) + "...";
  return text;
}

// Dumping the key as a JSON string adds the quotes and escapes.
std::string Quoted(const std::string& key) { return Json(key).dump(); }

// PATH.key, or PATH["key"] when the key is not a plain name.
std::string Member(const std::string& path, const std::string& key) {
  // "a1" gives $.a1, but "1a" gives $["1a"]. The casts matter because the character functions are
  // undefined for negative char values.
  const bool plain =
      !key.empty() && (std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_') &&
      std::all_of(key.begin(), key.end(),
                  [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  return plain ? path + "." + key : path + "[" + Quoted(key) + "]";
}

std::string KeyList(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& key : keys) out += (out.empty() ? "" : ", ") + Quoted(key);
  return out;
}

std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The kinds of value that can match: an integer never matches a float.
enum class Kind { kNull, kBool, kInteger, kFloat, kString, kArray, kObject, kOther };

// The parser stores 1 as unsigned and -1 as signed, so both types have to map to one kind.
Kind KindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return Kind::kNull;
    case Json::value_t::boolean:
      return Kind::kBool;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return Kind::kInteger;
    case Json::value_t::number_float:
      return Kind::kFloat;
    case Json::value_t::string:
      return Kind::kString;
    case Json::value_t::array:
      return Kind::kArray;
    case Json::value_t::object:
      return Kind::kObject;
    default:
      return Kind::kOther;
  }
}

// Declared ahead because it and CompareObjects call each other.
void Compare(const Json& got, const Json& want, const std::string& path,
             std::vector<std::string>& out);

void CompareObjects(const Json& got, const Json& want, const std::string& path,
                    std::vector<std::string>& out) {
  const std::vector<std::string> got_keys = Keys(got);
  const std::vector<std::string> want_keys = Keys(want);
  // The shared keys, once in the order of each document, so that a missing or extra key does not
  // also count as a wrong order. Got {a, x, b} against {a, b} reports only x; got {b, a} reports
  // the order.
  std::vector<std::string> got_common;
  std::vector<std::string> want_common;
  for (const std::string& key : want_keys) {
    if (got.contains(key)) {
      want_common.push_back(key);
    } else {
      out.push_back(path + ": missing key " + Quoted(key));
    }
  }
  for (const std::string& key : got_keys) {
    if (want.contains(key)) {
      got_common.push_back(key);
    } else {
      out.push_back(path + ": unexpected key " + Quoted(key));
    }
  }
  if (got_common != want_common) {
    out.push_back(path + ": keys in the order " + KeyList(got_keys) + "; expected " +
                  KeyList(want_keys));
  }
  // Only shared keys are descended into, so at() finds the key on both sides.
  for (const std::string& key : want_common)
    Compare(got.at(key), want.at(key), Member(path, key), out);
}

void Compare(const Json& got, const Json& want, const std::string& path,
             std::vector<std::string>& out) {
  // A placeholder must be the whole string and counts only on the expected side. "<any>" accepts
  // even null, but as an object member its key must still be present.
  if (want.is_string()) {
    const std::string& placeholder = want.get_ref<const std::string&>();
    if (placeholder == kAny) return;
    if (placeholder == kTime) {
      if (!got.is_string() || !IsRfc3339Time(got.get_ref<const std::string&>())) {
        out.push_back(path + ": expected an RFC 3339 time, got " + Show(got));
      }
      return;
    }
  }
  // Kinds are checked before values because the library's own comparison treats 1 and 1.0 as
  // equal.
  if (KindOf(got) != KindOf(want)) {
    out.push_back(path + ": expected " + Show(want) + ", got " + Show(got));
  } else if (want.is_object()) {
    CompareObjects(got, want, path, out);
  } else if (want.is_array()) {
    // A wrong length does not stop the comparison: with 3 expected and 2 written, elements 0 and 1
    // are still compared.
    if (got.size() != want.size()) {
      out.push_back(path + ": expected " + std::to_string(want.size()) + " element(s), got " +
                    std::to_string(got.size()));
    }
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
      Compare(got[i], want[i], path + "[" + std::to_string(i) + "]", out);
    }
  } else if (got != want) {
    out.push_back(path + ": expected " + Show(want) + ", got " + Show(got));
  }
}

// Parses TEXT into VALUE; false, with the reason in ERROR, when it is no
// JSON or an object in it holds a key twice (which a parse alone would
// hide: the last one would win).
bool Parse(std::string_view text, Json& value, std::string& error) {
  // One key set per object still open, innermost last, so {"a": {"a": 1}} is not taken for a
  // repeated key.
  std::vector<std::set<std::string>> open_objects;
  std::string twice;
  auto check_keys = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      open_objects.pop_back();
    } else if (event == Json::parse_event_t::key) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!open_objects.back().insert(key).second && twice.empty()) twice = key;
    }
    // Returning false would drop the element from the parsed value.
    return true;
  };
  try {
    value = Json::parse(text.begin(), text.end(), check_keys);
  } catch (const Json::parse_error& e) {
    error = std::string("not JSON: ") + e.what();
    return false;
  }
  if (!twice.empty()) {
    error = "key " + Quoted(twice) + " twice in one object";
    return false;
  }
  return true;
}

// MONTH must be 1 to 12, since it indexes the table; the caller tests that first. February has 29
// days in 2000 and 2024, 28 in 1900.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Reads left to right through one shared position, which must end exactly at the end of the text.
bool IsRfc3339Time(std::string_view text) {
  size_t at = 0;
  // Takes exactly WIDTH digits.
  auto number = [&](size_t width, int& value) {
    if (text.size() - at < width) return false;
    value = 0;
    for (size_t end = at + width; at < end; ++at) {
      if (text[at] < '0' || text[at] > '9') return false;
      value = value * 10 + (text[at] - '0');
    }
    return true;
  };
  // Moves on only when it matches, so a failed try for an optional part consumes nothing.
  auto one_of = [&](std::string_view chars) {
    if (at == text.size() || chars.find(text[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!(number(4, year) && one_of("-") && number(2, month) && one_of("-") && number(2, day) &&
        one_of("Tt") && number(2, hour) && one_of(":") && number(2, minute) && one_of(":") &&
        number(2, second))) {
    return false;
  }
  // The fraction is optional, but a point needs at least one digit after it.
  if (one_of(".")) {
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return false;
  }
  // A zone is required: Z, or a signed offset up to 23:59.
  if (!one_of("Zz")) {
    int offset_hour = 0, offset_minute = 0;
    if (!(one_of("+-") && number(2, offset_hour) && one_of(":") && number(2, offset_minute) &&
          offset_hour <= 23 && offset_minute <= 59)) {
      return false;
    }
  }
  // Second 60: a leap second.
  return at == text.size() && month >= 1 && month <= 12 && day >= 1 && day <= DaysIn(year, month) &&
         hour <= 23 && minute <= 59 && second <= 60;
}

std::vector<std::string> JsonDifferences(std::string_view written, std::string_view expected) {
  Json got;
  Json want;
  std::string error;
  // Parsed first, so when both texts are broken the expected one is reported.
  if (!Parse(expected, want, error)) return {"expected document: " + error};
  if (!Parse(written, got, error)) return {"written document: " + error};
  std::vector<std::string> out;
  Compare(got, want, "$", out);
  return out;
}

}  // namespace vyr::teste2e
