#include "shared/vlog/vlog.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "shared/base/chan.h"
#include "shared/base/clock.h"
#include "shared/base/json_writer.h"
#include "shared/base/log_file.h"
#include "shared/vzk/vzk.h"

namespace vyr::vlog {
namespace {

constexpr int kLevelCount = 7;
constexpr const char* kLevelNames[kLevelCount] = {"panic", "fatal", "error", "warning",
                                                  "info",  "debug", "trace"};

// Process-wide state. Never destroyed: level tasks and any thread that logs
// while the process exits may still use it.
struct State {
  // Read by every log call without a lock.
  std::atomic<int> level_copy{static_cast<int>(Level::kDebug)};
  std::atomic<bool> mark{false};
  // The process logger's own level; set together with the level copy.
  std::atomic<int> logger_level{static_cast<int>(Level::kDebug)};

  // One set-up at a time. `retry` is the request the log calls repeat while
  // the store cannot be read: the last request's output, no level.
  std::mutex setup_mu;
  Logger retry;

  // The output; one whole line at a time.
  std::mutex write_mu;
  std::FILE* out = nullptr;  // null: not configured yet (standard output)
  bool to_file = false;
};

State& state() {
  static State* s = new State();
  return *s;
}

// Set while this thread runs a set-up, so that an entry written during it
// (the stored level is no level name) does not start the set-up again.
thread_local bool t_in_setup = false;

class SetupGuard {
 public:
  SetupGuard() : previous_(t_in_setup) { t_in_setup = true; }
  ~SetupGuard() { t_in_setup = previous_; }
  SetupGuard(const SetupGuard&) = delete;
  SetupGuard& operator=(const SetupGuard&) = delete;

 private:
  bool previous_;
};

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Result<Level> ParseLevel(const std::string& name) {
  std::string lower;
  lower.reserve(name.size());
  for (char c : name) lower.push_back(AsciiLower(c));
  if (lower == "warn") return Level::kWarning;
  for (int i = 0; i < kLevelCount; ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return NewError("not a valid log level: " + base::QuoteJson(name));
}

void StoreLevel(Level level) {
  state().logger_level.store(static_cast<int>(level), std::memory_order_relaxed);
  state().level_copy.store(static_cast<int>(level), std::memory_order_relaxed);
}

// --- The line -------------------------------------------------------------

// A value written without quotes in a file.
bool IsBare(std::string_view value) {
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                    c == '+';
    if (!ok) return false;
  }
  return true;
}

// Code points outside ASCII that are not written as they are: C1 controls,
// spaces other than the blank, format characters, private use, surrogates
// and non-characters.
bool IsPrintable(char32_t cp) {
  if (cp <= 0x9F) return false;  // only reached for cp >= 0x80
  if (cp == 0xA0 || cp == 0xAD) return false;
  if ((cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F) return false;
  if (cp == 0x890 || cp == 0x891 || cp == 0x8E2) return false;
  if (cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000) return false;
  if (cp >= 0xD800 && cp <= 0xF8FF) return false;  // surrogates and private use
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp == 0x110BD || cp == 0x110CD || (cp >= 0x13430 && cp <= 0x1343F)) return false;
  if ((cp >= 0x1BCA0 && cp <= 0x1BCA3) || (cp >= 0x1D173 && cp <= 0x1D17A)) return false;
  if (cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F)) return false;
  if (cp >= 0xF0000) return false;  // private use planes
  return true;
}

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHex(out, "\\x", c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t len = base::Utf8SequenceLength(s.substr(i));
    if (len == 0) {  // a byte that starts no valid sequence
      AppendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    const char32_t cp = base::Utf8CodePoint(s.substr(i), len);
    if (IsPrintable(cp)) {
      out.append(s.substr(i, len));
    } else if (cp < 0x10000) {
      AppendHex(out, "\\u", cp, 4);
    } else {
      AppendHex(out, "\\U", cp, 8);
    }
    i += len;
  }
  out.push_back('"');
}

void AppendPair(std::string& out, std::string_view key, std::string_view value, bool to_file) {
  if (!out.empty()) out.push_back(' ');
  out += key;
  out.push_back('=');
  if (to_file && IsBare(value)) {
    out += value;
  } else {
    AppendQuoted(out, value);
  }
}

// RFC 3339 to the second in the local zone: "Z" for UTC, else "+hh:mm".
std::string TimeText(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "";
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string text(buf, n);
  long offset = tm.tm_gmtoff;
  if (offset == 0) return text + "Z";
  text.push_back(offset < 0 ? '-' : '+');
  if (offset < 0) offset = -offset;
  const long minutes = (offset / 60) % (100 * 60);
  const auto two = [](long v) { return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)}; };
  return text + two(minutes / 60) + ":" + two(minutes % 60);
}

