// Text helpers with Go's strings semantics, for the line- and list-shaped
// settings the tools read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyr::base {

// Every piece between separators: Split("a,,b", ',') gives {"a", "", "b"},
// Split("", ',') gives {""}.
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// `s` without ASCII white space at both ends.
std::string TrimSpace(std::string_view s);
// `s` without blanks (" ") at both ends; tabs and other white space stay.
// List settings are trimmed so: "h1:9094, h2:9094" holds two addresses.
std::string TrimBlanks(std::string_view s);
// `s` with ASCII capitals made small; other bytes as they are.
std::string ToLower(std::string_view s);
// Appends the code point `cp` (at most U+10FFFF) to `out` in UTF-8.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace vyr::base
