// The value types of the access-rule packages (vjwt, vjwtclient, vjwtsign):
// read-only maps and sets of texts that are compile-time constants, so the
// tables are complete before any code of a program runs and building them
// cannot fail.
//
//   RouteRule    ["f", role]: the flag, then the role a route requires.
//   RouteTable   route path -> RouteRule.
//   RoleSet      a set of roles (no order, no duplicates).
//   RoleTable    required role -> the RoleSet of roles that satisfy it.
//   SigningMethod  a token signing method, named by its RFC 7518 "alg" value.
//
// A FixedMap or RoleSet views an array with static storage that is sorted
// by key with no key twice; the constructors check this while compiling
// (a table that breaks it does not compile). Lookups are binary searches.
//
// Thread-safety: every value here is immutable and may be read from any
// task without locks.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace vyr::vjwt {

// The flag of every route rule.
inline constexpr std::string_view kRuleFlag = "f";

// The four required roles.
inline constexpr std::string_view kRoleReadadmin = "readadmin";
inline constexpr std::string_view kRoleExecuteadmin = "executeadmin";
inline constexpr std::string_view kRoleRootadmin = "rootadmin";
inline constexpr std::string_view kRoleServer = "server";

// Exactly two texts, in order: the flag and the required role.
using RouteRule = std::array<std::string_view, 2>;

template <class V>
struct FixedEntry {
  std::string_view key;
  V value;
};

template <class V>
class FixedMap {
 public:
  using Entry = FixedEntry<V>;

  consteval FixedMap(std::span<const Entry> entries) : entries_(entries) {
    for (std::size_t i = 1; i < entries_.size(); ++i) {
      if (!(entries_[i - 1].key < entries_[i].key)) throw "keys must be sorted and distinct";
    }
  }

  constexpr std::size_t size() const { return entries_.size(); }
  constexpr const Entry* begin() const { return entries_.data(); }
  constexpr const Entry* end() const { return entries_.data() + entries_.size(); }

  // The value of `key`; null when the map has none.
  constexpr const V* find(std::string_view key) const {
    const Entry* at = std::lower_bound(
        begin(), end(), key, [](const Entry& e, std::string_view k) { return e.key < k; });
    return at != end() && at->key == key ? &at->value : nullptr;
  }
  constexpr bool contains(std::string_view key) const { return find(key) != nullptr; }

 private:
  std::span<const Entry> entries_;
};

class RoleSet {
 public:
  consteval RoleSet(std::span<const std::string_view> roles) : roles_(roles) {
    for (std::size_t i = 1; i < roles_.size(); ++i) {
      if (!(roles_[i - 1] < roles_[i])) throw "roles must be sorted and distinct";
    }
  }

  constexpr std::size_t size() const { return roles_.size(); }
  constexpr const std::string_view* begin() const { return roles_.data(); }
  constexpr const std::string_view* end() const { return roles_.data() + roles_.size(); }
  constexpr bool contains(std::string_view role) const {
    return std::binary_search(begin(), end(), role);
  }

 private:
  std::span<const std::string_view> roles_;
};

using RouteTable = FixedMap<RouteRule>;
using RoleTable = FixedMap<RoleSet>;

// A token signing method: the "alg" value of RFC 7518, section 3.1. Nothing
// in these tools signs or checks a token; the value says which algorithm the
// product's services use.
struct SigningMethod {
  std::string_view alg;
  constexpr bool operator==(const SigningMethod&) const = default;
};

// RSASSA-PKCS1-v1_5 with SHA-256.
inline constexpr SigningMethod kSigningMethodRS256{"RS256"};
// HMAC with SHA-256.
inline constexpr SigningMethod kSigningMethodHS256{"HS256"};

namespace internal {

// The routes of one required role.
struct RouteGroup {
  std::string_view role;
  std::span<const std::string_view> paths;
};

consteval std::size_t CountRoutes(std::span<const RouteGroup> groups) {
  std::size_t n = 0;
  for (const RouteGroup& g : groups) n += g.paths.size();
  return n;
}

// The entries of a route table holding every path of `groups` with the rule
// ["f", its group's role], sorted by path. N must be CountRoutes(groups); a
// path given twice does not compile.
template <std::size_t N>
consteval std::array<FixedEntry<RouteRule>, N> SortedRoutes(std::span<const RouteGroup> groups) {
  std::array<FixedEntry<RouteRule>, N> out{};
  std::size_t i = 0;
  for (const RouteGroup& g : groups) {
    for (std::string_view path : g.paths) {
      if (i == N) throw "more routes than N";
      out[i++] = {path, RouteRule{kRuleFlag, g.role}};
    }
  }
  if (i != N) throw "fewer routes than N";
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return out;
}

}  // namespace internal

}  // namespace vyr::vjwt
