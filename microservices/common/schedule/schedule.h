// The schedule that the agents' scanner settings carry, and its JSON forms.
//
// ScheduleFrequencyT is a text that reads only as one of "none", "once",
// "daily", "weekly", "monthly" (exactly, lower case); it is written as it
// stands, unchecked. ScheduleT is the record
//   {"type": <frequency>, "startdate": "", "starttime": "", "duration": ""}
// written with every key in this order, compact, and read by the record
// rules of shared/base/json_record.h (keys in any letter case, unknown keys
// ignored, a value of the wrong kind fails; a frequency that is not one of
// the five ends the decoding with ErrInvalidScheduleFrequency).
//
// Thread-safety: values are plain data; the functions are pure.
#pragma once

#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/format.h"
#include "shared/base/json_record.h"

namespace vyr::schedule {

class ScheduleFrequencyT {
 public:
  ScheduleFrequencyT() = default;
  explicit ScheduleFrequencyT(std::string value) : value_(std::move(value)) {}

  const std::string& String() const { return value_; }

  // Reads the frequency from one JSON value. Bytes that are no JSON text
  // (null reads as the empty text): ErrInvalidScheduleFrequency
  // "Error Unmarshalling(JSON) schedule frequency" with the decoder's
  // failure as cause. A text other than the five frequencies:
  // ErrInvalidScheduleFrequency "Invalid data for schedule type, data: <text>"
  // without cause. On failure the value is left unchanged.
  error UnmarshalJSON(std::string_view data);
  // The same, from an already parsed value.
  error UnmarshalValue(const base::jsonrecord::Json& value);

  // The value as a JSON text, unchecked. An encoder failure gives
  // ErrInvalidScheduleFrequency "Error Mmarshalling(JSON) schedule frequency".
  Result<std::string> MarshalJSON() const;

  friend bool operator==(const ScheduleFrequencyT&, const ScheduleFrequencyT&) = default;

 private:
  std::string value_;
};

inline const ScheduleFrequencyT kFrequencyNone{"none"};
inline const ScheduleFrequencyT kFrequencyOnce{"once"};
inline const ScheduleFrequencyT kFrequencyDaily{"daily"};
inline const ScheduleFrequencyT kFrequencyWeekly{"weekly"};
inline const ScheduleFrequencyT kFrequencyMonthly{"monthly"};

struct ScheduleT {
  ScheduleFrequencyT Type;  // "type"
  std::string StartDate;    // "startdate"
  std::string StartTime;    // "starttime"
  std::string Duration;     // "duration"

  friend bool operator==(const ScheduleT&, const ScheduleT&) = default;
  base::Fields FormatFields() const {
    return {{"Type", Type}, {"StartDate", StartDate}, {"StartTime", StartTime},
            {"Duration", Duration}};
  }
};

// JSON forms (the frequency as a JSON text).
void to_json(base::jsonrecord::Json& j, const ScheduleFrequencyT& frequency);
void to_json(base::jsonrecord::Json& j, const ScheduleT& schedule);
Result<std::string> Marshal(const ScheduleT& schedule);

// Decodes a parsed value / JSON bytes into `out` (see the file comment).
error DecodeJson(const base::jsonrecord::Json& value, ScheduleT& out);
error Unmarshal(std::string_view data, ScheduleT& out);

}  // namespace vyr::schedule