using NamedFields = std::vector<std::pair<std::string, std::string>>;

// The named fields of an entry: "source" at level debug (not at trace).
NamedFields addFields(const SourceLocation& where) {
  NamedFields fields;
  if (state().level_copy.load(std::memory_order_relaxed) == static_cast<int>(Level::kDebug)) {
    fields.emplace_back("source", internal::traceFunc(where));
  }
  return fields;  // sorted by key: there is only one
}

// Writes `line` whole to `out`; null, or why it was not written. What the
// stream holds from elsewhere goes out first. A log file takes the line
// whole or not at all, under the lock every log writer of the project takes
// (base::AppendLogLine), so the file always ends on a whole line and a
// line that another process wrote is never cut.
error WriteLine(std::FILE* out, std::string_view line) {
  (void)std::fflush(out);
  std::clearerr(out);
  const int fd = ::fileno(out);
  if (fd < 0) return NewError(std::strerror(errno));
  return base::AppendLogLine(fd, line);
}

// Hands one entry to the output: builds the line and writes it whole. A
// line that cannot be written is reported on standard error and dropped.
void Emit(Level level, const std::string& message, const NamedFields& fields) {
  const auto now = base::Now();
  State& s = state();
  std::lock_guard lock(s.write_mu);
  const bool to_file = s.to_file;
  std::FILE* out = s.out != nullptr ? s.out : stdout;
  std::string line;
  if (to_file) AppendPair(line, "time", TimeText(now), to_file);
  AppendPair(line, "level", kLevelNames[static_cast<int>(level)], to_file);
  if (!message.empty()) AppendPair(line, "msg", message, to_file);
  for (const auto& [key, value] : fields) AppendPair(line, key, value, to_file);
  line.push_back('\n');

  if (const error err = WriteLine(out, line)) {
    std::string report = "vlog: cannot write a log line: " + err->Error();
    report.push_back('\n');
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
  }
}

void StartLevelTask(std::shared_ptr<base::Chan<std::string>> updates) {
  std::thread([updates = std::move(updates)] {
    while (auto value = updates->Recv()) (void)SetLogLevel(*value);
  }).detach();
}

// The set-up itself; the caller holds setup_mu.
void SetUpLocked(const Logger request) {
  SetupGuard guard;
  State& s = state();
  {
    std::lock_guard lock(s.write_mu);
    s.out = request.File != nullptr ? request.File : stdout;
    s.to_file = request.File != nullptr;
  }
  // A retry keeps the output the tool asked for.
  s.retry = Logger{request.File, "", request.Cname};

  if (!request.LogLevel.empty()) {
    (void)SetLogLevel(request.LogLevel);
    s.mark.store(true, std::memory_order_release);
    return;
  }
  auto watch = vzk::GetLogLevelW();
  if (!watch.ok()) {
    (void)SetLogLevel("debug");
    s.mark.store(false, std::memory_order_release);
    return;
  }
  (void)SetLogLevel(watch.value.level);
  StartLevelTask(std::move(watch.value.updates));
  s.mark.store(true, std::memory_order_release);
}

// Step 2 of a log call: the set-up when it has not succeeded yet. A task
// that finds another one setting up waits for it and tests the mark again.
void EnsureSetUp() {
  State& s = state();
  if (s.mark.load(std::memory_order_acquire) || t_in_setup) return;
  std::lock_guard lock(s.setup_mu);
  if (s.mark.load(std::memory_order_acquire)) return;
  SetUpLocked(s.retry);
}

