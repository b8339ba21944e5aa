// Reads arbitrary bytes as JSON and writes the value back with the JSON
// writer. What it writes must read back as an equal value (compact and
// indented), be valid UTF-8, and hold none of the bytes the writer promises
// to escape. The bytes are also written as one JSON text, which must read
// back as the same text when they are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shared/base/format.h"
#include "shared/base/json_writer.h"

namespace {

using vyr::base::MarshalJson;
using vyr::base::MarshalJsonIndent;
using vyr::base::Utf8SequenceLength;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = Utf8SequenceLength(s.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Valid UTF-8 without control bytes, raw <, > or &, U+2028 or U+2029.
bool CleanOutput(std::string_view s, bool allow_layout) {
  if (!ValidUtf8(s)) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == '<' || b == '>' || b == '&') return false;
    if (b < 0x20 && !(allow_layout && (b == '\n' || b == '\t'))) return false;
    if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      return false;
    }
  }
  return true;
}

template <class J>
void RoundTrip(const J& value) {
  auto compact = MarshalJson(value);
  if (!compact.ok()) {
    // Only nesting beyond the limit may be refused: parsed values hold no
    // NaN, infinity or binary data.
    Check(vyr::ErrorText(compact.err).rfind("json: nesting deeper", 0) == 0);
    return;
  }
  Check(CleanOutput(compact.value, false));
  const J back = J::parse(compact.value, nullptr, false);
  Check(!back.is_discarded() && back == value);

  auto indented = MarshalJsonIndent(value, " ", "\t");
  Check(indented.ok() && CleanOutput(indented.value, true));
  const J back_indented = J::parse(indented.value, nullptr, false);
  Check(!back_indented.is_discarded() && back_indented == value);

  (void)vyr::base::Sprintf("%v %+v", value, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string quoted = vyr::base::QuoteJson(input);
  Check(CleanOutput(quoted, false));
  const auto text = nlohmann::json::parse(quoted, nullptr, false);
  Check(text.is_string());
  if (ValidUtf8(input)) Check(text.get<std::string>() == input);

  const auto strict = nlohmann::json::parse(input, nullptr, false);
  if (!strict.is_discarded()) RoundTrip(strict);
  const auto ordered = nlohmann::ordered_json::parse(input, nullptr, false);
  if (!ordered.is_discarded()) RoundTrip(ordered);

  // The lenient reader takes all the strict one takes (short of too deep
  // nesting) and also invalid UTF-8 inside texts.
  auto lenient = vyr::base::ParseJson(input);
  if (lenient.ok()) {
    RoundTrip(lenient.value);
    Check(strict.is_discarded() || strict == lenient.value);
  } else {
    Check(strict.is_discarded() ||
          vyr::ErrorText(lenient.err).rfind("JSON nesting deeper", 0) == 0);
  }
  return 0;
}
