#include "shared/base/format.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "shared/base/clock.h"
#include "shared/base/float_text.h"

namespace vyr::base::format_internal {
namespace {

size_t RuneCount(std::string_view s) {
  // Every byte that is not a UTF-8 continuation byte starts a character.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Writes `text` padded to the verb's width; zeros go after a leading sign.
void Pad(std::string& out, std::string_view text, const Verb& verb, bool numeric) {
  const size_t runes = verb.width > 0 ? RuneCount(text) : 0;
  if (verb.width <= 0 || runes >= static_cast<size_t>(verb.width)) {
    out += text;
    return;
  }
  const size_t fill = static_cast<size_t>(verb.width) - runes;
  if (verb.minus) {
    out += text;
    out.append(fill, ' ');
  } else if (verb.zero && numeric) {
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
      out.push_back(text.front());
      text.remove_prefix(1);
    }
    out.append(fill, '0');
    out += text;
  } else {
    out.append(fill, ' ');
    out += text;
  }
}

// The visible form of a verb that does not suit its operand.
void BadVerb(std::string& out, const Verb& verb, std::string_view type, std::string_view value) {
  out += "%!";
  out.push_back(verb.verb);
  out.push_back('(');
  out += type;
  out.push_back('=');
  out += value;
  out.push_back(')');
}

bool IsTextVerb(const Verb& verb) { return verb.verb == 'v' || verb.verb == 's'; }

std::string WithSign(std::string digits, bool negative, const Verb& verb) {
  if (negative) return "-" + digits;
  if (verb.plus && verb.verb != 'v' && verb.verb != 's') return "+" + digits;
  return digits;
}

template <class J>
void AppendJsonValue(std::string& out, const J& value, const Verb& verb) {
  using Type = nlohmann::detail::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      AppendNil(out, verb);
      return;
    case Type::boolean:
      AppendBool(out, value.template get<bool>(), verb);
      return;
    case Type::string:
      AppendText(out, value.template get_ref<const std::string&>(), verb);
      return;
    case Type::number_integer:
      // A decoded JSON number is a floating number; %d still gives the integer.
      if (verb.verb == 'd') {
        AppendSigned(out, value.template get<long long>(), verb);
      } else {
        AppendFloat(out, static_cast<double>(value.template get<long long>()), false, verb);
      }
      return;
    case Type::number_unsigned:
      if (verb.verb == 'd') {
        AppendUnsigned(out, value.template get<unsigned long long>(), verb);
      } else {
        AppendFloat(out, static_cast<double>(value.template get<unsigned long long>()), false, verb);
      }
      return;
    case Type::number_float:
      AppendFloat(out, value.template get<double>(), false, verb);
      return;
    case Type::binary:
      AppendValue(out, value.get_binary(), verb);
      return;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(' ');
        first = false;
        AppendJsonValue(out, element, verb);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      std::vector<std::pair<const std::string*, const J*>> members;
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &*it);
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out.push_back(' ');
        first = false;
        AppendText(out, *key, verb);
        out.push_back(':');
        AppendJsonValue(out, *member, verb);
      }
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

void AppendText(std::string& out, std::string_view text, const Verb& verb) {
  if (IsTextVerb(verb)) {
    Pad(out, text, verb, false);
  } else {
    BadVerb(out, verb, "string", text);
  }
}

void AppendSigned(std::string& out, long long value, const Verb& verb) {
  char buf[24];
  const unsigned long long magnitude =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude);
  std::string digits(buf, res.ptr);
  if (verb.verb == 'd' || IsTextVerb(verb)) {
    Pad(out, WithSign(std::move(digits), value < 0, verb), verb, true);
  } else {
    BadVerb(out, verb, "int", WithSign(std::move(digits), value < 0, Verb{}));
  }
}

void AppendUnsigned(std::string& out, unsigned long long value, const Verb& verb) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string digits(buf, res.ptr);
  if (verb.verb == 'd' || IsTextVerb(verb)) {
    Pad(out, WithSign(std::move(digits), false, verb), verb, true);
  } else {
    BadVerb(out, verb, "uint", digits);
  }
}

void AppendFloat(std::string& out, double value, bool single, const Verb& verb) {
  std::string text;
  if (verb.verb == 'f') {
    text = FixedFloatText(value, verb.precision < 0 ? 6 : verb.precision);
  } else if (IsTextVerb(verb)) {
    text = ShortestFloatText(value, 'g', single);
  } else {
    BadVerb(out, verb, single ? "float32" : "float64", ShortestFloatText(value, 'g', single));
    return;
  }
  const bool finite = text.back() != 'f' && text != "NaN";  // "+Inf", "-Inf", "NaN"
  if (finite && text.front() != '-' && verb.plus && verb.verb == 'f') text = "+" + text;
  Pad(out, text, verb, finite);
}

