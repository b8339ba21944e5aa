// Command-line options in the conventions of Go's flag package.
//
// A FlagSet holds boolean, text, text-list and integer options, each with a
// name, a default and a description. Parse(args) reads the arguments that follow
// the program name:
//   - "-name" and "--name" are the same; "-name=value" and, for text and
//     integer options, "-name value" give the value; a boolean option is
//     set by "-name" alone or takes "-name=true"/"-name=false" (also 1, 0,
//     t, f, T, F, TRUE, FALSE, True, False) and never takes the next
//     argument as its value;
//   - an option given more than once keeps its last value, except a list
//     option (StringList), which keeps every value in the order given;
//   - "--" ends the options and is dropped; the first argument that is not
//     an option ("-" alone counts as one) ends them too; the arguments from
//     there on are left in Args();
//   - integers (64-bit) are decimal, 0x.. hex, 0o.. or 0.. octal or 0b..
//     binary, with an optional sign (no "_" digit separators).
// Rejections write one report line to Output() (standard error unless set),
// then call the usage function, and give kError:
//   "flag provided but not defined: -x", "flag needs an argument: -x",
//   "bad flag syntax: ---x", "invalid boolean value \"v\" for -x: parse error",
//   "invalid value \"v\" for flag -x: parse error" (or ": value out of range").
// "-h", "-help" and "--help" (when the program defines no such option) call
// the usage function and give kHelp. Both end the program with status 2 in
// ParseOrExit; Parse itself never exits, so tests can check the outcome.
//
// The usage function is settable (SetUsage); the default one writes
// "Usage of <name>:\n" and then PrintDefaults to Output(). PrintDefaults
// writes the options sorted by name in Go's layout:
//   "  -name kind\n    \tdescription (default value)\n"
// with no kind for booleans, "string" for text and text lists, "int" for
// integers (or the
// word in back quotes in the description, which then loses the quotes), a
// one-letter boolean on one line ("  -v\tdescription\n"), and the default
// shown only when it is not the zero value (texts in double quotes).
//
// Defining an option twice is a programming error and aborts. A FlagSet is
// not thread-safe: define and parse it on the main thread before tasks
// start; the option values are then only read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::base {

struct ParseOutcome {
  enum class Kind { kParsed, kHelp, kError };
  Kind kind = Kind::kParsed;
  std::string report;  // the report line for kError, without its line end

  bool ok() const { return kind == Kind::kParsed; }
  // The status the program ends with: 0 when parsed, 2 otherwise.
  int ExitStatus() const { return ok() ? 0 : 2; }
};

class FlagSet {
 public:
  // `name` is the program name the default usage function shows.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines an option and returns where its value lives (valid as long
  // as the FlagSet).
  bool* Bool(const std::string& name, bool value, const std::string& usage);
  std::string* String(const std::string& name, const std::string& value, const std::string& usage);
  std::int64_t* Int(const std::string& name, std::int64_t value, const std::string& usage);
  // A text option that may be given many times: every value is appended,
  // in order (empty at first; no default).
  std::vector<std::string>* StringList(const std::string& name, const std::string& usage);
  // The same, storing into the caller's variable (set to the default now).
  void BoolVar(bool* target, const std::string& name, bool value, const std::string& usage);
  void StringVar(std::string* target, const std::string& name, const std::string& value,
                 const std::string& usage);
  void IntVar(std::int64_t* target, const std::string& name, std::int64_t value,
              const std::string& usage);

  void SetUsage(std::function<void()> usage);
  void Usage() const;  // calls the usage function
  void SetOutput(std::FILE* out);
  std::FILE* Output() const { return output_; }
  const std::string& Name() const { return name_; }
  void PrintDefaults(std::FILE* out) const;
  std::string Defaults() const;  // the text PrintDefaults writes

  // Parses the arguments after the program name (see the file comment).
  ParseOutcome Parse(std::span<const std::string> args);
  ParseOutcome Parse(int argc, const char* const* argv);  // skips argv[0]
  // Parse, ending the process with ExitStatus() when it is not parsed.
  void ParseOrExit(int argc, const char* const* argv);

  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }
  // Whether the option was given on the command line.
  bool IsSet(const std::string& name) const { return actual_.count(name) != 0; }

 private:
  enum class Kind { kBool, kString, kStringList, kInt };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string default_text;
    void* target;
  };

  void Define(const std::string& name, Kind kind, void* target, std::string default_text,
              const std::string& usage);
  ParseOutcome Fail(std::string report);
  bool Set(const Flag& flag, const std::string& value, std::string* problem);

  std::string name_;
  std::FILE* output_;
  std::function<void()> usage_;
  std::map<std::string, Flag> formal_;
  std::set<std::string> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::deque<bool> bools_;
  std::deque<std::string> strings_;
  std::deque<std::int64_t> ints_;
  std::deque<std::vector<std::string>> lists_;
};

// The last element of a path ("/usr/bin/nodeswap" -> "nodeswap"), as a
// program shows its own name; "." for an empty path, "/" for only slashes.
std::string BaseName(std::string_view path);

}  // namespace vyr::base