// A function name's end of parameters, skipping what an operator's own
// name holds ("operator()", "operator<", "operator std::string").
size_t ParamsStart(std::string_view sig, size_t* name_start) {
  int depth = 0;
  *name_start = 0;
  for (size_t i = 0; i < sig.size(); ++i) {
    const char c = sig[i];
    if (depth == 0 && sig.compare(i, 8, "operator") == 0 &&
        (i == 0 || sig[i - 1] == ':' || sig[i - 1] == ' ') && i + 8 < sig.size() &&
        !(std::isalnum(static_cast<unsigned char>(sig[i + 8])) || sig[i + 8] == '_')) {
      size_t j = i + 8;
      if (sig.compare(j, 2, "()") == 0) j += 2;
      const size_t open = sig.find('(', j);
      return open == std::string_view::npos ? sig.size() : open;
    }
    if (c == '<' || c == '[') {
      ++depth;
    } else if ((c == '>' || c == ']') && depth > 0) {
      --depth;
    } else if (c == '(') {
      if (depth == 0) return i;
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0) {
      *name_start = i + 1;
    }
  }
  return sig.size();
}

void EraseAll(std::string& s, std::string_view what) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) {
    s.erase(at, what.size());
  }
}

}  // namespace

std::string OperandAt::Text() const {
  std::string out;
  arg.append(out, arg.value, base::Verb{});
  return out;
}

error SetLogLevel(const std::string& name) {
  auto level = ParseLevel(name);
  if (level.ok()) {
    StoreLevel(level.value);
    return nullptr;
  }
  StoreLevel(Level::kError);
  LogFields{kModVlog, kOpSetLogLevel, level.err}.Errorf("Set to default log level Error");
  return level.err;
}

error VlogInit(Logger& request) {
  State& s = state();
  std::lock_guard lock(s.setup_mu);
  SetUpLocked(request);
  return nullptr;
}

namespace internal {

bool Enabled(Level level) {
  const State& s = state();
  return !s.mark.load(std::memory_order_acquire) ||
         s.level_copy.load(std::memory_order_relaxed) >= static_cast<int>(level);
}

void Write(Level level, std::string message, const SourceLocation& where) {
  EnsureSetUp();
  if (state().logger_level.load(std::memory_order_relaxed) < static_cast<int>(level)) return;
  Emit(level, message, addFields(where));
}

void WriteFatal(std::string message, const SourceLocation& where) {
  EnsureSetUp();
  // A set-up made by this call can have brought the level to panic.
  if (state().logger_level.load(std::memory_order_relaxed) < static_cast<int>(Level::kFatal)) return;
  Emit(Level::kFatal, message, addFields(where));
  std::fflush(nullptr);
  // Like a plain exit of the process: the tasks still running keep the
  // process-wide state alive, so no static destructor may run under them.
  std::_Exit(1);
}

void WritePanic(std::string message, const SourceLocation& where) {
  EnsureSetUp();
  Emit(Level::kPanic, message, addFields(where));
  throw Panic(message);
}

std::string FunctionName(std::string_view signature) {
  std::string sig(signature);
  const size_t with = sig.find(" [with ");
  if (with != std::string::npos) sig.erase(with);
  EraseAll(sig, "{anonymous}::");
  EraseAll(sig, "(anonymous namespace)::");
  size_t name_start = 0;
  const size_t params = ParamsStart(sig, &name_start);
  if (name_start > params) name_start = 0;
  return sig.substr(name_start, params - name_start);
}

std::string traceFunc(const SourceLocation& where) {
  std::string_view file = where.file_name() != nullptr ? where.file_name() : "";
  const size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string function =
      where.function_name() != nullptr ? FunctionName(where.function_name()) : std::string();
  if (file.empty() || where.line() == 0) return "???:???:0";
  if (function.empty()) function = "???";
  return base::Sprintf("%s:%s:%d", file, function, where.line());
}

Level LevelForTesting() {
  return static_cast<Level>(state().level_copy.load(std::memory_order_relaxed));
}

void ResetForTesting() {
  State& s = state();
  std::lock_guard lock(s.setup_mu);
  s.mark.store(false, std::memory_order_release);
  StoreLevel(Level::kDebug);
  s.retry = Logger{};
  std::lock_guard write_lock(s.write_mu);
  s.out = nullptr;
  s.to_file = false;
}

}  // namespace internal
}  // namespace vyr::vlog