void AppendBool(std::string& out, bool value, const Verb& verb) {
  const char* text = value ? "true" : "false";
  if (IsTextVerb(verb)) {
    Pad(out, text, verb, false);
  } else {
    BadVerb(out, verb, "bool", text);
  }
}

void AppendNil(std::string& out, const Verb& verb) {
  if (IsTextVerb(verb)) {
    Pad(out, "<nil>", verb, false);
  } else {
    out += "%!";
    out.push_back(verb.verb);
    out += "(<nil>)";
  }
}

void AppendError(std::string& out, const error& err, const Verb& verb) {
  if (!err) {
    AppendNil(out, verb);
  } else if (IsTextVerb(verb)) {
    Pad(out, err->Error(), verb, false);
  } else {
    BadVerb(out, verb, "error", err->Error());
  }
}

void AppendFields(std::string& out, const Fields& fields, const Verb& verb) {
  out.push_back('{');
  bool first = true;
  for (const Field& field : fields) {
    if (!first) out.push_back(' ');
    first = false;
    if (verb.plus && verb.verb == 'v') {
      out += field.name;
      out.push_back(':');
    }
    field.append(out, verb);
  }
  out.push_back('}');
}

void AppendJson(std::string& out, const nlohmann::json& value, const Verb& verb) {
  AppendJsonValue(out, value, verb);
}

void AppendJson(std::string& out, const nlohmann::ordered_json& value, const Verb& verb) {
  AppendJsonValue(out, value, verb);
}

std::string FormatArgs(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next_arg = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, percent - i);
    i = percent + 1;

    Verb verb;
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '+') {
        verb.plus = true;
      } else if (c == '-') {
        verb.minus = true;
      } else if (c == '0') {
        verb.zero = !verb.minus;
      } else if (c != ' ' && c != '#') {
        break;
      }
    }
    auto read_number = [&](int& target) {
      int n = 0;
      bool any = false;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        n = std::min(n * 10 + (format[i] - '0'), 1000000);
        any = true;
        ++i;
      }
      if (any) target = n;
      return any;
    };
    read_number(verb.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (!read_number(verb.precision)) verb.precision = 0;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }

    // A verb is one character; take a whole UTF-8 sequence so a stray
    // non-ASCII verb is shown intact.
    size_t verb_len = 1;
    while (i + verb_len < format.size() &&
           (static_cast<unsigned char>(format[i + verb_len]) & 0xC0) == 0x80) {
      ++verb_len;
    }
    const std::string_view verb_text = format.substr(i, verb_len);
    i += verb_len;
    verb.verb = verb_text.front();

    if (verb_text == "%") {
      out.push_back('%');
      continue;
    }
    if (next_arg >= args.size()) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    const Arg& arg = args[next_arg++];
    if (verb_text == "v" || verb_text == "s" || verb_text == "d" || verb_text == "f") {
      arg.append(out, arg.value, verb);
    } else {
      out += "%!";
      out += verb_text;
      out.push_back('(');
      out += arg.type_name;
      out.push_back('=');
      arg.append(out, arg.value, Verb{});
      out.push_back(')');
    }
  }
  if (next_arg < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next_arg; k < args.size(); ++k) {
      if (k > next_arg) out += ", ";
      out += args[k].type_name;
      out.push_back('=');
      args[k].append(out, args[k].value, Verb{});
    }
    out.push_back(')');
  }
  return out;
}

std::string JoinArgs(std::span<const Arg> args, bool line) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0 && (line || (!args[k].is_text && !args[k - 1].is_text))) out.push_back(' ');
    args[k].append(out, args[k].value, Verb{});
  }
  if (line) out.push_back('\n');
  return out;
}

void WriteAll(std::FILE* out, const std::string& text) {
  // One write per message, flushed at once, so standard output and standard
  // error keep their relative order when they share a file.
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace vyr::base::format_internal

namespace vyr::base {

void PrintDated(std::string_view text) {
  const std::time_t t = std::chrono::system_clock::to_time_t(Now());
  std::tm tm{};
  char stamp[32] = "";
  if (localtime_r(&t, &tm) != nullptr) std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = stamp;
  line.push_back(' ');
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  format_internal::WriteAll(stderr, line);
}

}  // namespace vyr::base
