#include "shared/base/flags.h"

#include <cstdlib>
#include <limits>

namespace vyr::base {
namespace {

// A double-quoted form of `s` for reports: quotes and backslashes escaped,
// control and invalid bytes as \n, \t, \xHH and so on.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

bool ParseBool(const std::string& s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

// Reads an integer with an optional sign and a 0x/0o/0b/0 base prefix.
// Gives "" on success, else "parse error" or "value out of range".
std::string ParseInt(std::string_view s, std::int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() > 1 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return "parse error";
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return "parse error";
    }
    if (digit >= base) return "parse error";
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) overflow = true;
    value = value * base + digit;
  }
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (overflow || value > limit) return "value out of range";
  *out = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  return "";
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)), output_(stderr) {}

void FlagSet::Define(const std::string& name, Kind kind, void* target, std::string default_text,
                     const std::string& usage) {
  if (name.empty() || name.front() == '-' || name.find('=') != std::string::npos ||
      formal_.count(name) != 0) {
    std::fprintf(stderr, "%s: bad or redefined flag: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  formal_.emplace(name, Flag{kind, usage, std::move(default_text), target});
}

void FlagSet::BoolVar(bool* target, const std::string& name, bool value, const std::string& usage) {
  *target = value;
  Define(name, Kind::kBool, target, value ? "true" : "false", usage);
}

void FlagSet::StringVar(std::string* target, const std::string& name, const std::string& value,
                        const std::string& usage) {
  *target = value;
  Define(name, Kind::kString, target, value, usage);
}

void FlagSet::IntVar(std::int64_t* target, const std::string& name, std::int64_t value,
                     const std::string& usage) {
  *target = value;
  Define(name, Kind::kInt, target, std::to_string(value), usage);
}

bool* FlagSet::Bool(const std::string& name, bool value, const std::string& usage) {
  BoolVar(&bools_.emplace_back(), name, value, usage);
  return &bools_.back();
}

std::string* FlagSet::String(const std::string& name, const std::string& value,
                             const std::string& usage) {
  StringVar(&strings_.emplace_back(), name, value, usage);
  return &strings_.back();
}

std::int64_t* FlagSet::Int(const std::string& name, std::int64_t value, const std::string& usage) {
  IntVar(&ints_.emplace_back(), name, value, usage);
  return &ints_.back();
}

std::vector<std::string>* FlagSet::StringList(const std::string& name, const std::string& usage) {
  std::vector<std::string>* target = &lists_.emplace_back();
  Define(name, Kind::kStringList, target, "", usage);
  return target;
}

void FlagSet::SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

void FlagSet::SetOutput(std::FILE* out) { output_ = out; }

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  std::string text = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  text += Defaults();
  std::fputs(text.c_str(), output_);
  std::fflush(output_);
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    std::string usage = flag.usage;
    std::string kind;
    const size_t open = usage.find('`');
    const size_t close = open == std::string::npos ? open : usage.find('`', open + 1);
    if (close != std::string::npos) {
      kind = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + kind + usage.substr(close + 1);
    } else if (flag.kind == Kind::kString || flag.kind == Kind::kStringList) {
      kind = "string";
    } else if (flag.kind == Kind::kInt) {
      kind = "int";
    }
    if (!kind.empty()) line += " " + kind;
    // One-letter booleans are common enough to keep on one line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ReplaceAll(usage, "\n", "\n    \t");
    const char* zero = flag.kind == Kind::kBool ? "false" : flag.kind == Kind::kInt ? "0" : "";
    if (flag.default_text != zero) {
      line += " (default " +
              (flag.kind == Kind::kString ? Quote(flag.default_text) : flag.default_text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults(std::FILE* out) const {
  const std::string text = Defaults();
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

ParseOutcome FlagSet::Fail(std::string report) {
  std::fputs((report + "\n").c_str(), output_);
  std::fflush(output_);
  Usage();
  return ParseOutcome{ParseOutcome::Kind::kError, std::move(report)};
}

bool FlagSet::Set(const Flag& flag, const std::string& value, std::string* problem) {
  switch (flag.kind) {
    case Kind::kBool:
      if (!ParseBool(value, static_cast<bool*>(flag.target))) *problem = "parse error";
      break;
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = value;
      break;
    case Kind::kStringList:
      static_cast<std::vector<std::string>*>(flag.target)->push_back(value);
      break;
    case Kind::kInt:
      *problem = ParseInt(value, static_cast<std::int64_t*>(flag.target));
      break;
  }
  return problem->empty();
}

ParseOutcome FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + arg);
    }
    ++i;
    bool has_value = false;
    std::string value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const auto it = formal_.find(name);
    if (it == formal_.end()) {
      if (name == "help" || name == "h") {
        Usage();
        return ParseOutcome{ParseOutcome::Kind::kHelp, ""};
      }
      return Fail("flag provided but not defined: -" + name);
    }
    const Flag& flag = it->second;
    std::string problem;
    if (flag.kind == Kind::kBool) {
      if (!Set(flag, has_value ? value : "true", &problem)) {
        return Fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + problem);
      }
    } else {
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return Fail("flag needs an argument: -" + name);
      if (!Set(flag, value, &problem)) {
        return Fail("invalid value " + Quote(value) + " for flag -" + name + ": " + problem);
      }
    }
    actual_.insert(name);
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome{};
}

ParseOutcome FlagSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  return Parse(args);
}

void FlagSet::ParseOrExit(int argc, const char* const* argv) {
  const ParseOutcome outcome = Parse(argc, argv);
  if (!outcome.ok()) std::exit(outcome.ExitStatus());
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return path.empty() ? "/" : std::string(path);
}

}  // namespace vyr::base
