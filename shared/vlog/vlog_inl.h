// Template definitions of vlog.h; include vlog.h, not this file.
//
// Every levelled call tests the level first and returns at once when the
// entry is below it: the message is built, and the caller's position looked
// at, only for entries that pass.
#pragma once

#include <array>
#include <string>

#include "shared/base/format.h"

namespace vyr::vlog {

namespace internal {

// Gathers all operands in one array, sized 1 + the pack, so it is never empty even when the call
// has a single operand. With operands 1, 2 and "x" the message is "1 2x": a blank between the two
// numbers, none next to the text.
template <class... Args>
std::string Plain(const OperandAt& first, const Args&... rest) {
  const std::array<base::format_internal::Arg, 1 + sizeof...(Args)> list{
      first.arg, base::format_internal::MakeArg(rest)...};
  return base::format_internal::JoinArgs(list, false);
}

}  // namespace internal

// No level test here: the function is declared noreturn, so it must reach the throw in WritePanic
// whatever the level is.
template <class... Args>
void LogFields::Panicf(FormatAt format, const Args&... args) const {
  internal::WritePanic(base::Sprintf(format.text, args...), format.where);
}

// Callers must be ready for this to return: at level panic (0) the test against fatal (1) fails
// and the process goes on.
template <class... Args>
void LogFields::Fatalf(FormatAt format, const Args&... args) const {
  if (!internal::Enabled(Level::kFatal)) return;
  internal::WriteFatal(base::Sprintf(format.text, args...), format.where);
}

// The position travels inside the first operand because a trailing pack leaves no room for a
// defaulted position argument after it.
template <class... Args>
void LogFields::Error(OperandAt first, const Args&... rest) const {
  if (!internal::Enabled(Level::kError)) return;
  internal::Write(Level::kError, internal::Plain(first, rest...), first.where);
}

template <class... Args>
void LogFields::Errorf(FormatAt format, const Args&... args) const {
  // Enabled also answers true until set-up has succeeded, so a message may be built here and still
  // be dropped by Write, which runs the set-up and tests the level again.
  if (!internal::Enabled(Level::kError)) return;
  internal::Write(Level::kError, base::Sprintf(format.text, args...), format.where);
}

template <class... Args>
void LogFields::Warnf(FormatAt format, const Args&... args) const {
  // Larger numbers are more verbose: warning is 3, so a level of error (2) drops the entry and
  // info (4) lets it through.
  if (!internal::Enabled(Level::kWarning)) return;
  internal::Write(Level::kWarning, base::Sprintf(format.text, args...), format.where);
}

template <class... Args>
void LogFields::Info(OperandAt first, const Args&... rest) const {
  if (!internal::Enabled(Level::kInfo)) return;
  internal::Write(Level::kInfo, internal::Plain(first, rest...), first.where);
}

template <class... Args>
void LogFields::Infof(FormatAt format, const Args&... args) const {
  if (!internal::Enabled(Level::kInfo)) return;
  internal::Write(Level::kInfo, base::Sprintf(format.text, args...), format.where);
}

// At level trace (6) the entry still passes, but addFields attaches "source" only when the level
// is exactly debug (5).
template <class... Args>
void LogFields::Debug(OperandAt first, const Args&... rest) const {
  if (!internal::Enabled(Level::kDebug)) return;
  internal::Write(Level::kDebug, internal::Plain(first, rest...), first.where);
}

// Only the formatting is skipped below the level; the caller's argument expressions have been
// evaluated by then.
template <class... Args>
void LogFields::Debugf(FormatAt format, const Args&... args) const {
  if (!internal::Enabled(Level::kDebug)) return;
  internal::Write(Level::kDebug, base::Sprintf(format.text, args...), format.where);
}

// Gives the same line as the LogFields member, since the context fields are not written.
template <class... Args>
void Error(OperandAt first, const Args&... rest) {
  if (!internal::Enabled(Level::kError)) return;
  internal::Write(Level::kError, internal::Plain(first, rest...), first.where);
}

template <class... Args>
void Errorf(FormatAt format, const Args&... args) {
  if (!internal::Enabled(Level::kError)) return;
  internal::Write(Level::kError, base::Sprintf(format.text, args...), format.where);
}

template <class... Args>
void Infof(FormatAt format, const Args&... args) {
  if (!internal::Enabled(Level::kInfo)) return;
  internal::Write(Level::kInfo, base::Sprintf(format.text, args...), format.where);
}

template <class... Args>
void Debug(OperandAt first, const Args&... rest) {
  if (!internal::Enabled(Level::kDebug)) return;
  internal::Write(Level::kDebug, internal::Plain(first, rest...), first.where);
}

// While the store cannot be read, set-up stays incomplete, so each such call formats its message
// and makes Write try the set-up again.
template <class... Args>
void Debugf(FormatAt format, const Args&... args) {
  if (!internal::Enabled(Level::kDebug)) return;
  internal::Write(Level::kDebug, base::Sprintf(format.text, args...), format.where);
}

}  // namespace vyr::vlog
