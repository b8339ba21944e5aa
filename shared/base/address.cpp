/*
 * Checks text without resolving or connecting to anything: names and ports by a scan over their
 * characters, IP addresses by inet_pton. ParseHostPort cuts an address into a host and a rest that
 * is empty or starts with ":", then passes each to the matching check. No state is kept between
 * calls.
 */
#include "shared/base/address.h"

#include <arpa/inet.h>

#include <string>

namespace vyr::base {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ParsesAs(int family, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  unsigned char out[sizeof(in6_addr)];
  return ::inet_pton(family, std::string(text).c_str(), out) == 1;
}

}  // namespace

bool IsHostName(std::string_view name) {
  // Drops one dot only: "a.." becomes "a.", whose empty last label is refused below.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  while (true) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  for (char c : last) {
    if (!IsDigit(c)) return true;
  }
  return false;
}

bool IsIPv4(std::string_view text) { return ParsesAs(AF_INET, text); }

bool IsIPv6(std::string_view text) { return ParsesAs(AF_INET6, text); }

std::optional<int> ParsePort(std::string_view text) {
  // Five digits keep the number at 99999 or less, so the int cannot overflow; leading zeros pass,
  // "00080" gives 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int number = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    number = number * 10 + (c - '0');
  }
  if (number < 1 || number > 65535) return std::nullopt;
  return number;
}

Result<HostPort> ParseHostPort(std::string_view address) {
  HostPort out;
  std::string_view rest;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return NewError("missing ']'");
    // For "[::1]:80" close is 4, so inner is the 3 characters "::1" and rest is ":80".
    const std::string_view inner = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return NewError("unexpected text after ']'");
    if (!IsIPv6(inner)) return NewError(kNotAHost);
    out.host = std::string(inner);
  } else {
    // The first colon ends the host, so an unbracketed "::1" has an empty host and is refused.
    const size_t colon = address.find(':');
    const std::string_view host = address.substr(0, colon);
    if (!IsIPv4(host) && !IsHostName(host)) return NewError(kNotAHost);
    out.host = std::string(host);
    if (colon != std::string_view::npos) rest = address.substr(colon);
  }
  if (rest.empty()) return out;
  // A bare trailing ":" hands ParsePort an empty text, which is an error and not a missing port.
  out.port = ParsePort(rest.substr(1));
  if (!out.port) return NewError(kNoPortInRange);
  return out;
}

}  // namespace vyr::base
