// Reads arbitrary bytes as the telemetry opt-in file. The reader never
// fails; it opts in only for a JSON object, and then exactly when the last
// member whose key is "opt-in" in some letter case and whose value is a text
// or null leaves the text "yes" (checked here with nlohmann-json wherever it
// reads the input the same way: valid UTF-8, no key that folds to "opt-in"
// twice in the same letters, nesting well inside the reader's limit).
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/vyrtelemetry/telemetry.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool FoldsToOptin(const std::string& key) {
  static constexpr std::string_view kKey = "opt-in";
  if (key.size() != kKey.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != kKey[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool optin = vyr::vyrtelemetry::OptinFromContent(input);
  Check(optin == vyr::vyrtelemetry::OptinFromContent(std::string(input)));

  std::vector<std::string> keys;  // the top-level keys that fold to "opt-in"
  int deepest = 0;
  auto strict = nlohmann::ordered_json::parse(
      input,
      [&](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json& parsed) {
        if (depth > deepest) deepest = depth;
        if (event == nlohmann::ordered_json::parse_event_t::key && depth == 1 &&
            FoldsToOptin(parsed.get<std::string>())) {
          keys.push_back(parsed.get<std::string>());
        }
        return true;
      },
      false);
  if (strict.is_discarded() || deepest > 500) return 0;
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return 0;
  if (!strict.is_object()) {
    Check(!optin);
    return 0;
  }
  std::string want;
  for (const auto& [key, value] : strict.items()) {
    if (!FoldsToOptin(key)) continue;
    if (value.is_string()) want = value.get<std::string>();
  }
  Check(optin == (want == "yes"));
  return 0;
}
