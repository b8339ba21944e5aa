// printf-kind formatting with the verbs the tools' messages use, and the
// console-line helpers built on it.
//
// Sprintf(format, args...) fills `format` from left to right:
//   %v   the operand's default text form;
//   %+v  the same, with each record field's name and ":" before its value;
//   %s   the operand's text form (the same as %v for every operand);
//   %d   an integer in decimal;
//   %f   a number in fixed notation, %.Nf with N digits after the point
//        (6 when no precision is given), rounded correctly;
//   %%   a single "%".
// Flags: "+" (a sign on %d/%f numbers; field names on %v), "-" (pad on the
// right), "0" (pad numbers with zeros), a width ("%5d"). Anything else is
// written in place as a visible mistake rather than dropped: a verb that
// does not suit its operand gives "%!d(string=abc)", a missing operand
// "%!v(MISSING)", operands left over "%!(EXTRA int=1, string=x)", a "%" at
// the end "%!(NOVERB)".
//
// Text forms of operands:
//   text (std::string, string_view, C strings, char) as it stands;
//   integers in decimal (enums as their underlying integer);
//   floating numbers in the shortest form that reads back as the same
//   value, with an exponent from 1e+06 up and below 0.0001 ("1e+06",
//   "123456", "0.5", "1e-05"); "+Inf", "-Inf", "NaN";
//   booleans "true"/"false";
//   vyr::error: its text, "<nil>" when null (nullptr too);
//   a type with `std::string String() const`: that text;
//   a record, i.e. a type with `Fields FormatFields() const` returning its
//   name/value pairs: "{v1 v2}", with %+v "{name1:v1 name2:v2}";
//   std::vector and other ranges: "[a b c]"; ordered maps: "map[k:v k2:v2]";
//   the verb applies to each element, field, key and value;
//   nlohmann::json as a decoded JSON value: texts as they stand, numbers as
//   floating numbers, arrays "[a b]", objects "map[k:v]" with keys in byte
//   order, null "<nil>".
// A type with none of these does not compile.
//
// Sprint(items...) writes the text forms one after another with a blank
// between two neighbours when neither is text; Sprintln(items...) puts one
// blank between all items and ends with "\n" (so a message printed with an
// error is the message, a blank and the error's text).
// Printf/Println write to standard output, Fprintf/Fprintln to a FILE* or
// std::ostream; each call writes its whole text in one write, so lines from
// different threads do not interleave. All functions are thread-safe as
// long as the operands are not changed meanwhile.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <iterator>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/base/error.h"

namespace vyr::base {

// One conversion of the format, as the formatter hands it to an operand.
struct Verb {
  char verb = 'v';
  bool plus = false;   // "+": field names for %v, a sign for numbers
  bool minus = false;  // "-": pad on the right
  bool zero = false;   // "0": pad numbers with leading zeros
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
};

// Appends the text form of `value` for `verb` (see the file comment).
template <class T>
void AppendValue(std::string& out, const T& value, const Verb& verb);

// A record field for FormatFields(): the name and a copy of the value.
struct Field {
  template <class T>
  Field(std::string field_name, T value)
      : name(std::move(field_name)),
        append([v = std::move(value)](std::string& out, const Verb& verb) {
          AppendValue(out, v, verb);
        }) {}

  std::string name;
  std::function<void(std::string&, const Verb&)> append;
};
using Fields = std::vector<Field>;

namespace format_internal {

void AppendText(std::string& out, std::string_view text, const Verb& verb);
void AppendSigned(std::string& out, long long value, const Verb& verb);
void AppendUnsigned(std::string& out, unsigned long long value, const Verb& verb);
void AppendFloat(std::string& out, double value, bool single, const Verb& verb);
void AppendBool(std::string& out, bool value, const Verb& verb);
void AppendNil(std::string& out, const Verb& verb);
void AppendError(std::string& out, const error& err, const Verb& verb);
void AppendFields(std::string& out, const Fields& fields, const Verb& verb);
void AppendJson(std::string& out, const nlohmann::json& value, const Verb& verb);
void AppendJson(std::string& out, const nlohmann::ordered_json& value, const Verb& verb);

template <class T>
inline constexpr bool kIsJson =
    std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;
template <class T>
inline constexpr bool kIsCharPointer =
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;
template <class T>
concept HasFormatFields = requires(const T& v) {
  { v.FormatFields() } -> std::convertible_to<Fields>;
};
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept IsOrderedMap = requires(const T& v) {
  typename T::key_type;
  typename T::mapped_type;
  typename T::key_compare;
  v.begin();
  v.end();
};
template <class T>
concept IsRange = requires(const T& v) {
  std::begin(v);
  std::end(v);
};
template <class>
inline constexpr bool kAlwaysFalse = false;

// Whether an operand counts as text for Sprint's blank rule.
template <class T>
constexpr bool IsTextOperand() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, char>) {
    return true;
  } else if constexpr (kIsJson<U> || std::is_same_v<U, bool>) {
    return false;
  } else {
    return std::is_convertible_v<const U&, std::string_view> || kIsCharPointer<std::decay_t<U>>;
  }
}

