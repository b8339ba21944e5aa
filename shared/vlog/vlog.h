// The process-wide logger: one line of key=value pairs per entry, on
// standard output (every value quoted, no time) or in a log file the tool
// hands over (time first, values quoted only where needed). The level is
// fixed by the tool (VlogInit with a level) or taken from the store's
// "loglevel" parameter and then followed while the process runs.
//
// Callers log through a LogFields value naming the module and operation,
// or through the package functions. At level debug every entry carries the
// field "source" with the caller's "file:function:line".
//
// Thread-safety: log calls may come from any task; each line is written
// whole. Set-up is made by one task at a time.
//
// A line that cannot be written whole (a full disk) is reported on standard
// error and dropped. A log file (a regular one, the tool's or standard
// output) gets each line with one write under an exclusive lock of the file
// that every log writer of the project takes (base::AppendLogLine): a line
// cut short is taken back, so the file always ends on a whole line, and a
// line of another process is never cut.
#pragma once

#include <cstdio>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "shared/base/error.h"
#include "shared/base/format.h"

namespace vyr::vlog {

using mname = std::string;
using Vlogop = std::string;

// Module names.
inline const mname kModAuth = "AUTH";
inline const mname kModVyrConfig = "VYRCONFIG";
inline const mname kModVlog = "VLOG";
inline const mname kModData = "DATA";
inline const mname kModDatabase = "DATABASE";
inline const mname kModElasticsearch = "ELASTICSEARCH";
inline const mname kModEncrypt = "ENCRYPT";
inline const mname kModMdata = "MDATA";
inline const mname kModMessageQueue = "MESSAGE QUEUE";
inline const mname kModMgmt = "MGMT";
inline const mname kModPolicy = "POLICY";
inline const mname kModReportAggregator = "REPORT-AGGREGATOR";
inline const mname kModQevAgent = "QEV-AGENT";

// Operation names.
inline const Vlogop kOpCrypt = "CRYPT";
inline const Vlogop kOpEsHandler = "ESHANDLER";
inline const Vlogop kOpExecute = "EXECUTE";
inline const Vlogop kOpInit = "INIT";
inline const Vlogop kOpListVol = "LISTVOL";
inline const Vlogop kOpRead = "READ";
inline const Vlogop kOpSetLogLevel = "SETLOGLEVEL";

// The position of a call in the source. SourceLocation where the
// standard library has it (g++); a stand-in with the same interface built
// on the compiler's position built-ins elsewhere (clang 14 with libstdc++
// 12 has none), where function_name() is the unqualified name.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  constexpr SourceLocation() noexcept = default;
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

enum class Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// What Panicf throws after writing its entry: C++'s form of a recoverable
// panic. what() is the entry's message.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The set-up request.
struct Logger {
  std::FILE* File = nullptr;  // owned by the caller; null: standard output
  std::string LogLevel;       // a level name; empty: follow the store
  std::string Cname;          // component name; carried, written nowhere
};

// Sets up the process logger; never fails.
error VlogInit(Logger& request);
// Sets the level; a name that is no level sets "error", logs
// "Set to default log level Error" and returns the parse failure.
error SetLogLevel(const std::string& name);

// A format text together with the position of the call that passed it
// (filled in at the call site by the default argument).
struct FormatAt {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  FormatAt(const S& text, SourceLocation where = SourceLocation::current())  // NOLINT
      : text(text), where(where) {}
  std::string_view text;
  SourceLocation where;
};

// The first operand of a plain log call together with the call's position.
// Refers to the operand (which lives until the end of the call) rather than
// copying its text, so an entry below the level formats nothing; `is_text`
// tells the blank rule between operands whether it is a text.
struct OperandAt {
  template <class T>
  OperandAt(const T& value, SourceLocation where = SourceLocation::current())  // NOLINT
      : arg(base::format_internal::MakeArg(value)), is_text(arg.is_text), where(where) {}
  // The operand's text form.
  std::string Text() const;
  base::format_internal::Arg arg;
  bool is_text;
  SourceLocation where;
};

namespace internal {
// Whether an entry at `level` passes the first test (level copy and mark).
bool Enabled(Level level);
// Writes an entry whose message is already built.
void Write(Level level, std::string message, const SourceLocation& where);
// Writes a fatal entry and ends the process with status 1; returns without
// either when the level (after any set-up) is panic.
void WriteFatal(std::string message, const SourceLocation& where);
[[noreturn]] void WritePanic(std::string message, const SourceLocation& where);
// The message of a plain call: operands one after the other, a blank
// between two neighbours when neither is a text.
template <class... Args>
std::string Plain(const OperandAt& first, const Args&... rest);
// "file:function:line" of `where`: the base name of the source file, the
// function's qualified name without return type or parameters; "???:???:0"
// when the position is unknown.
std::string traceFunc(const SourceLocation& where);
// The qualified name ("ns::Class::Method") in a compiler's function
// signature ("void ns::Class::Method(int) const").
std::string FunctionName(std::string_view signature);
// The level copy, for tests that wait for the level task.
Level LevelForTesting();
// Back to the state of a fresh process (not set up, level debug, no
// output); level tasks already started keep running.
void ResetForTesting();
}  // namespace internal

// The context of a log call; the line carries none of its fields.
struct LogFields {
  mname Mname;
  Vlogop Op;
  error Status;

  // Entries below the level copy return at once, before any formatting
  // (except Panicf, which always writes).

  // Writes the entry, then throws Panic with its message.
  template <class... Args>
  [[noreturn]] void Panicf(FormatAt format, const Args&... args) const;
  // Writes and flushes the entry, then ends the process with status 1 (no
  // destructors or exit handlers run). At level panic it neither writes nor
  // ends the process: the call returns.
  template <class... Args>
  void Fatalf(FormatAt format, const Args&... args) const;
  template <class... Args>
  void Error(OperandAt first, const Args&... rest) const;
  template <class... Args>
  void Errorf(FormatAt format, const Args&... args) const;
  template <class... Args>
  void Warnf(FormatAt format, const Args&... args) const;
  template <class... Args>
  void Info(OperandAt first, const Args&... rest) const;
  template <class... Args>
  void Infof(FormatAt format, const Args&... args) const;
  template <class... Args>
  void Debug(OperandAt first, const Args&... rest) const;
  template <class... Args>
  void Debugf(FormatAt format, const Args&... args) const;
};

// Package functions, with the same levels and message forms.
template <class... Args>
void Error(OperandAt first, const Args&... rest);
template <class... Args>
void Errorf(FormatAt format, const Args&... args);
template <class... Args>
void Infof(FormatAt format, const Args&... args);
template <class... Args>
void Debug(OperandAt first, const Args&... rest);
template <class... Args>
void Debugf(FormatAt format, const Args&... args);

}  // namespace vyr::vlog

#include "shared/vlog/vlog_inl.h"  // IWYU pragma: export
