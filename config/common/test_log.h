// The log of a test binary of the checks, captured so tests can look at
// what the checks logged:
//
//   // once, from the global test environment, before any test case runs:
//   ASSERT_EQ(testlog::CaptureLog(), nullptr);
//   ...
//   testlog::NewLogLines();                      // forget what came before
//   RunTheCheck();
//   EXPECT_THAT(testlog::NewLogLines(), HasSubstr("..."));
//
// Header-only. CaptureLog must run before any other thread logs;
// NewLogLines is for the test's main thread.
#pragma once

#include <cstdio>
#include <string>

#include "shared/base/error.h"
#include "shared/vlog/vlog.h"

namespace vyr::configcommon::testlog {

namespace internal {
inline std::FILE* log_file = nullptr;
inline long log_seen = 0;  // the bytes NewLogLines has returned
}  // namespace internal

// Sends the process's log, from the debug level on, to a fresh temporary
// file (application name "TEST").
inline error CaptureLog() {
  internal::log_file = std::tmpfile();
  vlog::Logger request{internal::log_file, "debug", "TEST"};
  return vlog::VlogInit(request);
}

// The log lines written since the last call (since CaptureLog for the
// first).
inline std::string NewLogLines() {
  std::FILE* log = internal::log_file;
  long& seen = internal::log_seen;
  std::fflush(log);
  std::fseek(log, 0, SEEK_END);
  const long end = std::ftell(log);
  std::string out(static_cast<size_t>(end - seen), '\0');
  std::fseek(log, seen, SEEK_SET);
  out.resize(std::fread(out.data(), 1, out.size(), log));
  seen = end;
  return out;
}

}  // namespace vyr::configcommon::testlog