// A short type name for the visible-mistake forms ("%!d(string=abc)").
template <class T>
constexpr const char* TypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (kIsJson<U>) {
    return "json";
  } else if constexpr (IsTextOperand<U>()) {
    return "string";
  } else if constexpr (std::is_enum_v<U>) {
    return "int";
  } else if constexpr (std::is_integral_v<U>) {
    return std::is_signed_v<U> ? "int" : "uint";
  } else if constexpr (std::is_floating_point_v<U>) {
    return sizeof(U) == sizeof(float) ? "float32" : "float64";
  } else if constexpr (std::is_convertible_v<const U&, error> || std::is_base_of_v<ErrorValue, U>) {
    return "error";
  } else if constexpr (HasString<U> || HasFormatFields<U>) {
    return "record";
  } else if constexpr (IsOrderedMap<U>) {
    return "map";
  } else {
    return "slice";
  }
}

struct Arg {
  const void* value;
  void (*append)(std::string&, const void*, const Verb&);
  bool is_text;
  const char* type_name;
};

template <class T>
void AppendErased(std::string& out, const void* value, const Verb& verb) {
  AppendValue(out, *static_cast<const T*>(value), verb);
}

template <class T>
Arg MakeArg(const T& value) {
  return Arg{&value, &AppendErased<T>, IsTextOperand<T>(), TypeName<T>()};
}

std::string FormatArgs(std::string_view format, std::span<const Arg> args);
std::string JoinArgs(std::span<const Arg> args, bool line);
void WriteAll(std::FILE* out, const std::string& text);

}  // namespace format_internal

template <class T>
void AppendValue(std::string& out, const T& value, const Verb& verb) {
  namespace fi = format_internal;
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    fi::AppendBool(out, value, verb);
  } else if constexpr (std::is_same_v<U, char>) {
    fi::AppendText(out, std::string_view(&value, 1), verb);
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    fi::AppendNil(out, verb);
  } else if constexpr (fi::kIsJson<U>) {
    fi::AppendJson(out, value, verb);
  } else if constexpr (fi::kIsCharPointer<U>) {
    if (value == nullptr) {
      fi::AppendNil(out, verb);
    } else {
      fi::AppendText(out, std::string_view(value), verb);
    }
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    fi::AppendText(out, std::string_view(value), verb);
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_signed_v<U>) {
      fi::AppendSigned(out, static_cast<long long>(value), verb);
    } else {
      fi::AppendUnsigned(out, static_cast<unsigned long long>(value), verb);
    }
  } else if constexpr (std::is_enum_v<U>) {
    AppendValue(out, static_cast<std::underlying_type_t<U>>(value), verb);
  } else if constexpr (std::is_floating_point_v<U>) {
    fi::AppendFloat(out, static_cast<double>(value), sizeof(U) == sizeof(float), verb);
  } else if constexpr (std::is_convertible_v<const U&, error>) {
    fi::AppendError(out, error(value), verb);
  } else if constexpr (std::is_base_of_v<ErrorValue, U>) {
    fi::AppendText(out, value.Error(), verb);
  } else if constexpr (fi::HasString<U>) {
    fi::AppendText(out, std::string_view(value.String()), verb);
  } else if constexpr (fi::HasFormatFields<U>) {
    fi::AppendFields(out, value.FormatFields(), verb);
  } else if constexpr (fi::IsOrderedMap<U>) {
    out += "map[";
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out.push_back(' ');
      first = false;
      AppendValue(out, k, verb);
      out.push_back(':');
      AppendValue(out, v, verb);
    }
    out.push_back(']');
  } else if constexpr (fi::IsRange<U>) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(' ');
      first = false;
      AppendValue(out, element, verb);
    }
    out.push_back(']');
  } else {
    static_assert(fi::kAlwaysFalse<U>,
                  "no text form for this type: give it String() or FormatFields()");
  }
}

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<format_internal::Arg, sizeof...(Args)> list{format_internal::MakeArg(args)...};
  return format_internal::FormatArgs(format, list);
}

template <class... Args>
std::string Sprint(const Args&... args) {
  const std::array<format_internal::Arg, sizeof...(Args)> list{format_internal::MakeArg(args)...};
  return format_internal::JoinArgs(list, false);
}

template <class... Args>
std::string Sprintln(const Args&... args) {
  const std::array<format_internal::Arg, sizeof...(Args)> list{format_internal::MakeArg(args)...};
  return format_internal::JoinArgs(list, true);
}

template <class... Args>
void Fprintf(std::FILE* out, std::string_view format, const Args&... args) {
  format_internal::WriteAll(out, Sprintf(format, args...));
}

template <class... Args>
void Fprintf(std::ostream& out, std::string_view format, const Args&... args) {
  out << Sprintf(format, args...);
}

template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  Fprintf(stdout, format, args...);
}

template <class... Args>
void Fprintln(std::FILE* out, const Args&... args) {
  format_internal::WriteAll(out, Sprintln(args...));
}

template <class... Args>
void Fprintln(std::ostream& out, const Args&... args) {
  out << Sprintln(args...);
}

template <class... Args>
void Println(const Args&... args) {
  Fprintln(stdout, args...);
}

// The line of the platform's standard logger on standard error: the local
// date and time of base::Now() as "YYYY/MM/DD HH:MM:SS", a blank, the text,
// and a line end unless the text ends with one. One write, flushed.
void PrintDated(std::string_view text);

}  // namespace vyr::base
